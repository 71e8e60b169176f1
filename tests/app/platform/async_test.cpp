#include <gtest/gtest.h>

#include <QStringList>

#include "app/platform/async.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;
using namespace std::chrono_literals;

namespace {
Task<int> failing()
{
    co_await delay(0ms);
    throw Exception("boom");
}
} // namespace

TEST(StartDetached, FailureReachesTheUncaughtErrorOutput)
{
    test::LogCapture capture;
    startDetached(failing());
    EXPECT_TRUE(capture.lines.isEmpty());
    test::runTask(delay(20ms));
    EXPECT_EQ(capture.lines, (QStringList{"Uncaught error: Exception: boom"}));

    startDetachedCall([]() -> Task<> { throw TypeError("sync"); });
    EXPECT_EQ(capture.lines.last(), QStringLiteral("Uncaught error: TypeError: sync"));
}

TEST(Completer, ResumesEveryAwaiterWithTheValueOrTheFailure)
{
    Completer<int> slot;
    std::vector<int> got;
    auto awaiter = [](Completer<int> c, std::vector<int>* out) -> Task<> { out->push_back(co_await c); };
    auto t1 = awaiter(slot, &got);
    auto t2 = awaiter(slot, &got);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(slot.complete(7));
    EXPECT_FALSE(slot.complete(8));
    EXPECT_EQ(got, (std::vector<int>{7, 7}));
    EXPECT_EQ(test::runTask(slot.future()), 7); // already complete: no suspension

    Completer<void> failed;
    auto t3 = failed.future();
    failed.failWith(Exception("nope"));
    EXPECT_THROW(test::runTask(std::move(t3)), Exception);
}

TEST(SerialChain, RunsJobsInOrderAndAFailureDoesNotBreakTheChain)
{
    VirtualClock clock;
    SerialChain chain;
    QStringList log;
    auto job = [&](QString name, Millis d, bool fail) {
        return [&log, &clock, name, d, fail]() -> Task<> {
            log << name + ":start";
            co_await delay(d, clock);
            log << name + ":end";
            if (fail) {
                throw Exception(name.toStdString());
            }
        };
    };
    auto first = chain.run(job("a", 300ms, false));
    auto second = chain.run(job("b", 100ms, true));
    auto third = chain.run(job("c", 10ms, false));
    EXPECT_EQ(log, (QStringList{"a:start"}));
    clock.advance(1s);
    EXPECT_EQ(log, (QStringList{"a:start", "a:end", "b:start", "b:end", "c:start", "c:end"}));
    EXPECT_NO_THROW(test::runTask(std::move(first)));
    EXPECT_THROW(test::runTask(std::move(second)), Exception);
    EXPECT_NO_THROW(test::runTask(std::move(third)));
}

TEST(WithTimeout, FailsAtTheLimitInVirtualTimeAndPassesEarlierResults)
{
    VirtualClock clock;
    auto slow = withTimeout<int>(
        [](Clock& c) -> Task<int> {
            co_await delay(10s, c);
            co_return 1;
        }(clock),
        8s, "preparation", clock);
    auto fast = withTimeout<int>(
        [](Clock& c) -> Task<int> {
            co_await delay(1s, c);
            co_return 2;
        }(clock),
        8s, "preparation", clock);
    clock.advance(7999ms);
    EXPECT_FALSE(slow.isReady());
    EXPECT_EQ(test::runTask(std::move(fast)), 2);
    clock.advance(1ms);
    try {
        test::runTask(std::move(slow));
        FAIL() << "no time-out";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "TimeoutException: preparation");
    }
    clock.advance(5s); // the inner task's late result is dropped quietly
}
