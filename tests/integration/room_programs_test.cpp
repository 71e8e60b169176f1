// Two programs in one room, each in a process of its own with its own account, engine and
// room-state application, against lumro-backend as a real process: the guest's engine
// follows what the host does by hand, plays the host's song where the host is, and only the
// host's engine classifies the room's speech.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "tests/support/room_program_driver.h"
#include "tests/support/shared_backend_suite.h"

using namespace lumro;
using namespace lumro::test;

namespace {

class RoomPrograms : public SharedBackendSuite {
protected:
    std::unique_ptr<RoomProgramProcess> program(const char* name)
    {
        const QString id = QStringLiteral("%1%2").arg(QLatin1String(name)).arg(++_accounts);
        auto p = std::make_unique<RoomProgramProcess>(QStringLiteral(LUMRO_ROOM_PROGRAM), _server->base(),
            id + QStringLiteral("@example.com"), _dir->filePath(id));
        EXPECT_TRUE(p->waitFor([](const Value& e) { return e.contains("ready"); }, 0, 60000)) << name << " never ready";
        return p;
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
        return status && (*status)["roomPosition"] == 42000 && (*status)["roomSong"].is_string();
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
    ASSERT_TRUE(host->running() && guest->running());
    ASSERT_EQ(openRoom(*host, *guest), "");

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
    }
}

// The backend refuses a member's own listener as soon as the member is out: after an
// ordinary leave, and after the host ends the session, no program logs an error.
TEST_F(RoomPrograms, LeavingAndEndingTheRoomLogNoError)
{
    auto host = program("host");
    auto guest = program("guest");
    ASSERT_TRUE(host->running() && guest->running());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(openRoom(*host, *guest), "");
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
