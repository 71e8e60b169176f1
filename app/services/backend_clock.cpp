/*
 * Estimates the backend's clock from request round trips and converts times between it and the
 * local wall clock. Answers come in through sampleAnswer or sample, which keep a single best
 * sample; the conversions all derive from it through _offsetMicros, and without one the offset is
 * zero.
 */
#include "app/services/backend_clock.h"

#include "common/value.h"

namespace lumro {
namespace {

Micros sinceEpoch(const QDateTime& t)
{
    return Micros(t.toMSecsSinceEpoch() * 1000);
}

} // namespace

void BackendClock::sample(Micros sentAt, Micros answeredAt, const QDateTime& serverTime)
{
    if (!serverTime.isValid() || answeredAt < sentAt) {
        return;
    }
    // Assumes the server read its clock halfway: sent at 1,000,000 and answered at 1,200,000 µs
    // gives middle 1,100,000 and halfTrip 100,000.
    const Micros middle = sentAt + (answeredAt - sentAt) / 2;
    const Sample s{answeredAt, (answeredAt - sentAt) / 2, sinceEpoch(serverTime) - middle};
    // On a tie the newer sample wins.
    if (!_best || _uncertainty(s) <= _uncertainty(*_best)) {
        _best = s;
    }
}

void BackendClock::sampleAnswer(Micros sentAt, Micros answeredAt, const QString& body)
{
    const auto answer = value::parse(body.toStdString());
    const Value* told = answer && answer->is_object() ? value::find(*answer, "serverTime") : nullptr;
    if (told && told->is_string()) {
        sample(sentAt, answeredAt, QDateTime::fromString(QString::fromStdString(told->get<std::string>()), Qt::ISODateWithMs));
    }
}

Micros BackendClock::_uncertainty(const Sample& s) const
{
    // A sample with a 50 ms half trip counts as 60 ms after 100 s, so a fresh one of 55 ms
    // replaces it.
    const auto age = static_cast<double>((_clock.monotonicMicros() - s.at).count());
    return s.halfTrip + Micros(static_cast<Micros::rep>(age * kDrift));
}

Micros BackendClock::_offsetMicros() const
{
    if (!_best) {
        return Micros(0);
    }
    return _clock.monotonicMicros() + _best->backendAhead - sinceEpoch(_clock.now());
}

QDateTime BackendClock::now() const
{
    return _clock.now().toUTC().addMSecs(std::chrono::duration_cast<Millis>(_offsetMicros()).count());
}

QDateTime BackendClock::toLocal(const QDateTime& backendTime) const
{
    return backendTime.toUTC().addMSecs(-std::chrono::duration_cast<Millis>(_offsetMicros()).count());
}

std::optional<Millis> BackendClock::offset() const
{
    return _best ? std::optional(std::chrono::duration_cast<Millis>(_offsetMicros())) : std::nullopt;
}

} // namespace lumro
