// The async runtime of the app, on Qt's event loop with QCoro.
//
// Concurrency rules it guarantees, and how:
// - One event loop, no locks: everything here runs on the GUI thread. Completers resume
//   their awaiters inline on the thread that completes them, which is always that thread;
//   outside threads hand results back through queued signals before completing anything.
// - An operation returns Task<T>; a Task starts eagerly and runs to its first suspension.
// - Started without waiting: startDetached() is the only way to drop a task. It awaits the
//   task in a wrapper that catches everything and prints "Uncaught error: " with the
//   failure, so no exception is lost silently.
// - Ordering where it matters: SerialChain starts each job after the previous one ended,
//   whatever that one's outcome; a failing job fails only its own awaiter.
// - Time: delay() and withTimeout() take the injectable Clock, so tests run them in
//   virtual time. withTimeout() fails the awaiter at the limit and leaves the inner task
//   running to its end; its late result is dropped.
// - Streams (broadcast.h) deliver asynchronously through the event loop; observable values
//   (observable.h) notify synchronously, in listener order, only on a real change.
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
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/platform/clock.h"
#include "app/platform/exception.h"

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

// Reports a failure that nobody awaits, as startDetached does (a listener's handler that
// threw, for one): "Uncaught error: ...".
inline void reportUncaughtError(const std::exception_ptr& error)
{
    detail::reportUncaught(error);
}

// Where failures nobody awaits go. The default prints "Uncaught error: " and the failure;
// the entry point installs its own hook. Returns the previous handler; an empty one
// restores the default.
using UncaughtErrorHandler = std::function<void(const std::exception_ptr&)>;
UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler);

// A one-shot slot that someone else completes or fails; any number may await it.
// Awaiters are resumed inline by complete()/fail(). Later completions are ignored.
template <class T>
class Completer {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Completer() : _s(std::make_shared<State>()) {}

    // Returns false when it was already completed.
    bool complete(T value)
    {
        if (_s->done) {
            return false;
        }
        _s->value = std::move(value);
        finish();
        return true;
    }

    bool fail(std::exception_ptr error)
    {
        if (_s->done) {
            return false;
        }
        _s->error = std::move(error);
        finish();
        return true;
    }

    template <class E>
    bool failWith(E error) { return fail(std::make_exception_ptr(std::move(error))); }

    [[nodiscard]] bool isCompleted() const { return _s->done; }

    // Holds a raw pointer: g++ 12 may destroy a co_await temporary twice when await_resume
    // throws, so the awaiter must be trivially destructible. The awaited object (or the
    // local in future()) keeps the state alive.
    struct Awaiter {
        State* s;
        bool await_ready() const noexcept { return s->done; }
        void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
        T await_resume()
        {
            if (s->error) {
                std::rethrow_exception(s->error);
            }
            return *s->value;
        }
    };
    Awaiter operator co_await() const noexcept { return Awaiter{_s.get()}; }

    // The result as a task (a copy of the value for each awaiter).
    Task<T> future() const
    {
        auto s = _s;
        co_return co_await Awaiter{s.get()};
    }

private:
    void finish()
    {
        _s->done = true;
        auto keep = _s; // a resumed awaiter may drop the completer
        auto waiters = std::exchange(keep->waiters, {});
        for (auto h : waiters) {
            h.resume();
        }
    }

    std::shared_ptr<State> _s;
};

template <>
class Completer<void> {
    struct State {
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Completer() : _s(std::make_shared<State>()) {}

    bool complete()
    {
        if (_s->done) {
            return false;
        }
        finish();
        return true;
    }

    bool fail(std::exception_ptr error)
    {
        if (_s->done) {
            return false;
        }
        _s->error = std::move(error);
        finish();
        return true;
    }

    template <class E>
    bool failWith(E error) { return fail(std::make_exception_ptr(std::move(error))); }

    [[nodiscard]] bool isCompleted() const { return _s->done; }

    // Holds a raw pointer: g++ 12 may destroy a co_await temporary twice when await_resume
    // throws, so the awaiter must be trivially destructible. The awaited object (or the
    // local in future()) keeps the state alive.
    struct Awaiter {
        State* s;
        bool await_ready() const noexcept { return s->done; }
        void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
        void await_resume()
        {
            if (s->error) {
                std::rethrow_exception(s->error);
            }
        }
    };
    Awaiter operator co_await() const noexcept { return Awaiter{_s.get()}; }

    Task<> future() const
    {
        auto s = _s;
        co_await Awaiter{s.get()};
    }

private:
    void finish()
    {
        _s->done = true;
        auto keep = _s;
        auto waiters = std::exchange(keep->waiters, {});
        for (auto h : waiters) {
            h.resume();
        }
    }

    std::shared_ptr<State> _s;
};

// Jobs run one after another in the order they were queued; each starts after the
// previous one ended, whether it succeeded or failed.
class SerialChain {
public:
    template <class T>
    Task<T> run(std::function<Task<T>()> job)
    {
        auto previous = std::exchange(_tail, std::make_shared<Completer<void>>());
        auto mine = _tail;
        co_await *previous; // never fails: completed in every outcome below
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
    TimerHandle timer = clock.singleShot(limit, [result, message]() mutable {
        result.failWith(TimeoutException(message));
    });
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
