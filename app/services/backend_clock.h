// The backend's clock as this program sees it. The room keeps the backend's time: every
// answer of the backend's room functions tells it, and the round trip the answer came in
// bounds when that was here. The tightest round trip seen gives the offset (its half is the
// most it can be off by, widened as the sample ages by what two clocks may drift apart); it is
// kept against the monotonic clock, so a change of this machine's time does not move it.
// Until an answer tells the time, the backend's clock reads as this program's.
#pragma once

#include <optional>

#include <QDateTime>

#include "app/platform/clock.h"

namespace lumro {

class BackendClock {
public:
    // How far two clocks may drift apart: 100 µs a second.
    static constexpr double kDrift = 1e-4;

    explicit BackendClock(const Clock& clock) : _clock(clock) {}

    // An answer that told the backend's time serverTime, to a request sent at sentAt and
    // answered at answeredAt (this program's monotonic time).
    void sample(Micros sentAt, Micros answeredAt, const QDateTime& serverTime);
    // Reads "serverTime" of an answer's body, when it tells one.
    void sampleAnswer(Micros sentAt, Micros answeredAt, const QString& body);
    void reset() { _best.reset(); }

    // The backend's time now.
    [[nodiscard]] QDateTime now() const;
    // A time of the backend's clock on this program's wall clock.
    [[nodiscard]] QDateTime toLocal(const QDateTime& backendTime) const;
    // The backend's clock minus this program's wall clock, when an answer told it.
    [[nodiscard]] std::optional<Millis> offset() const;

private:
    struct Sample {
        Micros at;           // monotonic time of the answer
        Micros halfTrip;     // half the round trip
        Micros backendAhead; // the backend's time minus the monotonic time
    };
    [[nodiscard]] Micros _uncertainty(const Sample& s) const;
    [[nodiscard]] Micros _offsetMicros() const;

    const Clock& _clock;
    std::optional<Sample> _best;
};

} // namespace lumro
