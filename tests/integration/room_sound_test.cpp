// What the programs of a room really play: each a lumro-room-program on the real audio plugin
// (--real-audio: real files, real players), into a PulseAudio server of its own whose null
// sink's monitor the test records. The tracks are rising tones, so the pitch heard tells
// where in its song a program is.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "tests/support/delay_proxy.h"
#include "tests/support/room_program_driver.h"
#include "tests/support/shared_backend_suite.h"
#include "tests/support/sound_server.h"

using namespace lumro;
using namespace lumro::test;

namespace {

const ProgramTrack& dirge()
{
    return kProgramTracks[0];
}

// Where in the one-song playlist's song ("dirge.ogg") a pitch lies; none for another song.
std::optional<qint64> dirgeAt(std::optional<double> hz)
{
    const ProgramTrack& t = dirge();
    if (!hz || *hz < t.fromHz - 20 || *hz > t.fromHz + t.hzPerSecond * t.ms / 1000 + 20) {
        return std::nullopt;
    }
    return positionOf(*hz, t.fromHz, t.hzPerSecond);
}

// Every track starts silent and fades in: right after a quiet stretch nothing is heard louder
// than the fade-in's first steps. Each loud start found is returned as (ms, rms).
std::vector<std::pair<qint64, double>> loudStarts(const SinkMonitor& heard, qint64 fromMs, qint64 toMs)
{
    constexpr double kFadeInStart = 2000; // a full-scale track at volume 1 is about 8500
    std::vector<std::pair<qint64, double>> loud;
    qint64 quietSince = -1;
    const auto& ws = heard.windows();
    for (std::size_t i = 0; i < ws.size(); ++i) {
        if (ws[i].ms < fromMs || ws[i].ms > toMs) {
            continue;
        }
        if (ws[i].rms < SinkMonitor::kAudible) {
            quietSince = quietSince < 0 ? ws[i].ms : quietSince;
            continue;
        }
        if (quietSince >= 0 && ws[i].ms - quietSince >= 200) {
            for (std::size_t k = i; k < ws.size() && ws[k].ms <= ws[i].ms + 60; ++k) {
                if (ws[k].rms > kFadeInStart) {
                    loud.emplace_back(ws[k].ms, ws[k].rms);
                    break;
                }
            }
        }
        quietSince = -1;
    }
    return loud;
}

// One program with its sound server and what its sink was heard playing.
struct Member {
    const char* name;
    std::unique_ptr<SoundServer> sound;
    std::unique_ptr<SinkMonitor> heard;
    std::unique_ptr<RoomProgramProcess> program;

    // The heard position in the dirge at ms.
    [[nodiscard]] std::optional<qint64> at(qint64 ms) const { return dirgeAt(heard->pitchAt(ms)); }
};

// One step of a sequence: wait, then do it.
struct Step {
    qint64 afterMs; // kNearTheEnd: 2.5 s at least, until the first member hears the song's last 1.2 s
    const char* what;
    Value command;
};
constexpr qint64 kNearTheEnd = -1;

// Skips, moods that give the same one song, and the song's own end, at paces from 0.3 to 10 s.
const std::vector<Step>& oneSongSequence()
{
    static const std::vector<Step> steps = {
        {0, "skip", Value::object({{"next", true}})},
        {300, "skip 0.3 s later", Value::object({{"next", true}})},
        {3000, "skip 3 s later", Value::object({{"next", true}})},
        {3000, "skip 3 s later", Value::object({{"next", true}})},
        {1000, "a mood of the same one song", Value::object({{"mood", 4}})},
        {500, "skip 0.5 s later", Value::object({{"next", true}})},
        {2000, "back to the first mood", Value::object({{"mood", 6}})},
        {300, "skip 0.3 s later", Value::object({{"next", true}})},
        {10000, "skip after the song's end", Value::object({{"next", true}})},
        {5000, "skip 5 s later", Value::object({{"next", true}})},
        {kNearTheEnd, "skip just before the song's end", Value::object({{"next", true}})},
    };
    return steps;
}

class RoomSound : public SharedBackendSuite {
protected:
    // base: where the program reaches the backend (the backend itself when empty).
    Member member(const char* name, const QString& base = {})
    {
        Member m{name, std::make_unique<SoundServer>(), nullptr, nullptr};
        EXPECT_TRUE(m.sound->ready()) << name << ": no sound server";
        m.heard = std::make_unique<SinkMonitor>(*m.sound);
        const QString id = QStringLiteral("%1%2").arg(QLatin1String(name)).arg(++_accounts);
        m.program = std::make_unique<RoomProgramProcess>(QStringLiteral(LUMRO_ROOM_PROGRAM),
            base.isEmpty() ? _server->base() : base, id + QStringLiteral("@example.com"), _dir->filePath(id),
            QStringList{QStringLiteral("--real-audio")}, m.sound->environment());
        EXPECT_TRUE(m.program->waitFor([](const Value& e) { return e.contains("ready"); }, 0, 60000))
            << name << " never ready\n" << m.program->log();
        return m;
    }

