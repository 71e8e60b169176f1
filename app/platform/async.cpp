/*
 * Turns a clock's one-shot timer into an awaitable task through a Completer.
 */
#include "app/platform/async.h"


namespace lumro {

Task<> delay(Millis d, Clock& clock)
{
    Completer<void> done;
    clock.singleShot(d, [done]() mutable { done.complete(); });
    co_await done;
}

} // namespace lumro
