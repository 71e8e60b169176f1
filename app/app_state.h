// The one UI-side state object: the values the screens watch, the start of the message
// bridge, and its UI end: every engine message reaches handleTaskData, which turns it into
// changes of these values (or, in a room, into writes to the room).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/helpers/player_state.h"
#include "app/models/context_change_event.h"
#include "app/models/decoded_transcript.h"
#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/pending_change.h"
#include "app/models/preferred_microphone.h"
#include "app/models/scene.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/broadcast.h"
#include "app/platform/clock.h"
#include "app/platform/logging.h"
#include "app/platform/observable.h"
#include "app/providers/room_state_provider.h"
#include "app/services/mobile_mic_capture.h"
#include "app/services/playback_resolver.h"
#include "app/services/room_state_writer.h"
#include "common/value.h"

namespace lumro {

class ForegroundTaskService;
class PlaylistStateProvider;
class RoomService;
class RoomState;
class TaskMessageSender;

// The background picture as shown: its path and, when known, its credit line.
struct ShownImage {
    QString path;
    std::optional<QString> credit;
};

// The devices AppState reaches beyond the bridge; each unset one takes the process's own.
struct AppStateDevices {
    // The microphone capture's recorder; unset: one from the installed recorder factory (a
    // capture start fails with "No audio recorder" while none is installed).
    MobileMicCapture::RecorderFactory makeRecorder = {};
    // The local music player's position; unset: AudioCoordinationProvider::instance().
    std::function<Task<std::optional<Millis>>()> musicPosition = {};
    // The input devices; unset: the process's one ASRProvider (made when absent).
    std::function<Task<std::vector<InputDevice>>()> listMicrophones = {};
};

class AppState final : public RoomStateMirror {
public:
    static constexpr double kDefaultMusicVolume = 0.75;
    static constexpr double kDefaultAmbianceVolume = 0.45;

    // bridge starts the engine in initialize() and holds the catalogue the screens' own
    // playlists are built from; without one, initialize() fails and the catalogue is empty.
    AppState(TaskMessageSender& sender, RoomService& rooms, ForegroundTaskService* bridge = nullptr,
        Clock& clock = Clock::system(), AppStateDevices devices = {});
    ~AppState() override;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The process-wide instance on the process-wide bridge and room service, made on first
    // use and never freed, unless setInstance() replaced it.
    static AppState& instance();
    // Replaces the process-wide instance (tests). The caller keeps ownership.
    static void setInstance(AppState* state);
    // The process-wide instance when one was made (or set), else null.
    [[nodiscard]] static AppState* existing();
    // The program's end: listening stops (the capture stream closes), waiting requests are
    // dropped and nothing of this state runs any more.
    void dispose();

    Observable<bool> isListeningNotifier{false};
    // The last listen could open no microphone (listening stayed off); the next listen that
    // opens one clears it.
    Observable<bool> microphoneUnavailableNotifier{false};
    Observable<bool> readyNotifier{false};
    Observable<bool> asrReadyNotifier{false};
    Observable<bool> asrFailedNotifier{false};
    Observable<std::optional<double>> asrProgressNotifier;
    Observable<bool> asrProcessingNotifier{false};
    Observable<GameMood> moodNotifier{GameMood::Casual};
    Observable<GameLocation> locationNotifier{GameLocation::Unspecified};
    Observable<Scene> sceneNotifier{Scene::noScene()};
    Observable<std::optional<QString>> songNotifier;
    // The picked mood and location have no music (in a room: the room's playlist is empty), so
    // nothing plays.
    Observable<bool> noMusicNotifier{false};
    // Every new picture notifies, the same path too; null while none is shown.
    Observable<std::shared_ptr<const ShownImage>> currentImageNotifier;
    Observable<double> musicVolumeNotifier{kDefaultMusicVolume};
    Observable<double> ambianceVolumeNotifier{kDefaultAmbianceVolume};
    Observable<PlayerState> musicPlayerStateNotifier{PlayerState::idle};
    Observable<bool> streamFriendlyFilterNotifier{false};
    Observable<QString> asrLanguageNotifier{QStringLiteral("en")};
    Observable<std::optional<PreferredMicrophone>> preferredMicrophoneNotifier; // none: system default
    Observable<bool> showPromptedChangesModalNotifier{false};
    // Every merged change notifies; null while nothing is pending.
    Observable<std::shared_ptr<const PendingChange>> pendingChangeNotifier;
    Observable<bool> playbackPendingNotifier{false};
    Observable<std::vector<ContextChangeEvent>> contextHistoryNotifier;
    // "next", "previous" or "toggle" while a room transport write is awaited.
    Observable<std::optional<QString>>& playbackPendingActionNotifier();

