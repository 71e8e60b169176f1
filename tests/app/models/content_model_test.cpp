/*
 * Pins down how moods, locations and player states convert between indices, names and texts, and
 * how songs, loops and images are read from JSON. Catalogue entries keep their source row in raw,
 * and answers such as stream-friendliness or the image credit are worked out from that row when
 * asked. A wrong field type therefore fails at parsing, while a wrong type inside the row shows up
 * only in the getter that reads it. Indices are compared with fixed numbers, so moving an
 * enumerator can break these tests.
 */
#include <gtest/gtest.h>

#include "app/helpers/player_state.h"
#include "app/models/ambiance.h"
#include "app/models/location.h"
#include "app/models/lumro_image.h"
#include "app/models/mood.h"
#include "app/models/song.h"
#include "app/models/trigger.h"
#include "app/platform/exception.h"

using namespace lumro;

TEST(GameLocation, NameSequencesAndDisplayTexts)
{
    // The display text comes first and the value name after it. Null has no aliases at all, which
    // is reported as nullopt rather than as an empty list.
    EXPECT_EQ(locationStringValues(GameLocation::Unspecified), (QStringList{"No Location", "Unspecified"}));
    EXPECT_EQ(locationStringValues(GameLocation::Null), (QStringList{"Null"}));
    EXPECT_FALSE(locationAliases(GameLocation::Null).has_value());
    EXPECT_EQ(locationStringValues(GameLocation::MagicWild).mid(0, 2), (QStringList{"Magic Wild", "MagicWild"}));
    EXPECT_EQ(locationIndex(GameLocation::Volcano), 22);
    // Null sits at 23, right after Volcano, and is the last valid index; 24 gives nullopt instead
    // of throwing.
    EXPECT_EQ(locationFromIndex(23), GameLocation::Null);
    EXPECT_EQ(locationFromIndex(24), std::nullopt);
    EXPECT_EQ(locationToString(GameLocation::MagicWild), QStringLiteral("GameLocation.MagicWild"));
    EXPECT_EQ(locationFromName(QStringLiteral("Magic Wild")), std::nullopt) << "value names only";
}

TEST(GameMoodAndPlayerState, IndicesAndTextForms)
{
    EXPECT_EQ(moodFromIndex(1), GameMood::InitiativeCheck);
    EXPECT_EQ(moodFromIndex(-1), std::nullopt);
    EXPECT_EQ(moodToString(GameMood::Casual), QStringLiteral("GameMood.Casual"));
    EXPECT_EQ(moodFromName(QStringLiteral("Lamenting")), GameMood::Lamenting);
    EXPECT_EQ(playerStateToString(PlayerState::completed), QStringLiteral("PlayerState.completed"));
    EXPECT_EQ(playerStateFromIndex(2), PlayerState::playing);
}

struct StreamCase {
    const char* row;
    bool expected;
};

class StreamFriendly : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamFriendly, OnlyTheBooleanTrueUnderAnySpellingCounts)
{
    Song s;
    // Only the row is filled in, so the answer cannot come from another field of the song.
    s.raw = Value::parse(GetParam().row);
    EXPECT_EQ(s.isStreamFriendly(), GetParam().expected) << GetParam().row;
}

// A false under one spelling does not hide a true under another, as the first case shows. The
// string "true" and the number 1 do not count, and "Stream friendly" with a small f is not a known
// spelling.
INSTANTIATE_TEST_SUITE_P(Spellings, StreamFriendly,
    ::testing::Values(StreamCase{R"({"stream_friendly": false, "Stream Friendly": true})", true},
        StreamCase{R"({"stream-friendly": "true"})", false}, StreamCase{R"({"streamFriendly": true})", true},
        StreamCase{R"({"stream-friendly": 1})", false}, StreamCase{R"({"Stream friendly": true})", false},
        StreamCase{R"({"stream-friendly": null})", false}, StreamCase{R"({})", false}));

