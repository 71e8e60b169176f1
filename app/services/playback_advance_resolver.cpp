/*
 * Walks a playlist as a ring, one index at a time, until a predicate accepts one.
 */
#include "app/services/playback_advance_resolver.h"

#include <algorithm>

namespace lumro {

int PlaybackAdvanceResolver::nextIndex(int current, bool forward, const std::function<bool(int)>& allowed, int count)
{
    if (count < 1) {
        return 0;
    }
    const int start = std::clamp(current, 0, count - 1);
    int candidate = start;
    for (int tested = 0; tested < count; ++tested) {
        // Adding count keeps a backward step from going negative: 0 of 3 gives (0 - 1 + 3) % 3 =
        // 2.
        candidate = forward ? (candidate + 1) % count : (candidate - 1 + count) % count;
        if (allowed(candidate)) {
            return candidate;
        }
    }
    return start;
}

} // namespace lumro
