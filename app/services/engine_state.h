// The pipeline engine's shared state: the callbacks the bridge builds the engine with and
// the fields that more than one part of the engine reads or writes (playback, room
// synchronisation, the dispatcher, pending changes), in the engine's declaration order.
// The engine owns one for its lifetime and hands it to its parts by reference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include "app/helpers/player_state.h"
#include "app/models/scene.h"
#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/playlist_state_provider.h"
#include "app/providers/scene_state_provider.h"
#include "app/services/playback_pipeline_models.h"
#include "app/services/playback_resolver.h"
#include "common/value.h"

namespace lumro {

// A load that ended in stopped: when, and which load it was (each play start is a new load).
struct LoadStop {
    Millis at{0}; // monotonic
    std::uint64_t load = 0;
};

class EngineState {
public:
    explicit EngineState(AudioCoordinationProvider& audio, Clock& clock = Clock::system());
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // From the bridge; empty callbacks do nothing (the two audio ones are empty on the desktop).
    std::function<void(Value message)> sendToUi;
    std::function<Task<>(bool resetMicrophone)> configureAudioSession;
    std::function<Task<bool>()> hasSpeakerTypeChanged;

    Clock& clock;
    SceneStateProvider sceneState;
    Scene currentScene = Scene::noScene();
    std::vector<Scene> scenes;                            // the scene list taken at start-up
    std::unique_ptr<PlaylistStateProvider> playlistState; // set once in initialize
    AudioCoordinationProvider& audio;
    bool usingBluetoothSpeaker = false;
    bool streamFriendlyFilter = false;
    std::optional<Millis> loadingStartedAt; // monotonic
    std::optional<LoadStop> loadStoppedAt;
    std::optional<PlayerState> lastMusicPlayerState;
    PlaybackResolver playbackResolver{Logger(QStringLiteral("LumroTaskPlaybackResolver"))};
    bool isApplyingRoomSync = false;
    bool hasPlaybackAuthority = true;
    bool inRoom = false;
    bool isHost = false;
    // The "seenStateSequence" of the last room snapshot this engine took up, none out of a room.
    std::optional<std::int64_t> seenStateSequence;

    // While any suppression lives, the current-song listener starts nothing: a handler that
    // moves the current index itself plays the result. Nested and interleaved holders each
    // end only their own hold, so the flag never sticks and never drops early.
    class SongNotifierSuppression {
    public:
        explicit SongNotifierSuppression(EngineState& state) : _state(&state) { ++_state->_songNotifierHolds; }
        ~SongNotifierSuppression()
        {
            if (_state) {
                --_state->_songNotifierHolds;
            }
        }
        SongNotifierSuppression(SongNotifierSuppression&& other) noexcept : _state(std::exchange(other._state, nullptr)) {}
        SongNotifierSuppression(const SongNotifierSuppression&) = delete;
        SongNotifierSuppression& operator=(const SongNotifierSuppression&) = delete;
        SongNotifierSuppression& operator=(SongNotifierSuppression&&) = delete;

    private:
        EngineState* _state;
    };
    [[nodiscard]] SongNotifierSuppression suppressSongNotifierPlayback() { return SongNotifierSuppression(*this); }
    [[nodiscard]] bool songNotifierSuppressed() const { return _songNotifierHolds > 0; }

    // Hands a message to the UI.
    void send(Value message) const;
    // The bridge's audio-session callback when there is one.
    Task<> configureAudioSessionSafe(bool resetMicrophone = false);
    // Asks the speaker callback and keeps its answer in usingBluetoothSpeaker; false without one.
    Task<bool> hasSpeakerTypeChangedSafe();

    [[nodiscard]] PlaybackSessionMode sessionMode() const
    {
        return inRoom ? PlaybackSessionMode::room : PlaybackSessionMode::solo;
    }
    // An engine intent: the engine's authority and session mode, requested now.
    [[nodiscard]] PlaybackIntent taskPlaybackIntent(QString reason, PlaybackIntentSource source, PlaybackIntentType type,
        PlaybackDirection direction = PlaybackDirection::forward, Value metadata = Value::object()) const;
    // The resolver's view of the engine's playlists: position zero, paused when the music
    // channel is.
    [[nodiscard]] PlaybackSessionState taskPlaybackSessionState() const;

    // The engine's playlists; fails before initialize has made them.
    [[nodiscard]] PlaylistStateProvider& playlists() const;
    // The playlists' current entries; null before initialize or while nothing is current.
    [[nodiscard]] SongRef currentSong() const;
    [[nodiscard]] AmbianceRef currentAmbiance() const;
    [[nodiscard]] std::optional<QString> currentAmbiancePath() const;

private:
    int _songNotifierHolds = 0;
};

} // namespace lumro
