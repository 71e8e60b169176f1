// Two programs in one room, each in a process of its own with its own account, engine and
// room-state application, against lumro-backend as a real process: the guest's engine
// follows what the host does by hand, plays the host's song where the host is, and only the
// host's engine classifies the room's speech.
#include <tuple>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "tests/support/delay_proxy.h"
#include "tests/support/room_program_driver.h"
#include "tests/support/shared_backend_suite.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// The "ms" of the first event from index from on that matches.
std::optional<qint64> timeOf(RoomProgramProcess& p, const std::function<bool(const Value&)>& matches, std::size_t from)
{
    const auto e = p.waitFor(matches, from);
    return e ? std::optional<qint64>((*e)["ms"].get<qint64>()) : std::nullopt;
}

class RoomPrograms : public SharedBackendSuite {
protected:
    // base: where the program reaches the backend (the backend itself when empty).
    std::unique_ptr<RoomProgramProcess> program(const char* name, const QString& base = {})
    {
        const QString id = QStringLiteral("%1%2").arg(QLatin1String(name)).arg(++_accounts);
        auto p = std::make_unique<RoomProgramProcess>(QStringLiteral(LUMRO_ROOM_PROGRAM),
            base.isEmpty() ? _server->base() : base, id + QStringLiteral("@example.com"), _dir->filePath(id));
        EXPECT_TRUE(p->waitFor([](const Value& e) { return e.contains("ready"); }, 0, 60000)) << name << " never ready";
        return p;
    }
    // The host makes a room and the guest joins it.
    static void roomOfTwo(RoomProgramProcess& host, RoomProgramProcess& guest)
    {
        ASSERT_TRUE(host.running() && guest.running());
        ASSERT_EQ(openRoom(host, guest), "");
    }
};

} // namespace

