// What the engine makes of the classifier's answers: each mood, location and scene result is
// ignored, applied at once through the scene state, or held as a pending change the user
// applies or dismisses (per kind, by the ask-before flags read afresh for every result).
// Around that it keeps the offer to turn asking on (a correction within 30 s of an automatic
// change), the training follow-ups (a guess's record is saved with the value the user kept,
// at most 15 s later), the journal entries, and the wrong-scene evaluation (more than two
// indicators in 30 minutes ask the classifier for a better scene, then propose or apply it).
//
// Training records of proposals stay with their proposal: an application labels the records
// held for its kind with the applied value, and a record never takes the place of a held one
// before that one is saved.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "app/providers/llm_provider.h"
#include "app/services/engine_journal.h"
#include "app/services/engine_state.h"
#include "app/services/training_records.h"
#include "app/services/wrong_scene_indicator_service.h"

namespace lumro {

// The kinds a pending-change command names ("mood", "location", "scene").
struct PendingKinds {
    bool mood = false;
    bool location = false;
    bool scene = false;

    [[nodiscard]] bool none() const { return !mood && !location && !scene; }
    [[nodiscard]] static PendingKinds all() { return {true, true, true}; }
    bool operator==(const PendingKinds&) const = default;
};

// "applyPendingChangeSelection": the list's elements taken as text, only the three words
// kept; none when that leaves nothing (or the value is no list).
[[nodiscard]] std::optional<PendingKinds> pendingKindsFromSelection(const Value& list);
// "applyPendingChangeItem": one of the three words; none for anything else.
[[nodiscard]] std::optional<PendingKinds> pendingKindFromItem(const Value& item);

// {"index": position of the first scene of that name in scenes, else -1; "name";
// "sceneMoodIndices" and "sceneLocationIndices" only for non-empty lists}.
[[nodiscard]] Value scenePayload(const Scene& scene, const std::vector<Scene>& scenes);

// The mood a scene change leads to: a scene whose list refuses the current mood takes the
// inferred one when it allows it, else its first; a scene that allows the current mood
// takes the inferred one only when it allows that too. None: the mood stays.
// adjusted: set true when the scene refused the current value. An empty list allows all.
[[nodiscard]] std::optional<GameMood> moodForScene(const Scene& scene, GameMood current, std::optional<GameMood> inferred,
    bool* adjusted = nullptr);
[[nodiscard]] std::optional<GameLocation> locationForScene(const Scene& scene, GameLocation current,
    std::optional<GameLocation> inferred, bool* adjusted = nullptr);

class EngineInference {
public:
    static constexpr Millis kPendingChangeDebounce{150};
    static constexpr Millis kFollowUpDelay{15000};
    // A correction at most 30 s after an automatic change offers the ask-before flags.
    static constexpr Micros kPromptedChangesWindow{30000001};

    struct Options {
        // The scenes not marked inactive; default loadActiveScenes.
        std::function<Task<std::vector<Scene>>()> loadActiveScenes;
    };

    EngineInference(EngineState& state, LLMProvider& llm, EngineJournal& journal, WrongSceneIndicatorService& indicators,
        Options options = {});
    ~EngineInference();
    EngineInference(const EngineInference&) = delete;
    EngineInference& operator=(const EngineInference&) = delete;

    // The classifier's location, mood and scene results, its wrong-scene indicators and its
    // training records, in this order; each element is handled without waiting.
    void subscribe();
    // Cancels the subscriptions and timers; later resumptions of running handlers do nothing.
    void dispose();

    // Result handlers.
    Task<> handleMoodResult(MoodChange change);
    Task<> handleLocationResult(LocationChange change);
    Task<> handleSceneResult(SceneChange change);
    // A guess the classifier did not apply (outcome pending; others are ignored).
    void handlePendingTrainingRecord(const LlmTrainingData& record);
    // A refused guess: one more indicator; past the threshold an evaluation starts.
    void handleWrongSceneIndicator(const WrongSceneIndicatorEvent& event);

    // Commands. Apply a selection: the wanted kinds that are pending are applied, the other
    // pending ones dismissed, then {"pendingChange": null}; nothing when none is wanted.
    void applyPendingChangeSelection(PendingKinds kinds);
    // "applyPendingChange": every kind now pending.
    void applyPendingChange() { applyPendingChangeSelection(PendingKinds::all()); }
    // Applies the kinds that are pending (synchronous), without the closing message.
    void applyPendingChangeTypes(PendingKinds kinds);
    void dismissPendingMoodOnly();
    void dismissPendingLocationOnly();
    void dismissPendingSceneOnly();
    // "dismissPendingChange": all kinds; always sends {"pendingChange": null}.
    void dismissPendingChange();

    // Schedules the debounced "pendingChange" message with the whole pending set.
    void sendPendingChange();
    // Sends {"showPromptedChangesModal": true} when lastChangeAt (monotonic) lies at most
    // 30 s back, the offer was not dismissed and every ask-before flag is off.
    Task<> maybeShowPromptedChangesModal(std::optional<Micros> lastChangeAt);

