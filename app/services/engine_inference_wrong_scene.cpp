/*
 * Counts the classifier's refused guesses and, once they pass the threshold, asks it for a better
 * scene. One evaluation runs at a time: it gathers recent transcripts and indicators, loads the
 * active scenes, waits for the answer and matches the suggested name to a scene. Depending on the
 * ask-before flag, the scene and a fitting mood and location then become pending or are applied at
 * once. The object may be disposed of during any wait, so the alive guard is tested after each one
 * before a member is touched.
 */
#include "app/services/engine_inference.h"

#include <algorithm>

#include "app/platform/stack_trace.h"
#include "app/services/engine_inference_records.h"
#include "app/services/prompted_changes_service.h"
#include "app/services/task_protocol.h"

namespace lumro {

using engine_inference_records::draft;

// ---- wrong-scene evaluation ----

void EngineInference::handleWrongSceneIndicator(const WrongSceneIndicatorEvent& event)
{
    if (_indicators.addLlmMismatchIndicator(event.generalGuess, event.prompt)) {
        _startEvaluation();
    }
}

void EngineInference::_startEvaluation()
{
    startDetached(runWrongSceneEvaluation());
}

Task<> EngineInference::runWrongSceneEvaluation()
{
    if (_isEvaluatingWrongScene) {
        co_return;
    }
    // Set before the first wait, so a second call made meanwhile returns at once. The early exits
    // on a dead guard leave it set, because the object must not be touched then.
    _isEvaluatingWrongScene = true;
    const auto alive = _alive.guard();
    try {
        // Both lists are taken before the first wait; an indicator arriving while the scenes load
        // is not part of what the classifier sees.
        const std::vector<TranscriptionRecord> transcriptions = _indicators.recentTranscriptionRecords();
        const std::vector<WrongSceneIndicatorRecord> indicators = _indicators.recentIndicatorRecords();
        const std::vector<Scene> activeScenes = co_await _options.loadActiveScenes();
        if (!alive) {
            co_return;
        }
        const std::optional<QString> guess = _indicators.getMostRecentMoodOrLocationGuess();
        // A copy, so the question stays the same while the answer is awaited. The comparison after
        // the answer uses the live scene instead, which may have changed in between.
        const Scene current = _state.currentScene;
        const std::optional<WrongSceneSuggestion> suggestion =
            co_await _llm.evaluateWrongScene(activeScenes, current, indicators, transcriptions);
        if (!alive) {
            co_return;
        }
        // Any answer, even no suggestion, starts the count afresh. When the call throws, this line
        // is not reached and the indicators stay.
        _indicators.clearIndicators();
        // The suggested name is matched without regard to case, and only among the active scenes.
        // An unknown name gives the end iterator, and nothing changes.
        const auto target = suggestion
            ? std::find_if(activeScenes.begin(), activeScenes.end(),
                [&](const Scene& s) { return s.name.compare(suggestion->sceneName, Qt::CaseInsensitive) == 0; })
            : activeScenes.end();
        if (target != activeScenes.end() && target->name != _state.currentScene.name) {
            // The same guess text is tried as a mood and as a location, so either or both can come
            // out empty.
            const std::optional<GameMood> inferredMood = guess ? parseMood(*guess) : std::nullopt;
            const std::optional<GameLocation> inferredLocation = guess ? parseLocation(*guess) : std::nullopt;
            // A guessed InitiativeCheck is carried on as Fighting; an empty guess stays empty.
            const std::optional<GameMood> adjustedMood =
                inferredMood == GameMood::InitiativeCheck ? std::optional<GameMood>(GameMood::Fighting) : inferredMood;
            const Scene chosen = *target;
            const bool ask = co_await PromptedChangesService::getAskBeforeScene();
            if (!alive) {
                co_return;
            }
            // Mood and location as they are after the classifier's answer.
            const GameMood currentMood = _state.sceneState.mood.value();
            const GameLocation currentLocation = _state.sceneState.location.value();
            if (ask) {
                _proposeWrongScene(chosen, adjustedMood, inferredLocation, currentMood, currentLocation);
            } else {
                _applyWrongScene(chosen, adjustedMood, inferredLocation, currentMood, currentLocation);
            }
        }
    } catch (...) {
        // The logger is a member, so a failure after disposal passes without a log entry.
        if (alive) {
            _logger.warning(QStringLiteral("Wrong scene evaluation failed: ") + describeException(std::current_exception()));
            _logger.warning(currentStackTrace());
        }
    }
    if (alive) {
        _isEvaluatingWrongScene = false;
    }
}

void EngineInference::_proposeWrongScene(const Scene& target, std::optional<GameMood> adjustedMood,
    std::optional<GameLocation> inferredLocation, GameMood currentMood, GameLocation currentLocation)
{
    const QString prior = _state.currentScene.name;
    // A new id is drawn when no scene is pending, another one is, or the pending one has no id.
    // Mood and location draw new ids on every proposal.
    if (!(_pendingScene && _pendingScene->name == target.name && _pendingSceneCorrelationId)) {
        _pendingSceneCorrelationId = _journal.nextCorrelationId(); // the same scene again keeps its id
    }
    _pendingScene = target;
    // The classifier's own proposals give way without dismissed events. Their records stay
    // with the evaluation's proposal of the same kind, else they follow up as dismissed ones.
    _pendingMood.reset();
    _pendingMoodCorrelationId.reset();
    _pendingLocation.reset();
    _pendingLocationCorrelationId.reset();

    // The last transcript goes into each proposed event as the utterance, or is left out when
    // there is none.
    const std::vector<TranscriptionEntry> transcriptions = _indicators.getRecentTranscriptions();
    const std::optional<QString> lastTranscript =
        transcriptions.empty() ? std::nullopt : std::optional<QString>(transcriptions.back().transcript);
    // The context mixes two scenes on purpose of the record: the current scene, mood and location
    // are those before the change, while the allowed lists are the target's.
    LlmTrainingContext context;
    context.currentScene = prior;
    context.currentMood = moodName(currentMood);
    context.currentLocation = locationDisplayName(currentLocation);
    context.allowedMoods = sceneMoodNames(target);
    context.allowedLocations = sceneLocationNames(target);
    context.promptQueue = _llm.promptQueueSnapshot();
    // Kept so that applying the proposed mood or location can still produce a training record when
    // no classifier guess is held for that kind.
    _wrongSceneSuggestion =
        WrongSceneTrainingSuggestion{inferredLocation, adjustedMood, _indicators.transcriptBlock(), std::move(context)};

    _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::proposed,
        ContextChangeSource::wrongSceneEval, target.name, prior, prior, _pendingSceneCorrelationId,
        QStringLiteral("Wrong-scene evaluation suggested scene change."), lastTranscript));

    bool adjusted = false;
    // With a current mood the target refuses, a guess of InitiativeCheck and a target that allows
    // only Fighting, the mood arrives here as Fighting and is proposed. If the target allows the
    // current mood but not the guessed one, nothing is proposed for mood.
    if (const auto mood = moodForScene(target, currentMood, adjustedMood, &adjusted)) {
        _pendingMood = mood;
        _pendingMoodCorrelationId = _journal.nextCorrelationId();
        _journal.recordContextEvent(draft(ContextEntityType::mood, ContextChangeLifecycle::proposed,
            ContextChangeSource::wrongSceneEval, moodName(*mood), moodName(currentMood), prior, _pendingMoodCorrelationId,
            adjusted ? QStringLiteral("Wrong-scene evaluation adjusted mood suggestion.")
                     : QStringLiteral("Wrong-scene evaluation preserved inferred mood."),
            lastTranscript));
    } else {
        _followUpDismissedProposal(Guess::mood);
    }
    if (const auto location = locationForScene(target, currentLocation, inferredLocation, &adjusted)) {
        _pendingLocation = location;
        _pendingLocationCorrelationId = _journal.nextCorrelationId();
        _journal.recordContextEvent(draft(ContextEntityType::location, ContextChangeLifecycle::proposed,
            ContextChangeSource::wrongSceneEval, locationDisplayName(*location), locationDisplayName(currentLocation), prior,
            _pendingLocationCorrelationId,
            adjusted ? QStringLiteral("Wrong-scene evaluation adjusted location suggestion.")
                     : QStringLiteral("Wrong-scene evaluation preserved inferred location."),
            lastTranscript));
    } else {
        _followUpDismissedProposal(Guess::location);
    }
    // One debounced message covers the scene and whatever mood and location were proposed with it.
    sendPendingChange();
}