TEST_F(RoomPrograms, TheGuestsEngineFollowsTheHostAndOnlyTheHostsEngineClassifies)
{
    auto host = program("host");
    auto guest = program("guest");
    ASSERT_TRUE(host->running() && guest->running());

    const auto made = host->call(Value::object({{"create", true}}));
    ASSERT_TRUE(made && !made->contains("error")) << (made ? made->dump() : "no reply");
    const std::string code = (*made)["code"].get<std::string>();

    std::optional<Value> status;
    ASSERT_TRUE(waitUntil([&] {
        status = host->call(Value::object({{"status", true}}));
        return status && !(*status)["roomMood"].is_null();
    })) << eventsOf(*host);

    // The host's music is 42 s in when it pauses and resumes: the room holds that position.
    ASSERT_TRUE(host->call(Value::object({{"musicAt", 42000}})));
    ASSERT_TRUE(host->call(Value::object({{"pause", true}})));
    ASSERT_TRUE(host->call(Value::object({{"resume", true}})));
    ASSERT_TRUE(waitUntil([&] {
        status = host->call(Value::object({{"status", true}}));
        // The music plays on between the commands: the position is taken a moment after 42 s.
        return status && (*status)["roomPosition"].is_number() && (*status)["roomPosition"].get<qint64>() >= 42000
            && (*status)["roomPosition"].get<qint64>() < 43000 && (*status)["roomSong"].is_string();
    })) << eventsOf(*host);
    const QString roomSong = QString::fromStdString((*status)["roomSong"].get<std::string>());

    // The guest plays a fighting song of its own, then joins and plays the room's song from
    // where the host is.
    std::size_t from = guest->events.size();
    guest->send(Value::object({{"mood", 2}}));
    ASSERT_TRUE(guest->waitFor(
        [](const Value& e) {
            return e.contains("musicStarted") && e["musicStarted"].get<std::string>().starts_with("clash");
        },
        from))
        << eventsOf(*guest);
    from = guest->events.size();
    const auto joined = guest->call(Value::object({{"join", code}}));
    ASSERT_TRUE(joined && !joined->contains("error")) << (joined ? joined->dump() : "no reply");
    const auto plays = guest->waitFor(
        [&](const Value& e) {
            return e.contains("musicStarted")
                && QString::fromStdString(e["musicStarted"].get<std::string>()).endsWith(pathOf(roomSong));
        },
        from);
    ASSERT_TRUE(plays) << "the guest never played " << roomSong.toStdString() << "\n" << eventsOf(*guest);
    std::optional<Value> seek;
    EXPECT_TRUE(waitUntil([&] {
        seek = guest->call(Value::object({{"lastSeek", true}}));
        return seek && (*seek)["seek"].is_number();
    }));
    // The room's position plus the time since the host's resume took it.
    EXPECT_GE((*seek)["seek"].get<std::int64_t>(), 42000) << seek->dump();
    EXPECT_LT((*seek)["seek"].get<std::int64_t>(), 42000 + 120000) << seek->dump();
    EXPECT_TRUE(guest->waitFor([](const Value& e) { return sentToEngine(e, "setPlaylistFromRoom"); }, from));

    // The host picks the mood and the place by hand; the guest's engine follows both and plays
    // a fighting song.
    from = guest->events.size();
    host->send(Value::object({{"mood", 2}}));
    EXPECT_TRUE(statusReaches(*guest, "engineMood", 2));
    EXPECT_TRUE(guest->waitFor(
        [](const Value& e) {
            return e.contains("musicStarted")
                && QString::fromStdString(e["musicStarted"].get<std::string>()).contains(QStringLiteral("clash"));
        },
        from));
    host->send(Value::object({{"location", 18}}));
    EXPECT_TRUE(statusReaches(*guest, "engineLocation", 18));
    EXPECT_TRUE(statusReaches(*host, "engineLocation", 18));

    // The guest's speech reaches the room and the host's engine, which classifies it; the
    // mood it finds comes back to the guest's engine through the room, and the guest's engine
    // gets no line to classify.
    const std::size_t hostFrom = host->events.size();
    guest->send(Value::object({{"say", "it grows dark and ominous in here"}}));
    const auto forwarded =
        host->waitFor([](const Value& e) { return sentToEngine(e, "processTranscriptForLlm"); }, hostFrom);
    ASSERT_TRUE(forwarded) << "the host's engine never got the guest's line";
    EXPECT_EQ((*forwarded)["toEngine"]["processTranscriptForLlm"]["transcript"], "it grows dark and ominous in here");
    EXPECT_EQ((*forwarded)["toEngine"]["processTranscriptForLlm"]["roomMoodIndex"], 2);
    EXPECT_EQ((*forwarded)["toEngine"]["processTranscriptForLlm"]["roomLocationIndex"], 18);
    EXPECT_TRUE(host->waitFor([](const Value& e) { return e.value("console", std::string()) == "Mood changed to Ominous"; },
        hostFrom))
        << "the host's classifier answered\n"
        << eventsOf(*host);
    // The host's engine applies what it found and the room carries it to the guest's engine.
    EXPECT_TRUE(statusReaches(*guest, "engineMood", 4)) << eventsOf(*host) << host->log();
    const auto guestStatus = guest->call(Value::object({{"status", true}}));
    ASSERT_TRUE(guestStatus);
    EXPECT_EQ((*guestStatus)["roomMood"], 4);
    EXPECT_EQ((*guestStatus)["mood"], 4) << "mirrored into the guest's AppState";
    for (const Value& e : guest->events) {
        EXPECT_FALSE(sentToEngine(e, "processTranscriptForLlm")) << "a guest's engine classifies nothing: " << e.dump();
        EXPECT_FALSE(e.value("console", std::string()).starts_with("  Prompt queue")) << e.dump();
    }
}

