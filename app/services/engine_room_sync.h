// The engine's side of a shared room's playback: applies the room's playlist and transport
// snapshots (the room's song, its pause and resume), seeks to a room position, and reports the
// engine's own playlists to the room ("roomPlaylistSync"). A player failure that calls for new
// channels is retried once after re-initialising them.
//
// Where the room's song starts: a song the room has just started (its position 0, the room
// playing, the position's time less than kFreshStartWindowMs old when the snapshot arrives)
// is heard from its beginning, however long this program then takes to fade the old song out
// and load the new one. Otherwise, and always on the first state after joining, the song
// plays where the room is by now: the position plus the time since it was taken, measured
// once the song plays. A song that already plays here from the room's start (within
// kSameStartWindowMs) goes on untouched: a second report of the same start (two members with
// control reporting one song's end, a write that came back late) restarts nothing.
//
// Built after EnginePlayback, into which it installs itself as the room hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QString>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "app/services/engine_playback.h"
#include "app/services/engine_state.h"
#include "app/services/task_protocol.h"
#include "common/value.h"

namespace lumro {

class EngineRoomSync {
public:
    // A base position above 8 hours is corrupt; a wall-clock delta above 2 hours is stale;
    // a seek stays 250 ms before the end of a track longer than 1 s.
    static constexpr qint64 kMaxBasePositionMs = 28'800'000;
    static constexpr qint64 kMaxWallClockDeltaMs = 7'200'000;
    static constexpr qint64 kSeekEndMarginMs = 250;
    static constexpr qint64 kMinClampDurationMs = 1000;
    // A room's start of a song learned within this of its time is heard from the beginning.
    static constexpr qint64 kFreshStartWindowMs = 2000;
    // Two room starts of the song that plays this close together are one start.
    static constexpr qint64 kSameStartWindowMs = 2000;

    // Where the room's song starts here.
    enum class RoomStart {
        beginning,    // the room has just started it
        roomPosition, // where the room is by now
    };

    // What came of playing the room's song.
    enum class RoomPlay {
        started,    // the song plays (also when only its seek failed)
        notStarted, // nothing of it plays; the screens were told what does
        superseded, // a newer play owns the music channel and reports itself
    };

    EngineRoomSync(EngineState& state, EnginePlayback& playback);
    ~EngineRoomSync();
    EngineRoomSync(const EngineRoomSync&) = delete;
    EngineRoomSync& operator=(const EngineRoomSync&) = delete;

    // Later resumptions of running handlers do nothing; the hooks become no-ops.
    void dispose();

    // A room snapshot intent with its whole message: a playlist snapshot ("snapshotKind"
    // "playlist" or "setPlaylistFromRoom" true) goes through the playback's set-playlist
    // handler, a transport snapshot to handleSyncPlaybackFromRoomCommand.
    Task<> handleRoomSnapshotPlaybackIntent(PlaybackIntent intent, Value message);
    // Applies a playlist snapshot: the room's playlists, its song at the room's position,
    // paused when the room is. (The playback's set-playlist handler calls it once resolved.)
    Task<> handleSetPlaylistFromRoomCommand(Value message);
    // Applies a transport snapshot: follows the room's pause and resume.
    Task<> handleSyncPlaybackFromRoomCommand(PlaybackIntent intent, Value message);
    // Carries out an intent of type seekToRoomPosition (then pauses when its metadata says).
    Task<> handleSeekToRoomPositionIntent(PlaybackIntent intent);
    // Plays song as the room's, seeks it to the room's position by now and pauses it when the
    // room is paused; one re-initialisation of the channels and one retry for failures that
    // call for it. Then reports to the screens what really plays.
    Task<RoomPlay> playFromRoomWithRecovery(std::optional<QString> ambiancePath, bool isPaused, qint64 positionMs,
        std::optional<QString> positionTimestamp, Song song, RoomStart start = RoomStart::roomPosition);
    // Sends {"roomPlaylistSync": roomPlaylistSyncMessage(playbackPosition)}.
    Task<> sendRoomPlaylistSync(qint64 playbackPosition = 0);

