// Two programs in one room, each in a process of its own, against a lumro-backend process that
// stalls (SIGSTOP, as a sleeping laptop or a dropped Wi-Fi does) and dies (SIGKILL) and is
// started again on the same data and port: the room ends on the host's last choices, every
// program says when the room's server is out of reach and when it is back, and the room plays
// on by itself after the server's return. And two programs whose connections die without a
// word (a proxy between them and the backend stops forwarding them, closing nothing): each
// heals on new connections.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "tests/support/backend_process.h"
#include "tests/support/delay_proxy.h"
#include "tests/support/room_program_driver.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// Runs the event loop for ms.
void pause(qint64 ms)
{
    waitUntil([] { return false; }, static_cast<int>(ms));
}

std::string statusOf(RoomProgramProcess& p)
{
    const auto status = p.call(Value::object({{"status", true}}));
    return status ? status->dump() : std::string("no status");
}

// The path of the last track the program's music player started.
std::string lastStarted(const RoomProgramProcess& p)
{
    for (auto e = p.events.rbegin(); e != p.events.rend(); ++e) {
        if (e->contains("musicStarted")) {
            return (*e)["musicStarted"].get<std::string>();
        }
    }
    return {};
}

std::vector<bool> reachability(const RoomProgramProcess& p, std::size_t from = 0)
{
    std::vector<bool> told;
    for (std::size_t i = from; i < p.events.size(); ++i) {
        if (p.events[i].contains("roomReachable")) {
            told.push_back(p.events[i]["roomReachable"].get<bool>());
        }
    }
    return told;
}

class RoomOutage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        openRoomOfTwo(server.base());
    }

    // base: where the programs reach the backend.
    void openRoomOfTwo(const QString& base)
    {
        host = program("host", base);
        guest = program("guest", base);
        ASSERT_EQ(openRoom(*host, *guest), "");
    }

    std::unique_ptr<RoomProgramProcess> program(const char* name, const QString& base)
    {
        auto p = std::make_unique<RoomProgramProcess>(QStringLiteral(LUMRO_ROOM_PROGRAM), base,
            QLatin1String(name) + QStringLiteral("@example.com"), dir.filePath(QLatin1String(name)));
        EXPECT_TRUE(p->waitFor([](const Value& e) { return e.contains("ready"); }, 0, 60000)) << name << " never ready";
        return p;
    }

    // Casual in no particular place, on both: the index of the room's next song, -1 when the
    // room never got there.
    int casualNowhere()
    {
        host->send(Value::object({{"mood", 0}}));
        host->send(Value::object({{"location", 21}}));
        if (!waitUntil([&] { return holds(0, 21); })) {
            ADD_FAILURE() << statusOf(*host) << "\n" << statusOf(*guest);
            return -1;
        }
        const auto room = host->call(Value::object({{"status", true}}));
        return room ? ((*room)["roomIndex"].get<int>() + 1) % (*room)["roomSongs"].get<int>() : -1;
    }

    // The room and both engines hold mood and location, and both play the room's song.
    bool holds(int mood, int location, std::optional<int> index = std::nullopt)
    {
        for (RoomProgramProcess* p : {host.get(), guest.get()}) {
            const auto s = p->call(Value::object({{"status", true}}));
            if (!s || (*s)["roomMood"] != mood || (*s)["roomLocation"] != location || (*s)["engineMood"] != mood
                || (*s)["engineLocation"] != location || (*s)["roomPaused"] != false || !(*s)["roomSong"].is_string()
                || (index && (*s)["roomIndex"] != *index)) {
                return false;
            }
            if (!QString::fromStdString(lastStarted(*p))
                     .endsWith(pathOf(QString::fromStdString((*s)["roomSong"].get<std::string>())))) {
                return false;
            }
        }
        return true;
    }

    QTemporaryDir dir;
    BackendProcess server{dir.filePath(QStringLiteral("data"))};
    std::unique_ptr<DelayProxy> link; // declared before the programs: they quit first
    std::unique_ptr<RoomProgramProcess> host;
    std::unique_ptr<RoomProgramProcess> guest;
};