// A mood with one song: when it ends, the host's engine writes the same song from its start
// again, and every program in the room plays it again, round after round.
TEST_F(RoomPrograms, AOneSongPlaylistPlaysOnPastItsEndOnEveryProgram)
{
    auto host = program("host");
    auto guest = program("guest");
    ASSERT_NO_FATAL_FAILURE(roomOfTwo(*host, *guest));

    const auto playsDirge = [](const Value& e) {
        return e.contains("musicStarted")
            && QString::fromStdString(e["musicStarted"].get<std::string>()).endsWith(QStringLiteral("dirge.ogg"));
    };
    std::size_t hostFrom = host->events.size();
    std::size_t guestFrom = guest->events.size();
    host->send(Value::object({{"mood", 6}})); // Lamenting: one song
    ASSERT_TRUE(host->waitFor(playsDirge, hostFrom)) << eventsOf(*host);
    ASSERT_TRUE(guest->waitFor(playsDirge, guestFrom)) << eventsOf(*guest);
    QElapsedTimer started;
    started.start();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // An engine takes a start of the song it started less than 2 s ago for a duplicate.
        waitUntil([&] { return started.elapsed() > 2100; });
        hostFrom = host->events.size();
        guestFrom = guest->events.size();
        const auto guestEnds = guest->call(Value::object({{"musicEnds", true}}));
        ASSERT_TRUE(guestEnds && !guestEnds->contains("error")) << guestEnds->dump();
        const auto hostEnds = host->call(Value::object({{"musicEnds", true}}));
        ASSERT_TRUE(hostEnds && !hostEnds->contains("error")) << hostEnds->dump();
        EXPECT_TRUE(host->waitFor(playsDirge, hostFrom)) << "the host fell silent\n" << eventsOf(*host);
        EXPECT_TRUE(guest->waitFor(playsDirge, guestFrom)) << "the guest fell silent\n" << eventsOf(*guest);
        started.start();

        // The host's silence between the end and the next round is the room's round trip (its
        // report to the room and the room's state back), and not much more.
        const auto ended = timeOf(*host, [](const Value& e) { return e.value("music", std::string()) == "completed"; },
            hostFrom);
        const auto reported = timeOf(*host, [](const Value& e) { return e.contains("fromEngine")
            && e["fromEngine"].contains("roomPlaylistSync"); }, hostFrom);
        const auto cameBack = timeOf(*host, [](const Value& e) { return sentToEngine(e, "setPlaylistFromRoom"); },
            hostFrom);
        const auto starts = startsFrom(*host, ended.value_or(0));
        ASSERT_TRUE(ended && reported && cameBack && !starts.empty()) << eventsOf(*host);
        const qint64 roundTrip = *cameBack - *reported;
        EXPECT_LT(starts.front().ms - *ended - roundTrip, 250)
            << "silent for " << starts.front().ms - *ended << " ms, of which the round trip took " << roundTrip;
    }
}

// The backend refuses a member's own listener as soon as the member is out: after an
// ordinary leave, and after the host ends the session, no program logs an error.
TEST_F(RoomPrograms, LeavingAndEndingTheRoomLogNoError)
{
    auto host = program("host");
    auto guest = program("guest");
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(roomOfTwo(*host, *guest));
        const auto left = guest->call(Value::object({{"leave", true}}));
        ASSERT_TRUE(left && !left->contains("error")) << (left ? left->dump() : "no reply");
        EXPECT_TRUE(statusReaches(*guest, "inRoom", false));
        EXPECT_TRUE(statusReaches(*host, "members", 1));
        const auto ended = host->call(Value::object({{"end", true}}));
        ASSERT_TRUE(ended && !ended->contains("error")) << (ended ? ended->dump() : "no reply");
        EXPECT_TRUE(statusReaches(*host, "inRoom", false));
    }
    waitUntil([] { return false; }, 1000); // late listener events have arrived by now
    for (RoomProgramProcess* p : {host.get(), guest.get()}) {
        EXPECT_EQ(p->log().find("SEVERE"), std::string::npos) << p->log();
    }
}

