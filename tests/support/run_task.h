// Drives the event loop until a task finishes (for tests on real time or real I/O).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <qcoro/qcorotask.h>

namespace lumro::test {

namespace detail {
struct Outcome {
    bool done = false;
    std::exception_ptr error;
};

template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T>* out, Outcome* outcome)
{
    try {
        *out = co_await task;
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, Outcome* outcome)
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
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30))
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

} // namespace lumro::test
