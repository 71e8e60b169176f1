// Programs of one room whose clocks disagree, and a write that a stalled lumro-backend stores
// long after it was sent: the room keeps the backend's clock, so every member hears a song the
// room starts from its beginning, joins where the room is, and starts a song only once.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "tests/support/backend_process.h"
#include "tests/support/room_program_driver.h"

using namespace lumro;
using namespace lumro::test;

namespace {

constexpr qint64 kClockShiftMs = 30000;

void pause(qint64 ms)
{
    waitUntil([] { return false; }, static_cast<int>(ms));
}

class RoomClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start()) << server.log().toStdString();
    }

    // A program whose wall clock runs shiftMs ahead of the machine's.
    std::unique_ptr<RoomProgramProcess> program(const char* name, qint64 shiftMs = 0)
    {
        auto p = std::make_unique<RoomProgramProcess>(QStringLiteral(LUMRO_ROOM_PROGRAM), server.base(),
            QLatin1String(name) + QStringLiteral("@example.com"), dir.filePath(QLatin1String(name)),
            QStringList{QStringLiteral("--clock-shift=%1").arg(shiftMs)});
        EXPECT_TRUE(p->waitFor([](const Value& e) { return e.contains("ready"); }, 0, 60000)) << name << " never ready";
        return p;
    }

    QTemporaryDir dir;
    BackendProcess server{dir.filePath(QStringLiteral("data"))};
};

} // namespace

// The host's clock is right; one member's runs 30 s ahead, another's 30 s behind.
TEST_F(RoomClock, MembersWhoseClocksAreOffJoinWhereTheRoomIsAndHearNewSongsFromTheirBeginning)
{
    auto host = program("host");
    auto ahead = program("ahead", kClockShiftMs);
    auto behind = program("behind", -kClockShiftMs);
    ASSERT_TRUE(host->running() && ahead->running() && behind->running());

    // The host's song has played a while when it makes the room; the members join a few
    // seconds later, each while a song of its own plays.
    pause(2000);
    const auto made = host->call(Value::object({{"create", true}}));
    ASSERT_TRUE(made && !made->contains("error")) << (made ? made->dump() : "no reply");
    for (RoomProgramProcess* member : {ahead.get(), behind.get()}) {
        SCOPED_TRACE(member == ahead.get() ? "ahead" : "behind");
        member->send(Value::object({{"mood", 2}}));
        pause(3000);
        const qint64 at = nowMs();
        const auto joined = member->call(Value::object({{"join", (*made)["code"]}}));
        ASSERT_TRUE(joined && !joined->contains("error")) << (joined ? joined->dump() : "no reply");
        const auto starts = startsFrom(*member, at);
        ASSERT_FALSE(starts.empty()) << eventsOf(*member);
        const qint64 then = starts.back().ms + 1000;
        waitUntil([&] { return nowMs() > then + 500; });
        const auto hostHeard = MusicTimeline(host->events).at(then);
        const auto memberHeard = MusicTimeline(member->events).at(then);
        ASSERT_TRUE(hostHeard && memberHeard) << eventsOf(*member);
        EXPECT_EQ(memberHeard->path, hostHeard->path);
        EXPECT_LT(std::abs(memberHeard->positionMs - hostHeard->positionMs), 300)
            << "the member at " << memberHeard->positionMs << " ms, the host at " << hostHeard->positionMs << " ms";
    }
    ASSERT_TRUE(statusReaches(*host, "members", 3));

    const std::vector<std::pair<const char*, Value>> changes = {
        {"a skip", Value::object({{"next", true}})},
        {"a mood", Value::object({{"mood", 4}})},
    };
    for (const auto& [name, command] : changes) {
        SCOPED_TRACE(name);
        pause(2500); // apart by more than the duplicate window
        const qint64 at = nowMs();
        host->send(command);
        for (RoomProgramProcess* p : {host.get(), ahead.get(), behind.get()}) {
            SCOPED_TRACE(p == host.get() ? "host" : p == ahead.get() ? "ahead" : "behind");
            expectOneStartFromTheBeginning(*p, at);
        }
    }
}

// The host skips just after the backend stalls; the backend stores the write when it goes on,
// 15 s later, after its sender gave up on it once and sent it again.
TEST_F(RoomClock, AWriteStoredLongAfterItsSendingStartsItsSongFromItsBeginningOnce)
{
    auto host = program("host");
    auto guest = program("guest");
    ASSERT_EQ(openRoom(*host, *guest), "");
    pause(2500);

    const qint64 at = nowMs();
    server.freeze();
    host->send(Value::object({{"next", true}}));
    pause(15000);
    server.thaw();
    for (RoomProgramProcess* p : {host.get(), guest.get()}) {
        SCOPED_TRACE(p == host.get() ? "host" : "guest");
        expectOneStartFromTheBeginning(*p, at);
    }
}
