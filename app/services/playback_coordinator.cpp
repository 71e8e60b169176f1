/*
 * Starts songs on the music channel and settles which of several overlapping starts may act on its
 * outcome. playSong compares a request with the last recorded start, takes a new generation
 * number, waits for the audio provider and then checks that number again. Only the newest start
 * goes on to the later metadata message and the room sync.
 */
#include "app/services/playback_coordinator.h"

#include "app/services/task_protocol.h"

namespace lumro {

PlaybackCoordinator::PlaybackCoordinator(AudioCoordinationProvider& audio, CurrentAmbiancePath currentAmbiancePath,
    ResetOutput resetOutput, SendToScreens sendToScreens, SyncRoom syncRoom, Clock& clock)
    : _audio(audio), _currentAmbiancePath(std::move(currentAmbiancePath)), _resetOutput(std::move(resetOutput)),
      _sendToScreens(std::move(sendToScreens)), _syncRoom(std::move(syncRoom)), _clock(clock)
{
}

PlaybackCoordinator::~PlaybackCoordinator()
{
    // A playSong still waiting for the provider sees this and returns superseded without touching
    // members.
    _alive.end();
}

Task<AudioPlaybackResult> PlaybackCoordinator::playSong(Song song, bool emitBeforePlay, bool fadeOut,
    PlaySongOptions options)
{
    const Micros now = _clock.monotonicMicros();
    // A duplicate only while the channel still plays that start: once the song has ended or
    // stopped, its start again is a start.
    const PlayerState music = _audio.musicPlayerStateNotifier.value();
    const LumroPlayer* channel = _audio.musicPlayer();
    const bool playsIt = channel && channel->currentPath() == song.audioPath
        && (music == PlayerState::playing || music == PlayerState::loading);
    // The window runs from the last real start, as a skip records nothing. After a start at
    // 10,000,000, one at 12,000,000 is 2,000,000 later and skipped; one at 12,000,001 plays.
    if (!options.restart && playsIt && _lastStartedPath == song.audioPath && _lastStartedAt
        && now - *_lastStartedAt < kDuplicateStartWindow) {
        _log.info(QStringLiteral("Skipping duplicate start for '") + song.displayName + QLatin1Char('\''));
        if (emitBeforePlay) {
            emitSongMetadata(song);
        }
        co_return AudioPlaybackResult::skipped;
    }
    // Number, path and time are recorded before the wait, so that a call arriving meanwhile is
    // judged against this start.
    const int generation = ++_playGeneration;
    _lastStartedPath = song.audioPath;
    _lastStartedAt = now;
    if (emitBeforePlay) {
        emitSongMetadata(song);
    }
    auto alive = _alive.guard();
    const bool resetOutput = _resetOutput ? _resetOutput() : false;
    const AudioPlaybackResult result = co_await _audio.playMusic(song.audioPath, fadeOut, resetOutput, options.restart || options.fromBeginning);
    // Tested before the generation, which is a member and may be gone.
    if (!alive) {
        co_return AudioPlaybackResult::superseded;
    }
    if (generation != _playGeneration) {
        _log.info(QStringLiteral("Ignoring superseded playback result for '") + song.displayName + QLatin1Char('\''));
        co_return AudioPlaybackResult::superseded;
    }
    // Without the early message, the screens hear of the song only once it has really played.
    if (!emitBeforePlay && result == AudioPlaybackResult::played) {
        emitSongMetadata(song);
    }
    if (options.syncRoomAfterPlay && result == AudioPlaybackResult::played && _syncRoom) {
        co_await _syncRoom(options.roomPlaybackPosition.value_or(0));
    }
    co_return result;
}

void PlaybackCoordinator::forgetLastStart()
{
    _lastStartedPath.reset();
    _lastStartedAt.reset();
}

void PlaybackCoordinator::emitSongMetadata(const Song& song, std::optional<QString> ambiancePath)
{
    // No path given means asking for the current one; if that yields none too, the message carries
    // null.
    if (!ambiancePath && _currentAmbiancePath) {
        ambiancePath = _currentAmbiancePath();
    }
    if (_sendToScreens) {
        _sendToScreens(songMessage(song, ambiancePath, song.isStreamFriendly()));
    }
}

Value PlaybackCoordinator::songMessage(const Song& song, const std::optional<QString>& ambiancePath, bool isStreamFriendly)
{
    Value message = Value::object();
    message[engineMessageKey(EngineMessage::song)] = song.displayName.toStdString();
    message[task_keys::kSongPath] = song.audioPath.toStdString();
    message[task_keys::kAmbiancePath] = ambiancePath ? Value(ambiancePath->toStdString()) : Value(nullptr);
    message[task_keys::kIsStreamFriendly] = isStreamFriendly;
    return message;
}

} // namespace lumro
