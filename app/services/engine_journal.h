// The engine's end of the context-change journal and of the training records: correlation
// ids, events built from drafts, and the engine's own training records, each handed to the
// run's ContextChangeHandler without waiting (its failures are its own to report). Without
// a handler nothing is recorded.
#pragma once

#include <QString>

#include "app/models/context_change_event.h"
#include "app/models/llm_training_data.h"
#include "app/services/training_records.h"

namespace lumro {

class ContextChangeHandler;
class EngineState;
class LLMProvider;

class EngineJournal {
public:
    EngineJournal(EngineState& state, LLMProvider& llm);
    EngineJournal(const EngineJournal&) = delete;
    EngineJournal& operator=(const EngineJournal&) = delete;

    // Set by the engine's start-up once it has made the handler; none until then.
    ContextChangeHandler* handler = nullptr;

    // The clock's time in microseconds since the epoch, "_", and the run's counter.
    [[nodiscard]] QString nextCorrelationId() { return _ids.next(); }
    // Builds the event (fresh id; the draft's correlation id, else a fresh one) and hands it on.
    void recordContextEvent(ContextChangeDraft draft);
    // Hands a record to the handler.
    void projectTrainingData(LlmTrainingData record, QString reason);
    void project(TrainingProjection projection);

    // The engine's own records (nothing when the classifier heard nothing in the last minute).
    // values: a mood's name or a location's display text; type "mood" or "location".
    void saveUnchangedInference(const QString& currentValue, const QString& newValue, const QString& type,
        const QString& tag);
    void saveImperativeChangeWithoutPending(const QString& appliedValue, const QString& type, const QString& priorValue);
    void saveWrongSceneTrainingData(const QString& appliedValue, const QString& type,
        const WrongSceneTrainingSuggestion& suggestion);

    // The engine's scene, the scene state's mood and location now, the classifier's queue.
    [[nodiscard]] LlmTrainingContext currentContext() const;

private:
    EngineState& _state;
    LLMProvider& _llm;
    CorrelationIdSource _ids;
};

} // namespace lumro