    // Picks the one-song mood on the first member and runs the sequence there; every member
    // must hear the song throughout, each change starting it from its beginning or leaving it
    // playing, with no quiet longer than a change's fades.
    // beyondMs: how far behind the first member the others may be heard once a change has
    // settled, past the 0.3 s every member keeps to (a member's link delay).
    void runOneSongSequence(std::vector<Member>& members, qint64 beyondMs = 0)
    {
        RoomProgramProcess& driver = *members.front().program;
        driver.send(Value::object({{"mood", 6}})); // Lamenting: the one song "dirge.ogg"
        for (Member& m : members) {
            ASSERT_TRUE(waitUntil([&] { return m.heard->windows().size() > 1 && m.at(m.heard->windows().back().ms); }))
                << m.name << " never played the one song\n" << eventsOf(*m.program);
        }
        waitUntil([] { return false; }, 2500);
        const qint64 from = nowMs();
        std::vector<std::pair<qint64, const char*>> done;
        for (const Step& step : oneSongSequence()) {
            if (step.afterMs == kNearTheEnd) {
                const Member& first = members.front();
                const qint64 since = nowMs();
                waitUntil([&] {
                    const auto at =
                        first.heard->windows().empty() ? std::nullopt : first.at(first.heard->windows().back().ms);
                    return nowMs() > since + 2500 && at && *at > dirge().ms - 1200;
                });
            } else {
                waitUntil([] { return false; }, static_cast<int>(step.afterMs));
            }
            done.emplace_back(nowMs(), step.what);
            driver.send(step.command);
        }
        const qint64 until = nowMs() + 10000; // the song's next end and what follows it
        for (Member& m : members) {
            ASSERT_TRUE(m.heard->heardUntil(until, 30000)) << m.name;
        }
        const auto stepAt = [&](qint64 ms) {
            std::string what = "before the first step";
            for (const auto& [at, name] : done) {
                if (at <= ms) {
                    what = name;
                }
            }
            return what;
        };
        // In step: just before each next step (a change 2.5 s or more ago), every member is
        // heard where the first one is.
        for (std::size_t i = 0; i < done.size(); ++i) {
            const qint64 t = (i + 1 < done.size() ? done[i + 1].first : until) - 100;
            if (t - done[i].first < 2500) {
                continue;
            }
            const auto lead = members.front().at(t);
            for (std::size_t k = 1; k < members.size(); ++k) {
                const auto other = members[k].at(t);
                if (!lead || !other) {
                    continue; // the song's end between two starts
                }
                const qint64 behind = *lead - *other;
                std::printf("%s behind %s by %lld ms after \"%s\"\n", members[k].name, members.front().name,
                    static_cast<long long>(behind), done[i].second);
                EXPECT_LT(std::abs(behind), 300 + beyondMs) << members[k].name << " after " << done[i].second;
            }
        }
        for (Member& m : members) {
            SCOPED_TRACE(m.name);
            // A skip more than 2 s after the song's last start starts it again: 2 s later it is
            // heard near its beginning, not on (the heard position understates the time since
            // the start, so one 2.3 s in started more than 2 s before).
            for (const auto& [ms, name] : done) {
                const auto before = m.at(ms - 100);
                if (std::string_view(name).starts_with("skip") && before && *before >= 2300
                    && *before < dirge().ms - 2500) {
                    const auto after = m.at(ms + 2000);
                    EXPECT_TRUE(after && *after < 1800) << "\"" << name << "\" at " << ms - from << " ms, heard "
                                                        << *before << " ms into the song, did not start it again: "
                                                        << (after ? std::to_string(*after) : "nothing") << " ms 2 s later";
                }
            }
            std::printf("%s quiet for at most %lld ms\n", m.name,
                static_cast<long long>(m.heard->longestSilence(from, until)));
            // A restart fades the song out (1 s) and in again: its quiet is the start of the
            // new one, well under a second.
            EXPECT_LT(m.heard->longestSilence(from, until), 1000) << silences(m, from, until, stepAt);
            // Also a start after the song's end, when nothing fades out before it, starts silent.
            for (const auto& [ms, rms] : loudStarts(*m.heard, from, until)) {
                ADD_FAILURE() << "a start heard loud (" << rms << ") at " << ms - from << " ms (" << stepAt(ms) << ")";
            }
            // Heard on, or from its beginning again: never elsewhere. A position counts once
            // the next window agrees with it (a new stream's first moments can carry a stray
            // buffer of the old one).
            std::vector<std::pair<qint64, qint64>> heard; // (ms, position)
            for (const SinkMonitor::Window& w : m.heard->windows()) {
                if (w.ms >= from && w.ms <= until && w.rms >= SinkMonitor::kAudible) {
                    if (const auto position = dirgeAt(w.hz)) {
                        heard.emplace_back(w.ms, *position);
                    }
                }
            }
            const auto agree = [](const std::pair<qint64, qint64>& a, const std::pair<qint64, qint64>& b) {
                return std::abs((b.second - a.second) - (b.first - a.first)) < 60;
            };
            std::optional<std::pair<qint64, qint64>> last;
            int jumps = 0;
            for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
                if (!agree(heard[i], heard[i + 1])) {
                    continue;
                }
                const auto [ms, position] = heard[i];
                if (last) {
                    const bool goesOn = std::abs(position - (last->second + ms - last->first)) < 300;
                    const bool fromTheStart = position < 600 && position < last->second;
                    if (!goesOn && !fromTheStart && jumps++ < 5) {
                        ADD_FAILURE() << "at " << ms - from << " ms (" << stepAt(ms) << ") heard " << position
                                      << " ms into the song, " << last->second << " ms " << ms - last->first
                                      << " ms before";
                    }
                }
                last = heard[i];
            }
        }
    }

