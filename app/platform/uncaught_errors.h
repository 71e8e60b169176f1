// Failures that nobody awaits (a detached task's, a listener's, a microtask's) go to one
// hook. The default prints "Uncaught error: " and the failure; the entry point installs its
// own.
#pragma once

#include <exception>
#include <functional>

namespace lumro {

void reportUncaughtError(const std::exception_ptr& error);

// Returns the previous handler; an empty one restores the default.
using UncaughtErrorHandler = std::function<void(const std::exception_ptr&)>;
UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler);

} // namespace lumro
