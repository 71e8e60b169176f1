#include "app/services/engine_inference.h"

#include <algorithm>

#include "app/services/prompted_changes_service.h"
#include "app/services/scene_loader.h"
#include "app/services/task_protocol.h"

namespace lumro {
namespace {

constexpr const char* kPendingChangeKey = "pendingChange";

template <class V>
bool listHolds(const std::vector<V>& list, V value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

template <class V>
std::optional<V> valueForScene(const std::optional<std::vector<V>>& list, V current, std::optional<V> inferred,
    bool* adjusted)
{
    if (adjusted) {
        *adjusted = false;
    }
    const bool hasList = list && !list->empty();
    if (hasList && !listHolds(*list, current)) {
        if (adjusted) {
            *adjusted = true;
        }
        return inferred && listHolds(*list, *inferred) ? *inferred : list->front();
    }
    if (inferred && (!hasList || listHolds(*list, *inferred))) {
        return inferred;
    }
    return std::nullopt;
}

LlmGuessOutcome matchOutcome(const LlmTrainingData& record, const QString& value)
{
    return record.generalGuess && record.generalGuess->compare(value, Qt::CaseInsensitive) == 0 ? LlmGuessOutcome::correct
                                                                                                : LlmGuessOutcome::incorrect;
}

QString valueName(GameMood mood)
{
    return moodName(mood);
}

QString valueName(GameLocation location)
{
    return locationDisplayName(location);
}

Value nullPendingChange()
{
    Value m = Value::object();
    m[kPendingChangeKey] = nullptr;
    return m;
}

ContextChangeDraft draft(ContextEntityType entityType, ContextChangeLifecycle lifecycle, ContextChangeSource source,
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

} // namespace

std::optional<PendingKinds> pendingKindsFromSelection(const Value& list)
{
    if (!list.is_array()) {
        return std::nullopt;
    }
    PendingKinds kinds;
    for (const Value& element : list) {
        const QString word = element.is_string() ? QString::fromStdString(element.get<std::string>())
                                                 : QString::fromStdString(element.dump());
        if (word == QLatin1String("mood")) {
            kinds.mood = true;
        } else if (word == QLatin1String("location")) {
            kinds.location = true;
        } else if (word == QLatin1String("scene")) {
            kinds.scene = true;
        }
    }
    if (kinds.none()) {
        return std::nullopt;
    }
    return kinds;
}

std::optional<PendingKinds> pendingKindFromItem(const Value& item)
{
    if (!item.is_string()) {
        return std::nullopt;
    }
    return pendingKindsFromSelection(Value::array({item}));
}

Value scenePayload(const Scene& scene, const std::vector<Scene>& scenes)
{
    const auto it = std::find_if(scenes.begin(), scenes.end(), [&](const Scene& s) { return s.name == scene.name; });
    Value payload = Value::object();
    payload[task_keys::kIndex] = it == scenes.end() ? std::int64_t{-1} : static_cast<std::int64_t>(it - scenes.begin());
    payload[task_keys::kName] = scene.name.toStdString();
    addSceneListIndices(payload, scene);
    return payload;
}

std::optional<GameMood> moodForScene(const Scene& scene, GameMood current, std::optional<GameMood> inferred, bool* adjusted)
{
    return valueForScene(scene.moods, current, inferred, adjusted);
}

std::optional<GameLocation> locationForScene(const Scene& scene, GameLocation current, std::optional<GameLocation> inferred,
    bool* adjusted)
{
    return valueForScene(scene.locations, current, inferred, adjusted);
}

EngineInference::EngineInference(EngineState& state, LLMProvider& llm, EngineJournal& journal,
    WrongSceneIndicatorService& indicators, Options options)
    : _state(state), _llm(llm), _journal(journal), _indicators(indicators), _options(std::move(options))
{
    if (!_options.loadActiveScenes) {
        _options.loadActiveScenes = [] { return loadActiveScenes(); };
    }
}

EngineInference::~EngineInference()
{
    dispose();
}

void EngineInference::subscribe()
{
    _subscriptions.push_back(_llm.onLocationChange().subscribe([this](const LocationChange& c) {
        startDetached(handleLocationResult(c));
    }));
    _subscriptions.push_back(_llm.onMoodChange().subscribe([this](const MoodChange& c) {
        startDetached(handleMoodResult(c));
    }));
    _subscriptions.push_back(_llm.onSceneChange().subscribe([this](const SceneChange& c) {
        startDetached(handleSceneResult(c));
    }));
    _subscriptions.push_back(_llm.onWrongSceneIndicator().subscribe([this](const WrongSceneIndicatorEvent& e) {
        handleWrongSceneIndicator(e);
    }));
    _subscriptions.push_back(_llm.onLlmTrainingData().subscribe([this](const LlmTrainingData& r) {
        handlePendingTrainingRecord(r);
    }));
}

void EngineInference::dispose()
{
    _alive.end();
    _subscriptions.clear();
    _pendingChangeTimer.cancel();
    for (auto& t : _trainings) {
        t.timer.cancel();
    }
}

QString EngineInference::_currentValueName(Guess guess) const
{
    return guess == Guess::mood ? moodName(_state.sceneState.mood.value())
                                : locationDisplayName(_state.sceneState.location.value());
}

QString EngineInference::_type(Guess guess)
{
    return guess == Guess::mood ? QStringLiteral("mood") : QStringLiteral("location");
}

// ---- classifier results ----

Task<> EngineInference::handleMoodResult(MoodChange change)
{
    co_await _handleGuessResult(Guess::mood, change.mood, std::move(change.utterance), std::move(change.trainingData));
}

Task<> EngineInference::handleLocationResult(LocationChange change)
{
    co_await _handleGuessResult(Guess::location, change.location, std::move(change.utterance),
        std::move(change.trainingData));
}

template <class V>
Task<> EngineInference::_handleGuessResult(Guess guess, V value, QString utterance, std::optional<LlmTrainingData> record)
{
    constexpr bool isMood = std::is_same_v<V, GameMood>;
    if constexpr (isMood) {
        if (value == GameMood::Unknown || value == _state.sceneState.mood.value()) {
            co_return;
        }
    } else {
        if (value == GameLocation::Unspecified || value == _state.sceneState.location.value()) {
            co_return;
        }
    }
    const QString prior = _currentValueName(guess);
    const QString name = valueName(value);
    const bool imperative = record && record->imperative;
    const std::optional<QString> reason = record ? std::optional<QString>(record->reason) : std::nullopt;
    const ContextEntityType entity = isMood ? ContextEntityType::mood : ContextEntityType::location;
    std::optional<Micros>& lastChangeAt = isMood ? lastLlmMoodChangeAt : lastLlmLocationChangeAt;
    const auto alive = _alive.guard();

    if (imperative) {
        const std::optional<Micros> last = lastChangeAt;
        co_await maybeShowPromptedChangesModal(last);
        if (!alive) {
            co_return;
        }
        lastChangeAt.reset();
    } else {
        lastChangeAt = _now();
    }
    bool ask = false;
    if constexpr (isMood) {
        ask = co_await PromptedChangesService::getAskBeforeMood();
    } else {
        ask = co_await PromptedChangesService::getAskBeforeLocation();
    }
    if (!alive) {
        co_return;
    }

    Training& t = _training(guess);
    if (ask) {
        // The held records are labelled with the new proposal before it takes their place.
        if (t.record) {
            _resolveAndSavePending(guess, name, matchOutcome(*t.record, name));
        }
        if (t.proposalRecord) {
            _resolveProposalRecord(guess, name, matchOutcome(*t.proposalRecord, name));
        }
        // The same value proposed again keeps its proposal's id: the journal drops the repeated
        // proposal, so a new id would leave the later application or dismissal without one.
        QString id;
        if constexpr (isMood) {
            id = _pendingMood == value && _pendingMoodCorrelationId ? *_pendingMoodCorrelationId
                                                                    : _journal.nextCorrelationId();
            _pendingMood = value;
            _pendingMoodCorrelationId = id;
        } else {
            id = _pendingLocation == value && _pendingLocationCorrelationId ? *_pendingLocationCorrelationId
                                                                            : _journal.nextCorrelationId();
            _pendingLocation = value;
            _pendingLocationCorrelationId = id;
        }
        t.proposalRecord = imperative ? std::nullopt : record;
        _journal.recordContextEvent(draft(entity, ContextChangeLifecycle::proposed, ContextChangeSource::llm, name, prior,
            _state.currentScene.name, id, reason, utterance));
        sendPendingChange();
        co_return;
    }

    if (imperative) {
        if (t.record) {
            _resolveAndSavePending(guess, name, matchOutcome(*t.record, name));
        } else {
            _journal.saveImperativeChangeWithoutPending(name, _type(guess), _currentValueName(guess));
        }
    } else if (record) {
        _startFollowUpTimer(guess, true, true, name);
        t.record = record;
        t.applied = true;
    }
    if constexpr (isMood) {
        startDetached(_state.sceneState.setMood(value, utterance));
    } else {
        startDetached(_state.sceneState.setLocation(value, utterance));
    }
    _journal.recordContextEvent(draft(entity, ContextChangeLifecycle::applied, ContextChangeSource::llm, name, prior,
        _state.currentScene.name, std::nullopt, reason, utterance));
}

Task<> EngineInference::handleSceneResult(SceneChange change)
{
    const Scene scene = std::move(change.scene);
    if (scene.name == _state.currentScene.name) {
        co_return;
    }
    const QString prior = _state.currentScene.name;
    const auto alive = _alive.guard();
    const std::optional<Micros> last = lastLlmSceneChangeAt;
    co_await maybeShowPromptedChangesModal(last);
    if (!alive) {
        co_return;
    }
    lastLlmSceneChangeAt = _now();
    const bool ask = co_await PromptedChangesService::getAskBeforeScene();
    if (!alive) {
        co_return;
    }
    if (ask) {
        if (!(_pendingScene && _pendingScene->name == scene.name && _pendingSceneCorrelationId)) {
            _pendingSceneCorrelationId = _journal.nextCorrelationId(); // the same scene again keeps its id
        }
        _pendingScene = scene;
        _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::proposed,
            ContextChangeSource::llm, scene.name, prior, _state.currentScene.name, _pendingSceneCorrelationId,
            change.reason));
        sendPendingChange();
        co_return;
    }
    _state.currentScene = scene;
    Value message = Value::object();
    message[task_keys::kScene] = scenePayload(scene, _state.scenes);
    _state.send(std::move(message));
    _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::applied, ContextChangeSource::llm,
        scene.name, prior, scene.name, std::nullopt, change.reason));
}

