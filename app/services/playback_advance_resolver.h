// Picks the next or previous allowed track of a playlist.
#pragma once

#include <functional>

namespace lumro {

class PlaybackAdvanceResolver {
public:
    // The first index after (or before) current, with wrap-around, that allowed accepts; the
    // clamped current index itself is tested last and returned when none is accepted.
    // 0 when count < 1.
    static int nextIndex(int current, bool forward, const std::function<bool(int)>& allowed, int count);
};

} // namespace lumro