// Both programs reach the backend through a proxy that can cut every connection open.
class DeadFlows : public RoomOutage {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        link = std::make_unique<DelayProxy>(QHostAddress::LocalHost, server.port(), 0);
        openRoomOfTwo(QStringLiteral("http://127.0.0.1:%1").arg(link->port()));
    }

    // How long after the cut each program said the room was out of reach and then back: none
    // until both were told.
    struct Told {
        qint64 lostMs = -1;
        qint64 backMs = -1;
    };
    static Told toldAfter(const RoomProgramProcess& p, std::size_t from, std::chrono::steady_clock::time_point cut)
    {
        Told told;
        for (std::size_t i = from; i < p.events.size(); ++i) {
            if (!p.events[i].contains("roomReachable")) {
                continue;
            }
            const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.arrivals[i] - cut).count();
            (p.events[i]["roomReachable"].get<bool>() ? told.backMs : told.lostMs) = ms;
        }
        return told;
    }
};

} // namespace

TEST_F(RoomOutage, TheHostsLastChoicesAreTheRoomsAfterAStall)
{
    struct Case {
        int stallMs;
        bool beforeTheMood; // the stall begins before the mood click, else after it was written
    };
    for (const Case c : {Case{5000, true}, Case{5000, false}, Case{15000, true}, Case{15000, false}}) {
        SCOPED_TRACE(testing::Message() << c.stallMs << " ms, begun " << (c.beforeTheMood ? "before" : "after")
                                        << " the mood");
        // From Casual in no particular place.
        host->send(Value::object({{"mood", 0}}));
        host->send(Value::object({{"location", 21}}));
        ASSERT_TRUE(waitUntil([&] { return holds(0, 21); })) << statusOf(*host) << "\n" << statusOf(*guest);
        if (!c.beforeTheMood) {
            host->send(Value::object({{"mood", 2}}));
            ASSERT_TRUE(waitUntil([&] { return holds(2, 21); })) << statusOf(*host);
        }

        const std::size_t hostFrom = host->events.size();
        const std::size_t guestFrom = guest->events.size();
        QElapsedTimer stalled;
        server.freeze();
        stalled.start();
        if (c.beforeTheMood) {
            host->send(Value::object({{"mood", 2}}));
        }
        pause(500);
        host->send(Value::object({{"location", 18}}));
        pause(500);
        host->send(Value::object({{"next", true}}));
        pause(500);
        // The host's song ends meanwhile: its engine reports the next song of the room it saw.
        const auto ended = host->call(Value::object({{"musicEnds", true}}));
        EXPECT_TRUE(ended && !ended->contains("error")) << (ended ? ended->dump() : "no reply");
        pause(c.stallMs - stalled.elapsed());
        server.thaw();

        // Fighting in the tavern with the second song of their playlist, on both.
        EXPECT_TRUE(waitUntil([&] { return holds(2, 18, 1); }, 20000)) << statusOf(*host) << "\n"
                                                                       << statusOf(*guest) << "\n"
                                                                       << eventsOf(*host);
        // Nothing that was given up lands later and takes the room back.
        pause(3000);
        EXPECT_TRUE(holds(2, 18, 1)) << statusOf(*host) << "\n" << statusOf(*guest);
        if (c.stallMs > 10000) {
            // A stall that long is told on both, once, and its end too.
            EXPECT_EQ(reachability(*host, hostFrom), (std::vector<bool>{false, true})) << eventsOf(*host);
            EXPECT_EQ(reachability(*guest, guestFrom), (std::vector<bool>{false, true})) << eventsOf(*guest);
        }
    }
}

