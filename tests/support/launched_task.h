// A task started without waiting, whose end a test can look at afterwards.
#pragma once

#include <memory>

#include <QString>

#include "app/platform/async.h"
#include "app/platform/exception.h"

namespace lumro::test {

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