    // Transcript records from the engine; late listeners get only later ones.
    Broadcast<DecodedTranscript> decoded;

    // Starts the bridge's UI end with handleTaskData as its receiver, then the bridge and
    // its engine.
    Task<> initialize();
    Task<> loadAsrLanguage();
    Task<> loadSelectedMicrophone();

    // Reads one engine message: the first key of the bridge's UI-side order decides. A
    // payload of the wrong type throws; what the message changed before stays.
    void handleTaskData(const Value& message);

    // Asks the engine and waits for its reply; none when the engine has no answer, a newer
    // request of the same kind replaced this one, or the engine stopped before answering.
    Task<std::optional<std::int64_t>> getMusicPositionFromTask();
    Task<std::optional<Value>> getPlaybackInfoForRoomCreate();

    // Mirrors of a room's state (they send nothing to the engine or the room).
    void setMoodFromRoom(GameMood mood) override;
    void setLocationFromRoom(GameLocation location) override;
    void setSceneFromRoom(Scene scene) override;
    void setSongFromRoomSync(std::optional<QString> displayName) override;
    void setStreamFriendlyFilterFromRoom(bool on) override;
    // A picture map ({"path"} or {"imagePath"}, {"credit"} or {"raw": {"Credit"}}); null
    // clears the picture, a map without a path changes nothing.
    void setImageFromRoom(const Value& image) override;
    [[nodiscard]] bool isStreamFriendlyFilterOn() const override { return streamFriendlyFilterNotifier.value(); }
    [[nodiscard]] const Scene& currentScene() const override { return sceneNotifier.value(); }

    // The screens' own playlists, built on first use from the catalogue the bridge's start
    // read (a list it did not read counts as empty).
    PlaylistStateProvider& playlistStateProvider();
    // Replaces the screens' playlists (tests).
    void usePlaylistStateProvider(std::unique_ptr<PlaylistStateProvider> provider);
    // The bridge whose start read the catalogue; null when this state was made without one.
    [[nodiscard]] const ForegroundTaskService* bridge() const { return _bridge; }

    // The user is the room's host or holds collaborative control.
    [[nodiscard]] bool hasRoomAuthority() const;

    // Room authority, in a room, while no room state is being applied.
    [[nodiscard]] bool hasPlaybackAuthority() const;

    // Room writes that the engine's messages and the user's mood and location trigger.
    void setMoodForRoom(GameMood mood);
    void setLocationForRoom(GameLocation location);

    // ---- user actions: outside a room they change the values and tell the engine; in a room
    // mood, location, scene, filter and playback are written to the room instead, and a
    // refusal there is only logged.
    Task<> listen();
    Task<> stopListening();
    void setMood(GameMood mood);
    void setLocation(GameLocation location);
    // index: the scene's position in the all-scenes list, or -1.
    void setScene(const Scene& scene, int index);
    // The values change only when the engine echoes them.
    void setMusicVolume(double v);
    void setAmbianceVolume(double v);
    Task<> setAsrLanguage(QString code);
    // Empty when the devices cannot be listed (logged).
    Task<std::vector<InputDevice>> listMicrophones();
    // none: the system default. A failed capture restart is logged and the engine still told.
    Task<> setPreferredMicrophone(std::optional<PreferredMicrophone> microphone);
    void toggleStreamFriendlyFilter();
    void setStreamFriendlyFilter(bool on);
    Task<> nextSong();
    Task<> previousSong();
    Task<> pauseMusic();
    Task<> resumeMusic();
    Task<> resumeMusicFromUserGesture();
    // Tells the engine to stop, in a room too.
    Task<> stopPlaybackForTeardown();
    // The stop before a log-out: playback stops, listening stops and readiness resets, so the
    // next log-in's engine becoming ready is a change its listeners see; mood, location,
    // scene and the stream-friendly filter return to the values a new engine starts with;
    // the pending change, the prompted-changes offer, the journal, the song and the picture
    // go with the engine, and the room is left behind locally. Nothing of the signed-out
    // user's session is shown to the next account; the machine's settings (volumes,
    // language, microphone) stay.
    Task<> stopForLogout();
    // types: "mood", "location", "scene"; an empty list does nothing.
    void applyPendingChangeSelection(const QStringList& types);
    void applyPendingChangeItem(const QString& type);
    void dismissPendingChange();
    void dismissPromptedChangesModal();