// Every change of the room's song starts it on both programs once, from its beginning: a skip,
// a mood, a place, and a song's end that the host and a member with control both report.
TEST_F(RoomPrograms, ASongTheRoomStartsIsHeardFromItsBeginningOnEveryMemberAndStartsOnce)
{
    auto host = program("host");
    auto guest = program("guest");
    ASSERT_NO_FATAL_FAILURE(roomOfTwo(*host, *guest));
    const auto guestId = guest->call(Value::object({{"uid", true}}));
    ASSERT_TRUE(guestId);
    ASSERT_TRUE(host->call(Value::object({{"grant", (*guestId)["uid"]}})));
    ASSERT_TRUE(guest->waitFor([](const Value& e) { return e.contains("toEngine")
        && e["toEngine"].value("setPlaybackAuthority", false) == true; }));
    ASSERT_TRUE(waitUntil([&] { return MusicTimeline(guest->events).at(nowMs()).has_value(); })) << eventsOf(*guest);

    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a skip", [&] { host->send(Value::object({{"next", true}})); }},
        {"a mood", [&] { host->send(Value::object({{"mood", 2}})); }},
        {"a place", [&] { host->send(Value::object({{"location", 18}})); }},
        {"an end both report", [&] {
             host->send(Value::object({{"musicEnds", true}}));
             guest->send(Value::object({{"musicEnds", true}}));
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        waitUntil([] { return false; }, 2500); // apart by more than the duplicate window
        const qint64 at = nowMs();
        change();
        for (RoomProgramProcess* p : {host.get(), guest.get()}) {
            SCOPED_TRACE(p == host.get() ? "host" : "guest");
            expectOneStartFromTheBeginning(*p, at);
        }
    }
}



// The guest reaches the backend over a link of 400 ms each way and up to 60 ms more, as a busy
// wireless network does. Joining, it plays where the host is; a song the room starts, also the
// same one-song playlist started again by a mood or a skip, it hears from the beginning about
// one delay after the host, and what both hear is the room's start; back in the room after
// leaving it, it never falls silent.
TEST_F(RoomPrograms, OverASlowLinkAMemberPlaysWhereTheRoomIs)
{
    constexpr qint64 kDelayMs = 400;
    constexpr qint64 kJitterMs = 60;
    DelayProxy link(QHostAddress::LocalHost, _server->port(), kDelayMs, kJitterMs);
    auto host = program("host");
    auto guest = program("guest", QStringLiteral("http://127.0.0.1:%1").arg(link.port()));
    ASSERT_TRUE(host->running() && guest->running());
    // What one program heard against the other's, and against the room's start, at ms.
    const auto heardAt = [](RoomProgramProcess& p, qint64 ms) {
        waitUntil([&] { return nowMs() > ms + 500; });
        return MusicTimeline(p.events).at(ms);
    };

    // The host's song has played a while when it makes the room; the guest, playing a song of
    // its own, joins a few seconds later.
    waitUntil([] { return false; }, 2000);
    const auto made = host->call(Value::object({{"create", true}}));
    ASSERT_TRUE(made && !made->contains("error")) << (made ? made->dump() : "no reply");
    guest->send(Value::object({{"mood", 2}}));
    waitUntil([] { return false; }, 3000);
    qint64 at = nowMs();
    const auto joined = guest->call(Value::object({{"join", (*made)["code"]}}), 30000);
    ASSERT_TRUE(joined && !joined->contains("error")) << (joined ? joined->dump() : "no reply");
    ASSERT_TRUE(statusReaches(*host, "members", 2));
    {
        SCOPED_TRACE("joined");
        const auto starts = startsFrom(*guest, at);
        ASSERT_FALSE(starts.empty()) << eventsOf(*guest);
        const qint64 then = starts.back().ms + 1000;
        const auto hostHeard = heardAt(*host, then);
        const auto guestHeard = heardAt(*guest, then);
        ASSERT_TRUE(hostHeard && guestHeard) << eventsOf(*guest);
        EXPECT_EQ(guestHeard->path, hostHeard->path);
        EXPECT_LT(std::abs(guestHeard->positionMs - hostHeard->positionMs), kDelayMs + kJitterMs + 240)
            << "the guest at " << guestHeard->positionMs << " ms, the host at " << hostHeard->positionMs << " ms";
    }

    // A mood of one song, then another mood that has only that song, then a skip on it: each
    // time what plays fades out first, for a second, and the song starts anew.
    const std::vector<std::tuple<const char*, Value, qint64>> changes = {
        {"a mood of one song", Value::object({{"mood", 6}}), 1000},
        {"a mood of the same one song", Value::object({{"mood", 4}}), 1000},
        {"a skip on the one song", Value::object({{"next", true}}), 1000},
    };
    for (const auto& [name, command, fadeMs] : changes) {
        SCOPED_TRACE(name);
        waitUntil([] { return false; }, 2500);
        at = nowMs();
        host->send(command);
        std::vector<MusicTimeline::Start> hostStarts;
        std::vector<MusicTimeline::Start> guestStarts;
        ASSERT_FALSE((hostStarts = startsFrom(*host, at)).empty()) << eventsOf(*host);
        ASSERT_FALSE((guestStarts = startsFrom(*guest, at)).empty()) << eventsOf(*guest);
        EXPECT_LT(heardFrom(*host, hostStarts.front()), 250);
        EXPECT_LT(heardFrom(*guest, guestStarts.front()), 250);
        const qint64 behind = guestStarts.front().ms - hostStarts.front().ms;
        EXPECT_LT(behind, 2 * (kDelayMs + kJitterMs)) << "the guest started it " << behind << " ms after the host";
        const auto room = host->call(Value::object({{"status", true}}));
        ASSERT_TRUE(room && (*room)["roomStamp"].is_number());
        const qint64 origin = (*room)["roomStamp"].get<qint64>() - (*room)["roomPosition"].get<qint64>();
        for (RoomProgramProcess* p : {host.get(), guest.get()}) {
            SCOPED_TRACE(p == host.get() ? "host" : "guest");
            const qint64 then = at + 2000;
            const auto heard = heardAt(*p, then);
            ASSERT_TRUE(heard) << eventsOf(*p);
            const qint64 lag = (then - origin) - heard->positionMs;
            EXPECT_GE(lag, -100) << "ahead of the room's start";
            EXPECT_LT(lag, fadeMs + 2 * (kDelayMs + kJitterMs)) << "behind the room's start by " << lag << " ms";
            EXPECT_LT(MusicTimeline(p->events).longestSilence(at, then), 500);
        }
    }

    // The guest leaves; its copy of the song is 6 s long and starts over by itself. It comes
    // back when the room's start of the song is older than that (the host's end has not reached
    // the room yet).
    const auto room = host->call(Value::object({{"status", true}}));
    ASSERT_TRUE(room && (*room)["roomStamp"].is_number());
    const qint64 roomStart = (*room)["roomStamp"].get<qint64>();
    ASSERT_TRUE(guest->call(Value::object({{"durations", Value::object({{"dirge.ogg", 6000}})}})));
    ASSERT_TRUE(guest->call(Value::object({{"leave", true}}), 30000));
    waitUntil([&] { return nowMs() > roomStart + 6500; }, 20000);
    const std::size_t from = guest->events.size();
    ASSERT_TRUE(guest->call(Value::object({{"join", (*made)["code"]}}), 30000));
    const auto applied = timeOf(*guest, [](const Value& e) { return sentToEngine(e, "setPlaylistFromRoom"); }, from);
    ASSERT_TRUE(applied) << eventsOf(*guest);
    waitUntil([&] { return nowMs() > *applied + 4500; });
    EXPECT_LT(MusicTimeline(guest->events).longestSilence(*applied + 200, *applied + 4000), 800) << eventsOf(*guest);
}
