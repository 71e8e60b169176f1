// The engine's playback orchestration: every playback request becomes an intent that the
// resolver decides and one handler carries out (play, pause, resume, stop, skips, advance,
// playlist loads, the stream-friendly filter), plus the listeners that turn playlist,
// scene-state and player changes into intents: a finished track advances after 500 ms, a
// load still stopped 10 s after it stopped skips ahead.
//
// Outside a room the engine advances by itself whatever the stored playback authority; in
// a room only with authority, and then it only moves the index and reports to the room.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "app/services/engine_state.h"
#include "app/services/playback_coordinator.h"

namespace lumro {

class EnginePlayback {
public:
    // The 10 s a stopped load may stay stopped, the 500 ms before a completion or a stalled
    // load moves on, and the 300 ms within which a stop after loading is a track switch. In a
    // room a completion is reported at once: every member waits for the room's next song.
    static constexpr Millis kLoadStuckTimeout{10000};
    static constexpr Millis kAdvanceDelay{500};
    static constexpr Millis kTrackSwitchWindow{300};

    // The room side of playback (room synchronisation); an empty hook does nothing.
    struct RoomHooks {
        // Sends "roomPlaylistSync" with the given position in milliseconds.
        std::function<Task<>(qint64 playbackPosition)> sendRoomPlaylistSync;
        // Applies a room playlist snapshot (the whole command message).
        std::function<Task<>(Value command)> applyRoomPlaylist;
        // Carries out an intent of type seekToRoomPosition.
        std::function<Task<>(PlaybackIntent intent)> seekToRoomPosition;
    };

    explicit EnginePlayback(EngineState& state, RoomHooks room = {});
    // The room synchronisation, built after the playback, installs its hooks here.
    void setRoomHooks(RoomHooks room) { _room = std::move(room); }
    ~EnginePlayback();
    EnginePlayback(const EnginePlayback&) = delete;
    EnginePlayback& operator=(const EnginePlayback&) = delete;

    // Listeners, registered by the engine's start-up: the music player state first, then,
    // after the first playlist load, the current song and ambience and the scene state's
    // mood and location.
    void listenToMusicPlayerState();
    void listenToCurrentTracks();
    void listenToSceneState();
    // Cancels listeners and timers; later resumptions of running handlers do nothing.
    void dispose();

    // Made on first use; plays songs and reports them to the UI.
    PlaybackCoordinator& playbackCoordinator();

    // Routes an intent to its handler and waits for it.
    Task<> handlePlaybackIntent(PlaybackIntent intent);
    // With a room command, a room playlist snapshot is applied through the room hook.
    Task<> handleSetPlaylistIntent(PlaybackIntent intent, std::optional<Value> command = std::nullopt);
    // The playlist has no music: the screens are told there is no song ({"song": null}) and the
    // music stops.
    Task<> stopForNoMusic();
    Task<> handleStreamFriendlyFilterIntent(PlaybackIntent intent);
    // The current song, moved on to an allowed one while the filter refuses it; null when none
    // may play (the refused song is reported to the UI).
    Task<SongRef> currentSongForPlayback(bool forward);
    // Moves to the resolution's next song and plays it (in a room: reports it to the room).
    Task<SongRef> advanceSongAndPlay(PlaybackIntent intent, QString label, bool syncRoomAfterPlay);

    // What the music player state listener does with each new state.
    void onMusicPlayerStateChanged(PlayerState state);

private:
    Task<> _handlePlayCurrentIntent(PlaybackIntent intent);
    Task<> _handlePlayCurrentAmbianceIntent(PlaybackIntent intent);
    Task<> _handlePauseIntent(PlaybackIntent intent);
    Task<> _handleResumeIntent(PlaybackIntent intent);
    Task<> _handleStopPlaybackIntent();
    Task<> _handleNextSongCommand();
    Task<> _handlePreviousSongCommand();
    Task<> _handleTrackCompletedIntent(PlaybackIntent intent);
    Task<> _handleLoadRecoveryAdvanceIntent(PlaybackIntent intent);
    Task<SongRef> _advanceRoomSongState(PlaybackResolution resolution, QString label);
    Task<> _sendRoomPlaylistSync(qint64 playbackPosition);

    // The current-song choice; runs within one step, so its suppression never spans a wait.
    SongRef _chooseSongForPlayback(bool forward);
    // Sets the current index without the current-song listener starting it.
    void _moveSongIndex(int index);
    // A pause intent for a song that may not play; with authority so that a room accepts it.
    Task<> _pauseWithAuthority(QString reason);
    void _onCurrentSongChanged();
    void _onCurrentAmbianceChanged();
    void _onMoodChanged();
    void _onLocationChanged();
    void _checkLoadStuckAndAdvance(std::uint64_t load);
    // The resolver's decision on the engine's own snapshot.
    [[nodiscard]] PlaybackResolution _resolve(const PlaybackIntent& intent) const;
    // Outside a room the engine advances by itself; in a room only with playback authority.
    [[nodiscard]] bool _mayAdvanceByItself() const;
    // Runs fn after d on the engine's clock unless disposed first.
    void _after(Millis d, std::function<void()> fn);
    // Handles an intent without waiting (listeners and timers); failures are reported.
    void _startIntent(PlaybackIntent intent);

    EngineState& _state;
    RoomHooks _room;
    Logger _logger{QStringLiteral("LumroTaskHandlerCore")};
    std::unique_ptr<PlaybackCoordinator> _playbackCoordinator;
    std::vector<Subscription> _subscriptions;
    std::vector<TimerHandle> _timers;
    std::uint64_t _loadCount = 0;
    AliveToken _alive;
};

} // namespace lumro
