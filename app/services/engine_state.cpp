/*
 * Guards the engine's shared state for the parts that use it. A callback that was never set is
 * skipped, or answered with false, and playlists that do not exist yet read as having no current
 * entry; only playlists() throws for them. Intents and resolver states are built from the fields
 * at the moment of the call, so a later change of room, authority or playlist does not reach one
 * already made.
 */
#include "app/services/engine_state.h"

namespace lumro {

EngineState::EngineState(AudioCoordinationProvider& audioProvider, Clock& engineClock)
    : clock(engineClock), audio(audioProvider)
{
}

void EngineState::send(Value message) const
{
    if (sendToUi) {
        sendToUi(std::move(message));
    }
}

Task<> EngineState::configureAudioSessionSafe(bool resetMicrophone)
{
    if (configureAudioSession) {
        co_await configureAudioSession(resetMicrophone);
    }
}

Task<bool> EngineState::hasSpeakerTypeChangedSafe()
{
    // Without a callback usingBluetoothSpeaker keeps its last value, although the answer is false.
    if (!hasSpeakerTypeChanged) {
        co_return false;
    }
    const bool bluetooth = co_await hasSpeakerTypeChanged();
    usingBluetoothSpeaker = bluetooth;
    co_return bluetooth;
}

PlaybackIntent EngineState::taskPlaybackIntent(QString reason, PlaybackIntentSource source, PlaybackIntentType type,
    PlaybackDirection direction, Value metadata) const
{
    // Mode and authority are copied here, so an intent keeps them even if the room is left before
    // it is carried out.
    return PlaybackIntent{.type = type,
        .source = source,
        .sessionMode = sessionMode(),
        .hasAuthority = hasPlaybackAuthority,
        .reason = std::move(reason),
        .direction = direction,
        .requestedAt = clock.now().toLocalTime(),
        .metadata = std::move(metadata)};
}

PlaybackSessionState EngineState::taskPlaybackSessionState() const
{
    PlaybackSessionState state;
    if (playlistState) {
        for (const auto& song : playlistState->musicPlaylist()) {
            state.playlist.push_back(PlaybackTrack{song->displayName, song->isStreamFriendly()});
        }
        for (const auto& loop : playlistState->ambiancePlaylist()) {
            // Loops carry the stream-friendly flag unconditionally, unlike songs, which are asked.
            state.ambiancePlaylist.push_back(PlaybackTrack{loop->displayName, true});
        }
        // Nothing current also becomes 0, so index 0 does not prove that an entry exists: an empty
        // playlist gives 0 too.
        state.currentSongIndex = playlistState->currentSongIndex().value_or(0);
        state.currentAmbianceIndex = playlistState->currentAmbianceIndex().value_or(0);
    }
    state.streamFriendlyFilter = streamFriendlyFilter;
    // Only paused counts; a stopped or loading channel reads as not paused.
    state.isPaused = audio.musicPlayerStateNotifier.value() == PlayerState::paused;
    state.sessionMode = sessionMode();
    state.mood = moodName(sceneState.mood.value());
    state.location = locationDisplayName(sceneState.location.value());
    state.sceneName = currentScene.name;
    return state;
}

PlaylistStateProvider& EngineState::playlists() const
{
    if (!playlistState) {
        throw Exception("the engine's playlists are not loaded yet");
    }
    return *playlistState;
}

SongRef EngineState::currentSong() const
{
    return playlistState ? playlistState->currentSongNotifier.value() : nullptr;
}

AmbianceRef EngineState::currentAmbiance() const
{
    return playlistState ? playlistState->currentAmbianceNotifier.value() : nullptr;
}

std::optional<QString> EngineState::currentAmbiancePath() const
{
    if (const auto loop = currentAmbiance()) {
        return loop->audioPath;
    }
    return std::nullopt;
}

} // namespace lumro
