/*
 * Sends the pending mood, location and scene as one debounced message and carries out the answer
 * to it. An application labels the training records with the pending values, empties those slots,
 * journals the changes and sends one batch, whose key depends on whether this is the host in a
 * room. A dismissal journals first, hands the proposal's record to a follow-up and then empties
 * the slot. Both need the pending values before they are cleared, so that order has to stay. The
 * per-kind dismissals send nothing; the selection command and the full dismissal close with a null
 * message.
 */
#include "app/services/engine_inference.h"

#include "app/services/engine_inference_records.h"
#include "app/services/task_protocol.h"

namespace lumro {
namespace {

using engine_inference_records::draft;

constexpr const char* kPendingChangeKey = "pendingChange";

// The closing message uses the same key as the debounced one, with null in place of the object.
Value nullPendingChange()
{
    Value m = Value::object();
    m[kPendingChangeKey] = nullptr;
    return m;
}

} // namespace

// ---- the debounced message ----

void EngineInference::sendPendingChange()
{
    if (!_pendingMood && !_pendingLocation && !_pendingScene) {
        return;
    }
    // Each call restarts the wait, so proposals arriving at 0 and 100 ms give one message at 250
    // ms. The values are read when the timer fires, not here, and the guard keeps a late callback
    // from touching a destroyed object.
    _pendingChangeTimer.cancel();
    const auto alive = _alive.guard();
    _pendingChangeTimer = _state.clock.singleShot(kPendingChangeDebounce, [this, alive] {
        if (alive) {
            _firePendingChange();
        }
    });
}

void EngineInference::_firePendingChange()
{
    _pendingChangeTimer = {};
    // The per-kind dismissals leave the timer running, so the set can be empty by the time it
    // fires; an empty object is not sent.
    if (!_pendingMood && !_pendingLocation && !_pendingScene) {
        return;
    }
    // A kind that is not pending gets no key at all. Values travel as names here, while the batch
    // sent on application carries indices for mood and location.
    Value pending = Value::object();
    if (_pendingMood) {
        pending[task_keys::kMoodName] = moodName(*_pendingMood).toStdString();
    }
    if (_pendingLocation) {
        pending[task_keys::kLocationName] = locationDisplayName(*_pendingLocation).toStdString();
    }
    if (_pendingScene) {
        pending[task_keys::kSceneName] = _pendingScene->name.toStdString();
    }
    Value message = Value::object();
    message[kPendingChangeKey] = std::move(pending);
    _state.send(std::move(message));
}

// ---- apply and dismiss ----

void EngineInference::applyPendingChangeSelection(PendingKinds kinds)
{
    // A snapshot from before the application, which empties the slots it applies. With mood and
    // scene pending and only mood chosen, mood is applied and the scene dismissed.
    const PendingKinds pending{_pendingMood.has_value(), _pendingLocation.has_value(), _pendingScene.has_value()};
    const PendingKinds wanted{kinds.mood && pending.mood, kinds.location && pending.location, kinds.scene && pending.scene};
    // Choosing only kinds that are not pending leaves the whole set, its timer and the
    // evaluation's suggestion as they were.
    if (wanted.none()) {
        return;
    }
    _pendingChangeTimer.cancel();
    _pendingChangeTimer = {};
    // Applying comes before dismissing, so a dismissed mood or location is journaled against the
    // scene just applied. The suggestion is reset only after this call, because labelling the
    // records may still need it.
    applyPendingChangeTypes(wanted);
    if (pending.mood && !wanted.mood && _pendingMood) {
        dismissPendingMoodOnly();
    }
    if (pending.location && !wanted.location && _pendingLocation) {
        dismissPendingLocationOnly();
    }
    if (pending.scene && !wanted.scene && _pendingScene) {
        dismissPendingSceneOnly();
    }
    _wrongSceneSuggestion.reset();
    _state.send(nullPendingChange());
}

void EngineInference::applyPendingChangeTypes(PendingKinds kinds)
{
    const bool mood = kinds.mood && _pendingMood;
    const bool location = kinds.location && _pendingLocation;
    const bool scene = kinds.scene && _pendingScene;
    if (!mood && !location && !scene) {
        return;
    }
    // The prior values and ids are copied up front: further down the current scene is overwritten,
    // the ids are reset and the new mood and location are set, yet the journal entries still need
    // the old ones.
    const QString sceneBefore = _state.currentScene.name;
    const QString moodBefore = _currentValueName(Guess::mood);
    const QString locationBefore = _currentValueName(Guess::location);
    const std::optional<QString> moodId = _pendingMoodCorrelationId;
    const std::optional<QString> locationId = _pendingLocationCorrelationId;
    const std::optional<QString> sceneId = _pendingSceneCorrelationId;

    // Labelling reads the pending values, so it precedes the exchanges below. It also precedes the
    // scene branch, which drops the suggestion that an evaluation's training record is made from.
    if (mood) {
        _labelHeldRecordsWithApplied(Guess::mood, moodName(*_pendingMood));
    }
    if (location) {
        _labelHeldRecordsWithApplied(Guess::location, locationDisplayName(*_pendingLocation));
    }
    if (scene) {
        _indicators.clearIndicators();
        _wrongSceneSuggestion.reset();
    }
    _llm.clearPromptQueue();

    std::optional<GameMood> appliedMood;
    std::optional<GameLocation> appliedLocation;
    Value payload = Value::object();
    if (mood) {
        appliedMood = std::exchange(_pendingMood, std::nullopt);
        _pendingMoodCorrelationId.reset();
        payload[task_keys::kMood] = moodIndex(*appliedMood);
    }
    if (location) {
        appliedLocation = std::exchange(_pendingLocation, std::nullopt);
        _pendingLocationCorrelationId.reset();
        payload[task_keys::kLocation] = locationIndex(*appliedLocation);
    }
    if (scene) {
        // The slot is emptied and the scene becomes current in one step; the payload then looks up
        // its index in the full scene list, which gives -1 for a scene not in it.
        _state.currentScene = *std::exchange(_pendingScene, std::nullopt);
        _pendingSceneCorrelationId.reset();
        payload[task_keys::kScene] = scenePayload(_state.currentScene, _state.scenes);
    }

    // Mood and location entries carry the scene they were changed in, the old one; the scene's own
    // entry carries the new scene as context and the old one as prior value.
    if (appliedMood) {
        _journal.recordContextEvent(draft(ContextEntityType::mood, ContextChangeLifecycle::applied,
            ContextChangeSource::pendingApply, moodName(*appliedMood), moodBefore, sceneBefore, moodId));
    }
    if (appliedLocation) {
        _journal.recordContextEvent(draft(ContextEntityType::location, ContextChangeLifecycle::applied,
            ContextChangeSource::pendingApply, locationDisplayName(*appliedLocation), locationBefore, sceneBefore,
            locationId));
    }
    if (scene) {
        _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::applied,
            ContextChangeSource::pendingApply, _state.currentScene.name, sceneBefore, _state.currentScene.name, sceneId));
    }

    const char* key = "batchedPendingUiApply";
    if (_inRoomAsHost()) {
        key = "batchedPendingRoomApply"; // the room's state sets the engine's mood and location
    } else {
        // Outside a hosted room the engine sets the values itself. The setters run detached, so
        // the batch message below does not wait for them to finish.
        if (appliedMood) {
            startDetached(_state.sceneState.setMood(*appliedMood));
        }
        if (appliedLocation) {
            startDetached(_state.sceneState.setLocation(*appliedLocation));
        }
    }
    Value message = Value::object();
    message[key] = std::move(payload);
    _state.send(std::move(message));
}

