/*
 * Checks how scenes are parsed from free text, compared, hashed, and carried to and from JSON. The
 * JSON tests feed the writer's output back into the reader, which shows that the two are not
 * mirror images: the writer names values that the reader then drops. A list entry nobody
 * recognises just disappears, while a value of the wrong JSON type has to raise TypeError. The
 * tests build their own values and share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "app/models/scene.h"
#include "app/models/scene_json.h"
#include "app/platform/exception.h"

using namespace lumro;

TEST(SceneParsers, MoodsAndLocationsFromFreeText)
{
    // Surrounding blanks and letter case are ignored, and "castle" is a second word for Dungeon.
    EXPECT_EQ(parseLocation(QStringLiteral("  CaStLe ")), GameLocation::Dungeon);
    for (const char* t : {"magic wild", "MAGICWILD", "feywild realm"}) {
        EXPECT_EQ(parseLocation(QString::fromLatin1(t)), GameLocation::MagicWild) << t;
    }
    EXPECT_EQ(parseLocation(QStringLiteral("inn")), GameLocation::Tavern);
    // This is the name the writer gives Unspecified, yet it parses to nothing, just like a word
    // that is unknown.
    EXPECT_EQ(parseLocation(QStringLiteral("No Location")), std::nullopt);
    EXPECT_EQ(parseLocation(QStringLiteral("unspecified")), std::nullopt);
    EXPECT_EQ(parseLocation(QStringLiteral("null")), std::nullopt);
    EXPECT_EQ(parseLocation(QStringLiteral("moon base")), std::nullopt);
    EXPECT_EQ(parseMood(QStringLiteral(" initiativecheck ")), GameMood::InitiativeCheck);
    EXPECT_EQ(parseMood(QStringLiteral("Unknown")), std::nullopt);
    EXPECT_EQ(parseMood(QStringLiteral("angry")), std::nullopt);
}

TEST(Scene, EqualityOnNameAndIconIndex)
{
    const Scene a(QStringLiteral("Tavern Brawl"), std::nullopt, std::vector{GameMood::Fighting}, 3);
    const Scene b(QStringLiteral("Tavern Brawl"), std::vector{GameLocation::Tavern}, std::nullopt, 3);
    const Scene c(QStringLiteral("Tavern Brawl"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(Scene::noScene(), Scene(QStringLiteral("No Scene")));
    // a and b differ in moods and locations but share name and icon index 3, so the set keeps one
    // of them. c has no icon index and stays apart, which makes 2. This also needs the hash to
    // agree with the equality.
    std::unordered_set<Scene> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SceneJson, WriterKeysAndRoundTrips)
{
    const Scene bare(QStringLiteral("Open"), std::nullopt, std::nullopt, std::nullopt, QString(), QStringList{});
    // Missing moods and locations are written as explicit nulls, while a missing icon index, a
    // null description and an empty tag list leave their keys out.
    EXPECT_EQ(sceneToJson(bare).dump(), R"({"name":"Open","moods":null,"locations":null})");

    const Scene full(QStringLiteral("Cave"), std::vector{GameLocation::Cave, GameLocation::Unspecified},
        std::vector{GameMood::Ominous, GameMood::Unknown}, 99, QStringLiteral(" dark "), QStringList{"under"});
    const Value j = sceneToJson(full);
    EXPECT_EQ(j.dump(),
        R"({"name":"Cave","moods":["Ominous","Unknown"],"locations":["Cave","No Location"],"iconIndex":99,"description":" dark ","tags":["under"]})");
    const Scene back = sceneFromJson(j);
    EXPECT_EQ(back.moods, (std::vector{GameMood::Ominous})) << "Unknown by name is dropped";
    EXPECT_EQ(back.locations, (std::vector{GameLocation::Cave})) << "No Location is dropped";
    EXPECT_EQ(back.iconIndex, 99);
    EXPECT_EQ(back.description, QStringLiteral(" dark "));

    // When the only entry is dropped, the reader gives no list at all instead of an empty one.
    const Scene onlyUnspecified(QStringLiteral("X"), std::vector{GameLocation::Unspecified});
    EXPECT_FALSE(sceneFromJson(sceneToJson(onlyUnspecified)).locations.has_value());
    // Numbers select by index: 21 gives Unspecified and 7 gives Unknown, the same values that are
    // dropped when they come by name. Index 2 and "fighting" both mean Fighting, and the duplicate
    // is kept.
    const Scene byIndex = sceneFromJson(Value::parse(R"({"name":"X","locations":[21],"moods":[7, 2, "fighting"]})"));
    EXPECT_EQ(byIndex.locations, (std::vector{GameLocation::Unspecified}));
    EXPECT_EQ(byIndex.moods, (std::vector{GameMood::Unknown, GameMood::Fighting, GameMood::Fighting}));
}

TEST(SceneJson, ReadersDropUnknownEntriesAndRejectWrongTypes)
{
    const Scene junk =
        sceneFromJson(Value::parse(R"({"name":"","moods":["angry", 99, true],"description":"   ","tags":[]})"));
    EXPECT_EQ(junk.name, QString());
    EXPECT_FALSE(junk.moods.has_value());
    EXPECT_FALSE(junk.description.has_value());
    EXPECT_FALSE(junk.tags.has_value());

    // The first case fails because the name is missing, the last because the document is not an
    // object.
    for (const char* bad : {R"({"moods":[]})", R"({"name":3})", R"({"name":"a","moods":"Casual"})",
             R"({"name":"a","iconIndex":1.5})", R"({"name":"a","tags":[1]})", R"({"name":"a","description":2})", R"([1])"}) {
        EXPECT_THROW(sceneFromJson(Value::parse(bad)), TypeError) << bad;
    }
    // The preset reader is laxer about the name: a missing one becomes empty and blanks around it
    // are trimmed. A number is still refused.
    EXPECT_EQ(presetSceneFromJson(Value::parse(R"({"moods":null})")).name, QString());
    EXPECT_EQ(presetSceneFromJson(Value::parse(R"({"name":"  Dungeon Crawl "})")).name, QStringLiteral("Dungeon Crawl"));
    EXPECT_THROW(presetSceneFromJson(Value::parse(R"({"name":5})")), TypeError);
}
