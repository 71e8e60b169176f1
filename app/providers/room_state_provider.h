// Applies a shared room's state to the screens and the pipeline engine.
#pragma once

namespace lumro {

class RoomStateProvider {
public:
    // True while a room's state is being applied; AppState then mirrors instead of writing
    // back to the room.
    static inline bool isApplyingRoomState = false;
};

} // namespace lumro
