// The pipeline engine for one signed-in session: owns speech recognition, the classifier,
// the scene state, the engine's playlists and playback, and talks to the screens only
// through messages. initialize brings it up step by step and reports "ready"; every UI
// message then goes to the dispatcher; dispose ends it for good (the next login builds a
// new engine).
//
// The engine uses the clients the app's entry point installed (cloud, audio players,
// recorders, assets); it initialises none of them a second time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/context_change_event.h"
#include "app/models/scene.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "app/providers/asr_provider.h"
#include "app/providers/llm_provider.h"
#include "app/services/context_change_handler.h"
#include "app/services/cue_journal_service.h"
#include "app/services/engine_dispatcher.h"
#include "app/services/engine_inference.h"
#include "app/services/engine_journal.h"
#include "app/services/engine_playback.h"
#include "app/services/engine_room_sync.h"
#include "app/services/engine_state.h"
#include "app/services/llm_training_data_service.h"
#include "app/services/task_engine.h"
#include "app/services/wrong_scene_indicator_service.h"

namespace lumro {

// What the engine takes from outside; unset members get the app's own.
struct LumroTaskHandlerCoreOptions {
    AudioCoordinationProvider* audio = nullptr; // the process's instance
    Clock* clock = nullptr;                     // Clock::system()
    ASRProviderDependencies asr;
    std::function<std::unique_ptr<LLMProvider>()> makeLlmProvider;
    // The prompt configuration; the cloud app itself is up before any engine exists.
    std::function<Task<>()> initializePrompts;
    std::function<std::unique_ptr<CueJournalService>()> makeJournal;
    std::function<std::unique_ptr<LlmTrainingDataService>()> makeTrainingData;
    std::function<Task<std::vector<Scene>>()> loadAllScenes;
    std::function<Task<std::vector<Scene>>()> loadActiveScenes;
    std::function<Task<QString>()> getLanguage; // the transcription language
    std::function<Task<>()> resetPromptedChangesModal;
};

class LumroTaskHandlerCore final : public TaskEngine, private EngineCommandTargets {
public:
    static constexpr int kAsrInitAttempts = 3;
    static constexpr double kStartMusicVolume = 0.75;
    static constexpr double kStartAmbianceVolume = 0.45;
    static constexpr Millis kPostInitPause{1000};

    explicit LumroTaskHandlerCore(TaskEngineCallbacks callbacks, LumroTaskHandlerCoreOptions options = {});
    ~LumroTaskHandlerCore() override;
    LumroTaskHandlerCore(const LumroTaskHandlerCore&) = delete;
    LumroTaskHandlerCore& operator=(const LumroTaskHandlerCore&) = delete;

    // Builds engines with these options for the bridge.
    [[nodiscard]] static TaskEngineFactory factory(LumroTaskHandlerCoreOptions options = {});

    Task<> initialize() override;
    Task<> onReceiveData(Value message) override;
    Task<> dispose() override;

    [[nodiscard]] EngineState& state() { return _state; }
    [[nodiscard]] const std::vector<Scene>& scenes() const { return _state.scenes; }
    [[nodiscard]] ContextChangeHandler* contextChangeHandler() const { return _contextChangeHandler.get(); }

private:
    Task<> _initializeSherpaInBackground(QString language);
    Task<> _postInitSetup();
    // Inside a catch: logs the failure with its stack and sends "ready" false with it.
    void _reportStartFailure();
    Task<> _readPlaylistData();
    void _registerListeners();
    void _onDecoded(const DecodedTranscript& decoded);
    Task<> _classifyFinal(QString text);
    void _send(Value message) const { _state.send(std::move(message)); }

    // EngineCommandTargets.
    Task<> listen() override;
    Task<> stopListening() override;
    void feedAudioFromExternal(const QByteArray& pcm16) override;
    Task<> resetMicrophone() override;
    Task<QStringList> listMicrophones() override;
    Task<> initializeSherpa(QString language) override;
    [[nodiscard]] bool isListening() const override;
    void classify(QString utterance, GameLocation location, GameMood mood, Scene scene,
        std::vector<Scene> activeScenes) override;
    void clearPromptQueue() override;
    Task<std::vector<Scene>> loadActiveScenes() override;
    void addTranscription(const QString& text) override;
    bool addManualOutOfSceneIndicator(const QString& name) override;
    void clearWrongSceneIndicators() override;
    void startWrongSceneEvaluation() override;
    Task<> maybeShowPromptedChangesModal(ContextEntityType kind) override;
    void onManualMoodChange(const QString& moodName) override;
    void onManualLocationChange(const QString& locationDisplayName) override;
    [[nodiscard]] std::set<ContextEntityType> pendingKinds() const override;
    Task<> applyPendingChangeSelection(std::set<ContextEntityType> kinds) override;
    void dismissAllPendingChanges() override;
    Task<> handlePlaybackIntent(PlaybackIntent intent) override;
    Task<> handleSetPlaylistIntent(PlaybackIntent intent, std::optional<Value> command) override;
    Task<> handleStreamFriendlyFilterIntent(PlaybackIntent intent) override;
    Task<> handleRoomSnapshotPlaybackIntent(PlaybackIntent intent, Value message) override;
    [[nodiscard]] Value playbackInfoForRoomCreate(qint64 playbackPosition) const override
    {
        return _roomSync.playbackInfoForRoomCreateMessage(playbackPosition);
    }
    void recordContextEvent(ContextChangeDraft draft) override { _journal.recordContextEvent(std::move(draft)); }
    Task<> updateNotification(QString text, QString title) override;

    // In the engine's declaration order; EngineState holds the shared fields.
    TaskEngineCallbacks _callbacks;
    LumroTaskHandlerCoreOptions _options;
    Logger _logger{QStringLiteral("LumroTaskHandlerCore")};
    std::shared_ptr<ASRProvider> _asrProvider;
    std::unique_ptr<LLMProvider> _llmProvider;
    EngineState _state;
    EnginePlayback _playback;
    EngineRoomSync _roomSync; // installs itself as the playback's room hooks
    Subscription _decodedSubscription;
    std::vector<Subscription> _listeners; // every other listener, the shared audio object's too
    std::unique_ptr<CueJournalService> _cueJournalService;
    std::unique_ptr<ContextChangeHandler> _contextChangeHandler;
    std::unique_ptr<LlmTrainingDataService> _trainingDataService;
    WrongSceneIndicatorService _wrongSceneIndicator;
    EngineJournal _journal; // correlation ids and the engine's training records
    // The classifier's results, indicators and training records (its subscriptions are
    // the wrong-scene and training ones), the pending changes and their follow-ups.
    EngineInference _inference;
    EngineDispatcher _dispatcher;
    bool _disposed = false;
    AliveToken _alive;
};

} // namespace lumro