    // Training hooks of a manual change, before the new value is set.
    void onManualMoodChange(const QString& moodName);
    void onManualLocationChange(const QString& displayText);

    // Single-flight; failures are logged.
    Task<> runWrongSceneEvaluation();

    [[nodiscard]] const std::optional<GameMood>& pendingMood() const { return _pendingMood; }
    [[nodiscard]] const std::optional<GameLocation>& pendingLocation() const { return _pendingLocation; }
    [[nodiscard]] const std::optional<Scene>& pendingScene() const { return _pendingScene; }
    [[nodiscard]] const std::optional<QString>& pendingMoodCorrelationId() const { return _pendingMoodCorrelationId; }
    [[nodiscard]] const std::optional<QString>& pendingLocationCorrelationId() const
    {
        return _pendingLocationCorrelationId;
    }
    [[nodiscard]] const std::optional<QString>& pendingSceneCorrelationId() const { return _pendingSceneCorrelationId; }
    [[nodiscard]] const std::optional<WrongSceneTrainingSuggestion>& wrongSceneSuggestion() const
    {
        return _wrongSceneSuggestion;
    }
    [[nodiscard]] bool isEvaluatingWrongScene() const { return _isEvaluatingWrongScene; }
    [[nodiscard]] bool hasPendingChangeTimer() const { return _pendingChangeTimer.isActive(); }
    // When the classifier last changed or proposed each kind (monotonic).
    std::optional<Micros> lastLlmMoodChangeAt;
    std::optional<Micros> lastLlmLocationChangeAt;
    std::optional<Micros> lastLlmSceneChangeAt;

private:
    enum class Guess { mood = 0, location = 1 };
    // One kind's training: the follow-up's record (with its timer while held) and the record
    // of the kind's proposal, kept apart so that neither overwrites the other.
    struct Training {
        std::optional<LlmTrainingData> record;
        bool applied = false;
        std::optional<QString> groundTruth;
        TimerHandle timer;
        std::optional<LlmTrainingData> proposalRecord;
    };

    template <class V>
    Task<> _handleGuessResult(Guess guess, V value, QString utterance, std::optional<LlmTrainingData> record);
    void _startFollowUpTimer(Guess guess, bool applied, bool resolveFirst, std::optional<QString> groundTruth = {});
    void _resolveAndSavePending(Guess guess, const QString& groundTruth, LlmGuessOutcome outcome);
    // Resolves and saves the record of the kind's proposal; false when there is none.
    bool _resolveProposalRecord(Guess guess, const QString& groundTruth, LlmGuessOutcome outcome);
    // A dismissed proposal's record goes on to a follow-up (applied false).
    void _followUpDismissedProposal(Guess guess);
    // An applied pending value labels every record held for its kind; the wrong-scene
    // evaluation's record is made only while none is held.
    void _labelHeldRecordsWithApplied(Guess guess, const QString& applied);
    void _onManualChange(Guess guess, const QString& value);
    void _journalDismissed(Guess guess);
    void _journalSceneDismissed();
    void _firePendingChange();
    void _proposeWrongScene(const Scene& target, std::optional<GameMood> adjustedMood,
        std::optional<GameLocation> inferredLocation, GameMood currentMood, GameLocation currentLocation);
    void _applyWrongScene(const Scene& target, std::optional<GameMood> adjustedMood,
        std::optional<GameLocation> inferredLocation, GameMood currentMood, GameLocation currentLocation);
    void _startEvaluation();

    [[nodiscard]] QString _currentValueName(Guess guess) const;
    [[nodiscard]] static QString _type(Guess guess);
    [[nodiscard]] Training& _training(Guess guess) { return _trainings[static_cast<std::size_t>(guess)]; }
    [[nodiscard]] bool _inRoomAsHost() const { return _state.inRoom && _state.isHost; }
    [[nodiscard]] Micros _now() const { return _state.clock.monotonicMicros(); }

    EngineState& _state;
    LLMProvider& _llm;
    EngineJournal& _journal;
    WrongSceneIndicatorService& _indicators;
    Options _options;

    std::optional<GameMood> _pendingMood;
    std::optional<GameLocation> _pendingLocation;
    std::optional<Scene> _pendingScene;
    std::optional<QString> _pendingMoodCorrelationId;
    std::optional<QString> _pendingLocationCorrelationId;
    std::optional<QString> _pendingSceneCorrelationId;
    TimerHandle _pendingChangeTimer;
    std::array<Training, 2> _trainings;
    std::optional<WrongSceneTrainingSuggestion> _wrongSceneSuggestion;
    bool _isEvaluatingWrongScene = false;

    std::vector<Subscription> _subscriptions;
    Logger _logger{QStringLiteral("LumroTaskHandlerCore")};
    AliveToken _alive;
};

} // namespace lumro
