/*
 * Pins down when coroutines and listeners run. Completing a slot or sending to a stream only
 * queues the work, and draining the event loop runs it in the order it was queued, while an await
 * on a finished slot goes straight on. On top of that, the tests check that detached failures are
 * logged, that SerialChain runs one job at a time without deepening the stack, and that
 * withTimeout keeps to its limit. Timing tests use a virtual clock that moves only when advanced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <QObject>
#include <QStringList>

#include "app/platform/async.h"
#include "app/platform/broadcast.h"
#include "app/platform/event_loop.h"
#include "app/platform/single_subscription_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;
using namespace std::chrono_literals;

namespace {
// Even a zero delay suspends, so the failure comes after startDetached() has returned, and the log
// is still empty at that point.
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

    // This lambda has no co_await and is thus no coroutine: it throws during the call, before any
    // Task exists. The report is there at once, with no loop run.
    startDetachedCall([]() -> Task<> { throw TypeError("sync"); });
    EXPECT_EQ(capture.lines.last(), QStringLiteral("Uncaught error: TypeError: sync"));
}

TEST(Completer, ResumesEveryAwaiterWithTheValueOrTheFailure)
{
    Completer<int> slot;
    std::vector<int> got;
    // The slot is taken by value, and its copies share one state, so completing the original wakes
    // both awaiters.
    auto awaiter = [](Completer<int> c, std::vector<int>* out) -> Task<> { out->push_back(co_await c); };
    auto t1 = awaiter(slot, &got);
    auto t2 = awaiter(slot, &got);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(slot.complete(7));
    // The first result stands: the second complete() is refused and both awaiters get 7.
    EXPECT_FALSE(slot.complete(8));
    drainEventLoop();
    EXPECT_EQ(got, (std::vector<int>{7, 7}));
    EXPECT_EQ(test::runTask(slot.future()), 7); // already complete: no suspension

    Completer<void> failed;
    auto t3 = failed.future();
    failed.failWith(Exception("nope"));
    EXPECT_THROW(test::runTask(std::move(t3)), Exception);
}

namespace {
// Slot and name are copied into the coroutine's frame because the caller's may be gone on
// resumption. The log is only pointed to and must outlive the run.
Task<> logResume(Completer<int> slot, QStringList* log, QString name)
{
    try {
        const int value = co_await slot;
        *log << name + ":" + QString::number(value);
    } catch (const Exception& e) {
        *log << name + ":" + QString::fromUtf8(e.what());
    }
}

Task<> logOuter(Completer<int> slot, QStringList* log)
{
    co_await logResume(slot, log, QStringLiteral("inner"));
    *log << QStringLiteral("outer");
}
} // namespace

// Each step logs, and its awaiters log when they run; the log after draining the loop shows
// that nothing ran inside the completing, failing or sending call.
TEST(AsyncOrder, NoAwaiterOrListenerRunsInsideTheCallThatWokeIt)
{
    struct Case {
        const char* name;
        std::function<void(QStringList&)> step;
        QStringList expected;
    };
    const std::vector<Case> cases{
        {"code after complete() runs before the waiter",
            [](QStringList& log) {
                // The local slot goes away when the step returns, before the loop is drained. The
                // waiter's own copy keeps the shared state until then.
                Completer<int> slot;
                // The returned Task is dropped, yet the coroutine runs on: it starts during this
                // call and stops at its co_await.
                logResume(slot, &log, QStringLiteral("waiter"));
                slot.complete(42);
                log << QStringLiteral("after complete");
            },
            {"after complete", "waiter:42"}},
        {"code after fail() runs before the waiter",
            [](QStringList& log) {
                Completer<int> slot;
                logResume(slot, &log, QStringLiteral("waiter"));
                slot.failWith(Exception("boom"));
                log << QStringLiteral("after fail");
            },
            {"after fail", "waiter:Exception: boom"}},
        {"waiters resume in the order they waited",
            [](QStringList& log) {
                Completer<int> slot;
                logResume(slot, &log, QStringLiteral("a"));
                logResume(slot, &log, QStringLiteral("b"));
                slot.complete(1);
            },
            {"a:1", "b:1"}},
        {"a completion inside a signal handler returns before the chain resumes",
            [](QStringList& log) {
                Completer<int> slot;
                logOuter(slot, &log);
                QObject emitter;
                // A direct connection, so the handler runs inside setObjectName() below. Its line
                // therefore comes before "emit returned", and the resumed chain after both.
                QObject::connect(&emitter, &QObject::objectNameChanged, [&log, slot]() mutable {
                    slot.complete(7);
                    log << QStringLiteral("handler returns");
                });
                emitter.setObjectName(QStringLiteral("x"));
                log << QStringLiteral("emit returned");
            },
            {"handler returns", "emit returned", "inner:7", "outer"}},
        {"an already completed slot continues at once",
            [](QStringList& log) {
                Completer<int> slot;
                // Completed before anyone waits, so the waiter doesn't suspend and logs inside the
                // logResume() call.
                slot.complete(3);
                logResume(slot, &log, QStringLiteral("waiter"));
                log << QStringLiteral("after await");
            },
            {"waiter:3", "after await"}},
        {"afterCurrentStep() continues after the caller's step",
            [](QStringList& log) {
                // The log comes as a parameter, not a capture: the lambda object dies at the end
                // of this statement, while the frame with its parameters lives on.
                [](QStringList* l) -> Task<> {
                    *l << QStringLiteral("before");
                    co_await afterCurrentStep();
                    *l << QStringLiteral("after");
                }(&log);
                log << QStringLiteral("caller goes on");
            },
            {"before", "caller goes on", "after"}},
        {"stream messages and continuations share one order",
            [](QStringList& log) {
                auto events = std::make_shared<Broadcast<int>>();
                auto single = std::make_shared<SingleSubscriptionStream<int>>();
                // Shared so that the closure posted last can hold the subscriptions beyond the end
                // of this step.
                auto subs = std::make_shared<std::vector<Subscription>>();
                subs->push_back(events->subscribe([&log](int m) { log << "event:" + QString::number(m); }));
                subs->push_back(single->subscribe([&log](int m) { log << "single:" + QString::number(m); }));
                Completer<int> slot;
                logResume(slot, &log, QStringLiteral("waiter"));
                // Four entries queue up from here: event 1, the waiter's 2, single 3 and event 4.
                // A separate queue for streams or for coroutines could not keep that mix in order.
                events->send(1);
                slot.complete(2);
                single->send(3);
                events->send(4);
                log << QStringLiteral("after sends");
                postToEventLoop([events, single, subs] {}); // keeps the streams until all ran
            },
            {"after sends", "event:1", "waiter:2", "single:3", "event:4"}},
    };
    for (const Case& c : cases) {
        QStringList log;
        c.step(log);
        drainEventLoop();
        // Joined into one string so that a failure prints both orders in readable form.
        EXPECT_EQ(log.join(QStringLiteral(" | ")).toStdString(), c.expected.join(QStringLiteral(" | ")).toStdString())
            << c.name;
    }
}

namespace {
std::uintptr_t stackAddress()
{
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}
} // namespace

TEST(SerialChain, ManyJobsReleasedAtOnceRunInOrderOnAFlatStack)
{
    constexpr int kJobs = 100000;
    SerialChain chain;
    Completer<void> gate;
    std::vector<Task<>> runs;
    runs.reserve(kJobs + 1);
    Completer<void> first = gate;
    // The first job holds the chain until the gate opens, so all the later jobs pile up behind it
    // and are released together.
    runs.push_back(chain.run([first]() -> Task<> { co_await first; }));
    int ran = 0;
    bool inOrder = true;
    std::uintptr_t lowest = UINTPTR_MAX;
    std::uintptr_t highest = 0;
    for (int i = 0; i < kJobs; ++i) {
        // The index is captured by value because the job runs long after the loop has moved on.
        // The other locals are captured by reference and outlive the drain.
        runs.push_back(chain.run([&, i]() -> Task<> {
            inOrder = inOrder && ran == i;
            ++ran;
            lowest = std::min(lowest, stackAddress());
            highest = std::max(highest, stackAddress());
            co_return;
        }));
    }
    gate.complete();
    drainEventLoop();
    EXPECT_EQ(ran, kJobs);
    EXPECT_TRUE(inOrder);
    // 64 KiB spread over 100000 jobs is less than one byte each, so any stack growth per job
    // breaks the limit.
    EXPECT_LT(highest - lowest, 64u * 1024u) << "each job ran deeper on the stack than the one before";
}

TEST(SerialChain, RunsJobsInOrderAndAFailureDoesNotBreakTheChain)
{
    VirtualClock clock;
    SerialChain chain;
    QStringList log;
    auto job = [&](QString name, Millis d, bool fail) {
        // The name is copied because the outer call's parameter is gone when the job starts. The
        // captures live in the lambda object, not in the coroutine's frame, so that object must
        // last until the job ends.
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
    // The first job starts inside run(), and the others wait although nothing has advanced the
    // clock yet.
    EXPECT_EQ(log, (QStringList{"a:start"}));
    // One advance covers the whole chain: a ends at 300 ms, b at 400 and c at 410. The delays of b
    // and c are set only while the clock is moving.
    clock.advance(1s);
    EXPECT_EQ(log, (QStringList{"a:start", "a:end", "b:start", "b:end", "c:start", "c:end"}));
    EXPECT_NO_THROW(test::runTask(std::move(first)));
    // The failure stays with b's own task, and c has run all the same.
    EXPECT_THROW(test::runTask(std::move(second)), Exception);
    EXPECT_NO_THROW(test::runTask(std::move(third)));
}

TEST(WithTimeout, FailsAtTheLimitInVirtualTimeAndPassesEarlierResults)
{
    VirtualClock clock;
    // The clock is passed as an argument because the lambda object is gone after this statement,
    // while its coroutine still waits.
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
    // One millisecond short of the 8 s limit: slow is still pending, while fast has had its result
    // since 1 s.
    clock.advance(7999ms);
    EXPECT_FALSE(slow.isReady());
    EXPECT_EQ(test::runTask(std::move(fast)), 2);
    // Reaches exactly 8000 ms, which already counts as timed out.
    clock.advance(1ms);
    try {
        test::runTask(std::move(slow));
        FAIL() << "no time-out";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "TimeoutException: preparation");
    }
    // Takes the clock to 13 s, past the 10 s at which the slow task returns its value.
    clock.advance(5s); // the inner task's late result is dropped quietly
}
