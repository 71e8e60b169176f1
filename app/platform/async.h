// The async runtime of the app, on Qt's event loop with QCoro.
//
// Concurrency rules it guarantees, and how:
// - One event loop, no locks: everything here runs on the GUI thread. Outside threads hand
//   results back through queued calls (postToEventLoop) before completing anything.
// - No awaiter runs inside complete(), fail() or send(). A completed slot's waiters and a
//   stream's deliveries are microtasks (event_loop.h): they run after the current step,
//   in one FIFO, before the loop turns to timers, input or other posted calls. Awaiting a
//   slot that is already completed continues at once (nothing foreign is on the stack).
// - A coroutine that awaits a Qt signal directly (QCoro's qCoro()) is resumed inside the
//   emitter's signal; where it touches the emitter afterwards, or may run long, it first
//   co_awaits afterCurrentStep(). A reply is never aborted inside its own signal.
// - Resumed code runs after its owner's step has ended, and the owner may be gone by then:
//   after every co_await, check an alive token (or QPointer) before touching the owner.
// - An operation returns Task<T>; a Task starts eagerly and runs to its first suspension.
// - Started without waiting: startDetached() is the only way to drop a task. It awaits the
//   task in a wrapper that catches everything and prints "Uncaught error: " with the
//   failure, so no exception is lost silently.
// - Ordering where it matters: SerialChain starts each job after the previous one ended,
//   whatever that one's outcome; a failing job fails only its own awaiter. The next job
//   starts from a microtask, so a long chain does not grow the stack.
// - Time: delay() and withTimeout() take the injectable Clock, so tests run them in
//   virtual time. withTimeout() fails the awaiter at the limit and leaves the inner task
//   running to its end; its late result is dropped.
// - Streams (broadcast.h, single_subscription_stream.h) deliver through the same microtask
//   queue, so events and continuations keep one order; observable values (observable.h)
//   notify synchronously, in listener order, only on a real change.
// - Tests that complete or send something let it take effect with drainEventLoop() (or a
//   VirtualClock's advance(), which drains after each timer).
// - g++ 12: a temporary made inside a co_await expression other than the callee's own
//   parameters (a lambda converted to std::function, a value bound to a const reference)
//   is destroyed twice. Build such values as locals first, then co_await.
// - QCoro 0.8 moves from a non-const lvalue given to co_return (its return_value(U&&) calls
//   std::move): `co_return _member;` empties the member. Return a local copy instead.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/platform/clock.h"
#include "app/platform/event_loop.h"
#include "app/platform/exception.h"
#include "app/platform/uncaught_errors.h"

namespace lumro {

// QCoro 0.8 caveat: `co_return x;` where x is an lvalue that is not a local of the coroutine
// (a member, a map entry, a dereferenced pointer) moves from x. Return a copy instead.
template <class T = void>
using Task = QCoro::Task<T>;

namespace detail {
void reportUncaught(const std::exception_ptr& error);

template <class T>
Task<> awaitDetached(Task<T> task)
{
    try {
        co_await task;
    } catch (...) {
        reportUncaught(std::current_exception());
    }
}
} // namespace detail

// Runs a task to its end without anyone waiting; a failure prints "Uncaught error: ...".
template <class T>
void startDetached(Task<T>&& task)
{
    detail::awaitDetached<T>(std::move(task));
}

// Runs fn (a callable returning a Task) without waiting; a throw from fn itself counts too.
template <class Fn>
void startDetachedCall(Fn&& fn)
{
    try {
        startDetached(std::forward<Fn>(fn)());
    } catch (...) {
        detail::reportUncaught(std::current_exception());
    }
}

// reportUncaughtError (uncaught_errors.h) reports a failure that nobody awaits, as
// startDetached does (a listener's handler that threw, for one): "Uncaught error: ...".

namespace detail {
// The state a Completer's copies share; void results store std::monostate.
template <class T>
struct SlotState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Stored> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> firstWaiter; // most slots have one waiter: no allocation for it
    std::vector<std::coroutine_handle<>> moreWaiters;

    void addWaiter(std::coroutine_handle<> h)
    {
        if (!firstWaiter) {
            firstWaiter = h;
        } else {
            moreWaiters.push_back(h);
        }
    }
};
} // namespace detail

// A one-shot slot that someone else completes or fails; any number may await it. Copies
// share the slot. Later completions are ignored.
// complete() and fail() store the result and schedule each waiter as a microtask, so the
// completer's own step runs to its end first. Awaiting a slot that is already completed
// continues at once, without suspending: only the awaiting coroutine's code is on the stack.
template <class T>
class Completer {
    using State = detail::SlotState<T>;

public:
    using Stored = typename State::Stored;

