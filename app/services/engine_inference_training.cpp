/*
 * Holds a guess's record for 15 s per kind and then saves it with its true value and outcome.
 * Starting a follow-up only arms the timer; the caller stores the record, and a manual change or
 * an application can resolve it earlier.
 */
#include "app/services/engine_inference.h"

namespace lumro {

// ---- training follow-ups ----

void EngineInference::_startFollowUpTimer(Guess guess, bool applied, bool resolveFirst, std::optional<QString> groundTruth)
{
    Training& t = _training(guess);
    // A held record is saved before anything can take its place, timer or not.
    if (resolveFirst && t.record) {
        const QString truth = t.groundTruth.value_or(_currentValueName(guess));
        _resolveAndSavePending(guess, truth, t.applied ? LlmGuessOutcome::correct : LlmGuessOutcome::incorrect);
    }
    t.timer.cancel();
    t.timer = {};
    // A refused guess is labelled with the value in force now, even if that value changes before
    // the timer fires. An applied guess without a given truth takes the value current when it
    // fires.
    t.groundTruth = applied ? groundTruth : std::optional<QString>(_currentValueName(guess));
    const auto alive = _alive.guard();
    t.timer = _state.clock.singleShot(kFollowUpDelay, [this, alive, guess, applied] {
        if (!alive) {
            return;
        }
        const QString truth = _training(guess).groundTruth.value_or(_currentValueName(guess));
        _resolveAndSavePending(guess, truth, applied ? LlmGuessOutcome::correct : LlmGuessOutcome::incorrect);
    });
}

void EngineInference::_resolveAndSavePending(Guess guess, const QString& groundTruth, LlmGuessOutcome outcome)
{
    Training& t = _training(guess);
    // Emptying the slot and stopping the timer before saving means a record is saved once.
    // groundTruth must not refer to the slot's own text, which is reset below before it is used;
    // callers pass copies.
    std::optional<LlmTrainingData> record = std::exchange(t.record, std::nullopt);
    t.applied = false;
    t.groundTruth.reset();
    t.timer.cancel();
    t.timer = {};
    if (!record) {
        return;
    }
    _journal.project(resolvedGuessRecord(*record, _type(guess), groundTruth, outcome));
}

bool EngineInference::_resolveProposalRecord(Guess guess, const QString& groundTruth, LlmGuessOutcome outcome)
{
    // Leaves the follow-up's record and timer alone, as they belong to another guess.
    std::optional<LlmTrainingData> record = std::exchange(_training(guess).proposalRecord, std::nullopt);
    if (!record) {
        return false;
    }
    _journal.project(resolvedGuessRecord(*record, _type(guess), groundTruth, outcome));
    return true;
}

} // namespace lumro