    // Made on the first listen, stopListening or setPreferredMicrophone, then reused.
    [[nodiscard]] MobileMicCapture& micCapture();

private:
    // One waiting request per kind. A reply completes the one held when it arrives: an
    // engine may leave a request unanswered, so no reply is owed to a later one.
    template <class T>
    struct ReplySlot {
        std::optional<Completer<T>> waiting;
    };
    template <class T>
    Task<T> _request(ReplySlot<T>& slot, Value message);
    template <class T>
    static void _reply(ReplySlot<T>& slot, T value);
    // The engine stopped: what it still owed will not come.
    void _onEngineStopped();
    // Mood, location and scene as a new engine starts with them.
    void _returnToEngineStart();
    // What this engine offered, recorded or played: a new one has none of it.
    void _forgetEngineSession();

    [[nodiscard]] bool _inRoom() const;
    void _send(Value message);
    void _onReady(const Value& value);
    void _onAsrProgress(const Value& value);
    void _onDecoded(const Value& message);
    void _onMood(const Value& value);
    void _onLocation(const Value& value);
    void _onPendingChange(const Value& message);
    void _batchedUiApply(const Value& payload);
    void _writeRoomPlaylistSync(const Value& payload);
    void _batchedRoomApply(const Value& payload);
    // The eleven playback keys of a new mood and location, the music filtered while the
    // stream-friendly filter is on.
    [[nodiscard]] Value _playlistUpdate(GameMood mood, GameLocation location);
    // The user's room writes (RoomStateWriter): the latest value of each key reaches the
    // room, each new choice is built on the ones still on their way (_roomWanted), and a
    // write that sets the position is stamped when it is sent.
    void _writeRoom(Value update);
    Task<bool> _queueRoomWrite(Value update);
    // The room's state as it will be once this program's writes land; null without one.
    [[nodiscard]] std::shared_ptr<const RoomState> _roomWanted() const;
    [[nodiscard]] GameMood _roomMood() const;
    [[nodiscard]] GameLocation _roomLocation() const;

    [[nodiscard]] PlaybackIntent _manualIntent(PlaybackIntentType type, QString reason,
        std::optional<PlaybackDirection> direction = std::nullopt) const;
    void _sendIntent(const PlaybackIntent& intent);
    [[nodiscard]] PlaybackSessionState _roomSnapshot(const RoomState& room);
    [[nodiscard]] bool _isStreamFriendly(const QString& displayName);
    enum class Transport { next, previous, pause, resume };
    Task<> _transport(Transport action);
    Task<> _roomTransport(Transport action);
    Task<std::optional<Value>> _roomTransportUpdate(Transport action, const RoomState& room);
    void _endRoomTransport();
    [[nodiscard]] Value _filterUpdate(bool on);

    Logger _log{QStringLiteral("AppState")};
    TaskMessageSender& _sender;
    RoomService& _rooms;
    ForegroundTaskService* _bridge;
    Clock& _clock;
    AppStateDevices _devices;
    PlaybackResolver _resolver{Logger(QStringLiteral("AppStateManualPlaybackResolver"))};
    std::unique_ptr<MobileMicCapture> _micCapture;
    std::unique_ptr<Observable<std::optional<QString>>> _playbackPendingActionNotifier;
    std::unique_ptr<PlaylistStateProvider> _playlistStateProvider;
    ReplySlot<std::optional<std::int64_t>> _musicPosition;
    ReplySlot<std::optional<Value>> _playbackInfo;
    RoomStateWriter _roomWriter;
    AliveToken _alive;
};

} // namespace lumro
