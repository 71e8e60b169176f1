/*
 * Turns classifier results into applied or proposed changes of mood, location and scene. Provider
 * events reach the handlers through subscribe(); mood and location share one template, while
 * scenes take their own path. These handlers drop a result that changes nothing, may offer the
 * prompted-changes modal, then read the ask-before setting: if it is set, the value is kept as
 * pending and journaled as proposed, otherwise it goes into the engine state and is journaled as
 * applied. Handlers suspend between these steps, so after resuming they must check the alive guard
 * before touching members.
 */
#include "app/services/engine_inference.h"

#include <algorithm>

#include "app/services/engine_inference_records.h"
#include "app/services/prompted_changes_service.h"
#include "app/services/scene_loader.h"
#include "app/services/task_protocol.h"

// The rest of EngineInference: engine_inference_pending.cpp (the debounced message, apply
// and dismiss), engine_inference_training.cpp (training follow-ups),
// engine_inference_manual.cpp (manual changes) and engine_inference_wrong_scene.cpp.

namespace lumro {
namespace {

using engine_inference_records::draft;
using engine_inference_records::matchOutcome;

template <class V>
bool listHolds(const std::vector<V>& list, V value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Picks the value to switch to under a scene's list, or none to keep the current one. With list
// {A, B} and current C, an inferred B gives B and an inferred D gives A, both with adjusted true.
// With current A, an inferred B gives B and an inferred D gives none, both with adjusted false.
// adjusted may be null.
template <class V>
std::optional<V> valueForScene(const std::optional<std::vector<V>>& list, V current, std::optional<V> inferred,
    bool* adjusted)
{
    if (adjusted) {
        *adjusted = false;
    }
    // A missing or empty list restricts nothing, so front() below is only reached with at least
    // one entry.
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

QString valueName(GameMood mood)
{
    return moodName(mood);
}

QString valueName(GameLocation location)
{
    return locationDisplayName(location);
}

} // namespace

// Unknown words are skipped and repeats set the same flag again, so ["mood", "x", "mood"] selects
// mood alone. A value that is no list, an empty list and a list without a known word all give
// none, so a returned selection names at least one kind.
std::optional<PendingKinds> pendingKindsFromSelection(const Value& list)
{
    if (!list.is_array()) {
        return std::nullopt;
    }
    PendingKinds kinds;
    for (const Value& element : list) {
        // Other element types are compared by their serialised text instead of failing: 3 becomes
        // "3" and matches no kind.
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

// The index is the position of the first entry with the same name, compared by name only: the
// second of three scenes gives 1, and a scene absent from the list gives -1.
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
    // Fills in the default loader only when the caller supplied none, so a replacement passed in
    // the options stays in effect.
    if (!_options.loadActiveScenes) {
        _options.loadActiveScenes = [] { return loadActiveScenes(); };
    }
}

EngineInference::~EngineInference()
{
    dispose();
}

// The callbacks capture this, so the subscriptions must not outlive the object; dispose() clears
// them. The handlers started detached take their event by value, because the reference passed to
// the callback need not last until a suspended handler resumes.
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
    // Ending the token makes handlers that are still suspended stop at their next guard check,
    // instead of using members that may be gone by then.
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

// Common path for both kinds; V selects the enum-specific branches at compile time, and guess must
// name the same kind as V. The unknown value and the value already in force end it before anything
// is timed, journaled or resolved.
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
    // Taken before the first suspension and before the setter runs, so the journal entries below
    // name the value that was in force when the result arrived.
    const QString prior = _currentValueName(guess);
    const QString name = valueName(value);
    const bool imperative = record && record->imperative;
    const std::optional<QString> reason = record ? std::optional<QString>(record->reason) : std::nullopt;
    const ContextEntityType entity = isMood ? ContextEntityType::mood : ContextEntityType::location;
    // This refers to a member, so after a suspension it may be used only once the guard has been
    // checked.
    std::optional<Micros>& lastChangeAt = isMood ? lastLlmMoodChangeAt : lastLlmLocationChangeAt;
    const auto alive = _alive.guard();

    // A command soon after an automatic change is the moment for the offer. Clearing the time
    // afterwards means a second command does not offer again for that same change; a
    // non-imperative result only sets the time for a later command to find.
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
        // An imperative result is not held as a guess to be labelled later, so its proposal leaves
        // this slot empty.
        t.proposalRecord = imperative ? std::nullopt : record;
        _journal.recordContextEvent(draft(entity, ContextChangeLifecycle::proposed, ContextChangeSource::llm, name, prior,
            _state.currentScene.name, id, reason, utterance));
        sendPendingChange();
        co_return;
    }

    if (imperative) {
        // The command answers every guess held for the kind, a proposal's too; only with none
        // held is it a record of its own.
        if (!t.record && !t.proposalRecord) {
            _journal.saveImperativeChangeWithoutPending(name, _type(guess), _currentValueName(guess));
        }
        if (t.proposalRecord) {
            _resolveProposalRecord(guess, name, matchOutcome(*t.proposalRecord, name));
        }
        if (t.record) {
            _resolveAndSavePending(guess, name, matchOutcome(*t.record, name));
        }
    } else if (record) {
        // The follow-up is started while the slot still holds the previous record; the new record
        // and its applied flag are stored only afterwards, as in handlePendingTrainingRecord.
        _startFollowUpTimer(guess, true, true, name);
        t.record = record;
        t.applied = true;
    }
    // Detached, so the journal entry below does not wait for the setter to finish. That entry
    // carries no correlation id, since no proposal preceded it.
    if constexpr (isMood) {
        startDetached(_state.sceneState.setMood(value, utterance));
    } else {
        startDetached(_state.sceneState.setLocation(value, utterance));
    }
    _journal.recordContextEvent(draft(entity, ContextChangeLifecycle::applied, ContextChangeSource::llm, name, prior,
        _state.currentScene.name, std::nullopt, reason, utterance));
}

// Scenes are compared by name alone. Unlike mood and location, every scene change may bring up the
// offer, imperative or not, and no training record is handled here.
Task<> EngineInference::handleSceneResult(SceneChange change)
{
    const Scene scene = std::move(change.scene);
    if (scene.name == _state.currentScene.name) {
        co_return;
    }
    const QString prior = _state.currentScene.name;
    const auto alive = _alive.guard();
    // Copied before the time is overwritten below, so the offer is judged by the previous scene
    // change and not by this one.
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
    // From here the current scene is the new one, so the applied entry gives the new name as its
    // scene context, while a proposed entry gives the scene still in force. The old name survives
    // only in prior.
    _state.currentScene = scene;
    Value message = Value::object();
    message[task_keys::kScene] = scenePayload(scene, _state.scenes);
    _state.send(std::move(message));
    _journal.recordContextEvent(draft(ContextEntityType::scene, ContextChangeLifecycle::applied, ContextChangeSource::llm,
        scene.name, prior, scene.name, std::nullopt, change.reason));
}

// Holds a guess that was not applied, hence the false flag, so a later result of the same kind can
// label it. Records with another outcome or guess type are ignored.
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
    // Without an earlier change there is nothing to offer, and an elapsed time exactly equal to
    // the window already counts as too late.
    if (!lastChangeAt || _now() - *lastChangeAt >= kPromptedChangesWindow) {
        co_return;
    }
    const auto alive = _alive.guard();
    const bool dismissed = co_await PromptedChangesService::hasDismissedPromptedChangesModal();
    const bool anyEnabled = co_await PromptedChangesService::hasAnyPromptedChangesEnabled();
    // The guard comes first because both settings were read across suspensions. The offer is sent
    // only if the user has neither dismissed it nor enabled any of the prompted changes.
    if (!alive || dismissed || anyEnabled) {
        co_return;
    }
    Value message = Value::object();
    message["showPromptedChangesModal"] = true;
    _state.send(std::move(message));
}

} // namespace lumro