void EngineInference::handlePendingTrainingRecord(const LlmTrainingData& record)
{
    if (record.outcome != LlmGuessOutcome::pending) {
        return;
    }
    std::optional<Guess> guess;
    if (record.guessType == QLatin1String("location")) {
        guess = Guess::location;
    } else if (record.guessType == QLatin1String("mood")) {
        guess = Guess::mood;
    }
    if (!guess) {
        return;
    }
    _startFollowUpTimer(*guess, false, true);
    Training& t = _training(*guess);
    t.record = record;
    t.applied = false;
}

// ---- the prompted-changes offer ----

Task<> EngineInference::maybeShowPromptedChangesModal(std::optional<Micros> lastChangeAt)
{
    if (!lastChangeAt || _now() - *lastChangeAt >= kPromptedChangesWindow) {
        co_return;
    }
    const auto alive = _alive.guard();
    const bool dismissed = co_await PromptedChangesService::hasDismissedPromptedChangesModal();
    const bool anyEnabled = co_await PromptedChangesService::hasAnyPromptedChangesEnabled();
    if (!alive || dismissed || anyEnabled) {
        co_return;
    }
    Value message = Value::object();
    message["showPromptedChangesModal"] = true;
    _state.send(std::move(message));
}

// ---- the debounced message ----

