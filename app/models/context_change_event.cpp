/*
 * Converts journal events to and from JSON maps, builds new events from drafts, and reads and
 * writes local timestamps. One name table per enum serves both directions, so writing and reading
 * use the same spelling. Reading replaces absent or unknown names with defaults but throws on a
 * value that is not a text. New events take their ids and their time from one CorrelationIdSource
 * and its clock.
 */
#include "app/models/context_change_event.h"

#include <array>
#include <utility>

#include <QRegularExpression>

#include "app/platform/exception.h"

namespace lumro {
namespace {

template <class E, std::size_t N>
std::optional<E> fromName(const std::array<std::pair<E, const char*>, N>& names, const QString& name)
{
    for (const auto& [value, text] : names) {
        if (name == QLatin1String(text)) {
            return value;
        }
    }
    return std::nullopt;
}

// A value missing from the table gives a null string. toMap would then store "" and fromMap would
// read it back as the default, so a new enum value needs a row here and a larger array size.
template <class E, std::size_t N>
QString nameOf(const std::array<std::pair<E, const char*>, N>& names, E value)
{
    for (const auto& [v, text] : names) {
        if (v == value) {
            return QString::fromLatin1(text);
        }
    }
    return {};
}

// These spellings are the stored form. After a rename, fromMap no longer knows the old text and
// falls back to its default.
constexpr std::array<std::pair<ContextEntityType, const char*>, 3> kEntityTypes{{
    {ContextEntityType::mood, "mood"},
    {ContextEntityType::location, "location"},
    {ContextEntityType::scene, "scene"},
}};
constexpr std::array<std::pair<ContextChangeLifecycle, const char*>, 3> kLifecycles{{
    {ContextChangeLifecycle::proposed, "proposed"},
    {ContextChangeLifecycle::applied, "applied"},
    {ContextChangeLifecycle::dismissed, "dismissed"},
}};
constexpr std::array<std::pair<ContextChangeSource, const char*>, 5> kSources{{
    {ContextChangeSource::manual, "manual"},
    {ContextChangeSource::llm, "llm"},
    {ContextChangeSource::roomSync, "roomSync"},
    {ContextChangeSource::wrongSceneEval, "wrongSceneEval"},
    {ContextChangeSource::pendingApply, "pendingApply"},
}};

// The text under key; nullopt when absent. Anything but a text is a type error.
std::optional<QString> textField(const Value& map, const char* key)
{
    // A null under the key counts as present, so it throws like a number would.
    const Value* v = value::find(map, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        throw TypeError(std::string("ContextChangeEvent.") + key + ": not a text: " + v->dump());
    }
    return QString::fromStdString(v->get<std::string>());
}

// An unset text leaves its key out instead of storing null, which textField would reject on
// reading.
void putOptional(Value& map, const char* key, const std::optional<QString>& text)
{
    if (text) {
        map[key] = text->toStdString();
    }
}

} // namespace

QString contextEntityTypeName(ContextEntityType type)
{
    return nameOf(kEntityTypes, type);
}

QString contextChangeLifecycleName(ContextChangeLifecycle lifecycle)
{
    return nameOf(kLifecycles, lifecycle);
}

QString contextChangeSourceName(ContextChangeSource source)
{
    return nameOf(kSources, source);
}

std::optional<ContextEntityType> contextEntityTypeFromName(const QString& name)
{
    return fromName(kEntityTypes, name);
}

std::optional<ContextChangeLifecycle> contextChangeLifecycleFromName(const QString& name)
{
    return fromName(kLifecycles, name);
}

std::optional<ContextChangeSource> contextChangeSourceFromName(const QString& name)
{
    return fromName(kSources, name);
}

LocalDateTime LocalDateTime::fromDateTime(const QDateTime& time)
{
    // QDateTime holds nothing below the millisecond, so the extra part starts at 0.
    return LocalDateTime{time.toLocalTime(), 0};
}

QString LocalDateTime::toIso8601() const
{
    // No zone is written, and parse takes a text without a zone as local time, so the two agree.
    QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (microsecond != 0) {
        // The padding keeps the digits in place: 123 ms and 7 µs end in ".123007". Unpadded,
        // ".1237" would be read back as 700 µs.
        text += QStringLiteral("%1").arg(microsecond, 3, 10, QLatin1Char('0'));
    }
    return text;
}

std::optional<LocalDateTime> LocalDateTime::parse(const QString& text)
{
    // Groups 1 to 3 are the date, 4 to 6 the clock, 7 the fraction and 8 the zone. Each clock part
    // needs the one before it, and a zone needs at least the hour.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?\s*(Z|z|[+-]\d\d(?::?\d\d)?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    // A part left out counts as 0, so a bare date means midnight.
    auto number = [&](int group) { return m.captured(group).isEmpty() ? 0 : m.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // Filled with zeros on the right and cut to six digits, the fraction is always in
    // microseconds: "5" becomes 500000, and "1234567" becomes 123456, which splits into 123 ms
    // here and 456 µs at the end.
    const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
    const int micros = fraction.toInt();
    const QTime clock(number(4), number(5), number(6), micros / 1000);
    // The pattern checks digits only; a month 13, a 30 February or an hour 25 is turned away here.
    if (!date.isValid() || !clock.isValid()) {
        return std::nullopt;
    }
    const QString zone = m.captured(8);
    QDateTime time;
    if (zone.isEmpty()) {
        time = QDateTime(date, clock, Qt::LocalTime);
    } else if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0) {
        time = QDateTime(date, clock, Qt::UTC).toLocalTime();
    } else {
        const int sign = zone.startsWith(u'-') ? -1 : 1;
        const QString digits = zone.mid(1).remove(u':');
        // "-05:30" gives the digits "0530" and an offset of -(5 * 3600 + 30 * 60) = -19800
        // seconds. For "+02" the minutes text is empty and converts to 0.
        const int offset = sign * (digits.left(2).toInt() * 3600 + digits.mid(2).toInt() * 60);
        time = QDateTime(date, clock, Qt::OffsetFromUTC, offset).toLocalTime();
    }
    if (!time.isValid()) {
        return std::nullopt;
    }
    return LocalDateTime{time, micros % 1000};
}

Value ContextChangeEvent::toMap() const
{
    Value map = Value::object();
    map["id"] = id.toStdString();
    map["correlationId"] = correlationId.toStdString();
    map["entityType"] = contextEntityTypeName(entityType).toStdString();
    map["lifecycle"] = contextChangeLifecycleName(lifecycle).toStdString();
    map["source"] = contextChangeSourceName(source).toStdString();
    map["value"] = value.toStdString();
    putOptional(map, "priorValue", priorValue);
    putOptional(map, "utterance", utterance);
    putOptional(map, "reason", reason);
    putOptional(map, "sceneContext", sceneContext);
    map["timestamp"] = timestamp.toIso8601().toStdString();
    return map;
}

ContextChangeEvent ContextChangeEvent::fromMap(const Value& map, const Clock& clock)
{
    ContextChangeEvent e;
    e.id = textField(map, "id").value_or(QString());
    e.correlationId = textField(map, "correlationId").value_or(QString());
    // The first fallback covers an absent key, the second a name that is not in the table.
    e.entityType = contextEntityTypeFromName(textField(map, "entityType").value_or(QStringLiteral("mood")))
                       .value_or(ContextEntityType::mood);
    e.lifecycle = contextChangeLifecycleFromName(textField(map, "lifecycle").value_or(QStringLiteral("applied")))
                      .value_or(ContextChangeLifecycle::applied);
    e.source = contextChangeSourceFromName(textField(map, "source").value_or(QStringLiteral("manual")))
                   .value_or(ContextChangeSource::manual);
    e.value = textField(map, "value").value_or(QString());
    e.priorValue = textField(map, "priorValue");
    e.utterance = textField(map, "utterance");
    e.reason = textField(map, "reason");
    e.sceneContext = textField(map, "sceneContext");
    const std::optional<QString> stamp = textField(map, "timestamp");
    // A bad stamp does not reject the event, but its time then depends on when it is read: two
    // reads of the same map can differ.
    const std::optional<LocalDateTime> parsed = stamp ? LocalDateTime::parse(*stamp) : std::nullopt;
    e.timestamp = parsed ? *parsed : LocalDateTime::fromDateTime(clock.now());
    return e;
}

QString CorrelationIdSource::next()
{
    ++_counter;
    // The clock counts milliseconds, so ids made within the same one share this number and only
    // the counter tells them apart. At 1700000000000 ms the fifth id is "1700000000000000_5".
    const std::int64_t micros = _clock->now().toMSecsSinceEpoch() * 1000;
    return QString::number(micros) + u'_' + QString::number(_counter);
}

ContextChangeEvent makeContextChangeEvent(ContextChangeDraft draft, CorrelationIdSource& ids)
{
    ContextChangeEvent e;
    e.id = ids.next();
    // A draft without a correlation id uses up two counter steps, one with it only one. To tie an
    // application to its proposal, the caller passes the proposal's correlation id in the draft.
    e.correlationId = draft.correlationId ? std::move(*draft.correlationId) : ids.next();
    e.entityType = draft.entityType;
    e.lifecycle = draft.lifecycle;
    e.source = draft.source;
    e.value = std::move(draft.value);
    e.priorValue = std::move(draft.priorValue);
    e.utterance = std::move(draft.utterance);
    e.reason = std::move(draft.reason);
    e.sceneContext = std::move(draft.sceneContext);
    e.timestamp = LocalDateTime::fromDateTime(ids.clock().now());
    return e;
}

} // namespace lumro
