/*
 * Applies what a room reports to the local engine and builds the messages that describe this
 * engine's playback to the room. A room snapshot goes either to the playlist path, which takes
 * over the playlists and then plays, seeks or pauses, or to the transport path, which only pauses
 * or resumes. Most player work is handed back to the playback object, which in turn reaches this
 * code through the installed hooks. Play and transport attempts share one recovery step that
 * initializes the audio again and tries once more. Coroutines hold an alive guard and test it
 * after a wait before touching members, since disposal can happen meanwhile.
 */
#include "app/services/engine_room_sync.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <QDateTime>

namespace lumro {
namespace {

using Type = PlaybackIntentType;
using Source = PlaybackIntentSource;

// The hooks return this finished task after disposal, so their callers can await the result
// without a special case.
Task<> nothing()
{
    co_return;
}

// A player failure that new channels cure: the plugin still holds a player of that id, or
// its platform player went away.
bool callsForNewChannels(const QString& error)
{
    // Lower-casing makes the match independent of case: "Platform Player gone" matches through its
    // two words, while "player failed" does not, as it lacks "platform".
    const QString lower = error.toLower();
    return lower.contains(QStringLiteral("already exists"))
        || (lower.contains(QStringLiteral("platform")) && lower.contains(QStringLiteral("player")));
}

// Only a JSON true counts; the number 1 or the text "true" does not. A missing key is false.
bool isTrue(const Value& message, const char* key)
{
    const Value* v = value::find(message, key);
    return v && *v == true;
}

// An entry that is not text is kept as its compact JSON, so 7 becomes "7". Invalid UTF-8 is
// replaced on that path instead of making dump throw.
QString entryText(const Value& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>())
                         : QString::fromStdString(v.dump(-1, ' ', false, Value::error_handler_t::replace));
}

// Keeps every entry in its order, because the message's current indexes count positions in this
// list. A missing key or a value that is not an array gives an empty list.
QStringList namesAt(const Value& message, const char* key)
{
    QStringList names;
    const Value* list = value::find(message, key);
    if (list && list->is_array()) {
        for (const auto& entry : *list) {
            names << entryText(entry);
        }
    }
    return names;
}

// An empty string is still text here; only a missing key or another type gives nullopt. The
// playlist handler relies on that to tell "no song named" from a named one.
std::optional<QString> textAt(const Value& message, const char* key)
{
    const Value* v = value::find(message, key);
    if (!v || !v->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(v->get<std::string>());
}

// Missing or unreadable numbers become 0. For the playback position that means the beginning of
// the song.
std::int64_t wholeAt(const Value& message, const char* key)
{
    const Value* v = value::find(message, key);
    return v ? value::asTruncated(*v).value_or(0) : 0;
}

int indexAt(const Value& message, const char* key)
{
    // Clamped while still 64 bits wide: 5000000000 becomes 2147483647 instead of wrapping to an
    // unrelated index in the cast.
    return static_cast<int>(std::clamp<std::int64_t>(wholeAt(message, key), std::numeric_limits<int>::min(),
        std::numeric_limits<int>::max()));
}

// A missing flag is false, so a room message without a pause flag is taken as playing.
bool flagAt(const Value& message, const char* key)
{
    const Value* v = value::find(message, key);
    return v && value::asBool(*v).value_or(false);
}

} // namespace

// Keeps references only, so the state and the playback must outlive this object. The hooks are
// installed here because the playback exists first.
EngineRoomSync::EngineRoomSync(EngineState& state, EnginePlayback& playback) : _state(state), _playback(playback)
{
    _playback.setRoomHooks(roomHooks());
}

EngineRoomSync::~EngineRoomSync()
{
    dispose();
}

// Does not remove the hooks or interrupt running work: the hooks turn into no-ops, and running
// handlers leave at their next guard check.
void EngineRoomSync::dispose()
{
    _alive.end();
}

EnginePlayback::RoomHooks EngineRoomSync::roomHooks()
{
    // Each hook holds its own copy of the guard and tests it before using this, so the playback
    // may keep and call the hooks after this object is gone.
    auto alive = _alive.guard();
    return EnginePlayback::RoomHooks{
        .sendRoomPlaylistSync = [this, alive](qint64 position) -> Task<> {
            return alive ? sendRoomPlaylistSync(position) : nothing();
        },
        .applyRoomPlaylist = [this, alive](Value command) -> Task<> {
            return alive ? handleSetPlaylistFromRoomCommand(std::move(command)) : nothing();
        },
        .seekToRoomPosition = [this, alive](PlaybackIntent intent) -> Task<> {
            return alive ? handleSeekToRoomPositionIntent(std::move(intent)) : nothing();
        },
    };
}

// Either the intent's metadata or the command flag in the message can name the kind. The playlist
// test comes first, so a message that qualifies as both is handled as a playlist. That route
// passes through the playback, which comes back to this object through the applyRoomPlaylist hook.
Task<> EngineRoomSync::handleRoomSnapshotPlaybackIntent(PlaybackIntent intent, Value message)
{
    _logger.info(logFieldsText("roomSnapshotPlaybackIntent", intent.toMap()));
    const Value* kind = value::find(intent.metadata, playback_metadata::kSnapshotKind);
    if ((kind && *kind == "playlist") || isTrue(message, taskCommandKey(TaskCommand::setPlaylistFromRoom))) {
        co_await _playback.handleSetPlaylistIntent(intent.copyWith({.type = Type::setPlaylist}), std::move(message));
        co_return;
    }
    if ((kind && *kind == "transport") || isTrue(message, taskCommandKey(TaskCommand::syncPlaybackFromRoom))) {
        co_await handleSyncPlaybackFromRoomCommand(std::move(intent), std::move(message));
        co_return;
    }
    _logger.info(QStringLiteral("Room snapshot intent ignored: missing snapshot kind"));
}

// Takes over the room's playlists, then settles the song in one of four ways: leave it running if
// it already plays from the room's start, play it from the room's position, stop because the room
// has no music, or pause because the filter allows no song.
Task<> EngineRoomSync::handleSetPlaylistFromRoomCommand(Value message)
{
    using namespace task_keys;
    auto alive = _alive.guard();
    // The handler plays the room's song itself: the current-song listener must not.
    auto hold = _state.suppressSongNotifierPlayback();
    // Must be read before the playlists are replaced, otherwise the comparison in
    // _followRoomAmbiance would never see a change.
    const AmbianceRef ambianceBefore = _state.currentAmbiance();
    const Value* image = value::find(message, kCurrentImage);
    _state.playlists().setPlaylistFromRoom(namesAt(message, kPlaylist), namesAt(message, kAmbiancePlaylist),
        indexAt(message, kCurrentSongIndex), indexAt(message, kCurrentAmbianceIndex), textAt(message, kCurrentAmbiance),
        image && image->is_object() ? std::optional<Value>(*image) : std::nullopt, textAt(message, kCurrentSong));
    _followRoomAmbiance(ambianceBefore);

    // Where the song starts is judged on arrival: fading the old song out and loading the
    // new one take time that a song the room has just started does not skip.
    const bool isPaused = flagAt(message, kIsPaused);
    const qint64 position = wholeAt(message, kPlaybackPosition);
    const std::optional<QString> stamp = textAt(message, kPlaybackPositionTimestamp);
    const bool firstState = flagAt(message, kFirstRoomState);
    const RoomStart start = roomStartOf(position, isPaused, stamp, firstState);
    // The moment the song's beginning falls on, used to recognise repeated reports of the same
    // start. It is empty while paused or without a readable timestamp.
    const std::optional<QDateTime> origin = _roomOrigin(position, isPaused, stamp);
    if (firstState) {
        _roomSongStart.reset(); // what played before this program joined was not the room's
    }

    // What the room asked for, before the filter may move on to another song; compared later to
    // see whether a substitute was played.
    const SongRef roomSong = _state.currentSong();
    const SongRef song = co_await _playback.currentSongForPlayback(true);
    if (!alive) {
        co_return;
    }
    // Short-circuits when no song may play. When it is true, neither a restart nor a seek follows,
    // so the sound is not interrupted.
    const bool goesOn = song && co_await _playsFromRoomStart(*song, origin, firstState);
    if (!alive) {
        co_return;
    }
    if (goesOn) {
        _logger.info(QStringLiteral("Room song '") + song->displayName
            + QStringLiteral("' already plays from the room's start; it goes on"));
        // The player is left alone, but the message still goes out, since the snapshot may have
        // changed the ambience path it carries.
        _state.send(PlaybackCoordinator::songMessage(*song, _state.currentAmbiancePath(), song->isStreamFriendly()));
        co_return;
    }
    if (song) {
        // Known from now on, so that a second report of this start while it loads starts nothing.
        _roomSongStart = origin ? std::optional<RoomSongStart>(RoomSongStart{song->audioPath, *origin}) : std::nullopt;
        const RoomPlay play = co_await playFromRoomWithRecovery(_state.currentAmbiancePath(), isPaused, position, stamp,
            *song, start);
        if (!alive) {
            co_return;
        }
        // A newer room command may have recorded its own start during the wait. The record is
        // dropped only if it is still this one, so that a later report of the same start tries
        // again.
        if (play == RoomPlay::notStarted && _roomSongStart && _roomSongStart->path == song->audioPath
            && _roomSongStart->origin == origin) {
            _roomSongStart.reset();
        }
        // The room learns the filter's substitute only once it plays.
        if (play == RoomPlay::started && song != roomSong) {
            co_await sendRoomPlaylistSync(0);
        }
        co_return;
    }
    // Only a message with neither songs nor a song name means "no music". If songs exist but none
    // was chosen, the music is paused below when the filter is on, and otherwise left as it is.
    if (namesAt(message, kPlaylist).isEmpty() && !textAt(message, kCurrentSong)) {
        _roomSongStart.reset();
        co_await _playback.stopForNoMusic();
        co_return;
    }
    if (_state.streamFriendlyFilter) {
        const PlaybackIntent pause = _state.taskPlaybackIntent(QStringLiteral("roomPlaylistSnapshotNoPlayableSong"),
            Source::roomSnapshot, Type::pause);
        co_await _playback.handlePlaybackIntent(pause.copyWith({.hasAuthority = true}));
    }
}

// The engine's own ambience intent carries its playback authority, which a room refuses
// while a member has none (and while a room state is being applied): the room's loop is
// then played here, as the room's song is.
void EngineRoomSync::_followRoomAmbiance(const AmbianceRef& before)
{
    const AmbianceRef now = _state.currentAmbiance();
    // With playback authority or outside a room, the change is left to the engine's own ambience
    // intent. An unchanged loop is left playing without a restart.
    if (!now || now == before || !_state.inRoom || _state.hasPlaybackAuthority) {
        return;
    }
    // Not awaited: the song's start must not wait for the old loop's fade-out.
    startDetached(_state.audio.playAmbiance(now->audioPath, true));
}

// Compares when the room's song began with when the local one did. Origins of 12:00:00.000 and
// 12:00:00.200 are 200 ms apart and count as the same start if that is below kSameStartWindowMs.
Task<bool> EngineRoomSync::_playsFromRoomStart(const Song& song, std::optional<QDateTime> origin, bool firstState)
{
    const LumroPlayer* music = _state.audio.musicPlayer();
    const PlayerState state = _state.audio.musicPlayerStateNotifier.value();
    // Without an origin there is nothing to compare, and another path or an idle player cannot be
    // the room's song. False sends the caller on to the normal play and seek.
    if (!origin || !music || music->currentPath() != song.audioPath
        || (state != PlayerState::playing && state != PlayerState::loading)) {
        co_return false;
    }
    const auto near = [origin](const QDateTime& start) {
        return std::abs(start.msecsTo(*origin)) < kSameStartWindowMs;
    };
    // A recorded start answers without asking the player, so it also works while the song is still
    // loading. It is not used for a first room state, where the local position is measured
    // instead.
    if (!firstState && _roomSongStart && _roomSongStart->path == song.audioPath) {
        co_return near(_roomSongStart->origin);
    }
    // Without a record the start has to be worked out from the position, which is done only for a
    // song that is playing.
    if (state != PlayerState::playing) {
        co_return false;
    }
    auto alive = _alive.guard();
    const std::optional<Millis> at = co_await _state.audio.getMusicPosition();
    // Now minus the position gives the local start: at 12:01:00 and 20 s into the song it is
    // 12:00:40. The alive test comes first because the clock is reached through a member.
    co_return alive && at && near(_state.clock.now().toUTC().addMSecs(-at->count()));
}

Task<EngineRoomSync::RoomPlay> EngineRoomSync::playFromRoomWithRecovery(std::optional<QString> ambiancePath, bool isPaused,
    qint64 positionMs, std::optional<QString> positionTimestamp, Song song, RoomStart start)
{
    auto alive = _alive.guard();
    // Lives in this coroutine's frame and is written through a pointer by both attempts, so it
    // must stay declared outside the lambda.
    std::optional<AudioPlaybackResult> played;
    const auto doPlay = [this, &played, song, isPaused, positionMs, positionTimestamp, start] {
        return _playAndSeek(song, isPaused, positionMs, positionTimestamp, start, &played);
    };
    co_await _withRecovery(doPlay, QStringLiteral("Playback failed (likely tab backgrounded), reinitializing: "));
    if (!alive) {
        co_return RoomPlay::superseded;
    }
    // What plays is reported, not what was asked for: a song that did not start is not
    // announced, and a play overtaken by a newer one leaves the report to that one.
    if (played == AudioPlaybackResult::superseded) {
        co_return RoomPlay::superseded;
    }
    // A skipped start is reported like a played one, and _playAndSeek likewise goes on to seek
    // after it.
    if (played == AudioPlaybackResult::played || played == AudioPlaybackResult::skipped) {
        _state.send(PlaybackCoordinator::songMessage(song, ambiancePath, song.isStreamFriendly()));
        co_return RoomPlay::started;
    }
    // An empty result here means the last attempt threw before playSong returned.
    _logger.warning(QStringLiteral("Room song '") + song.displayName + QStringLiteral("' did not start (")
        + (played ? enumToString(*played) : QStringLiteral("failed")) + QStringLiteral("); reporting what plays"));
    _reportWhatPlays();
    co_return RoomPlay::notStarted;
}

// One attempt: plays the song, stores the outcome, then seeks to the room's position unless the
// song starts at its beginning. The outcome is stored before the seek, so a seek that throws does
// not erase it.
Task<> EngineRoomSync::_playAndSeek(Song song, bool isPaused, qint64 positionMs, std::optional<QString> positionTimestamp,
    RoomStart start, std::optional<AudioPlaybackResult>* played)
{
    auto alive = _alive.guard();
    // On a retry this clears the first attempt's outcome, which would otherwise be reported if the
    // second one throws.
    played->reset();
    // No announcement before playing: the coordinator announces the song once it plays. A song
    // the room has just started starts anew here, also when it plays already: a seek back to
    // its beginning now and then leaves the plugin's player stalled, silent.
    const PlaySongOptions options{.restart = start == RoomStart::beginning};
    const AudioPlaybackResult result = co_await _playback.playbackCoordinator().playSong(song, false, true, options);
    if (!alive) {
        co_return;
    }
    *played = result;
    if (result != AudioPlaybackResult::played && result != AudioPlaybackResult::skipped) {
        co_return; // nothing of this song plays to seek
    }
    if (start == RoomStart::beginning) {
        co_return; // it starts at its beginning
    }
    // Where the room is: taken once the song plays, so the time its start took is made up.
    const qint64 target = co_await roomPlaybackSeekTargetDuration(positionMs, isPaused, positionTimestamp);
    if (!alive) {
        co_return;
    }
    Value metadata = Value::object();
    // Carried along for handleSeekToRoomPositionIntent, which pauses after seeking when it is set.
    metadata[playback_metadata::kIsPaused] = isPaused;
    const PlaybackIntent base = _state.taskPlaybackIntent(QStringLiteral("roomPlaylistSnapshotSeek"), Source::roomSnapshot,
        Type::seekToRoomPosition, PlaybackDirection::forward, std::move(metadata));
    // Authority is set explicitly because the room is the origin of this seek; a member without
    // authority must still follow it.
    PlaybackIntent seek = base.copyWith({.hasAuthority = true, .playbackPosition = Millis(target)});
    seek.direction = std::nullopt;
    // A failing seek or pause leaves the song playing (the result stands) and fails the
    // attempt: the retry, when the failure calls for one, plays it again on new channels.
    co_await _playback.handlePlaybackIntent(std::move(seek));
}

// Runs op and, for failures that new channels cure, runs it once more after initializing the
// audio. Other failures are rethrown to the caller. A failed retry is only logged, so callers must
// judge success by what op recorded, not by the absence of an exception; op must also be
// repeatable.
Task<> EngineRoomSync::_withRecovery(std::function<Task<>()> op, QString failureWarning)
{
    auto alive = _alive.guard();
    // Kept and examined after the handler, since C++ does not allow co_await inside a catch block
    // and the recovery has to wait.
    std::exception_ptr first;
    try {
        co_await op();
        co_return;
    } catch (...) {
        first = std::current_exception();
    }
    const QString error = describeException(first);
    // After disposal the failure is dropped: neither logged nor rethrown.
    if (!alive) {
        co_return;
    }
    if (!callsForNewChannels(error)) {
        std::rethrow_exception(first);
    }
    _logger.warning(failureWarning + error);
    std::exception_ptr second;
    try {
        co_await _state.audio.initialize();
        if (!alive) {
            co_return;
        }
        // The new channels play nothing: the same song again is no duplicate start, and the
        // loop the old ambience channel played starts again (not awaited, as the song's
        // start must not wait for it).
        _playback.playbackCoordinator().forgetLastStart();
        if (const auto loop = _state.currentAmbiancePath()) {
            startDetached(_state.audio.playAmbiance(*loop, false));
        }
        co_await op();
    } catch (...) {
        second = std::current_exception();
    }
    if (second && alive) {
        _logger.warning(QStringLiteral("Retry after reinit failed: ") + describeException(second));
    }
}

// Corrects the screens after a song failed to start. Music counts only while playing and only if
// its path belongs to a known song; otherwise the message says there is no song. The ambience is
// reported while loading as well.
void EngineRoomSync::_reportWhatPlays()
{
    std::optional<QString> ambiancePath;
    if (const auto* loop = _state.audio.ambiancePlayer();
        loop && (loop->state() == PlayerState::playing || loop->state() == PlayerState::loading)) {
        ambiancePath = loop->currentPath();
    }
    if (const auto* music = _state.audio.musicPlayer(); music && music->state() == PlayerState::playing) {
        if (const auto path = music->currentPath(); path && _state.playlistState) {
            const auto& songs = _state.playlistState->songs();
            const auto it = std::ranges::find_if(songs, [&](const SongRef& s) { return s->audioPath == *path; });
            if (it != songs.end()) {
                _state.send(PlaybackCoordinator::songMessage(**it, ambiancePath, (*it)->isStreamFriendly()));
                return;
            }
        }
    }
    // The keys are written with explicit nulls rather than left out, so the message states that no
    // song plays.
    Value message = Value::object();
    message[engineMessageKey(EngineMessage::song)] = nullptr;
    message[task_keys::kSongPath] = nullptr;
    message[task_keys::kAmbiancePath] = ambiancePath ? Value(ambiancePath->toStdString()) : Value(nullptr);
    message[task_keys::kIsStreamFriendly] = false;
    _state.send(std::move(message));
}

// Brings only play or pause in line with the room; playlist and position are not touched here. The
// song name from the message is passed on to the screens even if the retry failed.
Task<> EngineRoomSync::handleSyncPlaybackFromRoomCommand(PlaybackIntent intent, Value message)
{
    auto alive = _alive.guard();
    const bool isPaused = flagAt(message, task_keys::kIsPaused);
    // Copies the intent, so a retry starts from the same request, while _syncTransport reads the
    // player's state afresh on each attempt.
    const auto doSync = [this, intent, isPaused]() -> Task<> { return _syncTransport(intent, isPaused); };
    co_await _withRecovery(doSync, QStringLiteral("SyncPlayback failed (likely tab backgrounded), reinitializing: "));
    if (!alive) {
        co_return;
    }
    if (const auto song = textAt(message, task_keys::kCurrentSong)) {
        Value reply = Value::object();
        reply[engineMessageKey(EngineMessage::song)] = song->toStdString();
        _state.send(std::move(reply));
    }
}

// Acts only on a difference: a playing or loading song is paused, a paused one resumed. A stopped
// player stays stopped when the room plays, because this path has no song to start.
Task<> EngineRoomSync::_syncTransport(PlaybackIntent intent, bool isPaused)
{
    const PlayerState music = _state.audio.musicPlayerStateNotifier.value();
    if (isPaused && (music == PlayerState::playing || music == PlayerState::loading)) {
        co_await _playback.handlePlaybackIntent(intent.copyWith({.type = Type::pause,
            .hasAuthority = true,
            .reason = QStringLiteral("roomTransportPauseSnapshot")}));
    } else if (!isPaused && music == PlayerState::paused) {
        co_await _playback.handlePlaybackIntent(intent.copyWith({.type = Type::resume,
            .hasAuthority = true,
            .reason = QStringLiteral("roomTransportResumeSnapshot")}));
    }
}

// Lets the resolver decide the seek on the engine's snapshot, with the intent's position put in
// when there is one. A refused seek is logged and also skips the pause that might follow.
Task<> EngineRoomSync::handleSeekToRoomPositionIntent(PlaybackIntent intent)
{
    auto alive = _alive.guard();
    PlaybackSessionState snapshot = _state.taskPlaybackSessionState();
    if (intent.playbackPosition) {
        snapshot = snapshot.copyWith({.playbackPosition = *intent.playbackPosition});
    }
    const PlaybackResolution resolution = _state.playbackResolver.resolve(snapshot, intent);
    if (!resolution.accepted()) {
        _logger.info(logFieldsText("roomSeekIgnored", resolution.toLogFields()));
        co_return;
    }
    co_await _state.audio.seekMusic(resolution.audioAction.position);
    if (!alive) {
        co_return;
    }
    // Pausing comes after the seek, so the song rests at the room's position.
    if (intent.metadataFlag(playback_metadata::kIsPaused)) {
        // The ambience keeps playing.
        co_await _playback.handlePlaybackIntent(intent.copyWith({.type = Type::pause,
            .hasAuthority = true,
            .reason = QStringLiteral("roomSeekPausedSnapshot")}));
    }
}

// Positions from 0 up to and including kMaxBasePositionMs pass unchanged; -5 becomes 0. A larger
// value also becomes 0 instead of the maximum, since a corrupt number says nothing about the real
// position.
qint64 EngineRoomSync::sanitizedRoomPlaybackPositionMs(qint64 positionMs) const
{
    if (positionMs < 0) {
        return 0;
    }
    if (positionMs <= kMaxBasePositionMs) {
        return positionMs;
    }
    _logger.warning(QStringLiteral("Room playback: ignoring absurd base position %1ms (likely corrupt)").arg(positionMs));
    return 0;
}

namespace {

// Tries the format with milliseconds first, then plain ISO. Qt reads a text without a zone as
// local time, so senders need to include one; the result is in UTC. Missing, empty or unreadable
// text gives nullopt.
std::optional<QDateTime> readAnchor(const std::optional<QString>& positionTimestamp)
{
    if (!positionTimestamp || positionTimestamp->isEmpty()) {
        return std::nullopt;
    }
    QDateTime anchor = QDateTime::fromString(*positionTimestamp, Qt::ISODateWithMs);
    if (!anchor.isValid()) {
        anchor = QDateTime::fromString(*positionTimestamp, Qt::ISODate);
    }
    return anchor.isValid() ? std::optional<QDateTime>(anchor.toUTC()) : std::nullopt;
}

} // namespace

// Time the room has played since its position was taken: an anchor of 12:00:00 read at 12:00:07
// gives 7000. It is 0 while paused or without an anchor, and a delta above kMaxWallClockDeltaMs is
// dropped whole, not shortened.
qint64 EngineRoomSync::roomPlaybackDeltaMs(bool isPaused, const std::optional<QString>& positionTimestamp) const
{
    const std::optional<QDateTime> anchor = isPaused ? std::nullopt : readAnchor(positionTimestamp);
    if (!anchor) {
        return 0;
    }
    const qint64 delta = anchor->msecsTo(_state.clock.now().toUTC());
    if (delta < 0) {
        return 0; // an anchor in the future: the clocks disagree
    }
    if (delta > kMaxWallClockDeltaMs) {
        _logger.warning(QStringLiteral("Room playback: ignoring wall-clock delta %1ms (stale anchor?)").arg(delta));
        return 0;
    }
    return delta;
}

// A position of 30000 taken 7 s ago gives 37000. The song's length is not considered here;
// roomPlaybackSeekTargetDuration does that.
qint64 EngineRoomSync::extrapolatedRoomPlaybackMs(qint64 positionMs, bool isPaused,
    const std::optional<QString>& positionTimestamp) const
{
    return sanitizedRoomPlaybackPositionMs(positionMs) + roomPlaybackDeltaMs(isPaused, positionTimestamp);
}

// Decides between restarting the song and seeking into it. Only an unpaused position of exactly 0
// that is not the first state can be a beginning, and only while its anchor is no older than
// kFreshStartWindowMs. A missing anchor counts as age 0, and a future one gives a negative age.
EngineRoomSync::RoomStart EngineRoomSync::roomStartOf(qint64 positionMs, bool isPaused,
    const std::optional<QString>& positionTimestamp, bool firstState) const
{
    if (firstState || isPaused || positionMs != 0) {
        return RoomStart::roomPosition;
    }
    const std::optional<QDateTime> anchor = readAnchor(positionTimestamp);
    const qint64 age = anchor ? anchor->msecsTo(_state.clock.now().toUTC()) : 0;
    return age <= kFreshStartWindowMs ? RoomStart::beginning : RoomStart::roomPosition;
}

// Stays the same however late the room reports: 20000 ms at 12:01:00 and 50000 ms at 12:01:30 both
// give 12:00:40. This is what makes two reports of one start comparable.
std::optional<QDateTime> EngineRoomSync::_roomOrigin(qint64 positionMs, bool isPaused,
    const std::optional<QString>& positionTimestamp) const
{
    const std::optional<QDateTime> anchor = isPaused ? std::nullopt : readAnchor(positionTimestamp);
    if (!anchor) {
        return std::nullopt;
    }
    return anchor->addMSecs(-std::max<qint64>(positionMs, 0));
}

// A failure to read the duration must not stop the seek, so it is logged and turned into nullopt,
// which leaves the target without an upper limit.
Task<std::optional<Millis>> EngineRoomSync::_musicDurationForClamp()
{
    std::exception_ptr error;
    try {
        co_return co_await _state.audio.getMusicDuration();
    } catch (...) {
        error = std::current_exception();
    }
    _logger.fine(QStringLiteral("getMusicDuration before seek clamp: ") + describeException(error));
    co_return std::nullopt;
}

// Keeps a seek kSeekEndMarginMs short of the end. An unknown duration, or one not above
// kMinClampDurationMs, sets no upper limit; a negative target becomes 0 in either case.
qint64 EngineRoomSync::_clampedTo(qint64 targetMs, std::optional<Millis> duration) const
{
    const qint64 target = std::max<qint64>(targetMs, 0);
    if (duration && duration->count() > kMinClampDurationMs) {
        const qint64 limit = duration->count() - kSeekEndMarginMs;
        if (target > limit) {
            _logger.warning(
                QStringLiteral("Clamping seek %1ms to ~%2ms (duration %3ms)").arg(target).arg(limit).arg(duration->count()));
            return limit;
        }
    }
    return target;
}

// If disposal happens during the duration lookup, only the lower bound of 0 is applied, as the
// members may no longer be used.
Task<qint64> EngineRoomSync::clampMusicSeekPosition(qint64 targetMs)
{
    auto alive = _alive.guard();
    const std::optional<Millis> duration = co_await _musicDurationForClamp();
    co_return alive ? _clampedTo(targetMs, duration) : std::max<qint64>(targetMs, 0);
}

// Base position plus elapsed time, fitted to the song. With a base of 30000, 7000 elapsed and a
// duration of 35000, the sum of 37000 passes the end, so the elapsed time is dropped and the song
// plays from 30000, provided that is within the limit.
Task<qint64> EngineRoomSync::roomPlaybackSeekTargetDuration(qint64 positionMs, bool isPaused,
    std::optional<QString> positionTimestamp)
{
    const qint64 base = sanitizedRoomPlaybackPositionMs(positionMs);
    qint64 delta = roomPlaybackDeltaMs(isPaused, positionTimestamp);
    auto alive = _alive.guard();
    const std::optional<Millis> duration = co_await _musicDurationForClamp();
    if (!alive) {
        co_return base;
    }
    if (delta > 0 && duration && duration->count() > kMinClampDurationMs) {
        const qint64 limit = duration->count() - kSeekEndMarginMs;
        // A base already past the limit is not treated here; _clampedTo brings it back to the
        // limit.
        if (base <= limit && base + delta > limit) {
            _logger.warning(QStringLiteral("Room playback: %1ms since the position was taken would pass the end of the "
                                           "song (duration %2ms); playing from %3ms")
                                .arg(delta)
                                .arg(duration->count())
                                .arg(base));
            delta = 0;
        }
    }
    co_return _clampedTo(base + delta, duration);
}

// Describes local playback by display names and indexes, in playlist order. Without a playlist
// state the list, index and image fields keep their defaults, while position, pause flag and
// sequence are still filled in.
RoomPlaybackFields EngineRoomSync::roomPlaybackFields(qint64 playbackPosition) const
{
    RoomPlaybackFields fields;
    if (const auto* playlists = _state.playlistState.get()) {
        for (const auto& song : playlists->musicPlaylist()) {
            fields.playlist << song->displayName;
        }
        for (const auto& loop : playlists->ambiancePlaylist()) {
            fields.ambiancePlaylist << loop->displayName;
        }
        // A missing index is sent as 0, so an empty playlist has index 0 but no current song name;
        // the range checks below leave the name unset.
        const int songIndex = playlists->currentSongIndex().value_or(0);
        const int ambianceIndex = playlists->currentAmbianceIndex().value_or(0);
        fields.currentSongIndex = songIndex;
        fields.currentAmbianceIndex = ambianceIndex;
        if (songIndex >= 0 && songIndex < fields.playlist.size()) {
            fields.currentSong = fields.playlist.at(songIndex);
        }
        if (ambianceIndex >= 0 && ambianceIndex < fields.ambiancePlaylist.size()) {
            fields.currentAmbiance = fields.ambiancePlaylist.at(ambianceIndex);
        }
        if (const ImageRef image = playlists->currentImageNotifier.value()) {
            Value picture = Value::object();
            picture[task_keys::kPath] = image->imagePath.toStdString();
            std::optional<QString> credit;
            // Reading the credit can throw on a value of the wrong type; catching it here keeps
            // the image path in the message, with a null credit.
            try {
                credit = image->credit();
            } catch (const TypeError&) {
                // a credit that is not text counts as none
            }
            picture[task_keys::kCredit] = credit ? Value(credit->toStdString()) : Value(nullptr);
            fields.currentImage = std::move(picture);
        }
    }
    fields.playbackPosition = playbackPosition;
    // Only a paused player counts as paused; a stopped or loading one is reported as not paused.
    fields.isPaused = _state.audio.musicPlayerStateNotifier.value() == PlayerState::paused;
    fields.seenStateSequence = _state.seenStateSequence;
    return fields;
}

// Mood and location travel as the numeric values of their enums, so renumbering those enums
// changes what receivers read.
Value EngineRoomSync::roomPlaylistSyncMessage(qint64 playbackPosition) const
{
    return roomPlaylistSyncPayload(static_cast<int>(_state.sceneState.mood.value()),
        static_cast<int>(_state.sceneState.location.value()), _state.currentScene.name,
        roomPlaybackFields(playbackPosition));
}

// Has the same content as the playlist sync plus a UTC timestamp with milliseconds, the format
// readAnchor tries first. The position must be current when this is called, because the stamp is
// taken now.
Value EngineRoomSync::playbackInfoForRoomCreateMessage(qint64 playbackPosition) const
{
    Value info = playbackInfoForRoomCreatePayload(static_cast<int>(_state.sceneState.mood.value()),
        static_cast<int>(_state.sceneState.location.value()), _state.currentScene.name,
        roomPlaybackFields(playbackPosition));
    // The time the position holds at, so a member who joins before anything changes plays
    // where this program is by then.
    info[task_keys::kPlaybackPositionTimestamp] =
        _state.clock.now().toUTC().toString(Qt::ISODateWithMs).toStdString();
    return info;
}

// Sends at once and waits for nothing; it is a task because the room hook's signature asks for
// one.
Task<> EngineRoomSync::sendRoomPlaylistSync(qint64 playbackPosition)
{
    Value message = Value::object();
    message[engineMessageKey(EngineMessage::roomPlaylistSync)] = roomPlaylistSyncMessage(playbackPosition);
    _state.send(std::move(message));
    co_return;
}

} // namespace lumro
