// A clock whose wall time runs a fixed amount ahead of (or behind) another's, as a machine's
// clock that was never set right does; its monotonic time and timers are the other's.
#pragma once

#include "app/platform/clock.h"

namespace lumro::test {

class ShiftedClock final : public Clock {
public:
    ShiftedClock(Clock& inner, Millis shift) : _inner(inner), _shift(shift) {}

    [[nodiscard]] QDateTime now() const override { return _inner.now().addMSecs(_shift.count()); }
    [[nodiscard]] Millis monotonic() const override { return _inner.monotonic(); }
    [[nodiscard]] Micros monotonicMicros() const override { return _inner.monotonicMicros(); }
    TimerHandle singleShot(Millis delay, std::function<void()> callback) override
    {
        return _inner.singleShot(delay, std::move(callback));
    }
    TimerHandle periodic(Millis interval, std::function<void()> callback) override
    {
        return _inner.periodic(interval, std::move(callback));
    }

private:
    Clock& _inner;
    Millis _shift;
};

} // namespace lumro::test