    // The engine's playlists as room fields: names, indices (0 when none), current entries
    // (none when the index is outside the list), picture, the given position and paused.
    [[nodiscard]] RoomPlaybackFields roomPlaybackFields(qint64 playbackPosition) const;
    // The "roomPlaylistSync" map.
    [[nodiscard]] Value roomPlaylistSyncMessage(qint64 playbackPosition) const;
    // The reply map of "getPlaybackInfoForRoomCreate" (the same without the current names).
    [[nodiscard]] Value playbackInfoForRoomCreateMessage(qint64 playbackPosition) const;

    // The position arithmetic, on the engine's clock.
    [[nodiscard]] qint64 sanitizedRoomPlaybackPositionMs(qint64 positionMs) const;
    // The time since the position was taken: 0 when paused, without a readable time, for a
    // time in the future and (with a warning) for one more than 2 hours old.
    [[nodiscard]] qint64 roomPlaybackDeltaMs(bool isPaused, const std::optional<QString>& positionTimestamp) const;
    [[nodiscard]] qint64 extrapolatedRoomPlaybackMs(qint64 positionMs, bool isPaused,
        const std::optional<QString>& positionTimestamp) const;
    // Never below 0, never past 250 ms before the end of the current music track.
    Task<qint64> clampMusicSeekPosition(qint64 targetMs);
    // The extrapolated position, clamped; a time since the position was taken that would carry
    // it past the end of the current track counts as stale (the room cannot be past the end of
    // the song it names): the position as it was taken is used.
    Task<qint64> roomPlaybackSeekTargetDuration(qint64 positionMs, bool isPaused, std::optional<QString> positionTimestamp);
    // Where a playlist snapshot's song starts: from the beginning when the room has just
    // started it (not on the first state after joining), else where the room is.
    [[nodiscard]] RoomStart roomStartOf(qint64 positionMs, bool isPaused, const std::optional<QString>& positionTimestamp,
        bool firstState) const;

    // The room hooks that route the playback's room work here.
    [[nodiscard]] EnginePlayback::RoomHooks roomHooks();

private:
    // Runs op; a failure whose text calls for new channels re-initialises them and runs op
    // once more (a second failure is logged); any other failure is passed on.
    Task<> _withRecovery(std::function<Task<>()> op, QString failureWarning);
    // Plays the song and seeks it (and pauses it) as the room says; the play's result goes
    // to played as soon as it is known (a later failure of the seek leaves it there).
    Task<> _playAndSeek(Song song, bool isPaused, qint64 positionMs, std::optional<QString> positionTimestamp,
        RoomStart start, std::optional<AudioPlaybackResult>* played);
    // The instant the room's position 0 of its playing song fell on (none while paused or
    // without a time).
    [[nodiscard]] std::optional<QDateTime> _roomOrigin(qint64 positionMs, bool isPaused,
        const std::optional<QString>& positionTimestamp) const;
    // True when the music channel plays song from the room's start already: the start this
    // program last played it from for the room, or (after joining, or for a song started
    // otherwise) where the channel is, lies within kSameStartWindowMs of origin.
    Task<bool> _playsFromRoomStart(const Song& song, std::optional<QDateTime> origin, bool firstState);
    // The current music track's length; none when unknown or when asking failed (logged).
    Task<std::optional<Millis>> _musicDurationForClamp();
    // targetMs, never below 0, never past 250 ms before the end of a track of that length.
    [[nodiscard]] qint64 _clampedTo(qint64 targetMs, std::optional<Millis> duration) const;
    // Follows the room's pause flag on the music channel.
    Task<> _syncTransport(PlaybackIntent intent, bool isPaused);
    // The song message for what the music channel really plays after the room's song did
    // not start: that song when a catalogue track plays, else no song.
    void _reportWhatPlays();
    // Plays the room's new ambience loop on a member whose own intents the room refuses.
    void _followRoomAmbiance(const AmbianceRef& before);

    // The room's start of the song this program last played for the room.
    struct RoomSongStart {
        QString path;
        QDateTime origin;
    };

    EngineState& _state;
    EnginePlayback& _playback;
    Logger _logger{QStringLiteral("LumroTaskHandlerCore")};
    std::optional<RoomSongStart> _roomSongStart;
    AliveToken _alive;
};

} // namespace lumro