TEST(Song, JsonRoundTripAndRowWithoutRaw)
{
    const Value bare = Value::parse(
        R"({"songName": "Storm", "artistName": "Ann", "audioPath": "https://x/a.ogg", "displayName": "Storm | Ann", "Stream Friendly": true})");
    const Song song = Song::fromJson(bare);
    EXPECT_EQ(song.raw, bare) << "the whole map becomes the row";
    EXPECT_TRUE(song.isStreamFriendly());
    // Compared as text, so the order of the keys is fixed as well. The row is nested under raw,
    // after the four fields.
    EXPECT_EQ(song.toJson().dump(),
        R"({"songName":"Storm","artistName":"Ann","audioPath":"https://x/a.ogg","displayName":"Storm | Ann","raw":)"
            + bare.dump() + "}");
    // When raw is present it becomes the row as it is; taking the whole map again would nest the
    // rows deeper on every round trip.
    EXPECT_EQ(Song::fromJson(song.toJson()).raw, bare);

    // A null raw counts as absent, so the whole map becomes the row, including its null raw key.
    Value nullRaw = bare;
    nullRaw["raw"] = nullptr;
    EXPECT_EQ(Song::fromJson(nullRaw).raw, nullRaw);
}

TEST(CatalogueJson, TypeErrors)
{
    // The displayName is missing, which fails just like the number in its place below. A raw that
    // is an array and a top level that is not a map fail too.
    const Value missing = Value::parse(R"({"songName": "a", "artistName": "b", "audioPath": "c"})");
    EXPECT_THROW(Song::fromJson(missing), TypeError);
    const Value notString = Value::parse(R"({"displayName": 3, "audioPath": "c"})");
    EXPECT_THROW(Ambiance::fromJson(notString), TypeError);
    const Value badRaw = Value::parse(R"({"fileName": "f", "imagePath": "p", "raw": [1]})");
    EXPECT_THROW(LumroImage::fromJson(badRaw), TypeError);
    EXPECT_THROW(LumroImage::fromJson(Value::array()), TypeError);

    const LumroImage image = LumroImage::fromJson(Value::parse(R"({"fileName": "f", "imagePath": "p"})"));
    EXPECT_EQ(image.credit(), std::nullopt);
    LumroImage credited = image;
    credited.raw["Credit"] = "Photo by A";
    EXPECT_EQ(credited.credit(), QStringLiteral("Photo by A"));
    // Setting the number raises nothing; the TypeError comes when credit() reads it. A missing
    // Credit is no error and gives nullopt.
    credited.raw["Credit"] = 5;
    EXPECT_THROW((void)credited.credit(), TypeError);
}

TEST(Song, DisplayNameSplitting)
{
    // The separator is " | " with its spaces, so "A|B" stays whole and the artist becomes
    // "Unknown". Parts after the second are dropped.
    EXPECT_EQ(Song::splitDisplayName("Storm | Ann"), std::make_pair(QString("Storm"), QString("Ann")));
    EXPECT_EQ(Song::splitDisplayName("Storm | Ann | Extra"), std::make_pair(QString("Storm"), QString("Ann")));
    EXPECT_EQ(Song::splitDisplayName("Storm"), std::make_pair(QString("Storm"), QString("Unknown")));
    EXPECT_EQ(Song::splitDisplayName("A|B"), std::make_pair(QString("A|B"), QString("Unknown")));
}

TEST(Trigger, HoldsExactlyOneSide)
{
    const Trigger m = Trigger::mood(GameMood::Fighting, QStringLiteral("roll for initiative"));
    // A mood sits on the left and a location on the right, and the side not in use reads as empty.
    EXPECT_EQ(m.value.left(), GameMood::Fighting);
    EXPECT_FALSE(m.value.right().has_value());
    const Trigger l = Trigger::location(GameLocation::Cave);
    EXPECT_EQ(l.value.right(), GameLocation::Cave);
    EXPECT_FALSE(l.utterance.has_value());
}