TEST_F(RoomOutage, TheRoomPlaysOnByItselfAfterTheBackendReturns)
{
    const int next = casualNowhere();
    ASSERT_GE(next, 0);
    const std::size_t hostFrom = host->events.size();
    const std::size_t guestFrom = guest->events.size();
    const quint16 port = server.port();

    // The server dies mid-song; the song ends on both machines while it is gone.
    server.kill();
    pause(1000);
    for (RoomProgramProcess* p : {host.get(), guest.get()}) {
        const auto ended = p->call(Value::object({{"musicEnds", true}}));
        EXPECT_TRUE(ended && !ended->contains("error")) << (ended ? ended->dump() : "no reply");
    }
    // Each program says the room's server is out of reach.
    EXPECT_TRUE(waitUntil([&] { return reachability(*host, hostFrom) == std::vector<bool>{false}; }, 9000))
        << eventsOf(*host);
    EXPECT_TRUE(waitUntil([&] { return reachability(*guest, guestFrom) == std::vector<bool>{false}; }, 9000))
        << eventsOf(*guest);
    pause(10000 - 1000 - 1000);

    ASSERT_TRUE(server.start(port)) << server.log().toStdString();
    QElapsedTimer back;
    back.start();
    // Nobody touches anything: the host's song end is written, and both play the next song.
    EXPECT_TRUE(waitUntil([&] { return holds(0, 21, next); }, 10000)) << statusOf(*host) << "\n"
                                                                      << statusOf(*guest) << "\n"
                                                                      << eventsOf(*host) << host->log();
    EXPECT_LT(back.elapsed(), 10000);
    EXPECT_TRUE(waitUntil([&] {
        return reachability(*host, hostFrom) == std::vector<bool>{false, true}
        && reachability(*guest, guestFrom) == std::vector<bool>{false, true};
    })) << eventsOf(*host)
        << eventsOf(*guest);
}

TEST_F(DeadFlows, EachProgramHealsOnNewConnectionsAndTellsWhileItCannotHear)
{
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    const int next = casualNowhere();
    ASSERT_GE(next, 0);

    // Every flow dies mid-song; the song ends on both: the room moves on to the next song.
    std::size_t hostFrom = host->events.size();
    std::size_t guestFrom = guest->events.size();
    auto cut = Clock::now();
    link->cutOpenConnections();
    for (RoomProgramProcess* p : {host.get(), guest.get()}) {
        const auto ended = p->call(Value::object({{"musicEnds", true}}));
        EXPECT_TRUE(ended && !ended->contains("error")) << (ended ? ended->dump() : "no reply");
    }
    EXPECT_TRUE(waitUntil([&] { return holds(0, 21, next); }, 10000)) << statusOf(*host) << "\n"
                                                                      << statusOf(*guest) << "\n"
                                                                      << eventsOf(*host);
    const qint64 advancedMs = since(cut);
    // Each said so while it could not hear the room, and that it is back.
    EXPECT_TRUE(waitUntil([&] {
        return reachability(*host, hostFrom) == std::vector<bool>{false, true}
            && reachability(*guest, guestFrom) == std::vector<bool>{false, true};
    })) << eventsOf(*host)
        << eventsOf(*guest);
    const Told hostTold = toldAfter(*host, hostFrom, cut);
    const Told guestTold = toldAfter(*guest, guestFrom, cut);

    // Again, and the host clicks Fighting at once: its own screen shows it.
    hostFrom = host->events.size();
    guestFrom = guest->events.size();
    cut = Clock::now();
    link->cutOpenConnections();
    host->send(Value::object({{"mood", 2}}));
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto s = host->call(Value::object({{"status", true}}));
            return s && (*s)["mood"] == 2 && (*s)["roomMood"] == 2;
        },
        10000))
        << statusOf(*host) << "\n"
        << eventsOf(*host);
    const qint64 shownMs = since(cut);
    EXPECT_TRUE(waitUntil([&] { return holds(2, 21); }, 10000)) << statusOf(*host) << "\n" << statusOf(*guest);
    EXPECT_TRUE(waitUntil([&] {
        return reachability(*host, hostFrom) == std::vector<bool>{false, true}
            && reachability(*guest, guestFrom) == std::vector<bool>{false, true};
    })) << eventsOf(*host)
        << eventsOf(*guest);
    std::printf("after the cut: out of reach told at %lld ms (host), %lld ms (guest); back at %lld ms (host), "
                "%lld ms (guest); the room moved on at %lld ms; the host's click shown at %lld ms\n",
        static_cast<long long>(hostTold.lostMs), static_cast<long long>(guestTold.lostMs),
        static_cast<long long>(hostTold.backMs), static_cast<long long>(guestTold.backMs),
        static_cast<long long>(advancedMs), static_cast<long long>(shownMs));
}
