/*
 * Runs withRetry on a virtual clock against scripted attempts, and checks how many requests go out
 * and how the run ends. A wrapper coroutine turns the value or the exception into a plain struct,
 * which the tests read between clock steps without awaiting anything. Time moves only through
 * advance, so a retry that waits for its pause stays put until the test moves the clock.
 */
#include <gtest/gtest.h>

#include "app/helpers/retry.h"
#include "app/platform/clock.h"

using namespace lumro;

namespace {

struct Outcome {
    bool done = false;
    std::optional<int> value;
    QString error;
};

// Exceptions end here as text, and done is set last on both paths, so a set flag means value or
// error is already filled in. The caller's Outcome must outlive the coroutine.
Task<> capture(Task<int> task, Outcome* out)
{
    try {
        out->value = co_await task;
    } catch (...) {
        out->error = describeException(std::current_exception());
    }
    out->done = true;
}

// Each call is one sent request; the script says how each one ends.
enum class Step { ok, fail, timeout, refused };

struct RetryCase {
    const char* name;
    std::vector<Step> script;
    int expectedCalls;
    bool succeeds;
};

class WithRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(WithRetry, SendsTheRequestAgainUntilItSucceedsOrGivesUp)
{
    const RetryCase& c = GetParam();
    VirtualClock clock;
    int calls = 0;
    auto attempt = [&]() -> Task<int> {
        // The index stops at the last step, so a short script repeats its end: {fail} fails on
        // calls 1, 2 and 3.
        const Step step = c.script[std::min<std::size_t>(calls, c.script.size() - 1)];
        const int n = ++calls;
        // The step and number go in as parameters, which the coroutine copies into its frame.
        // Captures would stay in the temporary lambda object, which is gone after this statement.
        return [](Step s, int number) -> Task<int> {
            switch (s) {
            case Step::ok:
                co_return number;
            case Step::fail:
                throw Exception("attempt " + std::to_string(number) + " failed");
            case Step::timeout:
                throw TimeoutException("attempt timed out");
            case Step::refused:
                throw NotRetryable(std::string("refused"));
            }
            co_return 0;
        }(step, n);
    };
    Outcome out;
    auto running = capture(withRetry<int>(attempt, RetryConfiguration{}, clock), &out);
    // The first request needs no advance, then each 250 ms step allows one more: ThirdTry counts
    // 1, 2, 3. The limit of four keeps a run that never ends from hanging the test.
    for (int i = 0; i < 4 && !out.done; ++i) {
        EXPECT_EQ(calls, i + 1) << "a retry waits for its pause";
        clock.advance(Millis(250));
    }
    ASSERT_TRUE(out.done);
    EXPECT_EQ(calls, c.expectedCalls);
    EXPECT_EQ(out.value.has_value(), c.succeeds) << out.error.toStdString();
    if (c.succeeds) {
        // An attempt returns its own number, so the value names the call that succeeded.
        EXPECT_EQ(*out.value, c.expectedCalls);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WithRetry,
    ::testing::Values(RetryCase{"FirstTry", {Step::ok}, 1, true},
        RetryCase{"ThirdTry", {Step::fail, Step::fail, Step::ok}, 3, true},
        RetryCase{"GivesUpAfterThree", {Step::fail}, 3, false}, RetryCase{"TimeoutNotRetried", {Step::timeout}, 1, false},
        RetryCase{"RefusalNotRetried", {Step::fail, Step::refused}, 2, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(WithRetry, PassesOnTheLastFailure)
{
    VirtualClock clock;
    int calls = 0;
    auto attempt = [&]() -> Task<int> {
        return [](int n) -> Task<int> {
            throw Exception("attempt " + std::to_string(n) + " failed");
            // Never reached, but the co_return makes this lambda a coroutine. Without it the
            // exception would leave the call itself instead of the task.
            co_return 0;
        }(++calls);
    };
    Outcome out;
    auto running = capture(withRetry<int>(attempt, RetryConfiguration{}, clock), &out);
    clock.advance(Millis(1000));
    EXPECT_EQ(out.error, QStringLiteral("Exception: attempt 3 failed"));
}

} // namespace