void EngineInference::_labelHeldRecordsWithApplied(Guess guess, const QString& applied)
{
    Training& t = _training(guess);
    // The evaluation's record stands only for a kind no classifier guess is held for.
    if (!t.record && !t.proposalRecord && _wrongSceneSuggestion) {
        _journal.saveWrongSceneTrainingData(applied, _type(guess), *_wrongSceneSuggestion);
    }
    // This has to follow the check above, since it empties the slot the check looks at. The
    // proposal's record and the follow-up's are separate guesses, and both are saved with the
    // applied value as correct.
    _resolveProposalRecord(guess, applied, LlmGuessOutcome::correct);
    if (t.record) {
        _resolveAndSavePending(guess, applied, LlmGuessOutcome::correct);
    }
}

void EngineInference::_journalDismissed(Guess guess)
{
    // The kind's pending value must be set, as it is dereferenced here; callers therefore reset it
    // only afterwards.
    const bool isMood = guess == Guess::mood;
    _journal.recordContextEvent(draft(isMood ? ContextEntityType::mood : ContextEntityType::location,
        ContextChangeLifecycle::dismissed, ContextChangeSource::pendingApply,
        isMood ? moodName(*_pendingMood) : locationDisplayName(*_pendingLocation), _currentValueName(guess),
        _state.currentScene.name, isMood ? _pendingMoodCorrelationId : _pendingLocationCorrelationId));
}

