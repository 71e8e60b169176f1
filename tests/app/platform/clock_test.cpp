/*
 * Exercises the hand-driven VirtualClock and the real system clock. Virtual timers fire inside
 * advance(), in order of due time, and monotonic() reads that due time within the callback. System
 * timers fire only while the event loop runs, which the last test arranges by awaiting delay().
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "tests/support/run_task.h"

using namespace lumro;
using namespace std::chrono_literals;

TEST(VirtualClock, FiresDueTimersInOrderWithPeriodicAndCancel)
{
    VirtualClock clock;
    QStringList fired;
    auto once = clock.singleShot(250ms, [&] { fired << QStringLiteral("once@%1").arg(clock.monotonic().count()); });
    int ticks = 0;
    // Declared before the call so the callback can cancel it by reference; no tick runs until
    // advance(), when the handle is already assigned.
    TimerHandle periodic;
    periodic = clock.periodic(100ms, [&] {
        ++ticks;
        fired << QStringLiteral("tick@%1").arg(clock.monotonic().count());
        if (ticks == 3) {
            periodic.cancel();
        }
    });
    auto cancelled = clock.singleShot(50ms, [&] { fired << QStringLiteral("cancelled"); });
    cancelled.cancel();
    EXPECT_TRUE(once.isActive());
    EXPECT_FALSE(cancelled.isActive());
    clock.advance(1s);
    EXPECT_EQ(fired, (QStringList{"tick@100", "tick@200", "once@250", "tick@300"}));
    EXPECT_FALSE(once.isActive());
    EXPECT_FALSE(periodic.isActive());
    EXPECT_EQ(clock.monotonic(), 1000ms);
}

TEST(VirtualClock, TimerStartedInACallbackFiresInTheSameAdvanceAndWallJumpLeavesMonotonic)
{
    VirtualClock clock;
    std::vector<qint64> at;
    clock.singleShot(100ms, [&] {
        at.push_back(clock.monotonic().count());
        clock.singleShot(100ms, [&] { at.push_back(clock.monotonic().count()); });
    });
    // The nested delay counts from the callback's own time, 100 + 100 = 200, and not from the end
    // of the advance at 250.
    clock.advance(250ms);
    EXPECT_EQ(at, (std::vector<qint64>{100, 200}));
    const QDateTime before = clock.now();
    clock.jumpWallClock(-1h);
    EXPECT_EQ(clock.monotonic(), 250ms);
    EXPECT_EQ(clock.now(), before.addSecs(-3600));
}

TEST(SystemClock, SingleShotAndPeriodicRunOnTheEventLoop)
{
    Clock& clock = Clock::system();
    int ticks = 0;
    bool once = false;
    auto p = clock.periodic(5ms, [&] { ++ticks; });
    // The returned handle is discarded and the callback must still run, so dropping a handle does
    // not cancel its timer.
    clock.singleShot(30ms, [&] { once = true; });
    test::runTask(delay(60ms));
    p.cancel();
    const int afterCancel = ticks;
    test::runTask(delay(20ms));
    EXPECT_TRUE(once);
    // About twelve ticks fit into 60 ms; asking for only two leaves room for a slow machine.
    EXPECT_GE(afterCancel, 2);
    EXPECT_EQ(ticks, afterCancel);
}
