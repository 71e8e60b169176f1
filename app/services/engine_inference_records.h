// What EngineInference's files share: the journal's event draft and a guess's outcome.
#pragma once

#include <optional>

#include <QString>

#include "app/services/engine_journal.h"
#include "app/services/training_records.h"

namespace lumro::engine_inference_records {

// Compares the whole text without regard to case: "tavern" against "Tavern" is correct, "Tavern "
// with a trailing space is not. A record without a guess counts as incorrect, and the check in
// front keeps the empty optional from being read.
inline LlmGuessOutcome matchOutcome(const LlmTrainingData& record, const QString& value)
{
    return record.generalGuess && record.generalGuess->compare(value, Qt::CaseInsensitive) == 0 ? LlmGuessOutcome::correct
                                                                                                : LlmGuessOutcome::incorrect;
}

// The value, prior value and scene context are neighbouring texts the compiler will not tell
// apart, so their order at each call matters. To pass a reason, a caller must also fill the
// correlation id before it.
inline ContextChangeDraft draft(ContextEntityType entityType, ContextChangeLifecycle lifecycle, ContextChangeSource source,
    QString value, std::optional<QString> priorValue, std::optional<QString> sceneContext,
    std::optional<QString> correlationId = std::nullopt, std::optional<QString> reason = std::nullopt,
    std::optional<QString> utterance = std::nullopt)
{
    ContextChangeDraft d;
    d.entityType = entityType;
    d.lifecycle = lifecycle;
    d.source = source;
    d.value = std::move(value);
    d.priorValue = std::move(priorValue);
    d.sceneContext = std::move(sceneContext);
    d.correlationId = std::move(correlationId);
    d.reason = std::move(reason);
    d.utterance = std::move(utterance);
    return d;
}

} // namespace lumro::engine_inference_records
