/*
 * Drives music and ambience by turning player states, playlist changes, scene changes and timers
 * into playback intents. handlePlaybackIntent dispatches an intent to its handler, which where
 * needed asks the resolver for a verdict and a next song index, then moves the playlist and starts
 * the song through the coordinator. In a room an advance moves only the index and asks for a
 * playlist sync, leaving the start to the room's answer. The index, the filter and the load
 * bookkeeping live in the shared EngineState, so code here reads them again after a wait. Once
 * dispose has run, guarded coroutines and timers stop at their next check.
 */
#include "app/services/engine_playback.h"

#include "app/services/playback_advance_resolver.h"
#include "app/services/task_protocol.h"

namespace lumro {
namespace {

using Type = PlaybackIntentType;
using Source = PlaybackIntentSource;

QString stateText(std::optional<PlayerState> state)
{
    return state ? playerStateToString(*state) : QStringLiteral("null");
}

// A duration as hours, minutes and seconds with six decimals ("0:00:10.000000").
QString durationText(Millis d)
{
    const qint64 ms = d.count();
    const qint64 hours = ms / 3600000;
    const qint64 minutes = (ms / 60000) % 60;
    const qint64 seconds = (ms / 1000) % 60;
    // The rest below a second is whole milliseconds, scaled to six digits. For 83456 ms the parts
    // are 0 hours, 1 minute, 23 seconds and 456000, which gives "0:01:23.456000".
    const qint64 micros = (ms % 1000) * 1000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(micros, 6, 10, QLatin1Char('0'));
}

} // namespace

EnginePlayback::EnginePlayback(EngineState& state, RoomHooks room) : _state(state), _room(std::move(room)) {}

EnginePlayback::~EnginePlayback()
{
    dispose();
}

void EnginePlayback::dispose()
{
    // The guard ends first, so that a coroutine that resumes later and tests it returns before
    // touching members. The listeners and timers capture this, and so must be dropped before the
    // object goes.
    _alive.end();
    _subscriptions.clear();
    for (auto& timer : _timers) {
        timer.cancel();
    }
    _timers.clear();
}

void EnginePlayback::listenToMusicPlayerState()
{
    _subscriptions.push_back(_state.audio.musicPlayerStateNotifier.listen([this](PlayerState s) {
        onMusicPlayerStateChanged(s);
    }));
}

void EnginePlayback::listenToCurrentTracks()
{
    auto& playlists = _state.playlists();
    _subscriptions.push_back(playlists.currentSongNotifier.listen([this](const SongRef&) { _onCurrentSongChanged(); }));
    _subscriptions.push_back(playlists.currentAmbianceNotifier.listen([this](const AmbianceRef&) {
        _onCurrentAmbianceChanged();
    }));
}

void EnginePlayback::listenToSceneState()
{
    _subscriptions.push_back(_state.sceneState.mood.listen([this](GameMood) { _onMoodChanged(); }));
    _subscriptions.push_back(_state.sceneState.location.listen([this](GameLocation) { _onLocationChanged(); }));
}

PlaybackCoordinator& EnginePlayback::playbackCoordinator()
{
    // Made on first use. The callbacks read the ambience and the speaker type from the state when
    // they are called, so a later change of either is seen without building the coordinator again.
    if (!_playbackCoordinator) {
        _playbackCoordinator = std::make_unique<PlaybackCoordinator>(
            _state.audio, [this] { return _state.currentAmbiancePath(); }, [this] { return !_state.usingBluetoothSpeaker; },
            [this](const Value& m) { _state.send(m); }, [this](qint64 position) { return _sendRoomPlaylistSync(position); },
            _state.clock);
    }
    return *_playbackCoordinator;
}

Task<> EnginePlayback::handlePlaybackIntent(PlaybackIntent intent)
{
    _logger.info(logFieldsText("taskPlaybackIntent", intent.toMap()));
    switch (intent.type) {
    case Type::play:
        co_await _handlePlayCurrentIntent(std::move(intent));
        break;
    case Type::playAmbiance:
        co_await _handlePlayCurrentAmbianceIntent(std::move(intent));
        break;
    case Type::pause:
        co_await _handlePauseIntent(std::move(intent));
        break;
    case Type::resume:
        co_await _handleResumeIntent(std::move(intent));
        break;
    case Type::stop:
        co_await _handleStopPlaybackIntent();
        break;
    case Type::skipNext:
        // The skip handlers get no intent: they make a fresh one after their own waits, so the
        // incoming reason and metadata are not carried on.
        co_await _handleNextSongCommand();
        break;
    case Type::skipPrevious:
        co_await _handlePreviousSongCommand();
        break;
    case Type::trackCompleted:
        co_await _handleTrackCompletedIntent(std::move(intent));
        break;
    case Type::loadRecoveryAdvance:
        co_await _handleLoadRecoveryAdvanceIntent(std::move(intent));
        break;
    case Type::setPlaylist:
        co_await handleSetPlaylistIntent(std::move(intent));
        break;
    case Type::setStreamFriendlyFilter:
        co_await handleStreamFriendlyFilterIntent(std::move(intent));
        break;
    case Type::seekToRoomPosition:
        // Without this hook the seek falls through to the next case and is only logged.
        if (_room.seekToRoomPosition) {
            co_await _room.seekToRoomPosition(std::move(intent));
            break;
        }
        [[fallthrough]];
    case Type::applyRoomSnapshot:
        _logger.info(QStringLiteral("Playback intent not handled yet: ") + enumToString(intent.type));
        break;
    }
}

// Gives the song to start, or null when there is none that may play. With the filter on this is
// more than a lookup: a current song that is not stream-friendly makes it move the playlist index,
// so call it only once the intent has been accepted.
SongRef EnginePlayback::_chooseSongForPlayback(bool forward)
{
    SongRef song = _state.currentSong();
    if (!_state.streamFriendlyFilter || !song || song->isStreamFriendly()) {
        return song;
    }
    _logger.info(QStringLiteral("Stream-friendly filter active: skipping '") + song->displayName
        + QStringLiteral("' before playback"));
    {
        // Setting the index changes the current song, whose listener would start a playback of its
        // own. The hold keeps it quiet, since the caller starts the song returned here.
        auto hold = _state.suppressSongNotifierPlayback();
        auto& playlists = _state.playlists();
        const auto& list = playlists.musicPlaylist();
        if (!list.empty()) {
            const int next = PlaybackAdvanceResolver::nextIndex(
                playlists.currentSongIndex().value_or(0), forward,
                [&list](int i) { return list[static_cast<std::size_t>(i)]->isStreamFriendly(); },
                static_cast<int>(list.size()));
            playlists.setSongIndex(next);
        }
    }
    song = _state.currentSong();
    if (!song) {
        return nullptr;
    }
    // The search can end without a match, for example when no song in the list is stream-friendly,
    // so the song now current is tested again before it is handed out.
    if (song->isStreamFriendly()) {
        return song;
    }
    _logger.warning(
        QStringLiteral("Stream-friendly filter active but no stream-friendly song was available; skipping playback"));
    // The song's message still goes out, while the null result keeps the caller from playing it.
    _state.send(PlaybackCoordinator::songMessage(*song, _state.currentAmbiancePath(), false));
    return nullptr;
}

Task<SongRef> EnginePlayback::currentSongForPlayback(bool forward)
{
    // Has the same side effect as the choice it wraps: the playlist index may move.
    SongRef song = _chooseSongForPlayback(forward);
    co_return song;
}

void EnginePlayback::_moveSongIndex(int index)
{
    auto hold = _state.suppressSongNotifierPlayback();
    _state.playlists().setSongIndex(index);
}

Task<> EnginePlayback::_pauseWithAuthority(QString reason)
{
    // Authority is set here whatever the session state says. The pause still goes through the
    // usual dispatch, so _handlePauseIntent resolves it like any other.
    PlaybackIntent pause =
        _state.taskPlaybackIntent(std::move(reason), Source::system, Type::pause).copyWith({.hasAuthority = true});
    co_await handlePlaybackIntent(std::move(pause));
}

Task<> EnginePlayback::_handlePlayCurrentIntent(PlaybackIntent intent)
{
    // The verdict comes before the choice of a song, because choosing can move the index and a
    // rejected intent must leave the playlist as it was.
    const auto resolution = _resolve(intent);
    if (!resolution.accepted()) {
        co_return;
    }
    auto alive = _alive.guard();
    const SongRef song = _chooseSongForPlayback(true);
    if (!song) {
        co_await _pauseWithAuthority(QStringLiteral("playCurrentNoPlayableSong"));
        co_return;
    }
    // The copy lives in the coroutine's frame, so it stays valid even if the playlist is replaced
    // while playSong is awaited.
    const Song toPlay = *song;
    const PlaySongOptions options{.roomPlaybackPosition = 0,
        .syncRoomAfterPlay = intent.metadataFlag(playback_metadata::kSyncRoomAfterPlay)};
    co_await playbackCoordinator().playSong(toPlay, intent.metadataFlag(playback_metadata::kEmitBeforePlay), true, options);
    if (!alive) {
        co_return;
    }
    // Read after the wait, so an ambience chosen while the song was starting is the one that
    // plays.
    if (const auto path = _state.currentAmbiancePath()) {
        co_await _state.audio.playAmbiance(*path, true);
    }
}

Task<> EnginePlayback::_handlePlayCurrentAmbianceIntent(PlaybackIntent intent)
{
    const auto resolution = _resolve(intent);
    if (!resolution.accepted()) {
        co_return;
    }
    if (const auto path = _state.currentAmbiancePath()) {
        co_await _state.audio.playAmbiance(*path, true);
    }
}

Task<> EnginePlayback::_handlePauseIntent(PlaybackIntent intent)
{
    const auto resolution = _resolve(intent);
    if (!resolution.accepted()) {
        _logger.info(logFieldsText("taskTransportIgnored", resolution.toLogFields()));
        co_return;
    }
    co_await _state.audio.pauseMusic(); // the ambience loop keeps playing
}

Task<> EnginePlayback::_handleResumeIntent(PlaybackIntent intent)
{
    const auto resolution = _resolve(intent);
    if (!resolution.accepted()) {
        _logger.info(logFieldsText("taskTransportIgnored", resolution.toLogFields()));
        co_return;
    }
    auto alive = _alive.guard();
    _logger.info(QStringLiteral("Received resumeMusic command"));
    const PlayerState musicState = _state.audio.musicPlayerStateNotifier.value();
    // In these three states there is no music to carry on with, so the current song is started by
    // playSong. From paused, loading or playing, the players are merely resumed.
    const bool stoppedLike =
        musicState == PlayerState::idle || musicState == PlayerState::stopped || musicState == PlayerState::completed;
    const SongRef song = _chooseSongForPlayback(true);
    const AmbianceRef ambiance = _state.currentAmbiance();
    // A missing song leads to a pause only while the filter is on. With the filter off, it goes to
    // the branch below, which resumes the players and sends no song metadata.
    if (!song && _state.streamFriendlyFilter) {
        co_await _pauseWithAuthority(QStringLiteral("resumeNoPlayableSong"));
        co_return;
    }
    if (!stoppedLike || !song) {
        if (song) {
            playbackCoordinator().emitSongMetadata(*song,
                ambiance ? std::optional<QString>(ambiance->audioPath) : std::nullopt);
        }
        co_await _state.audio.resumeAmbiance();
        if (!alive) {
            co_return;
        }
        co_await _state.audio.resumeMusic(!_state.usingBluetoothSpeaker);
        co_return;
    }
    _logger.info(QStringLiteral("ResumeMusic: playing current (state=") + playerStateToString(musicState)
        + QStringLiteral(", song=") + song->displayName + QLatin1Char(')'));
    const Song toPlay = *song;
    co_await playbackCoordinator().playSong(toPlay, true, false);
    if (!alive) {
        co_return;
    }
    // This is the ambience read together with the song before the wait, not the one current by
    // now.
    if (ambiance) {
        co_await _state.audio.playAmbiance(ambiance->audioPath, false);
    }
}

Task<> EnginePlayback::_handleStopPlaybackIntent()
{
    // Runs without asking the resolver, unlike pause and resume, so a stop is not turned down for
    // lack of authority.
    co_await _state.audio.stopAllAudio();
}

// The skips do not hold the suppression across their wait: a playlist reloaded meanwhile
// must start its own song through the current-song listener (the advance holds it only
// while it moves the index).
Task<> EnginePlayback::_handleNextSongCommand()
{
    auto alive = _alive.guard();
    if (_state.audio.musicPlayerStateNotifier.value() == PlayerState::idle) {
        co_await _state.configureAudioSessionSafe();
        if (!alive) {
            co_return;
        }
    }
    co_await _state.hasSpeakerTypeChangedSafe();
    if (!alive) {
        co_return;
    }
    // Made after the waits above, so that it is built from the state they leave behind.
    PlaybackIntent next = _state.taskPlaybackIntent(QStringLiteral("nextSong"), Source::user, Type::skipNext);
    co_await advanceSongAndPlay(std::move(next), QStringLiteral("nextSong"), false);
    if (!alive) {
        co_return;
    }
    // Only the forward skip does this. An ambience player in any state but idle keeps its loop,
    // and the ambience index stays where it is.
    if (_state.audio.ambiancePlayerState() == PlayerState::idle) {
        _state.playlists().incrementAmbianceIndex(); // the current-ambience listener plays it
    }
}

Task<> EnginePlayback::_handlePreviousSongCommand()
{
    auto alive = _alive.guard();
    co_await _state.hasSpeakerTypeChangedSafe();
    if (!alive) {
        co_return;
    }
    PlaybackIntent previous = _state.taskPlaybackIntent(QStringLiteral("previousSong"), Source::user, Type::skipPrevious,
        PlaybackDirection::backward);
    co_await advanceSongAndPlay(std::move(previous), QStringLiteral("previousSong"), false);
}

Task<> EnginePlayback::_handleTrackCompletedIntent(PlaybackIntent intent)
{
    // Solo playback may always advance. In a room only an intent with authority may, so that a
    // member without it does not move the shared playlist when its own player reaches the end of
    // the song.
    if (intent.sessionMode == PlaybackSessionMode::solo || intent.hasAuthority) {
        // Copied out beforehand: within one argument list, the move of the intent could take place
        // before its reason is read.
        const QString label = intent.reason;
        co_await advanceSongAndPlay(std::move(intent), label, true);
        co_return;
    }
    _logger.info(QStringLiteral("Track completion ignored in room without authority"));
}

Task<> EnginePlayback::_handleLoadRecoveryAdvanceIntent(PlaybackIntent intent)
{
    // The same rule as for a natural end: a failed load on a member without authority does not
    // move the room on.
    if (intent.sessionMode == PlaybackSessionMode::solo || intent.hasAuthority) {
        const QString label = intent.reason;
        co_await advanceSongAndPlay(std::move(intent), label, true);
        co_return;
    }
    _logger.info(QStringLiteral("Load recovery ignored in room without authority"));
}

// Moves to the index the resolver worked out and plays the song there. The result is the song
// started, or in a room the song now current but not started here. It is null when the intent was
// rejected or no song may play.
Task<SongRef> EnginePlayback::advanceSongAndPlay(PlaybackIntent intent, QString label, bool syncRoomAfterPlay)
{
    const auto resolution = _resolve(intent);
    if (!resolution.accepted()) {
        _logger.info(logFieldsText("taskAdvanceIgnored", resolution.toLogFields()));
        co_return SongRef();
    }
    if (_state.inRoom) {
        SongRef reported = co_await _advanceRoomSongState(resolution, std::move(label));
        co_return reported;
    }
    _logger.info(QStringLiteral("Advancing song for ") + label);
    SongRef song;
    {
        // Covers both the jump to the new index and a further move by the filter, and ends with
        // the block, before playSong is awaited. Held longer, it would also silence the listener
        // for a playlist loaded during that wait.
        auto hold = _state.suppressSongNotifierPlayback();
        _state.playlists().setSongIndex(resolution.nextState.currentSongIndex);
        // The filter searches in the direction of travel. If a skip back lands on a song it
        // refuses, searching forward could lead straight back to the song just left.
        song = _chooseSongForPlayback(intent.direction != PlaybackDirection::backward);
    }
    if (!song) {
        co_return SongRef();
    }
    const Song toPlay = *song;
    // A skip to the song that plays (a one-song playlist) starts it again.
    const bool skip = intent.type == PlaybackIntentType::skipNext || intent.type == PlaybackIntentType::skipPrevious;
    const PlaySongOptions options{
        .roomPlaybackPosition = 0, .syncRoomAfterPlay = syncRoomAfterPlay, .fromBeginning = skip};
    co_await playbackCoordinator().playSong(toPlay, true, true, options);
    co_return song;
}

Task<SongRef> EnginePlayback::_advanceRoomSongState(PlaybackResolution resolution, QString label)
{
    _logger.info(QStringLiteral("Advancing room song state for ") + label);
    SongRef song;
    {
        auto hold = _state.suppressSongNotifierPlayback();
        _state.playlists().setSongIndex(resolution.nextState.currentSongIndex);
        // Same choice as in solo play, so the index sent to the room already takes the filter into
        // account.
        song = _chooseSongForPlayback(resolution.intent.direction != PlaybackDirection::backward);
    }
    if (!song) {
        co_return SongRef();
    }
    // Nothing plays here: the room's new state comes back as a playlist snapshot.
    co_await _sendRoomPlaylistSync(0);
    co_return song;
}

Task<> EnginePlayback::stopForNoMusic()
{
    _logger.info(QStringLiteral("No music for this mood and location: the music stops"));
    // The null song is sent before the stop is awaited, so the receiver learns of it without
    // waiting for the player. Only the music is stopped here.
    Value message = Value::object();
    message[engineMessageKey(EngineMessage::song)] = nullptr;
    _state.send(std::move(message));
    co_await _state.audio.stopMusic();
}

Task<> EnginePlayback::_sendRoomPlaylistSync(qint64 playbackPosition)
{
    // With no hook set, asking for a sync does nothing, so callers need not check for one.
    if (_room.sendRoomPlaylistSync) {
        co_await _room.sendRoomPlaylistSync(playbackPosition);
    }
}

Task<> EnginePlayback::handleSetPlaylistIntent(PlaybackIntent intent, std::optional<Value> command)
{
    const auto resolution = _resolve(intent);
    if (!resolution.accepted()) {
        _logger.info(logFieldsText("setPlaylistIgnored", resolution.toLogFields()));
        co_return;
    }
    const Value* kind = value::find(intent.metadata, playback_metadata::kSnapshotKind);
    const Value* fromRoom = command ? value::find(*command, taskCommandKey(TaskCommand::setPlaylistFromRoom)) : nullptr;
    // Either mark is enough to treat this as the room's own playlist, which is handed to the hook
    // instead of being loaded by mood and location. Both pointers look into the intent and the
    // command, so they are read before the command is moved.
    if ((kind && *kind == "playlist") || (fromRoom && *fromRoom == true)) {
        // The dispatch in handlePlaybackIntent passes no command, so a room snapshot that arrives
        // that way ends here with a warning and leaves the playlist unchanged.
        if (!command) {
            _logger.warning(QStringLiteral("setPlaylist room snapshot missing playlist payload"));
        } else if (_room.applyRoomPlaylist) {
            co_await _room.applyRoomPlaylist(std::move(*command));
        }
        co_return;
    }
    // The load takes the mood and location as they are when it starts, not as they were when the
    // intent was made.
    auto alive = _alive.guard();
    // The new current song, ambience and picture reach their listeners from here.
    co_await _state.playlists().loadByMoodLocation(_state.sceneState.mood.value(), _state.sceneState.location.value(),
        intent.metadataFlag(playback_metadata::kKeepImage));
    if (!alive) {
        co_return;
    }
    // Tested only after the load, when the list is the new one. In a room an empty list does not
    // stop the music here, and the sync below can still go out.
    if (!_state.inRoom && _state.playlists().musicPlaylist().empty()) {
        co_await stopForNoMusic();
        co_return;
    }
    if (intent.metadataFlag(playback_metadata::kSyncRoomAfterPlaylist)) {
        co_await _sendRoomPlaylistSync(0);
    }
}

Task<> EnginePlayback::handleStreamFriendlyFilterIntent(PlaybackIntent intent)
{
    const bool oldValue = _state.streamFriendlyFilter;
    // An intent that carries no filter value counts as no change.
    const bool newValue = intent.streamFriendlyFilter.value_or(oldValue);
    // The state still holds the old filter at this point, so the new value is put into copies of
    // both the intent and the session. The resolver then picks the next song as if the filter had
    // already changed.
    const PlaybackIntent carried = intent.copyWith({.streamFriendlyFilter = newValue});
    const auto resolution =
        _state.playbackResolver.resolve(_state.taskPlaybackSessionState().copyWith({.streamFriendlyFilter = newValue}),
            carried);
    // Stored whatever the verdict was. A rejection matters only further down, where a song has to
    // be skipped.
    _state.streamFriendlyFilter = newValue;
    if (_state.inRoom) {
        _logger.info(QStringLiteral("Stream-friendly filter updated from room; waiting for room playlist sync"));
        co_return;
    }
    // Only switching on can disturb playback, and only if the current song is not stream-friendly.
    // A repeated "on" matches neither branch and does nothing.
    if (!oldValue && newValue) {
        const SongRef current = _state.currentSong();
        if (!current || current->isStreamFriendly()) {
            _logger.info(QStringLiteral("Enabling stream-friendly filter: current is stream-friendly; no change"));
            co_return;
        }
        _logger.info(QStringLiteral("Enabling stream-friendly filter: Current song '") + current->displayName
            + QStringLiteral("' is not stream-friendly, skipping forward"));
        // With the filter now on and no accepted index to move to, the unsuitable song is paused
        // rather than left playing.
        if (!resolution.accepted()) {
            _logger.info(logFieldsText("streamFriendlyFilterIgnored", resolution.toLogFields()));
            co_await _pauseWithAuthority(QStringLiteral("streamFriendlyFilterRejected"));
            co_return;
        }
        // Moved with the listener held back, because the play intent below starts the song.
        // Otherwise the listener would send a second play intent for the same change.
        _moveSongIndex(resolution.nextState.currentSongIndex);
        Value metadata = Value::object();
        metadata[playback_metadata::kEmitBeforePlay] = true;
        metadata[playback_metadata::kSyncRoomAfterPlay] = true;
        PlaybackIntent play = _state.taskPlaybackIntent(QStringLiteral("streamFriendlyFilterSkip"), Source::system,
            Type::play, PlaybackDirection::forward, metadata);
        // The play handler applies the filter once more, so an index whose song is not
        // stream-friendly is passed over or ends in a pause.
        co_await handlePlaybackIntent(std::move(play));
    } else if (oldValue && !newValue) {
        _logger.info(QStringLiteral("Disabling stream-friendly filter: keeping current playlist and song"));
    }
}

PlaybackResolution EnginePlayback::_resolve(const PlaybackIntent& intent) const
{
    // Gives a verdict and a next state but applies neither: moving the index is left to the
    // caller. It is judged against the session as it is now, so a result should not be kept across
    // a wait.
    return _state.playbackResolver.resolve(_state.taskPlaybackSessionState(), intent);
}

bool EnginePlayback::_mayAdvanceByItself() const
{
    // Read when a track ends and again when a load check falls due, since the room or the
    // authority can change in between.
    return !_state.inRoom || _state.hasPlaybackAuthority;
}

void EnginePlayback::_after(Millis d, std::function<void()> fn)
{
    // Handles of timers that are done are dropped whenever a new one is added, so the list does
    // not grow with the number of tracks played.
    std::erase_if(_timers, [](const TimerHandle& t) { return !t.isActive(); });
    auto alive = _alive.guard();
    _timers.push_back(_state.clock.singleShot(d, [alive, fn = std::move(fn)] {
        if (alive) {
            fn();
        }
    }));
}

void EnginePlayback::_startIntent(PlaybackIntent intent)
{
    // Listeners and timers are plain callbacks and cannot await the handler. The lambda owns the
    // intent, and is mutable so that the intent can be moved on.
    startDetachedCall([this, intent = std::move(intent)]() mutable { return handlePlaybackIntent(std::move(intent)); });
}

void EnginePlayback::_onCurrentSongChanged()
{
    // While the hold lasts, the code that moved the index takes care of what happens next, so a
    // start from here would be one too many.
    if (_state.songNotifierSuppressed()) {
        return;
    }
    if (_state.inRoom) {
        _logger.info(QStringLiteral("Ignoring local song notifier playback while in room; waiting for room state"));
        return;
    }
    _logger.info(QStringLiteral("Current song changed, routing playback through intent (usingBluetoothSpeaker ")
        + boolText(_state.usingBluetoothSpeaker) + QLatin1Char(')'));
    Value metadata = Value::object();
    metadata[playback_metadata::kEmitBeforePlay] = false;
    metadata[playback_metadata::kSyncRoomAfterPlay] = true;
    _startIntent(_state.taskPlaybackIntent(QStringLiteral("currentSongNotifier"), Source::system, Type::play,
        PlaybackDirection::forward, metadata));
}

void EnginePlayback::_onCurrentAmbianceChanged()
{
    // Neither the suppression nor being in a room holds this back, unlike the song listener. When
    // the ambience becomes empty, nothing is started, and nothing is stopped here either.
    if (_state.currentAmbiance()) {
        _startIntent(_state.taskPlaybackIntent(QStringLiteral("currentAmbianceNotifier"), Source::system,
            Type::playAmbiance));
    }
}

void EnginePlayback::_onMoodChanged()
{
    // The room is setting the mood itself at this point, and a local reload would put another
    // playlist in place of the room's.
    if (_state.isApplyingRoomSync) {
        _logger.info(QStringLiteral("Skipping local mood playlist reload during room sync"));
        return;
    }
    Value metadata = Value::object();
    metadata[playback_metadata::kKeepImage] = true;
    metadata[playback_metadata::kSyncRoomAfterPlaylist] = _state.inRoom;
    _startIntent(_state.taskPlaybackIntent(QStringLiteral("moodChangedPlaylist"), Source::system, Type::setPlaylist,
        PlaybackDirection::forward, metadata));
}

void EnginePlayback::_onLocationChanged()
{
    if (_state.isApplyingRoomSync) {
        _logger.info(QStringLiteral("Skipping local location playlist reload during room sync"));
        return;
    }
    // The flag for keeping the image is left out, so unlike a mood change, a change of location
    // does not ask for the picture to be kept.
    Value metadata = Value::object();
    metadata[playback_metadata::kSyncRoomAfterPlaylist] = _state.inRoom;
    _startIntent(_state.taskPlaybackIntent(QStringLiteral("locationChangedPlaylist"), Source::system, Type::setPlaylist,
        PlaybackDirection::forward, metadata));
}

void EnginePlayback::onMusicPlayerStateChanged(PlayerState state)
{
    // Taken before it is overwritten: the code below needs the old state to tell a failed load
    // from the end of a song.
    const auto previous = _state.lastMusicPlayerState;
    _state.lastMusicPlayerState = state;
    _logger.info(QStringLiteral("Music player state changed : ") + playerStateToString(state) + QStringLiteral(" (from ")
        + stateText(previous) + QLatin1Char(')'));
    Value message = Value::object();
    // The state travels as its enum number, so reordering PlayerState changes what the receiver
    // reads.
    message[engineMessageKey(EngineMessage::musicPlayerState)] = static_cast<int>(state);
    _state.send(std::move(message));

    // A monotonic clock, so that setting the system time cannot distort the length of a load.
    const Millis now = _state.clock.monotonic();
    switch (state) {
    case PlayerState::loading:
        _state.loadingStartedAt = now;
        // The count serves as the load's identity. Delayed callbacks remember it and compare it
        // later to find out whether another track has begun.
        ++_loadCount;
        return;
    case PlayerState::playing:
        // The load succeeded after all: a pending stuck check finds no stop recorded and gives up.
        _state.loadStoppedAt.reset();
        return;
    case PlayerState::paused:
        return;
    case PlayerState::idle:
    case PlayerState::stopped:
    case PlayerState::completed:
        break;
    }
    if (previous == PlayerState::loading) {
        const std::optional<Millis> loadingFor =
            _state.loadingStartedAt ? std::optional<Millis>(now - *_state.loadingStartedAt) : std::nullopt;
        // A stop this soon is taken for one track replacing another and starts no recovery. A load
        // lasting exactly the window, or one with no known start, is not ignored; the latter is
        // logged as 0 ms.
        if (loadingFor && *loadingFor < kTrackSwitchWindow) {
            _logger.info(QStringLiteral("Ignoring: stopped immediately after loading (%1ms), likely track switch")
                             .arg(loadingFor->count()));
            return;
        }
        _state.loadStoppedAt = LoadStop{now, _loadCount};
        _logger.info(QStringLiteral("Loading->stopped (%1ms); waiting for playing or %2 timeout")
                         .arg(loadingFor.value_or(Millis(0)).count())
                         .arg(durationText(kLoadStuckTimeout)));
        _checkLoadStuckAndAdvance(_loadCount);
        // Leaves here even if the new state is completed, so a load that never reached playing is
        // not taken for a natural end.
        return;
    }
    if (state == PlayerState::completed && _mayAdvanceByItself()) {
        // A track started since (a skip, the room's next song) has taken the end's place.
        _after(_state.inRoom ? Millis(0) : kAdvanceDelay, [this, load = _loadCount] {
            // If the track of load 5 ends and a skip starts load 6 during the delay, the
            // remembered 5 no longer matches and the completion is dropped. Without this test the
            // skip would be followed by a second advance.
            if (load != _loadCount) {
                _logger.info(QStringLiteral("Track completion passed over: another track has started since"));
                return;
            }
            _startIntent(_state.taskPlaybackIntent(QStringLiteral("naturalCompletion"), Source::autoplay,
                Type::trackCompleted));
        });
    }
}

// Each check belongs to the load whose stop started it: a newer stop is left to its own check.
void EnginePlayback::_checkLoadStuckAndAdvance(std::uint64_t load)
{
    _after(kLoadStuckTimeout, [this, load] {
        const PlayerState now = _state.audio.musicPlayerStateNotifier.value();
        // The player is looked at afresh, since much can happen during the timeout. If load 3
        // stops and then load 4 stops too, the record holds 4: the check for 3 returns here, and
        // the one for 4 decides.
        if ((now != PlayerState::stopped && now != PlayerState::idle) || !_state.loadStoppedAt
            || _state.loadStoppedAt->load != load || !_mayAdvanceByItself()) {
            return;
        }
        _logger.warning(QStringLiteral("Load stuck in stopped for %1, advancing to next song")
                            .arg(durationText(kLoadStuckTimeout)));
        // The stop is used up before the second delay begins, so it cannot set off another
        // recovery.
        _state.loadStoppedAt.reset();
        _after(kAdvanceDelay, [this] {
            _startIntent(_state.taskPlaybackIntent(QStringLiteral("loadStuck"), Source::recovery,
                Type::loadRecoveryAdvance));
        });
    });
}

} // namespace lumro
