// Drives the event loop until a task finishes (for tests on real time or real I/O).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/platform/async.h"

namespace lumro::test {

namespace detail {
struct Outcome {
    bool done = false;
    std::exception_ptr error;
};

template <class T>
Task<> capture(Task<T> task, std::optional<T>* out, Outcome* outcome)
{
    try {
        *out = co_await task;
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

inline Task<> captureVoid(Task<> task, Outcome* outcome)
{
    try {
        co_await task;
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

inline void spin(const Outcome& outcome, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!outcome.done) {
        if (timer.elapsed() > timeout.count()) {
            throw std::runtime_error("runTask: timed out");
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
}
} // namespace detail

// Runs the event loop until task ends or timeout passes; returns its result or rethrows.
template <class T>
T runTask(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    detail::Outcome outcome;
    if constexpr (std::is_void_v<T>) {
        auto wrapper = detail::captureVoid(std::move(task), &outcome);
        detail::spin(outcome, timeout);
    } else {
        std::optional<T> out;
        auto wrapper = detail::capture<T>(std::move(task), &out, &outcome);
        detail::spin(outcome, timeout);
        return std::move(*out);
    }
}

// How a task started without waiting ended: done, and the failure's text when it failed.
struct LaunchedTask {
    bool done = false;
    QString error;
};

// Awaits task and records how it ended (hold the returned task to keep it alive).
inline Task<> trackTask(Task<> task, std::shared_ptr<LaunchedTask> outcome)
{
    try {
        co_await task;
    } catch (...) {
        outcome->error = describeException(std::current_exception());
    }
    outcome->done = true;
}

// Starts op and lets it run; the outcome fills in when it ends.
inline std::shared_ptr<LaunchedTask> launchTask(Task<> op)
{
    auto outcome = std::make_shared<LaunchedTask>();
    startDetached(trackTask(std::move(op), outcome));
    return outcome;
}

} // namespace lumro::test
