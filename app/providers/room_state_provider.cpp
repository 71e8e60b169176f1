/*
 * Listens to the room service and turns its changes into updates of the mirrored UI state and
 * messages for the engine. A membership change sends who controls playback. A room state goes from
 * _onRoomStateChanged under a guard to _applyRoomState, which updates the mirror, sends the
 * settings, and then compares the state with _lastAppliedState to choose between a playlist
 * snapshot, a transport message or no playback message. On the host, transcript lines are filtered
 * and forwarded once per document id. startSyncing sets up the subscriptions; stopSyncing cancels
 * them and forgets what was applied and forwarded.
 */
#include "app/providers/room_state_provider.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "app/platform/exception.h"
#include "app/providers/scenes_provider.h"
#include "app/services/foreground_task_service.h"
#include "app/services/room_service.h"
#include "app/services/task_protocol.h"
#include "app/services/transcript_filter.h"

namespace lumro {
namespace {

constexpr int kLastMoodIndex = static_cast<int>(kAllMoods.size()) - 1;
constexpr int kLastLocationIndex = kLocationCount - 1;

// Room states carry the mood as a plain number. _applyRoomState dereferences the mood looked up
// from it, so it must lie within the list: -1 becomes 0, and a number past the end becomes the
// last mood.
int clampedMood(const RoomState& state)
{
    return std::clamp(state.mood, 0, kLastMoodIndex);
}

int clampedLocation(const RoomState& state)
{
    return std::clamp(state.location, 0, kLastLocationIndex);
}

// Clears both "applying" flags when an application ends, however it ends.
class ApplyingGuard {
public:
    // The referenced flag keeps _onRoomStateChanged from being entered again; the static one is
    // the signal for code outside this class. The guard must not outlive the flag it refers to.
    explicit ApplyingGuard(bool& inProgress) : _inProgress(inProgress)
    {
        _inProgress = true;
        RoomStateProvider::isApplyingRoomState = true;
    }
    ~ApplyingGuard()
    {
        _inProgress = false;
        RoomStateProvider::isApplyingRoomState = false;
    }
    // A copy would clear both flags when destroyed, while the first guard's application was still
    // running.
    ApplyingGuard(const ApplyingGuard&) = delete;
    ApplyingGuard& operator=(const ApplyingGuard&) = delete;

private:
    bool& _inProgress;
};

} // namespace

RoomStateProvider::RoomStateProvider(RoomService& rooms, ScenesProvider& scenes, RoomStateMirror& mirror,
    TaskMessageSender& sender)
    : _rooms(rooms), _scenes(scenes), _mirror(mirror), _sender(sender)
{
}

RoomStateProvider::~RoomStateProvider() = default;

// Membership and transcripts already present are handled by the direct calls at the end. There is
// no such call for the room state, which is applied when its notifier reports it.
void RoomStateProvider::startSyncing()
{
    _stateSubscription = _rooms.roomStateNotifier.listen([this](const std::shared_ptr<const RoomState>& state) {
        _onRoomStateChanged(state.get());
    });
    _inRoomSubscription = _rooms.isInRoomNotifier.listen([this](const bool&) { _onRoomMembershipChanged(); });
    _hostSubscription = _rooms.isHostNotifier.listen([this](const bool&) { _onRoomMembershipChanged(); });
    _transcriptsSubscription =
        _rooms.transcriptsNotifier.listen([this](const std::vector<RoomTranscript>&) { _onRoomTranscriptsChanged(); });
    _onRoomMembershipChanged();
    _onRoomTranscriptsChanged();
    _log.info(QStringLiteral("Started syncing room state with AppState"));
}

// With the last state forgotten, the first one after a restart counts as new and is sent in full.
// With the ids forgotten, transcript lines still listed are forwarded again.
void RoomStateProvider::stopSyncing()
{
    _stateSubscription.cancel();
    _inRoomSubscription.cancel();
    _hostSubscription.cancel();
    _transcriptsSubscription.cancel();
    _processedTranscriptIds.clear();
    _lastAppliedState.reset();
    _log.info(QStringLiteral("Stopped syncing room state with AppState"));
}

void RoomStateProvider::_send(Value message)
{
    _sender.send(std::move(message));
}

void RoomStateProvider::_onRoomMembershipChanged()
{
    const bool inRoom = _rooms.isInRoomNotifier.value();
    const bool host = _rooms.isHostNotifier.value();
    // Outside a room the memory is dropped, so the next room's first state isn't compared with the
    // last state of this one. A mere change of host keeps it.
    if (!inRoom) {
        _processedTranscriptIds.clear();
        _lastAppliedState.reset();
    }
    // Outside a room this program controls its own playback; inside one, only the host does,
    // unless control is collaborative. That last notifier is read here but not listened to;
    // _applyRoomState works out the authority again for each state.
    const bool authority = !inRoom || host || _rooms.collaborativeControlNotifier.value();
    _send(membershipMessage(inRoom, host));
    _send(Value::object({{taskCommandKey(TaskCommand::setPlaybackAuthority), authority}}));
    _log.info(QStringLiteral("Playback authority: %1 (inRoom=%2)")
                  .arg(boolText(authority), boolText(inRoom)));
}

void RoomStateProvider::_onRoomStateChanged(const RoomState* state)
{
    if (_applyInProgress) {
        return; // a state set while one is applied: the room document's next snapshot follows
    }
    printLine(QStringLiteral("Room state changed: ") + (state ? state->toString() : QStringLiteral("null")));
    // A null state leaves _lastAppliedState alone; leaving the room is what clears it.
    if (!state) {
        return;
    }
    const ApplyingGuard guard(_applyInProgress);
    _handleRoomStateChange(*state);
}

// Keeps exceptions from reaching the notifier that called. Mirror updates made and messages sent
// before the failure are not undone, and if it came before _lastAppliedState was replaced, the
// next state is compared with the older one.
void RoomStateProvider::_handleRoomStateChange(const RoomState& state)
{
    try {
        _applyRoomState(state);
    } catch (...) {
        _log.severe(QStringLiteral("Error syncing room state: ") + describeException(std::current_exception()));
    }
}

void RoomStateProvider::_applyRoomState(const RoomState& state)
{
    _log.info(QStringLiteral("Applying room state: ") + state.toString());

    const bool host = _rooms.isHostNotifier.value();
    const bool authority = host || _rooms.collaborativeControlNotifier.value();
    const int roomMood = clampedMood(state);
    const int roomLocation = clampedLocation(state);

    _mirror.setMoodFromRoom(*moodFromIndex(roomMood));
    _mirror.setLocationFromRoom(*locationFromIndex(roomLocation));
    if (state.streamFriendlyFilter != _mirror.isStreamFriendlyFilterOn()) {
        _mirror.setStreamFriendlyFilterFromRoom(state.streamFriendlyFilter);
    }
    // When there is a playlist but no current song, the mirrored song is left as it is.
    if (state.currentSong || state.playlist.isEmpty()) { // neither: the room has no music
        _mirror.setSongFromRoomSync(state.currentSong);
    }
    _mirror.setImageFromRoom(state.currentImage.value_or(Value()));

    // Only the host takes over the room's scene; guests hold "No Scene".
    Scene scene = Scene::noScene();
    // Stays -1 for guests, for a room without a scene name, and for a name that isn't among
    // allScenes.
    int sceneIndex = -1;
    if (host) {
        if (state.sceneName) {
            scene = _scenes.getScene(*state.sceneName);
            const std::vector<Scene> all = _scenes.allScenes();
            const auto found =
                std::find_if(all.begin(), all.end(), [&](const Scene& s) { return s.name == *state.sceneName; });
            if (found != all.end()) {
                sceneIndex = static_cast<int>(found - all.begin());
            }
            _mirror.setSceneFromRoom(scene);
        }
    } else if (!(_mirror.currentScene() == Scene::noScene())) {
        _mirror.setSceneFromRoom(Scene::noScene());
    }

    using namespace task_keys;
    // Authority, mood, location, filter and scene are sent for every state applied, changed or
    // not. Only the playback messages further down depend on the comparison.
    _send(Value::object({{taskCommandKey(TaskCommand::setPlaybackAuthority), authority}}));
    _send(Value::object({{"setMoodFromRoom", roomMood}, {"setLocationFromRoom", roomLocation}}));
    _send(Value::object({{taskCommandKey(TaskCommand::toggleStreamFriendlyFilter), state.streamFriendlyFilter}}));
    Value sceneMessage = Value::object({{taskCommandKey(TaskCommand::setSceneFromRoom), true},
        {kSceneName, scene.name.toStdString()}, {kSceneIndex, sceneIndex}});
    // The index lists are added only when the scene names moods or locations; for a missing or
    // empty list the key is left out.
    if (scene.moods && !scene.moods->empty()) {
        Value indices = Value::array();
        for (GameMood m : *scene.moods) {
            indices.push_back(moodIndex(m));
        }
        sceneMessage[kSceneMoodIndices] = std::move(indices);
    }
    if (scene.locations && !scene.locations->empty()) {
        Value indices = Value::array();
        for (GameLocation l : *scene.locations) {
            indices.push_back(locationIndex(l));
        }
        sceneMessage[kSceneLocationIndices] = std::move(indices);
    }
    _send(std::move(sceneMessage));

    // The creator's first state is the playback it created the room from: nothing to apply,
    // unless it already holds a write of this user (a mood picked right after creating).
    const bool skip = host && _rooms.consumeSkipNextHostCreatePlaybackApply() && !_rooms.ownStateSequence();

    // Stored before the skip check, so that after a skipped state the next one is compared with it
    // rather than taken for the room's first.
    const std::optional<RoomState> previous = std::exchange(_lastAppliedState, state);
    const bool playbackChanged = !previous || _playbackStateChanged(*previous, state);
    // A restarted song has the same playlist, indices and name, so it is added here to get a full
    // snapshot as well.
    const bool playlistChanged = !previous || _playlistStateChanged(*previous, state) || _songStartedAgain(*previous, state);
    const bool filterChanged = !previous || previous->streamFriendlyFilter != state.streamFriendlyFilter;
    const bool transportChanged =
        !previous || previous->playbackPosition != state.playbackPosition || previous->isPaused != state.isPaused;
    // Returns only now because the mirror, the settings and _lastAppliedState must be up to date
    // even when the playback messages are left out.
    if (skip) {
        return;
    }
    // The engine's reports of its playback say which of this program's writes they follow.
    const std::int64_t seen = _rooms.ownStateSequence().value_or(0);

    // A room without music stops the music the last one played here.
    const bool musicEnded = state.playlist.isEmpty() && !state.currentSong && playlistChanged;
    // Switching the filter on sends the playlist again even if it is unchanged; switching it off
    // alone does not. A first state without playlist or song also gets here through musicEnded,
    // and sends an empty snapshot.
    if ((!state.playlist.isEmpty() || musicEnded) && (playlistChanged || (filterChanged && state.streamFriendlyFilter))) {
        RoomPlaybackFields fields;
        fields.playlist = state.playlist;
        fields.ambiancePlaylist = state.ambiancePlaylist;
        fields.currentSongIndex = state.currentSongIndex;
        fields.currentAmbianceIndex = state.currentAmbianceIndex;
        fields.currentSong = state.currentSong;
        if (!state.ambiancePlaylist.isEmpty()) {
            // The index wraps: 5 with 3 loops picks entry 2.
            fields.currentAmbiance = state.ambiancePlaylist.at(state.currentAmbianceIndex % state.ambiancePlaylist.size());
        }
        fields.currentImage = state.currentImage.value_or(Value());
        fields.playbackPosition = state.playbackPosition;
        if (state.playbackPositionTimestamp) {
            fields.playbackPositionTimestamp = state.playbackPositionTimestamp->toString(Qt::ISODateWithMs);
        }
        fields.isPaused = state.isPaused;
        // A member that has just joined plays where the room is, even a song the room has
        // only just started.
        fields.firstRoomState = !previous;
        fields.seenStateSequence = seen;
        _send(playlistSnapshotMessage(fields, authority));
    }

    // The lighter message for the same playlist: pausing a song sends this and no snapshot. A new
    // picture alone sends neither, since it changes playbackChanged but not transportChanged. If
    // the filter is switched on in the same state, the snapshot goes first and this follows.
    if (playbackChanged && !playlistChanged && transportChanged && (!state.playlist.isEmpty() || state.currentSong)) {
        std::optional<QString> ambiance;
        // Here an index past the end leaves the ambience unset instead of wrapping.
        if (state.currentAmbianceIndex < state.ambiancePlaylist.size()) {
            ambiance = state.ambiancePlaylist.at(state.currentAmbianceIndex);
        }
        Value transport = transportSnapshotMessage(state.isPaused, state.currentSong, ambiance, authority);
        transport[task_keys::kSeenStateSequence] = seen;
        _send(std::move(transport));
    }
}

// Order matters in both lists, so a reshuffle of the same names counts as a change. Picture,
// position and pause are left to _samePlaybackState.
bool RoomStateProvider::_playlistStateChanged(const RoomState& previous, const RoomState& next)
{
    return previous.playlist != next.playlist || previous.ambiancePlaylist != next.ambiancePlaylist
        || previous.currentSongIndex != next.currentSongIndex || previous.currentAmbianceIndex != next.currentAmbianceIndex
        || previous.currentSong != next.currentSong || previous.currentAmbiance != next.currentAmbiance;
}

// Going from position 30 to 0 with a new timestamp counts. Both states must be playing, so
// resuming at 0 after a pause doesn't count, nor does a state written again with the same
// timestamp.
bool RoomStateProvider::_songStartedAgain(const RoomState& previous, const RoomState& next)
{
    return next.playbackPositionTimestamp && next.playbackPositionTimestamp != previous.playbackPositionTimestamp
        && next.playbackPosition == 0 && !next.isPaused && !previous.isPaused;
}

bool RoomStateProvider::_playbackStateChanged(const RoomState& previous, const RoomState& next)
{
    return !_samePlaybackState(previous, next);
}

// The position's timestamp is not compared, so a state that differs only in it counts as the same
// here; _songStartedAgain looks at it separately.
bool RoomStateProvider::_samePlaybackState(const RoomState& a, const RoomState& b)
{
    return !_playlistStateChanged(a, b) && samePicture(a.currentImage, b.currentImage)
        && a.playbackPosition == b.playbackPosition && a.isPaused == b.isPaused;
}

void RoomStateProvider::_onRoomTranscriptsChanged()
{
    // Guests return before marking anything, so a member that becomes host forwards the lines
    // still listed at the list's next change.
    if (!_rooms.isHostNotifier.value()) {
        return;
    }
    // Holding the pointer keeps this state alive for the whole loop, even if the notifier is given
    // another one meanwhile.
    const std::shared_ptr<const RoomState> room = _rooms.roomStateNotifier.value();
    for (const RoomTranscript& line : _rooms.transcriptsNotifier.value()) {
        // The notifier holds the whole list, so earlier lines come round again with each change.
        if (_processedTranscriptIds.contains(line.docId)) {
            continue;
        }
        const QString text = TranscriptFilter::removeNonSpeech(line.transcript);
        if (text.isEmpty()) {
            continue; // looked at again on the list's next change
        }
        _processedTranscriptIds.insert(line.docId);
        Value payload =
            Value::object({{task_keys::kTranscript, text.toStdString()}, {task_keys::kDocId, line.docId.toStdString()}});
        // Without a room state the line is still sent, just without mood and location.
        if (room) {
            payload[task_keys::kRoomMoodIndex] = clampedMood(*room);
            payload[task_keys::kRoomLocationIndex] = clampedLocation(*room);
        }
        _send(Value::object({{taskCommandKey(TaskCommand::processTranscriptForLlm), std::move(payload)}}));
    }
}

} // namespace lumro