void EngineInference::sendPendingChange()
{
    if (!_pendingMood && !_pendingLocation && !_pendingScene) {
        return;
    }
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
    if (!_pendingMood && !_pendingLocation && !_pendingScene) {
        return;
    }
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
    const PendingKinds pending{_pendingMood.has_value(), _pendingLocation.has_value(), _pendingScene.has_value()};
    const PendingKinds wanted{kinds.mood && pending.mood, kinds.location && pending.location, kinds.scene && pending.scene};
    if (wanted.none()) {
        return;
    }
    _pendingChangeTimer.cancel();
    _pendingChangeTimer = {};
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
    const QString sceneBefore = _state.currentScene.name;
    const QString moodBefore = _currentValueName(Guess::mood);
    const QString locationBefore = _currentValueName(Guess::location);
    const std::optional<QString> moodId = _pendingMoodCorrelationId;
    const std::optional<QString> locationId = _pendingLocationCorrelationId;
    const std::optional<QString> sceneId = _pendingSceneCorrelationId;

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
        _state.currentScene = *std::exchange(_pendingScene, std::nullopt);
        _pendingSceneCorrelationId.reset();
        payload[task_keys::kScene] = scenePayload(_state.currentScene, _state.scenes);
    }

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
    _resolveProposalRecord(guess, applied, LlmGuessOutcome::correct);
    if (t.record) {
        _resolveAndSavePending(guess, applied, LlmGuessOutcome::correct);
    }
}

void EngineInference::_journalDismissed(Guess guess)
{
    const bool isMood = guess == Guess::mood;
    _journal.recordContextEvent(draft(isMood ? ContextEntityType::mood : ContextEntityType::location,
        ContextChangeLifecycle::dismissed, ContextChangeSource::pendingApply,
        isMood ? moodName(*_pendingMood) : locationDisplayName(*_pendingLocation), _currentValueName(guess),
        _state.currentScene.name, isMood ? _pendingMoodCorrelationId : _pendingLocationCorrelationId));
}

void EngineInference::_journalSceneDismissed()
{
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
    _state.send(nullPendingChange());
}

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
    std::optional<LlmTrainingData> record = std::exchange(_training(guess).proposalRecord, std::nullopt);
    if (!record) {
        return false;
    }
    _journal.project(resolvedGuessRecord(*record, _type(guess), groundTruth, outcome));
    return true;
}

