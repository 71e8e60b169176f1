// How many ambience loops and tracks of the catalogue would fit a scene being edited.
#pragma once

#include <utility>
#include <vector>

#include "app/models/ambiance.h"
#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/song.h"

namespace lumro {

// (ambience count, song count). Broader than a playlist: the "Unspecified" column counts as
// every location, and "Casual" songs count for every mood. (0, 0) without a mood or a location.
[[nodiscard]] std::pair<int, int> countSceneAssets(const std::vector<Ambiance>& ambiance,
    const std::vector<GameLocation>& locations, const std::vector<GameMood>& moods, const std::vector<Song>& songs);

} // namespace lumro
