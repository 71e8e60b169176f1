/*
 * Works out the outcome of a playback intent without touching audio, storage or the passed state.
 * resolve() hands the state and the intent to decide(), which switches on the intent type, builds
 * the next state as a modified copy and pairs it with an audio action and a commit target. Skips,
 * track completion, load recovery and a filter change that hits the current song share
 * trackAdvance(), so the stream-friendly rule is applied in one place for them. The caller has to
 * carry out the returned action and commit, because nothing here does.
 */
#include "app/services/playback_resolver.h"

#include "app/services/playback_advance_resolver.h"

namespace lumro {
namespace {

using Status = PlaybackResolutionStatus;
using Type = PlaybackIntentType;

// A rejection or no-op: nothing to play, nothing to record.
PlaybackResolution inert(Status status, const PlaybackIntent& intent, const PlaybackSessionState& state, QString reason)
{
    // The last field is updateUi, so a resolution built here does not ask for a UI update. The
    // state may still differ from the one the caller gave: the stream-friendly refusals pass in a
    // paused copy.
    return PlaybackResolution{status, intent, state, PlaybackAudioAction::none(), PlaybackCommitTarget::none,
        std::move(reason), false};
}

// A rejection carries the state the resolver was given: the refused change never applied.
std::optional<PlaybackResolution> authorityRejection(const PlaybackIntent& intent, const PlaybackSessionState& given,
    const QString& operation)
{
    // Only a room session without authority is refused; a solo session passes whatever
    // hasAuthority says. An empty result means the caller goes on with the intent.
    if (intent.sessionMode == PlaybackSessionMode::room && !intent.hasAuthority) {
        return inert(Status::rejected, intent, given, QStringLiteral("no playback authority for ") + operation);
    }
    return std::nullopt;
}

// Solo changes are recorded locally regardless of hasAuthority. Otherwise authority decides: with
// it the change goes to the room, without it the change is recorded nowhere, which is how a room
// guest can have an accepted filter change that is not shared.
PlaybackCommitTarget commitFor(const PlaybackIntent& intent)
{
    if (intent.sessionMode == PlaybackSessionMode::solo) {
        return PlaybackCommitTarget::local;
    }
    return intent.hasAuthority ? PlaybackCommitTarget::room : PlaybackCommitTarget::none;
}

PlaybackResolution accepted(const PlaybackIntent& intent, PlaybackSessionState next, PlaybackAudioAction action,
    PlaybackCommitTarget commit, QString reason, bool updateUi)
{
    return PlaybackResolution{Status::accepted, intent, std::move(next), std::move(action), commit, std::move(reason),
        updateUi};
}

// Builds a start action with both fades on. An empty ambiance means the action names none; what
// then happens to a running ambiance is up to whoever executes it.
PlaybackAudioAction playAction(std::optional<PlaybackTrack> track, std::optional<PlaybackTrack> ambiance, Millis position)
{
    PlaybackAudioAction a;
    a.type = PlaybackAudioActionType::play;
    a.track = std::move(track);
    a.ambiance = std::move(ambiance);
    a.position = position;
    a.fadeIn = true;
    a.fadeOut = true;
    return a;
}

// Starts the song together with the current ambiance, at the position the state holds. After
// trackAdvance() that position is 0, for a room snapshot it is the room's. Without a current song
// there is no action, even if an ambiance is set.
PlaybackAudioAction playActionFor(const PlaybackSessionState& state)
{
    const auto song = state.currentSong();
    if (!song) {
        return PlaybackAudioAction::none();
    }
    return playAction(song, state.currentAmbiance(), state.playbackPosition);
}

bool playable(const PlaybackSessionState& state, const PlaybackTrack& track)
{
    return !state.streamFriendlyFilter || track.isStreamFriendly;
}

// Two states come in because a filter change calls this with the new filter already set in state.
// An authority refusal must return given, the state before that change; the no-op results return
// state. For the plain skips both are the same object.
PlaybackResolution trackAdvance(const PlaybackSessionState& state, const PlaybackIntent& intent, bool forward,
    const QString& name, const PlaybackSessionState& given)
{
    if (auto rejected = authorityRejection(intent, given, name)) {
        return *rejected;
    }
    if (state.playlist.empty()) {
        return inert(Status::noop, intent, state, QStringLiteral("empty playlist for ") + name);
    }
    const int count = static_cast<int>(state.playlist.size());
    // The predicate lets the search pass over songs the filter blocks. Its answer is still checked
    // twice below, since there may be no song to play or only a blocked one.
    const int index = PlaybackAdvanceResolver::nextIndex(
        state.currentSongIndex, forward,
        [&state](int i) { return playable(state, state.playlist[static_cast<std::size_t>(i)]); }, count);
    const PlaybackSessionState next =
        state.copyWith({.currentSongIndex = index, .isPaused = false, .playbackPosition = Millis(0)});
    const auto song = next.currentSong();
    if (!song) {
        return inert(Status::noop, intent, state, QStringLiteral("no target track for ") + name);
    }
    if (!playable(next, *song)) {
        // Unlike an authority refusal, this returns the changed state: the index found, position 0
        // and the filter, but paused, so that the state does not claim a blocked song is playing.
        return inert(Status::rejected, intent, next.copyWith({.isPaused = true}),
            QStringLiteral("stream-friendly invariant blocked ") + name);
    }
    return accepted(intent, next, playActionFor(next), commitFor(intent), name, true);
}

PlaybackResolution decide(const PlaybackSessionState& state, const PlaybackIntent& intent)
{
    switch (intent.type) {
    case Type::play: {
        if (auto rejected = authorityRejection(intent, state, QStringLiteral("play"))) {
            return *rejected;
        }
        const auto song = state.currentSong();
        if (!song) {
            return inert(Status::noop, intent, state, QStringLiteral("empty playlist for play"));
        }
        // Play starts the song again from 0, in the state and in the action alike, and names no
        // ambiance. Continuing from the present position is the job of resume.
        return accepted(intent, state.copyWith({.isPaused = false, .playbackPosition = Millis(0)}),
            playAction(song, std::nullopt, Millis(0)), commitFor(intent), QStringLiteral("play"), false);
    }
    case Type::playAmbiance: {
        if (auto rejected = authorityRejection(intent, state, QStringLiteral("playAmbiance"))) {
            return *rejected;
        }
        const auto loop = state.currentAmbiance();
        if (!loop) {
            return inert(Status::noop, intent, state, QStringLiteral("empty ambiance playlist for playAmbiance"));
        }
        // The ambiance loop travels in the action's track slot, and the state is returned
        // unchanged, so isPaused and the song position are not affected.
        return accepted(intent, state, playAction(loop, std::nullopt, Millis(0)), commitFor(intent),
            QStringLiteral("playAmbiance"), false);
    }
    case Type::pause:
        if (auto rejected = authorityRejection(intent, state, QStringLiteral("pause"))) {
            return *rejected;
        }
        return accepted(intent, state.copyWith({.isPaused = true}), PlaybackAudioAction::pause(), commitFor(intent),
            QStringLiteral("pause"), false);
    case Type::resume:
        if (auto rejected = authorityRejection(intent, state, QStringLiteral("resume"))) {
            return *rejected;
        }
        return accepted(intent, state.copyWith({.isPaused = false}), PlaybackAudioAction::resume(), commitFor(intent),
            QStringLiteral("resume"), false);
    case Type::stop:
        if (auto rejected = authorityRejection(intent, state, QStringLiteral("stop"))) {
            return *rejected;
        }
        // Stop differs from pause in the state too: it also sets the position back to 0.
        return accepted(intent, state.copyWith({.isPaused = true, .playbackPosition = Millis(0)}),
            PlaybackAudioAction::stop(), commitFor(intent), QStringLiteral("stop"), false);
    case Type::skipNext:
        return trackAdvance(state, intent, true, QStringLiteral("skipNext"), state);
    case Type::skipPrevious:
        return trackAdvance(state, intent, false, QStringLiteral("skipPrevious"), state);
    case Type::trackCompleted:
        return trackAdvance(state, intent, true, QStringLiteral("trackCompleted"), state);
    case Type::loadRecoveryAdvance:
        return trackAdvance(state, intent, true, QStringLiteral("loadRecoveryAdvance"), state);
    case Type::setPlaylist: {
        // A playlist that came from a room snapshot is accepted without authority, and its commit
        // target is none, so it is not written back to the room it came from.
        const bool fromRoom = intent.source == PlaybackIntentSource::roomSnapshot;
        if (intent.sessionMode == PlaybackSessionMode::room && !intent.hasAuthority && !fromRoom) {
            return inert(Status::rejected, intent, state, QStringLiteral("no playback authority for setPlaylist"));
        }
        // The playlists themselves are not read from the intent here; only the indices, the paused
        // flag and the position are set on the copy. No audio is started either, even when the
        // metadata says the session is not paused.
        const PlaybackSessionState next = state.copyWith({.currentSongIndex = 0,
            .currentAmbianceIndex = 0,
            .isPaused = intent.metadataFlag(playback_metadata::kIsPaused),
            .playbackPosition = Millis(0)});
        return accepted(intent, next, PlaybackAudioAction::none(), fromRoom ? PlaybackCommitTarget::none : commitFor(intent),
            QStringLiteral("setPlaylist"), true);
    }
    case Type::setStreamFriendlyFilter: {
        const PlaybackSessionState next =
            state.copyWith({.streamFriendlyFilter = intent.streamFriendlyFilter.value_or(state.streamFriendlyFilter)});
        const auto song = next.currentSong();
        if (next.streamFriendlyFilter && song && !song->isStreamFriendly) {
            // The song now playing breaks the new filter, so the change needs a track advance and
            // with it authority. Example: a guest turns the filter on during a blocked song;
            // trackAdvance() rejects it and returns the original state, with the filter still off.
            // During a permitted song the same guest's change is accepted below.
            return trackAdvance(next, intent, true, QStringLiteral("setStreamFriendlyFilterAdvance"), state);
        }
        return accepted(intent, next, PlaybackAudioAction::none(), commitFor(intent),
            QStringLiteral("setStreamFriendlyFilter"), false);
    }
    case Type::applyRoomSnapshot: {
        // This tests the mode of the state, not that of the intent, so a snapshot that arrives
        // after the session has left room mode changes nothing.
        if (state.sessionMode != PlaybackSessionMode::room) {
            return inert(Status::noop, intent, state, QStringLiteral("room snapshot ignored outside room mode"));
        }
        const auto song = state.currentSong();
        if (state.streamFriendlyFilter && song && !song->isStreamFriendly) {
            return inert(Status::rejected, intent, state.copyWith({.isPaused = true}),
                QStringLiteral("room snapshot violates stream-friendly invariant"));
        }
        // The state already holds the room's values and becomes the result as it is. It came from
        // the room, so nothing is committed back.
        return accepted(intent, state, state.isPaused ? PlaybackAudioAction::pause() : playActionFor(state),
            PlaybackCommitTarget::none, QStringLiteral("applyRoomSnapshot"), true);
    }
    case Type::seekToRoomPosition: {
        if (auto rejected = authorityRejection(intent, state, QStringLiteral("seekToRoomPosition"))) {
            return *rejected;
        }
        // A missing position falls back to the state's own, which makes the seek go to where the
        // state already stands.
        const Millis position = intent.playbackPosition.value_or(state.playbackPosition);
        PlaybackAudioAction seek;
        seek.type = PlaybackAudioActionType::seek;
        seek.position = position;
        seek.fadeIn = true;
        seek.fadeOut = true;
        return accepted(intent, state.copyWith({.playbackPosition = position}), seek, commitFor(intent),
            QStringLiteral("seekToRoomPosition"), false);
    }
    }
    // Each case above returns, so only a type value without a case gets here.
    return inert(Status::noop, intent, state, QStringLiteral("unknown intent type"));
}

} // namespace

PlaybackResolution PlaybackResolver::resolve(const PlaybackSessionState& state, const PlaybackIntent& intent) const
{
    // Asked once, so that the field maps are built only when they will be logged and the two lines
    // appear as a pair.
    const bool logging = _log.isLoggable(LogLevel::Info);
    if (logging) {
        _log.info(logFieldsText("playbackIntent", intent.toMap()));
    }
    PlaybackResolution resolution = decide(state, intent);
    if (logging) {
        _log.info(logFieldsText("playbackResolution", resolution.toLogFields()));
    }
    return resolution;
}

} // namespace lumro
