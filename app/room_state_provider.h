// Applies a shared room's state to this program: mirrors it into AppState and turns it into
// commands for this program's pipeline engine. Also tells the engine about room membership
// and, on the host, forwards the room's transcript lines for classification.
#pragma once

#include <optional>

#include <QSet>
#include <QString>

#include "app/models/room_state.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "common/value.h"

namespace lumro {

class AppState;
class RoomService;
class ScenesProvider;
class TaskMessageSender;

class RoomStateProvider {
public:
    // sender and appState unset: the process-wide bridge and AppState.
    RoomStateProvider(RoomService& rooms, ScenesProvider& scenes, TaskMessageSender* sender = nullptr,
        AppState* appState = nullptr);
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
    [[nodiscard]] static bool _playbackStateChanged(const RoomState& previous, const RoomState& next);
    [[nodiscard]] static bool _samePlaybackState(const RoomState& a, const RoomState& b);
    void _send(Value message);

    Logger _log{QStringLiteral("RoomStateProvider")};
    RoomService& _rooms;
    ScenesProvider& _scenes;
    TaskMessageSender* _sender;
    AppState* _appState;
    bool _applyInProgress = false;
    QSet<QString> _processedTranscriptIds;
    std::optional<RoomState> _lastAppliedState;
    Subscription _stateSubscription;
    Subscription _inRoomSubscription;
    Subscription _hostSubscription;
    Subscription _transcriptsSubscription;
};

} // namespace lumro
