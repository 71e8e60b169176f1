/*
 * Counts the loops and songs whose raw catalogue row passes both a mood test and a place test.
 */
#include "app/helpers/scene_counts.h"

#include <algorithm>

#include "app/models/catalog_row.h"

namespace lumro {

std::pair<int, int> countSceneAssets(const std::vector<Ambiance>& ambiance, const std::vector<GameLocation>& locations,
    const std::vector<GameMood>& moods, const std::vector<Song>& songs)
{
    // Without this exit, an empty location list would still count rows flagged "Unspecified", and
    // an empty mood list would still count Casual songs.
    if (moods.empty() || locations.empty()) {
        return {0, 0};
    }
    using namespace catalog_json;
    const auto anyMood = [&](const Value& row) {
        return std::ranges::any_of(moods, [&](GameMood m) { return moodFlagged(row, m); });
    };
    const auto placeFits = [&](const Value& row) {
        return flagSet(row, QStringLiteral("Unspecified"))
            || std::ranges::any_of(locations, [&](GameLocation l) { return locationFlagged(row, l); });
    };
    const auto loops =
        std::ranges::count_if(ambiance, [&](const Ambiance& a) { return anyMood(a.raw) && placeFits(a.raw); });
    // Only songs get the Casual allowance: a loop flagged for Casual alone counts only if moods
    // contains Casual.
    const auto tracks = std::ranges::count_if(songs,
        [&](const Song& s) { return (anyMood(s.raw) || moodFlagged(s.raw, GameMood::Casual)) && placeFits(s.raw); });
    return {static_cast<int>(loops), static_cast<int>(tracks)};
}

} // namespace lumro