    static std::string silences(const Member& m, qint64 from, qint64 until,
        const std::function<std::string(qint64)>& stepAt)
    {
        std::string out;
        qint64 since = -1;
        for (const SinkMonitor::Window& w : m.heard->windows()) {
            if (w.ms < from || w.ms > until) {
                continue;
            }
            if (w.rms < SinkMonitor::kAudible) {
                since = since < 0 ? w.ms : since;
            } else if (since >= 0) {
                if (w.ms - since > 300) {
                    out += "silent " + std::to_string(w.ms - since) + " ms from " + std::to_string(since - from) + " ms ("
                        + stepAt(since) + ")\n";
                }
                since = -1;
            }
        }
        if (since >= 0) {
            out += "silent from " + std::to_string(since - from) + " ms (" + stepAt(since) + ") to the end\n";
        }
        return out;
    }
};

} // namespace

TEST_F(RoomSound, AOneSongPlaylistNeverFallsSilentAlone)
{
    std::vector<Member> members;
    members.push_back(member("solo"));
    runOneSongSequence(members);
}

TEST_F(RoomSound, AOneSongPlaylistNeverFallsSilentForAHostAloneInItsRoom)
{
    std::vector<Member> members;
    members.push_back(member("host"));
    const auto made = members[0].program->call(Value::object({{"create", true}}));
    ASSERT_TRUE(made && !made->contains("error")) << (made ? made->dump() : "no reply");
    ASSERT_TRUE(waitUntil([&] {
        const auto status = members[0].program->call(Value::object({{"status", true}}));
        return status && (*status)["inRoom"] == true && !(*status)["roomMood"].is_null();
    }));
    runOneSongSequence(members);
}

TEST_F(RoomSound, AOneSongPlaylistNeverFallsSilentOnAnyMember)
{
    std::vector<Member> members;
    members.push_back(member("host"));
    members.push_back(member("guest"));
    ASSERT_EQ(openRoom(*members[0].program, *members[1].program), "");
    runOneSongSequence(members);
}

// The guest reaches the backend over a link of 150 ms each way: it hears the one song where
// the host does but for its link's delay, and never falls silent.
TEST_F(RoomSound, OverASlowLinkAMemberHearsTheOneSongWithTheHost)
{
    for (const int delayMs : {150}) {
        SCOPED_TRACE(delayMs);
        DelayProxy link(QHostAddress::LocalHost, _server->port(), delayMs);
        std::vector<Member> members;
        members.push_back(member("host"));
        members.push_back(member("guest", QStringLiteral("http://127.0.0.1:%1").arg(link.port())));
        ASSERT_EQ(openRoom(*members[0].program, *members[1].program), "");
        runOneSongSequence(members, delayMs);
    }
}