    Completer() : _s(std::make_shared<State>()) {}

    // Returns false when it was already completed.
    bool complete(Stored value) requires(!std::is_void_v<T>) { return finish(std::move(value), nullptr); }
    bool complete() requires std::is_void_v<T> { return finish(std::monostate{}, nullptr); }

    bool fail(std::exception_ptr error) { return finish(std::nullopt, std::move(error)); }

    template <class E>
    bool failWith(E error)
    {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    [[nodiscard]] bool isCompleted() const { return _s->done; }

    // Holds a raw pointer: g++ 12 may destroy a co_await temporary twice when await_resume
    // throws, so the awaiter must be trivially destructible. The awaited object (or the
    // local in future()) keeps the state alive until the waiter is scheduled; the scheduled
    // resumption holds it from then on.
    struct Awaiter {
        State* s;
        bool await_ready() const noexcept { return s->done; }
        void await_suspend(std::coroutine_handle<> h) { s->addWaiter(h); }
        T await_resume()
        {
            if (s->error) {
                std::rethrow_exception(s->error);
            }
            if constexpr (!std::is_void_v<T>) {
                return *s->value;
            }
        }
    };
    Awaiter operator co_await() const noexcept { return Awaiter{_s.get()}; }

    // The result as a task (a copy of the value for each awaiter).
    Task<T> future() const
    {
        auto s = _s;
        if constexpr (std::is_void_v<T>) {
            co_await Awaiter{s.get()};
        } else {
            co_return co_await Awaiter{s.get()};
        }
    }

private:
    bool finish(std::optional<Stored> value, std::exception_ptr error)
    {
        if (_s->done) {
            return false;
        }
        _s->value = std::move(value);
        _s->error = std::move(error);
        _s->done = true;
        if (auto first = std::exchange(_s->firstWaiter, {})) {
            scheduleResume(first, _s);
        }
        for (auto h : std::exchange(_s->moreWaiters, {})) {
            scheduleResume(h, _s);
        }
        return true;
    }

    std::shared_ptr<State> _s;
};

// `co_await afterCurrentStep();` suspends and continues as a microtask, once the code that
// resumed the coroutine (a Qt signal's emitter, say) has returned.
struct AfterCurrentStep {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { scheduleResume(h); }
    void await_resume() const noexcept {}
};
inline AfterCurrentStep afterCurrentStep()
{
    return {};
}

// Jobs run one after another in the order they were queued; each starts after the
// previous one ended, whether it succeeded or failed.
class SerialChain {
public:
    template <class T>
    Task<T> run(std::function<Task<T>()> job)
    {
        auto previous = std::exchange(_tail, std::make_shared<Completer<void>>());
        auto mine = _tail;
        co_await *previous; // never fails; resumes from a microtask, not inside complete()
        try {
            if constexpr (std::is_void_v<T>) {
                co_await job();
                mine->complete();
                co_return;
            } else {
                T result = co_await job();
                mine->complete();
                co_return result;
            }
        } catch (...) {
            mine->complete();
            throw;
        }
    }

    Task<> run(std::function<Task<>()> job) { return run<void>(std::move(job)); }

    // Completes when every job queued so far has ended.
    Task<> idle()
    {
        auto tail = _tail;
        co_await *tail;
    }

private:
    std::shared_ptr<Completer<void>> _tail = [] {
        auto c = std::make_shared<Completer<void>>();
        c->complete();
        return c;
    }();
};

// Completes after d on the given clock.
Task<> delay(Millis d, Clock& clock = Clock::system());

namespace detail {
template <class T>
Task<> forwardResult(Task<T> task, Completer<T> out)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out.complete();
        } else {
            out.complete(co_await task);
        }
    } catch (...) {
        out.fail(std::current_exception()); // ignored when the limit came first
    }
}
} // namespace detail

// The task's result, or a TimeoutException(message) once limit has passed on the clock.
template <class T>
Task<T> withTimeout(Task<T> task, Millis limit, std::string message, Clock& clock = Clock::system())
{
    Completer<T> result;
    TimerHandle timer = clock.singleShot(limit, [result, message]() mutable { result.failWith(TimeoutException(message)); });
    startDetached(detail::forwardResult<T>(std::move(task), result));
    try {
        if constexpr (std::is_void_v<T>) {
            co_await result;
            timer.cancel();
            co_return;
        } else {
            T value = co_await result;
            timer.cancel();
            co_return value;
        }
    } catch (...) {
        timer.cancel();
        throw;
    }
}

} // namespace lumro
