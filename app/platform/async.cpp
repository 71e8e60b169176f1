#include "app/platform/async.h"

#include "app/platform/logging.h"

namespace lumro {

void detail::reportUncaught(const std::exception_ptr& error)
{
    reportUncaughtError(error);
}

Task<> delay(Millis d, Clock& clock)
{
    Completer<void> done;
    clock.singleShot(d, [done]() mutable { done.complete(); });
    co_await done;
}

} // namespace lumro
