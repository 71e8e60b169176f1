// Access to the one Qt event loop the app runs on.
#pragma once

#include <functional>

namespace lumro {

// Runs fn on the app's event loop after the current step (queued, FIFO with other posts).
void postToEventLoop(std::function<void()> fn);

// Processes queued work until none is left (tests: lets posted deliveries run).
void drainEventLoop();

} // namespace lumro
