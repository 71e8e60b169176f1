/*
 * Passes an error to the installed handler and prints it when there is none or the handler itself
 * throws. The handler is one process-wide slot, shared by reporting and installing without a lock.
 */
#include "app/platform/uncaught_errors.h"

#include <QString>

#include "app/platform/exception.h"
#include "app/platform/logging.h"

namespace lumro {
namespace {
UncaughtErrorHandler& uncaughtHandler()
{
    static UncaughtErrorHandler handler;
    return handler;
}
} // namespace

void reportUncaughtError(const std::exception_ptr& error)
{
    if (const UncaughtErrorHandler& handler = uncaughtHandler()) {
        try {
            handler(error);
            return;
        } catch (...) {
            // A hook that fails itself falls back to the plain line.
        }
    }
    printLine(QStringLiteral("Uncaught error: ") + describeException(error));
}

UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler)
{
    // Moves the old handler out to the caller, who can put it back later.
    return std::exchange(uncaughtHandler(), std::move(handler));
}

} // namespace lumro
