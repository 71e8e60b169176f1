// A channel over fake plugin players on virtual time, with helpers to start plays.
#pragma once

#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "app/providers/lumro_player.h"
#include "tests/support/fake_audio_player.h"

namespace lumro::test {

using ResultSlot = std::shared_ptr<std::optional<AudioPlaybackResult>>;

// The slot is taken by value, so the coroutine keeps it alive even if the test has dropped its own
// copy.
inline Task<> captureResult(Task<AudioPlaybackResult> task, ResultSlot slot)
{
    *slot = co_await task;
}

// Starts task without waiting; the slot fills when it ends.
inline ResultSlot started(Task<AudioPlaybackResult> task)
{
    auto slot = std::make_shared<std::optional<AudioPlaybackResult>>();
    startDetached(captureResult(std::move(task), slot));
    return slot;
}

// Runs a task that needs no time to pass.
template <class T>
T finished(Task<T> task)
{
    // Result and error are shared with the coroutine, so a task still waiting when this function
    // returns can end later without writing to a dead stack frame.
    auto slot = std::make_shared<std::optional<T>>();
    auto error = std::make_shared<std::exception_ptr>();
    // Captures nothing on purpose: parameters are copied into the coroutine frame, while captures
    // would die with the lambda object.
    auto wrapper = [](Task<T> t, std::shared_ptr<std::optional<T>> s, std::shared_ptr<std::exception_ptr> e) -> Task<> {
        try {
            *s = co_await t;
        } catch (...) {
            *e = std::current_exception();
        }
    };
    startDetached(wrapper(std::move(task), slot, error));
    drainEventLoop();
    // Rethrown here so the task's exception reaches the caller as if from a plain call.
    if (*error) {
        std::rethrow_exception(*error);
    }
    EXPECT_TRUE(slot->has_value()) << "the task was still waiting";
    // An unfinished task fails the test above and yields a default value, so T must be default
    // constructible.
    return slot->value_or(T{});
}

// With no value to look for, a separate flag tells a finished task from a waiting one.
inline void finished(Task<> task)
{
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::exception_ptr>();
    auto wrapper = [](Task<> t, std::shared_ptr<bool> d, std::shared_ptr<std::exception_ptr> e) -> Task<> {
        try {
            co_await t;
            *d = true;
        } catch (...) {
            *e = std::current_exception();
        }
    };
    startDetached(wrapper(std::move(task), done, error));
    drainEventLoop();
    if (*error) {
        std::rethrow_exception(*error);
    }
    EXPECT_TRUE(*done) << "the task was still waiting";
}

} // namespace lumro::test
