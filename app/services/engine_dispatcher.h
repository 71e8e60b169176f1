// The pipeline engine's command dispatcher: takes one UI message, picks its command by the
// bridge's order of precedence and carries it out against the engine's parts. The parts it
// calls (speech front end, classifier, wrong-scene indicators, pending changes, playback,
// room synchronisation, journal) are reached through EngineCommandTargets, which the engine
// fills, so each part can be wired or faked on its own.
//
// Guarded commands log their failure and end normally; in every other command a failure
// ends that command's handling and reaches the caller (the bridge reports it as uncaught),
// and the next message is handled as usual.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "app/models/context_change_event.h"
#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "app/services/engine_state.h"
#include "app/services/playback_pipeline_models.h"
#include "common/value.h"

namespace lumro {

// What a command reaches outside the engine's shared state.
class EngineCommandTargets {
public:
    virtual ~EngineCommandTargets() = default;

    // The speech front end.
    virtual Task<> listen() = 0;
    virtual Task<> stopListening() = 0;
    virtual void feedAudioFromExternal(const QByteArray& pcm16) = 0;
    virtual Task<> resetMicrophone() = 0;
    // The input devices' labels.
    virtual Task<QStringList> listMicrophones() = 0;
    // Rebuilds recognition for the language ("" detects it).
    virtual Task<> initializeSherpa(QString language) = 0;
    [[nodiscard]] virtual bool isListening() const = 0;

    // The classifier: starts the classification of a final utterance without waiting.
    virtual void classify(QString utterance, GameLocation location, GameMood mood, Scene scene,
        std::vector<Scene> activeScenes) = 0;
    virtual void clearPromptQueue() = 0;
    // The scenes the user did not mark inactive, read afresh.
    virtual Task<std::vector<Scene>> loadActiveScenes() = 0;

    // Wrong-scene indicators.
    virtual void addTranscription(const QString& text) = 0;
    // True when the indicator makes an evaluation due.
    virtual bool addManualOutOfSceneIndicator(const QString& name) = 0;
    virtual void clearWrongSceneIndicators() = 0;
    // Starts the evaluation without waiting.
    virtual void startWrongSceneEvaluation() = 0;

    // Pending changes. The offer check takes the last classifier change time of the kind
    // and clears it afterwards.
    virtual Task<> maybeShowPromptedChangesModal(ContextEntityType kind) = 0;
    virtual void onManualMoodChange(const QString& moodName) = 0;
    virtual void onManualLocationChange(const QString& locationDisplayName) = 0;
    // The kinds that have a pending value.
    [[nodiscard]] virtual std::set<ContextEntityType> pendingKinds() const = 0;
    virtual Task<> applyPendingChangeSelection(std::set<ContextEntityType> kinds) = 0;
    virtual void dismissAllPendingChanges() = 0;

    // Playback and room synchronisation.
    virtual Task<> handlePlaybackIntent(PlaybackIntent intent) = 0;
    virtual Task<> handleSetPlaylistIntent(PlaybackIntent intent, std::optional<Value> command) = 0;
    virtual Task<> handleStreamFriendlyFilterIntent(PlaybackIntent intent) = 0;
    virtual Task<> handleRoomSnapshotPlaybackIntent(PlaybackIntent intent, Value message) = 0;
    // The reply map of "getPlaybackInfoForRoomCreate" at the music position (milliseconds).
    [[nodiscard]] virtual Value playbackInfoForRoomCreate(qint64 playbackPosition) const = 0;

    // The journal; never waited for.
    virtual void recordContextEvent(ContextChangeDraft draft) = 0;

    virtual Task<> updateNotification(QString text, QString title) = 0;
};

class EngineDispatcher {
public:
    // scenes is the engine's scene list, taken at start-up.
    EngineDispatcher(EngineState& state, EngineCommandTargets& targets, std::vector<Scene>& scenes);
    ~EngineDispatcher();
    EngineDispatcher(const EngineDispatcher&) = delete;
    EngineDispatcher& operator=(const EngineDispatcher&) = delete;

    // Handles one message; completes when its command has ended.
    Task<> onReceiveData(Value message);

    // Text as standard base64, or a list of integers 0..255, into new bytes; none for any
    // other value. Text that is not base64, and list entries that are not bytes, fail.
    [[nodiscard]] static std::optional<QByteArray> decodeAudioChunk(const Value& value);

    [[nodiscard]] int audioChunkCount() const { return _audioChunkCount; }

    // Later resumptions of running commands do nothing.
    void dispose() { _alive.end(); }

private:
    void _audioChunk(const Value& value);
    Task<> _processTranscriptForLlm(Value payload);
    Task<> _getMusicPosition();
    Task<> _getPlaybackInfoForRoomCreate();
    Task<> _playbackIntent(Value message);
    Task<> _legacyIntent(PlaybackIntentType type, const char* reason);
    Task<> _setMoodLocationFromRoom(Value message);
    void _setSceneFromRoom(const Value& message);
    Task<> _setMoodForRoom(GameMood mood);
    Task<> _setLocationForRoom(GameLocation location);
    Task<> _setMood(GameMood mood);
    Task<> _setLocation(GameLocation location);
    Task<> _setScene(Value message);
    Task<> _listMicrophones();
    Task<> _setAsrLanguage(Value value);
    void _journal(ContextEntityType type, ContextChangeSource source, QString prior, QString value,
        std::optional<QString> sceneContext = std::nullopt);
    // The engine's entry with the scene's name, else none.
    [[nodiscard]] std::optional<Scene> _sceneNamed(const QString& name) const;

    EngineState& _state;
    EngineCommandTargets& _targets;
    std::vector<Scene>& _scenes;
    Logger _logger{QStringLiteral("LumroTaskHandlerCore")};
    int _audioChunkCount = 0;
    AliveToken _alive;
};

} // namespace lumro
