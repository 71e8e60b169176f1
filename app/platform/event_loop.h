// Access to the one Qt event loop the app runs on.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>

namespace lumro {

// Runs fn on the app's event loop after the current step (queued, FIFO with other posts).
// Safe from any thread.
void postToEventLoop(std::function<void()> fn);

// Microtasks: work that runs after the current step and before the loop turns to anything
// else. FIFO; the first item of an empty queue posts one drain to the loop, and the drain
// runs until the queue is empty, items added meanwhile included. GUI thread only.
// An item must not spin a nested event loop that waits for later items.
void scheduleMicrotask(std::function<void()> fn);
// Resumes a suspended coroutine as a microtask; keepAlive is held until it has run.
void scheduleResume(std::coroutine_handle<> handle, std::shared_ptr<const void> keepAlive = {});

// Runs every queued microtask now (tests and test clocks; never from inside a step).
void runMicrotasks();

// Processes queued work, microtasks included, until none is left (tests: lets posted
// deliveries run).
void drainEventLoop();

} // namespace lumro