void EngineInference::_journalSceneDismissed()
{
    // Needs a pending scene, for the same reason. The scene stays unchanged, so its name serves as
    // both prior value and context.
    _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::dismissed,
        ContextChangeSource::pendingApply, _pendingScene->name, _state.currentScene.name, _state.currentScene.name,
        _pendingSceneCorrelationId));
}

void EngineInference::_followUpDismissedProposal(Guess guess)
{
    Training& t = _training(guess);
    if (!t.proposalRecord) {
        return;
    }
    LlmTrainingData record = *std::exchange(t.proposalRecord, std::nullopt);
    // Starting the timer first saves a record still held from an earlier guess and fixes the
    // current value as the truth. Only then does the proposal's record move in; placed earlier, it
    // would be resolved at once instead of waiting for a manual change or the 15 s.
    _startFollowUpTimer(guess, false, true);
    t.record = std::move(record);
    t.applied = false;
}

void EngineInference::dismissPendingMoodOnly()
{
    if (!_pendingMood) {
        return;
    }
    _journalDismissed(Guess::mood);
    _followUpDismissedProposal(Guess::mood);
    _pendingMood.reset();
    _pendingMoodCorrelationId.reset();
}

void EngineInference::dismissPendingLocationOnly()
{
    if (!_pendingLocation) {
        return;
    }
    _journalDismissed(Guess::location);
    _followUpDismissedProposal(Guess::location);
    _pendingLocation.reset();
    _pendingLocationCorrelationId.reset();
}

void EngineInference::dismissPendingSceneOnly()
{
    if (!_pendingScene) {
        return;
    }
    _journalSceneDismissed();
    _pendingScene.reset();
    _pendingSceneCorrelationId.reset();
}

void EngineInference::dismissPendingChange()
{
    _pendingChangeTimer.cancel();
    _pendingChangeTimer = {};
    _wrongSceneSuggestion.reset();
    // Journaling all dismissals before starting the follow-ups keeps these events ahead of any
    // older training record that a follow-up saves on its way in. The values are cleared last
    // because both steps depend on them.
    if (_pendingMood) {
        _journalDismissed(Guess::mood);
    }
    if (_pendingLocation) {
        _journalDismissed(Guess::location);
    }
    if (_pendingScene) {
        _journalSceneDismissed();
    }
    if (_pendingLocation) {
        _followUpDismissedProposal(Guess::location);
    }
    if (_pendingMood) {
        _followUpDismissedProposal(Guess::mood);
    }
    _pendingMood.reset();
    _pendingMoodCorrelationId.reset();
    _pendingLocation.reset();
    _pendingLocationCorrelationId.reset();
    _pendingScene.reset();
    _pendingSceneCorrelationId.reset();
    // Sent even when nothing was pending, unlike the selection command, which then stays silent.
    _state.send(nullPendingChange());
}

} // namespace lumro
