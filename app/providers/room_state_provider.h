// Applies a shared room's state to this program: mirrors it into the UI's state (AppState)
// and turns it into commands for this program's pipeline engine. Also tells the engine about
// room membership and, on the host, forwards the room's transcript lines for classification.
#pragma once

#include <optional>

#include <QSet>
#include <QString>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/room_state.h"
#include "app/models/scene.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "common/value.h"

namespace lumro {

class RoomService;
class ScenesProvider;
class TaskMessageSender;

// The UI state's side of a room state: values it mirrors without sending anything to the
// engine or the room (AppState implements it).
class RoomStateMirror {
public:
    virtual ~RoomStateMirror() = default;
    virtual void setMoodFromRoom(GameMood mood) = 0;
    virtual void setLocationFromRoom(GameLocation location) = 0;
    virtual void setSceneFromRoom(Scene scene) = 0;
    // None: the room has no music.
    virtual void setSongFromRoomSync(std::optional<QString> displayName) = 0;
    virtual void setStreamFriendlyFilterFromRoom(bool on) = 0;
    // A picture map, or null to clear the picture.
    virtual void setImageFromRoom(const Value& image) = 0;
    [[nodiscard]] virtual bool isStreamFriendlyFilterOn() const = 0;
    [[nodiscard]] virtual const Scene& currentScene() const = 0;
};

class RoomStateProvider {
public:
    // mirror: the UI's state (AppState::instance()); sender: the bridge to this program's
    // engine (ForegroundTaskService::instance()).
    RoomStateProvider(RoomService& rooms, ScenesProvider& scenes, RoomStateMirror& mirror, TaskMessageSender& sender);
    ~RoomStateProvider();
    RoomStateProvider(const RoomStateProvider&) = delete;
    RoomStateProvider& operator=(const RoomStateProvider&) = delete;

    // True exactly while a room's state is being applied; AppState then mirrors instead of
    // writing back to the room.
    static inline bool isApplyingRoomState = false;

    void startSyncing();
    void stopSyncing();

private:
    void _onRoomMembershipChanged();
    void _onRoomStateChanged(const RoomState* state);
    void _handleRoomStateChange(const RoomState& state);
    void _applyRoomState(const RoomState& state);
    void _onRoomTranscriptsChanged();
    [[nodiscard]] static bool _playlistStateChanged(const RoomState& previous, const RoomState& next);
    // The same song written again from its start while the room plays, its position taken
    // anew: a one-song playlist's next round, or a skip on it. The song plays again.
    [[nodiscard]] static bool _songStartedAgain(const RoomState& previous, const RoomState& next);
    [[nodiscard]] static bool _playbackStateChanged(const RoomState& previous, const RoomState& next);
    [[nodiscard]] static bool _samePlaybackState(const RoomState& a, const RoomState& b);
    void _send(Value message);

    Logger _log{QStringLiteral("RoomStateProvider")};
    RoomService& _rooms;
    ScenesProvider& _scenes;
    RoomStateMirror& _mirror;
    TaskMessageSender& _sender;
    bool _applyInProgress = false;
    QSet<QString> _processedTranscriptIds;
    std::optional<RoomState> _lastAppliedState;
    Subscription _stateSubscription;
    Subscription _inRoomSubscription;
    Subscription _hostSubscription;
    Subscription _transcriptsSubscription;
};

} // namespace lumro
