// Repeats a failing request: each attempt builds and sends the request anew, with a pause
// between attempts; the last failure is passed on.
#pragma once

#include <exception>
#include <functional>

#include "app/platform/async.h"

namespace lumro {

struct RetryConfiguration {
    int maxAttempts = 3;
    Millis delayBetweenAttempts{250};
    // A timed-out attempt is retried only when set; otherwise its failure is passed on at
    // once, so one hung call holds its caller up for one time-out, not three.
    bool retryOnTimeout = false;
};

// A failure that another attempt cannot mend (a refused or malformed answer): withRetry
// passes it on at once. Its text reads like any Exception's.
class NotRetryable : public Exception {
public:
    explicit NotRetryable(std::string message) : Exception(std::move(message)) {}
    explicit NotRetryable(const QString& message) : Exception(message.toStdString()) {}
};

// attempt is called once per try; its task is awaited to its end before the next try.
template <class T>
Task<T> withRetry(std::function<Task<T>()> attempt, RetryConfiguration config, Clock& clock = Clock::system())
{
    const int attempts = config.maxAttempts < 1 ? 1 : config.maxAttempts;
    for (int i = 1;; ++i) {
        std::exception_ptr failure;
        bool timedOut = false;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await attempt();
                co_return;
            } else {
                co_return co_await attempt();
            }
        } catch (const NotRetryable&) {
            throw;
        } catch (const TimeoutException&) {
            failure = std::current_exception();
            timedOut = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (i >= attempts || (timedOut && !config.retryOnTimeout)) {
            std::rethrow_exception(failure);
        }
        co_await delay(config.delayBetweenAttempts, clock);
    }
}

} // namespace lumro
