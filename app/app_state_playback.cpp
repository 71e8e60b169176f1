/*
 * Carries out next, previous, pause and resume, and builds the room update for the stream-friendly
 * filter. Outside a room a command becomes an intent sent to the engine. In a room the intent is
 * resolved here, against a snapshot of the wanted room state, and the result is queued as a room
 * write. _transport picks the way, _roomTransportUpdate works out the fields and sets the pending
 * marks, and _roomTransport queues the write and clears the marks again, also after an error.
 */
#include "app/app_state.h"

#include <algorithm>

#include "app/app_state_reading.h"
#include "app/models/room_state.h"
#include "app/models/song.h"
#include "app/providers/playlist_state_provider.h"
#include "app/services/playback_advance_resolver.h"
#include "app/services/room_service.h"
#include "app/services/task_protocol.h"

namespace lumro {

namespace {

using app_state_reading::clampedLocation;
using app_state_reading::clampedMood;

// i mod n, never negative; 0 when n < 1.
int euclideanMod(std::int64_t i, std::int64_t n)
{
    if (n < 1) {
        return 0;
    }
    // C++ keeps the sign of i in i % n, so n is added and the remainder taken again: for i = -1
    // and n = 5 that is -1, then 4, then 4.
    return static_cast<int>(((i % n) + n) % n);
}

// The entry at index, or null outside the list.
Value entryAt(const QStringList& list, std::int64_t index)
{
    // An empty list gives null even for index 0, which is what euclideanMod returns for it.
    if (index < 0 || index >= list.size()) {
        return Value();
    }
    return list.at(static_cast<qsizetype>(index)).toStdString();
}

constexpr const char* kStreamFriendlyFilterKey = "streamFriendlyFilter";

} // namespace

// ---- playback intents and room transport

PlaybackIntent AppState::_manualIntent(PlaybackIntentType type, QString reason,
    std::optional<PlaybackDirection> direction) const
{
    // Read once, so that session mode and authority describe the same moment. Outside a room the
    // user has authority over the own playback.
    const bool inRoom = _inRoom();
    return PlaybackIntent{.type = type,
        .source = PlaybackIntentSource::user,
        .sessionMode = inRoom ? PlaybackSessionMode::room : PlaybackSessionMode::solo,
        .hasAuthority = inRoom ? hasPlaybackAuthority() : true,
        .reason = std::move(reason),
        .direction = direction,
        .requestedAt = _clock.now().toLocalTime()};
}

void AppState::_sendIntent(const PlaybackIntent& intent)
{
    Value map = intent.toMap();
    // Logged before the map is moved into the message below.
    _log.info(logFieldsText("manualPlaybackIntent", map));
    _send(Value::object({{taskCommandKey(TaskCommand::playbackIntent), std::move(map)}}));
}

// A name the library does not know counts as not stream friendly.
bool AppState::_isStreamFriendly(const QString& displayName)
{
    const SongRef song = playlistStateProvider().findSongByDisplayName(displayName);
    return song && song->isStreamFriendly();
}

// Builds the state the resolver works on from the room's. Mood and location indices outside the
// range are clamped instead of failing.
PlaybackSessionState AppState::_roomSnapshot(const RoomState& room)
{
    PlaybackSessionState state;
    for (const QString& name : room.playlist) {
        state.playlist.push_back(PlaybackTrack{name, _isStreamFriendly(name)});
    }
    for (const QString& name : room.ambiancePlaylist) {
        // Ambiance loops are marked stream friendly without a look-up, in line with
        // _playlistUpdate, which filters only the music.
        state.ambiancePlaylist.push_back(PlaybackTrack{name, true});
    }
    state.currentSongIndex = room.currentSongIndex;
    state.currentAmbianceIndex = room.currentAmbianceIndex;
    state.streamFriendlyFilter = room.streamFriendlyFilter;
    state.isPaused = room.isPaused;
    state.playbackPosition = Millis(room.playbackPosition);
    state.playbackPositionTimestamp = room.playbackPositionTimestamp;
    state.sessionMode = PlaybackSessionMode::room;
    state.mood = moodName(clampedMood(room.mood));
    state.location = locationDisplayName(clampedLocation(room.location));
    state.sceneName = room.sceneName;
    return state;
}

Task<> AppState::_transport(Transport action)
{
    // Has to come before the authority check: hasPlaybackAuthority is false outside a room, so
    // solo commands would be ignored.
    if (!_inRoom()) {
        switch (action) {
        case Transport::next:
            _sendIntent(_manualIntent(PlaybackIntentType::skipNext, QStringLiteral("manualSkipNext"),
                PlaybackDirection::forward));
            break;
        case Transport::previous:
            _sendIntent(_manualIntent(PlaybackIntentType::skipPrevious, QStringLiteral("manualSkipPrevious"),
                PlaybackDirection::backward));
            break;
        case Transport::pause:
            _sendIntent(_manualIntent(PlaybackIntentType::pause, QStringLiteral("manualPause")));
            break;
        case Transport::resume:
            _sendIntent(_manualIntent(PlaybackIntentType::resume, QStringLiteral("manualResume")));
            break;
        }
        co_return;
    }
    if (!hasPlaybackAuthority()) {
        const bool skip = action == Transport::next || action == Transport::previous;
        _log.info(skip                       ? QStringLiteral("skip ignored in room (no collaborative control)")
                : action == Transport::pause ? QStringLiteral("pause ignored in room (no collaborative control)")
                                             : QStringLiteral("resume ignored in room (no collaborative control)"));
        co_return;
    }
    co_await _roomTransport(action);
}

Task<> AppState::_roomTransport(Transport action)
{
    // The shared pointer stays in this coroutine's frame and keeps the state alive for
    // _roomTransportUpdate, which takes it by reference and suspends.
    const std::shared_ptr<const RoomState> room = _roomWanted();
    if (!room) {
        co_return;
    }
    // This object may be gone after a suspension, so alive is asked before its members are used
    // again.
    auto alive = _alive.guard();
    std::exception_ptr error;
    try {
        const std::optional<Value> update = co_await _roomTransportUpdate(action, *room);
        if (update && alive) {
            // Awaited, so the pending marks stay up until the queued write has finished or failed.
            co_await _queueRoomWrite(*update);
        }
    } catch (...) {
        // The error is kept and thrown again at the end, so the marks are cleared on both paths.
        error = std::current_exception();
    }
    if (alive) {
        _endRoomTransport();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

Task<std::optional<Value>> AppState::_roomTransportUpdate(Transport action, const RoomState& room)
{
    using namespace task_keys;
    auto alive = _alive.guard();
    const bool skip = action == Transport::next || action == Transport::previous;
    // There is nothing to skip to. Pause and resume go on even with an empty playlist.
    if (skip && room.playlist.isEmpty()) {
        co_return std::nullopt;
    }
    PlaybackIntent intent = action == Transport::next
        ? _manualIntent(PlaybackIntentType::skipNext, QStringLiteral("manualSkipNext"), PlaybackDirection::forward)
        : action == Transport::previous
        ? _manualIntent(PlaybackIntentType::skipPrevious, QStringLiteral("manualSkipPrevious"), PlaybackDirection::backward)
        : action == Transport::pause ? _manualIntent(PlaybackIntentType::pause, QStringLiteral("manualPause"))
                                     : _manualIntent(PlaybackIntentType::resume, QStringLiteral("manualResume"));
    const PlaybackResolution resolution = _resolver.resolve(_roomSnapshot(room), intent);
    // A refused intent is logged and writes nothing. It returns before the pending marks are set.
    if (resolution.status != PlaybackResolutionStatus::accepted) {
        _log.info(logFieldsText("manualPlaybackIntentIgnored", resolution.toLogFields()));
        co_return std::nullopt;
    }
    playbackPendingNotifier.set(true);
    playbackPendingActionNotifier().set(action == Transport::next ? QStringLiteral("next")
            : action == Transport::previous                       ? QStringLiteral("previous")
                                                                  : QStringLiteral("toggle"));
    Value update = Value::object();
    if (skip) {
        const int index = resolution.nextState.currentSongIndex;
        const qsizetype loops = room.ambiancePlaylist.size();
        // The ambiance moves one step along with the song and wraps round. With 4 loops, previous
        // from 0 gives (0 + 3) mod 4 = 3 and next from 3 gives 4 mod 4 = 0. With no loops the
        // index is 0 and the entry null.
        const int ambiance =
            euclideanMod(static_cast<std::int64_t>(room.currentAmbianceIndex) + (action == Transport::next ? 1 : loops - 1),
                loops);
        update[kCurrentSongIndex] = index;
        update[kCurrentAmbianceIndex] = ambiance;
        update[kCurrentSong] = entryAt(room.playlist, index);
        update[kCurrentAmbiance] = entryAt(room.ambiancePlaylist, ambiance);
        update[kPlaybackPosition] = 0;
        // A skip also starts playback when the room was paused.
        update[kIsPaused] = false;
        co_return update;
    }
    if (_roomWriter.isWaitingFor(kPlaybackPosition)) {
        // The room has not started what this user chose last: its position holds.
        update[kIsPaused] = resolution.nextState.isPaused;
        // When a pause follows a skip that is still being written, this is the new song's 0, where
        // a player could still report its place in the old one.
        update[kPlaybackPosition] = room.playbackPosition;
        co_return update;
    }
    std::optional<Millis> local = co_await _devices.musicPosition();
    std::int64_t position = 0;
    if (local) {
        position = local->count();
    } else if (alive) {
        // The engine is asked only when the device has no position, and 0 stands in when neither
        // knows. If this object is gone, the position stays 0 and _roomTransport drops the update.
        position = (co_await getMusicPositionFromTask()).value_or(0);
    }
    update[kIsPaused] = resolution.nextState.isPaused;
    update[kPlaybackPosition] = position;
    co_return update;
}

void AppState::_endRoomTransport()
{
    playbackPendingNotifier.set(false);
    playbackPendingActionNotifier().set(std::nullopt);
}

Value AppState::_filterUpdate(bool on)
{
    using namespace task_keys;
    Value update = Value::object({{kStreamFriendlyFilterKey, on}});
    const std::shared_ptr<const RoomState> room = _roomWanted();
    // The flag alone is enough when the filter goes off, without a room, or with nothing in the
    // playlist. The test for an empty playlist also keeps count - 1 below from being negative,
    // which the clamp needs.
    if (!on || !room || room->playlist.isEmpty()) {
        return update;
    }
    const qsizetype count = room->playlist.size();
    // The room's song name wins over its index. Without a name, index 7 in a playlist of 3 is
    // clamped to entry 2.
    const QString current =
        room->currentSong.value_or(room->playlist.at(std::clamp<qsizetype>(room->currentSongIndex, 0, count - 1)));
    // A song that may stay keeps playing: no index or position is written.
    if (_isStreamFriendly(current)) {
        return update;
    }
    PlaybackIntent intent =
        _manualIntent(PlaybackIntentType::setStreamFriendlyFilter, QStringLiteral("setStreamFriendlyFilter"));
    // The snapshot still carries the room's old filter setting, so the new one travels in the
    // intent.
    intent.streamFriendlyFilter = on;
    const PlaybackResolution resolution = _resolver.resolve(_roomSnapshot(*room), intent);
    int index = 0;
    if (resolution.status == PlaybackResolutionStatus::accepted) {
        index = resolution.nextState.currentSongIndex;
    } else {
        // Unlike in _roomTransportUpdate, a refusal does not end it here: the index is then
        // searched for from the current song, with the stream-friendly test.
        const auto allowed = [this, on, &room](int i) { return !on || _isStreamFriendly(room->playlist.at(i)); };
        index = PlaybackAdvanceResolver::nextIndex(room->currentSongIndex, true, allowed, static_cast<int>(count));
    }
    // The ambiance goes one step forward, as for next, and is 0 when there are no loops.
    const int ambiance =
        euclideanMod(static_cast<std::int64_t>(room->currentAmbianceIndex) + 1, room->ambiancePlaylist.size());
    update[kCurrentSongIndex] = index;
    update[kCurrentAmbianceIndex] = ambiance;
    update[kCurrentSong] = entryAt(room->playlist, index);
    update[kCurrentAmbiance] = entryAt(room->ambiancePlaylist, ambiance);
    update[kPlaybackPosition] = 0;
    update[kIsPaused] = false;
    return update;
}

} // namespace lumro
