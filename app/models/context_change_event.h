// One entry of the context-change journal: a mood, location or scene change that the engine
// proposed, applied or dismissed. Events of one change (a proposal and its application or
// dismissal) share a correlation id.
#pragma once

#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QString>

#include "app/platform/clock.h"
#include "common/value.h"

namespace lumro {

enum class ContextEntityType { mood, location, scene };
enum class ContextChangeLifecycle { proposed, applied, dismissed };
enum class ContextChangeSource { manual, llm, roomSync, wrongSceneEval, pendingApply };

[[nodiscard]] QString contextEntityTypeName(ContextEntityType type);                // "mood"
[[nodiscard]] QString contextChangeLifecycleName(ContextChangeLifecycle lifecycle); // "applied"
[[nodiscard]] QString contextChangeSourceName(ContextChangeSource source);          // "roomSync"
// Exact value names; nullopt otherwise.
[[nodiscard]] std::optional<ContextEntityType> contextEntityTypeFromName(const QString& name);
[[nodiscard]] std::optional<ContextChangeLifecycle> contextChangeLifecycleFromName(const QString& name);
[[nodiscard]] std::optional<ContextChangeSource> contextChangeSourceFromName(const QString& name);

// A local date-time to the microsecond (QDateTime keeps milliseconds only).
struct LocalDateTime {
    QDateTime time;      // local time, whole milliseconds
    int microsecond = 0; // 0..999, below the milliseconds

    [[nodiscard]] static LocalDateTime fromDateTime(const QDateTime& time); // any zone, shown local
    // "2026-01-01T12:00:00.000", then three more digits only when microsecond is not 0.
    [[nodiscard]] QString toIso8601() const;
    // "YYYY-MM-DD" or "YYYYMMDD", optionally "T" (or a blank) and "HH", "HH:MM", "HH:MM:SS"
    // (colons optional) with a fraction after "." or ","; a "Z" or "+HH:MM" suffix is turned
    // into local time. nullopt when the text is none of these.
    [[nodiscard]] static std::optional<LocalDateTime> parse(const QString& text);

    bool operator==(const LocalDateTime& other) const = default;
};

struct ContextChangeEvent {
    QString id;
    QString correlationId;
    ContextEntityType entityType = ContextEntityType::mood;
    ContextChangeLifecycle lifecycle = ContextChangeLifecycle::applied;
    ContextChangeSource source = ContextChangeSource::manual;
    QString value; // mood name, location display text or scene name
    std::optional<QString> priorValue;
    std::optional<QString> utterance;
    std::optional<QString> reason;
    std::optional<QString> sceneContext;
    LocalDateTime timestamp;

    // "id", "correlationId", "entityType", "lifecycle", "source", "value", the optional texts
    // that are set, then "timestamp" as local ISO-8601 text.
    [[nodiscard]] Value toMap() const;
    // Absent texts read as "", absent or unknown names as mood, applied, manual; a timestamp
    // that does not parse reads as the clock's current time. A present key that is not a
    // text throws TypeError.
    [[nodiscard]] static ContextChangeEvent fromMap(const Value& map, const Clock& clock = Clock::system());

    bool operator==(const ContextChangeEvent& other) const = default;
};

// Correlation ids: the clock's time in microseconds since the epoch, "_", and a counter
// that starts at 1 for the first id made.
class CorrelationIdSource {
public:
    explicit CorrelationIdSource(const Clock& clock = Clock::system()) : _clock(&clock) {}
    [[nodiscard]] QString next();
    [[nodiscard]] const Clock& clock() const { return *_clock; }

private:
    const Clock* _clock;
    std::int64_t _counter = 0;
};

// What a recorded change says; the ids and the time are added by makeContextChangeEvent.
struct ContextChangeDraft {
    ContextEntityType entityType = ContextEntityType::mood;
    ContextChangeLifecycle lifecycle = ContextChangeLifecycle::applied;
    ContextChangeSource source = ContextChangeSource::manual;
    QString value;
    std::optional<QString> priorValue;
    std::optional<QString> sceneContext;
    std::optional<QString> correlationId; // none: a fresh one (the change stands alone)
    std::optional<QString> reason;
    std::optional<QString> utterance;
};

// id := ids.next(); correlationId := the draft's, else ids.next(); timestamp := now.
[[nodiscard]] ContextChangeEvent makeContextChangeEvent(ContextChangeDraft draft, CorrelationIdSource& ids);

} // namespace lumro
