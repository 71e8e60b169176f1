/*
 * Labels the training records held for a mood or location with the value the user picks by hand,
 * and saves them. Both entry points share one path, which has to run before the new value is set:
 * without a held record it reads the current value as the old side of an unchanged-inference
 * entry.
 */
#include "app/services/engine_inference.h"

#include "app/services/engine_inference_records.h"

namespace lumro {

using engine_inference_records::matchOutcome;

// ---- manual changes ----

void EngineInference::_onManualChange(Guess guess, const QString& value)
{
    Training& t = _training(guess);
    if (!t.record && !t.proposalRecord) {
        const bool recent = guess == Guess::mood ? _llm.hasRecentMoodGuess() : _llm.hasRecentLocationGuess();
        // A guess the classifier still reports as recent suppresses the unchanged entry, even
        // though no record is held for it here.
        if (!recent) {
            _journal.saveUnchangedInference(_currentValueName(guess), value, _type(guess),
                guess == Guess::mood ? QStringLiteral("unchanged_mood") : QStringLiteral("unchanged_location"));
        }
        return;
    }
    // The user's own value is the answer to every guess held for the kind, the proposal's too.
    if (t.proposalRecord) {
        _resolveProposalRecord(guess, value, matchOutcome(*t.proposalRecord, value));
    }
    if (t.record) {
        // Replacing an applied guess counts as incorrect without a comparison; a guess that was
        // not applied is compared with the new value.
        const LlmGuessOutcome outcome = t.applied ? LlmGuessOutcome::incorrect : matchOutcome(*t.record, value);
        _resolveAndSavePending(guess, value, outcome);
    }
}

void EngineInference::onManualMoodChange(const QString& moodName_)
{
    _onManualChange(Guess::mood, moodName_);
}

void EngineInference::onManualLocationChange(const QString& displayText)
{
    _onManualChange(Guess::location, displayText);
}

} // namespace lumro
