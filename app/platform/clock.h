// Injectable time: the wall clock, a monotonic clock and timers. SystemClock runs on Qt's
// event loop; VirtualClock runs timers only when a test advances it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <QDateTime>

#include "app/platform/alive_token.h"

namespace lumro {

using Millis = std::chrono::milliseconds;
using Micros = std::chrono::microseconds;

namespace detail {
struct TimerState {
    bool active = true;
    bool periodic = false;
    std::function<void()> cancelImpl;
};
} // namespace detail

// A started timer. Copies refer to the same timer; it is not cancelled by destruction,
// so owners cancel their timers in dispose.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : _state(std::move(state)) {}

    void cancel();
    // True until a single-shot timer has fired or any timer was cancelled.
    [[nodiscard]] bool isActive() const { return _state && _state->active; }
    [[nodiscard]] bool operator==(const TimerHandle& other) const { return _state == other._state; }

private:
    std::shared_ptr<detail::TimerState> _state;
};

class Clock {
public:
    virtual ~Clock() = default;

    [[nodiscard]] virtual QDateTime now() const = 0;    // wall time, UTC
    [[nodiscard]] virtual Millis monotonic() const = 0; // since an arbitrary origin, never goes back
    // The same time in microseconds, for windows finer than a millisecond.
    [[nodiscard]] virtual Micros monotonicMicros() const { return monotonic(); }

    virtual TimerHandle singleShot(Millis delay, std::function<void()> callback) = 0;
    virtual TimerHandle periodic(Millis interval, std::function<void()> callback) = 0;

    // The process-wide clock on Qt's event loop.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] QDateTime now() const override;
    [[nodiscard]] Millis monotonic() const override;
    [[nodiscard]] Micros monotonicMicros() const override;
    TimerHandle singleShot(Millis delay, std::function<void()> callback) override;
    TimerHandle periodic(Millis interval, std::function<void()> callback) override;

private:
    TimerHandle start(Millis delay, bool periodic, std::function<void()> callback);
};

// Time stands still until advance(); due timers then fire in order of due time (ties in
// order of creation), and queued event-loop work is drained after each one.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));
    ~VirtualClock() override;

    [[nodiscard]] QDateTime now() const override;
    [[nodiscard]] Millis monotonic() const override { return std::chrono::duration_cast<Millis>(_elapsed); }
    [[nodiscard]] Micros monotonicMicros() const override { return _elapsed; }
    TimerHandle singleShot(Millis delay, std::function<void()> callback) override;
    TimerHandle periodic(Millis interval, std::function<void()> callback) override;

    // Moves time forward by d (a Millis converts), firing every timer that falls due on the way.
    void advance(Micros d);
    // Moves the wall clock only (a user changing the system time); monotonic time stays.
    void jumpWallClock(Millis d) { _wallOffset += d; }
    [[nodiscard]] std::size_t pendingTimers() const { return _queue.size(); }

private:
    struct Key {
        Micros due;
        std::uint64_t seq;
        bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
    };
    struct Pending {
        std::shared_ptr<detail::TimerState> state;
        Millis interval;
        std::shared_ptr<std::function<void()>> callback;
    };
    TimerHandle schedule(Millis delay, bool periodic, std::function<void()> callback);

    QDateTime _start;
    Micros _elapsed{0};
    Millis _wallOffset{0};
    std::uint64_t _seq = 0;
    std::map<Key, Pending> _queue;
    AliveToken _alive;
};

// A stopwatch on a clock's monotonic time.
class Stopwatch {
public:
    explicit Stopwatch(const Clock& clock) : _clock(&clock), _start(clock.monotonic()) {}
    [[nodiscard]] Millis elapsed() const { return _clock->monotonic() - _start; }
    void reset() { _start = _clock->monotonic(); }

private:
    const Clock* _clock;
    Millis _start;
};

} // namespace lumro