void EngineInference::_applyWrongScene(const Scene& target, std::optional<GameMood> adjustedMood,
    std::optional<GameLocation> inferredLocation, GameMood currentMood, GameLocation currentLocation)
{
    const QString prior = _state.currentScene.name;
    // The scene changes and is sent first, so the mood and location that follow are announced
    // under the scene whose lists they were chosen from.
    _state.currentScene = target;
    Value sceneMessage = Value::object();
    sceneMessage[task_keys::kScene] = scenePayload(target, _state.scenes);
    _state.send(std::move(sceneMessage));
    // No correlation id is passed, since no proposal preceded this change.
    _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::applied,
        ContextChangeSource::wrongSceneEval, target.name, prior, target.name));

    // The same choice as a proposal makes, so the new scene's lists hold what is applied.
    if (const auto mood = moodForScene(target, currentMood, adjustedMood)) {
        // For the host in a room the index is only sent, and the engine's own mood is not set
        // here. The other branch sets it and records the event.
        if (_inRoomAsHost()) {
            Value message = Value::object();
            message[task_keys::kMood] = moodIndex(*mood);
            _state.send(std::move(message));
        } else {
            startDetached(_state.sceneState.setMood(*mood));
            // currentMood was read before the setter started, so it is still the right prior value
            // even if the mood has already changed.
            _journal.recordContextEvent(draft(ContextEntityType::mood, ContextChangeLifecycle::applied,
                ContextChangeSource::wrongSceneEval, moodName(*mood), moodName(currentMood), target.name));
        }
    }
    // Chosen independently of the mood: either, both or neither may follow the scene.
    if (const auto location = locationForScene(target, currentLocation, inferredLocation)) {
        if (_inRoomAsHost()) {
            Value message = Value::object();
            message[task_keys::kLocation] = locationIndex(*location);
            _state.send(std::move(message));
        } else {
            startDetached(_state.sceneState.setLocation(*location));
            _journal.recordContextEvent(draft(ContextEntityType::location, ContextChangeLifecycle::applied,
                ContextChangeSource::wrongSceneEval, locationDisplayName(*location), locationDisplayName(currentLocation),
                target.name));
        }
    }
}

} // namespace lumro
