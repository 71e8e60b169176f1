// The pages' screen-orientation and system-interface requests. Desktop platforms ignore
// them: each completes at once without an effect.
#pragma once

#include "app/platform/async.h"

namespace lumro {

class OrientationManager {
public:
    // Only the two portrait orientations (upright, upside down).
    static Task<> forcePortrait();
    // Only the two landscape orientations (left, right).
    static Task<> forceLandscape();
    // The sticky immersive full-screen mode of the system interface.
    static Task<> enterImmersiveSticky();
};

} // namespace lumro
