/*
 * Implements cancellable timers twice: on QTimer for real time, and on a sorted queue that
 * advance() works through in virtual time. In both, the handle and the pending timer share a
 * TimerState, whose active flag decides whether the callback may still run and whose cancelImpl
 * removes the timer from its clock. A single-shot timer is marked finished before its callback
 * runs, so cancelling it from inside the callback does nothing.
 */
#include "app/platform/clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include "app/platform/event_loop.h"

namespace lumro {

void TimerHandle::cancel()
{
    if (_state && _state->active) {
        _state->active = false;
        // Taking cancelImpl out first makes a second cancel a no-op and keeps the closure alive
        // while it runs.
        if (auto c = std::exchange(_state->cancelImpl, {})) {
            c();
        }
    }
}

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

namespace {
const QElapsedTimer& processTimer()
{
    // Started on first use and shared by both monotonic readings, so they count from the same
    // origin.
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}
} // namespace

Millis SystemClock::monotonic() const
{
    return Millis(processTimer().elapsed());
}

Micros SystemClock::monotonicMicros() const
{
    return Micros(processTimer().nsecsElapsed() / 1000);
}

TimerHandle SystemClock::singleShot(Millis delay, std::function<void()> callback)
{
    return start(delay, false, std::move(callback));
}

TimerHandle SystemClock::periodic(Millis interval, std::function<void()> callback)
{
    return start(interval, true, std::move(callback));
}

TimerHandle SystemClock::start(Millis delay, bool periodic, std::function<void()> callback)
{
    auto state = std::make_shared<detail::TimerState>();
    state->periodic = periodic;
    auto* timer = new QTimer();
    timer->setSingleShot(!periodic);
    timer->setTimerType(Qt::PreciseTimer);
    // Turns null once the timer is deleted, so a late cancel does nothing.
    QPointer<QTimer> guard(timer);
    // The connection keeps the state alive: a timer fires whether or not its handle is kept.
    QObject::connect(timer, &QTimer::timeout, timer, [s = state, timer, cb = std::move(callback)] {
        if (!s->active) {
            timer->deleteLater();
            return;
        }
        if (!s->periodic) {
            s->active = false;
            s->cancelImpl = {};
            // Deletion waits for the event loop, so this lambda and cb outlive the call below.
            timer->deleteLater();
        }
        cb();
    });
    state->cancelImpl = [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
    timer->start(static_cast<int>(delay.count()));
    return TimerHandle(state);
}

VirtualClock::VirtualClock(QDateTime start) : _start(std::move(start)) {}

VirtualClock::~VirtualClock()
{
    *_alive = false;
    for (auto& [key, pending] : _queue) {
        // Handles may outlive the clock; they must then read as inactive and hold no closure
        // pointing to it.
        pending.state->active = false;
        pending.state->cancelImpl = {};
    }
}

QDateTime VirtualClock::now() const
{
    // Started at 12:00, advanced by 90 s and jumped back by 60 s, this gives 12:00:30.
    return _start.addMSecs((monotonic() + _wallOffset).count());
}

TimerHandle VirtualClock::singleShot(Millis delay, std::function<void()> callback)
{
    return schedule(delay, false, std::move(callback));
}

TimerHandle VirtualClock::periodic(Millis interval, std::function<void()> callback)
{
    return schedule(interval, true, std::move(callback));
}

TimerHandle VirtualClock::schedule(Millis delay, bool periodic, std::function<void()> callback)
{
    auto state = std::make_shared<detail::TimerState>();
    state->periodic = periodic;
    // With 1500 µs elapsed, a 2 ms delay falls due at 3500 µs; the sequence number separates equal
    // due times.
    const Key key{_elapsed + std::max(delay, Millis(0)), ++_seq};
    // A periodic timer of interval 0 would never let time move on.
    const Millis interval = periodic ? std::max(delay, Millis(1)) : delay;
    _queue.emplace(key, Pending{state, interval, std::make_shared<std::function<void()>>(std::move(callback))});
    std::weak_ptr<bool> alive = _alive;
    state->cancelImpl = [this, alive, key] {
        if (auto a = alive.lock(); a && *a) {
            _queue.erase(key);
        }
    };
    return TimerHandle(state);
}

void VirtualClock::advance(Micros d)
{
    const Micros target = _elapsed + std::max(d, Micros(0));
    // Work already queued may start timers that fall due within this step.
    drainEventLoop();
    while (!_queue.empty() && _queue.begin()->first.due <= target) {
        auto node = _queue.extract(_queue.begin());
        const Key key = node.key();
        Pending pending = std::move(node.mapped());
        _elapsed = std::max(_elapsed, key.due);
        if (!pending.state->active) {
            continue;
        }
        if (pending.state->periodic) {
            // Counted from the due time: a 10 ms timer started at 0 and advanced by 25 ms fires at
            // 10 and 20, then waits for 30.
            const Key next{key.due + pending.interval, ++_seq};
            _queue.emplace(next, pending);
            std::weak_ptr<bool> alive = _alive;
            // The entry now has a new key, which the previous cancelImpl would not find.
            pending.state->cancelImpl = [this, alive, next] {
                if (auto a = alive.lock(); a && *a) {
                    _queue.erase(next);
                }
            };
        } else {
            pending.state->active = false;
            pending.state->cancelImpl = {};
        }
        auto callback = pending.callback;
        (*callback)();
        drainEventLoop();
    }
    _elapsed = target;
    drainEventLoop();
}

} // namespace lumro