// ---- manual changes ----

void EngineInference::_onManualChange(Guess guess, const QString& value)
{
    Training& t = _training(guess);
    if (!t.record) {
        const bool recent = guess == Guess::mood ? _llm.hasRecentMoodGuess() : _llm.hasRecentLocationGuess();
        if (!recent) {
            _journal.saveUnchangedInference(_currentValueName(guess), value, _type(guess),
                guess == Guess::mood ? QStringLiteral("unchanged_mood") : QStringLiteral("unchanged_location"));
        }
        return;
    }
    const LlmGuessOutcome outcome = t.applied ? LlmGuessOutcome::incorrect : matchOutcome(*t.record, value);
    _resolveAndSavePending(guess, value, outcome);
}

void EngineInference::onManualMoodChange(const QString& moodName_)
{
    _onManualChange(Guess::mood, moodName_);
}

void EngineInference::onManualLocationChange(const QString& displayText)
{
    _onManualChange(Guess::location, displayText);
}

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
    _isEvaluatingWrongScene = true;
    const auto alive = _alive.guard();
    try {
        const std::vector<TranscriptionRecord> transcriptions = _indicators.recentTranscriptionRecords();
        const std::vector<WrongSceneIndicatorRecord> indicators = _indicators.recentIndicatorRecords();
        const std::vector<Scene> activeScenes = co_await _options.loadActiveScenes();
        if (!alive) {
            co_return;
        }
        const std::optional<QString> guess = _indicators.getMostRecentMoodOrLocationGuess();
        const Scene current = _state.currentScene;
        const std::optional<WrongSceneSuggestion> suggestion =
            co_await _llm.evaluateWrongScene(activeScenes, current, indicators, transcriptions);
        if (!alive) {
            co_return;
        }
        _indicators.clearIndicators();
        const auto target = suggestion
            ? std::find_if(activeScenes.begin(), activeScenes.end(),
                [&](const Scene& s) { return s.name.compare(suggestion->sceneName, Qt::CaseInsensitive) == 0; })
            : activeScenes.end();
        if (target != activeScenes.end() && target->name != _state.currentScene.name) {
            const std::optional<GameMood> inferredMood = guess ? parseMood(*guess) : std::nullopt;
            const std::optional<GameLocation> inferredLocation = guess ? parseLocation(*guess) : std::nullopt;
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
        if (alive) {
            _logger.warning(QStringLiteral("Wrong scene evaluation failed: ") + describeException(std::current_exception()));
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

    const std::vector<TranscriptionEntry> transcriptions = _indicators.getRecentTranscriptions();
    const std::optional<QString> lastTranscript =
        transcriptions.empty() ? std::nullopt : std::optional<QString>(transcriptions.back().transcript);
    LlmTrainingContext context;
    context.currentScene = prior;
    context.currentMood = moodName(currentMood);
    context.currentLocation = locationDisplayName(currentLocation);
    context.allowedMoods = sceneMoodNames(target);
    context.allowedLocations = sceneLocationNames(target);
    context.promptQueue = _llm.promptQueueSnapshot();
    _wrongSceneSuggestion =
        WrongSceneTrainingSuggestion{inferredLocation, adjustedMood, _indicators.transcriptBlock(), std::move(context)};

    _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::proposed,
        ContextChangeSource::wrongSceneEval, target.name, prior, prior, _pendingSceneCorrelationId,
        QStringLiteral("Wrong-scene evaluation suggested scene change."), lastTranscript));

    bool adjusted = false;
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
    sendPendingChange();
}

void EngineInference::_applyWrongScene(const Scene& target, std::optional<GameMood> adjustedMood,
    std::optional<GameLocation> inferredLocation, GameMood currentMood, GameLocation currentLocation)
{
    const QString prior = _state.currentScene.name;
    _state.currentScene = target;
    Value sceneMessage = Value::object();
    sceneMessage[task_keys::kScene] = scenePayload(target, _state.scenes);
    _state.send(std::move(sceneMessage));
    _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::applied,
        ContextChangeSource::wrongSceneEval, target.name, prior, target.name));

    // The same choice as a proposal makes, so the new scene's lists hold what is applied.
    if (const auto mood = moodForScene(target, currentMood, adjustedMood)) {
        if (_inRoomAsHost()) {
            Value message = Value::object();
            message[task_keys::kMood] = moodIndex(*mood);
            _state.send(std::move(message));
        } else {
            startDetached(_state.sceneState.setMood(*mood));
            _journal.recordContextEvent(draft(ContextEntityType::mood, ContextChangeLifecycle::applied,
                ContextChangeSource::wrongSceneEval, moodName(*mood), moodName(currentMood), target.name));
        }
    }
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
