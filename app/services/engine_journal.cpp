/*
 * Turns context drafts and training projections into detached calls on the context-change handler,
 * so callers do not wait for its work. Two of the save methods pass the classifier's prompts of
 * the past minute and the current context to a record builder, and what it yields passes through
 * project to projectTrainingData. The handler pointer is read at the moment of the call: what
 * arrives before it is set is dropped, not queued.
 */
#include "app/services/engine_journal.h"

#include "app/providers/llm_provider.h"
#include "app/services/context_change_handler.h"
#include "app/services/engine_state.h"

namespace lumro {

EngineJournal::EngineJournal(EngineState& state, LLMProvider& llm) : _state(state), _llm(llm), _ids(state.clock) {}

void EngineJournal::recordContextEvent(ContextChangeDraft draft)
{
    if (!handler) {
        return;
    }
    // The ids are drawn only after the handler check, so a dropped draft does not use up a number.
    startDetached(handler->handleEvent(makeContextChangeEvent(std::move(draft), _ids)));
}

void EngineJournal::projectTrainingData(LlmTrainingData record, QString reason)
{
    if (!handler) {
        return;
    }
    startDetached(handler->handleTrainingData(std::move(record), std::move(reason)));
}

void EngineJournal::project(TrainingProjection projection)
{
    projectTrainingData(std::move(projection.record), std::move(projection.reason));
}

LlmTrainingContext EngineJournal::currentContext() const
{
    return engineTrainingContext(_state.currentScene, _state.sceneState.mood.value(), _state.sceneState.location.value(),
        _llm.promptQueueSnapshot());
}

void EngineJournal::saveUnchangedInference(const QString& currentValue, const QString& newValue, const QString& type,
    const QString& tag)
{
    if (auto p =
            unchangedInferenceRecord(currentValue, newValue, type, tag, _llm.promptsFromPastMinute(), currentContext())) {
        project(std::move(*p));
    }
}

void EngineJournal::saveImperativeChangeWithoutPending(const QString& appliedValue, const QString& type,
    const QString& priorValue)
{
    if (auto p =
            imperativeWithoutPendingRecord(appliedValue, type, priorValue, _llm.promptsFromPastMinute(), currentContext())) {
        project(std::move(*p));
    }
}

void EngineJournal::saveWrongSceneTrainingData(const QString& appliedValue, const QString& type,
    const WrongSceneTrainingSuggestion& suggestion)
{
    // Needs no prompts or context, so unlike the two saves above it has no empty case.
    project(wrongSceneRecord(appliedValue, type, suggestion));
}

} // namespace lumro
