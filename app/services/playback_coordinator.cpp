#include "app/services/playback_coordinator.h"

namespace lumro {

PlaybackCoordinator::PlaybackCoordinator(AudioCoordinationProvider& audio, CurrentAmbiancePath currentAmbiancePath,
    ResetOutput resetOutput, SendToScreens sendToScreens, SyncRoom syncRoom, Clock& clock)
    : _audio(audio), _currentAmbiancePath(std::move(currentAmbiancePath)), _resetOutput(std::move(resetOutput)),
      _sendToScreens(std::move(sendToScreens)), _syncRoom(std::move(syncRoom)), _clock(clock)
{
}

PlaybackCoordinator::~PlaybackCoordinator()
{
    _alive.end();
}

Task<AudioPlaybackResult> PlaybackCoordinator::playSong(Song song, bool emitBeforePlay, bool fadeOut, PlaySongOptions options)
{
    const Millis now = _clock.monotonic();
    if (_lastStartedPath == song.audioPath && _lastStartedAt && now - *_lastStartedAt <= kDuplicateStartWindow
        && _audio.musicPlayerStateNotifier.value() != PlayerState::paused) {
        _log.info(QStringLiteral("Skipping duplicate start for '") + song.displayName + QLatin1Char('\''));
        if (emitBeforePlay) {
            emitSongMetadata(song);
        }
        co_return AudioPlaybackResult::skipped;
    }
    const int generation = ++_playGeneration;
    _lastStartedPath = song.audioPath;
    _lastStartedAt = now;
    if (emitBeforePlay) {
        emitSongMetadata(song);
    }
    auto alive = _alive.guard();
    const bool resetOutput = _resetOutput ? _resetOutput() : false;
    const AudioPlaybackResult result = co_await _audio.playMusic(song.audioPath, fadeOut, resetOutput);
    if (!alive) {
        co_return AudioPlaybackResult::superseded;
    }
    if (generation != _playGeneration) {
        _log.info(QStringLiteral("Ignoring superseded playback result for '") + song.displayName + QLatin1Char('\''));
        co_return AudioPlaybackResult::superseded;
    }
    if (!emitBeforePlay && result == AudioPlaybackResult::played) {
        emitSongMetadata(song);
    }
    if (options.syncRoomAfterPlay && result == AudioPlaybackResult::played && _syncRoom) {
        co_await _syncRoom(options.roomPlaybackPosition.value_or(0));
    }
    co_return result;
}

void PlaybackCoordinator::emitSongMetadata(const Song& song, std::optional<QString> ambiancePath)
{
    if (!ambiancePath && _currentAmbiancePath) {
        ambiancePath = _currentAmbiancePath();
    }
    Value message = Value::object();
    message["song"] = song.displayName.toStdString();
    message["songPath"] = song.audioPath.toStdString();
    message["ambiancePath"] = ambiancePath ? Value(ambiancePath->toStdString()) : Value(nullptr);
    message["isStreamFriendly"] = song.isStreamFriendly();
    if (_sendToScreens) {
        _sendToScreens(message);
    }
}

} // namespace lumro
