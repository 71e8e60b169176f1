/*
 * Checks the two counts that countSceneAssets returns for chosen moods and locations, first the
 * loops and then the songs. Both are built with fixed texts, so only their flags tell them apart.
 */
#include <gtest/gtest.h>

#include "app/helpers/scene_counts.h"

using namespace lumro;

namespace {
Song song(const char* flags)
{
    return Song("t", "a", "p", "t | a", Value::parse(flags));
}
Ambiance loop(const char* flags)
{
    return Ambiance("l", "p", Value::parse(flags));
}
} // namespace

TEST(CountSceneAssets, UnspecifiedIsAWildcardAndCasualSongsFitEveryMood)
{
    // The second song says Cavern where the loop says Cave, and both must match
    // GameLocation::Cave.
    const std::vector<Song> songs{song(R"({"Casual": true, "Unspecified": true})"),
        song(R"({"Fighting": true, "Cavern": true})"), song(R"({"Ominous": true, "Forest": true})")};
    const std::vector<Ambiance> loops{loop(R"({"Casual": true, "Unspecified": true})"),
        loop(R"({"Fighting": true, "Cave": true})")};
    struct Case {
        std::vector<GameMood> moods;
        std::vector<GameLocation> locations;
        std::pair<int, int> expected;
    };
    // An empty mood or location list counts nothing, wildcards included. For Lamenting on the
    // Beach the Casual song still fits, but the Casual loop does not, hence {0, 1}.
    const Case cases[] = {
        {{}, {GameLocation::Cave}, {0, 0}},
        {{GameMood::Fighting}, {}, {0, 0}},
        {{GameMood::Fighting}, {GameLocation::Cave}, {1, 2}},
        {{GameMood::Lamenting}, {GameLocation::Beach}, {0, 1}},
        {{GameMood::Ominous, GameMood::Casual}, {GameLocation::Forest, GameLocation::Cave}, {1, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countSceneAssets(loops, c.locations, c.moods, songs), c.expected);
    }
}
