/*
 * Feeds JSON maps to the room state and room member parsers and checks which input is repaired,
 * which is replaced by a default and which fails. Missing keys are accepted, some odd values are
 * bent into range or dropped, and the remaining wrong types throw TypeError for the whole map. How
 * strict the reading is differs from key to key, so the tests go through the keys by name.
 */
#include <gtest/gtest.h>

#include "app/models/room_state.h"
#include "app/platform/cloud.h"
#include "app/platform/exception.h"

using namespace lumro;

namespace {
Value json(const char* text)
{
    return Value::parse(text);
}
} // namespace

TEST(RoomState, DefaultsAndReadingRules)
{
    const RoomState empty = RoomState::fromMap(Value::object());
    EXPECT_EQ(empty.mood, 0);
    EXPECT_EQ(empty.location, 16) << "a room without a location reads as Shop";
    EXPECT_EQ(empty.sceneName, std::nullopt);
    EXPECT_EQ(empty.playbackPosition, 0);
    EXPECT_FALSE(empty.playbackPositionTimestamp);
    EXPECT_TRUE(empty.playlist.isEmpty());
    EXPECT_EQ(empty.toString(),
        QStringLiteral("RoomState(mood: 0, location: 16, sceneName: null, playlist: 0 songs, currentSongIndex: 0, "
                       "currentSong: null, isPaused: false, playbackPosition: 0)"));

    // Mixes valid, odd and unknown keys in a single map, and none of them may make the parse fail.
    const RoomState s = RoomState::fromMap(json(R"({
        "mood": -3, "location": 9.8, "sceneName": "Tavern Brawl", "currentSong": "Jig", "currentAmbiance": "Rain",
        "currentImage": {"fileName": "a.png"}, "streamFriendlyFilter": true, "playbackPosition": 1500,
        "playbackPositionTimestamp": "2026-01-02T03:04:05.250Z", "isPaused": true,
        "playlist": ["Jig", 7, null], "ambiancePlaylist": "not a list", "currentSongIndex": 2, "currentAmbianceIndex": -1,
        "musicVolume": 0.5, "ambianceVolume": 1, "musicPlayerState": 2, "history": [], "userPauseStates": {"u1": true},
        "unknownKey": "kept out"})"));
    EXPECT_EQ(s.mood, 0) << "negative reads as 0";
    EXPECT_EQ(s.location, 9) << "truncated toward zero";
    EXPECT_EQ(s.sceneName, QStringLiteral("Tavern Brawl"));
    EXPECT_EQ((*s.currentImage)["fileName"], "a.png");
    EXPECT_TRUE(s.streamFriendlyFilter);
    EXPECT_EQ(s.playbackPosition, 1500);
    EXPECT_EQ(s.playbackPositionTimestamp, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 250), Qt::UTC));
    // Entries that are not strings are turned into text, not dropped, so the list keeps its length
    // of 3 and currentSongIndex 2 still points at an entry.
    EXPECT_EQ(s.playlist, (QStringList{"Jig", "7", "null"}));
    // A playlist that is not a list reads as empty instead of failing.
    EXPECT_TRUE(s.ambiancePlaylist.isEmpty());
    EXPECT_EQ(s.currentSongIndex, 2);
    // The index -1 is raised to 0.
    EXPECT_EQ(s.currentAmbianceIndex, 0);
    EXPECT_EQ(s.toString(),
        QStringLiteral("RoomState(mood: 0, location: 9, sceneName: Tavern Brawl, playlist: 3 songs, currentSongIndex: 2, "
                       "currentSong: Jig, isPaused: true, playbackPosition: 1500)"));

    EXPECT_EQ(RoomState::fromMap(json(R"({"mood": 9})")).mood, 9) << "upper bounds are the provider's job";
    // The timestamp may also arrive as a cloud timestamp instead of ISO text, and it gives the
    // same moment.
    Value stamped = Value::object();
    const QDateTime at(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
    stamped["playbackPositionTimestamp"] = cloud::timestamp(at);
    EXPECT_EQ(RoomState::fromMap(stamped).playbackPositionTimestamp, at);
}

TEST(RoomState, AWrongTypeFailsTheWholeParse)
{
    // Each map has one bad value, so a failure names the key at fault. The location 9.8 was
    // truncated above, yet playbackPosition 1500.5 fails: the position must be a whole number. In
    // userPauseStates the values are checked as well, so a 1 is not taken for true.
    for (const char* bad : {
             R"({"playbackPosition": 1500.5})",
             R"({"playbackPosition": "1500"})",
             R"({"mood": "2"})",
             R"({"sceneName": 4})",
             R"({"isPaused": "yes"})",
             R"({"currentImage": "a.png"})",
             R"({"playbackPositionTimestamp": "yesterday"})",
             R"({"musicVolume": "loud"})",
             R"({"musicPlayerState": 1.5})",
             R"({"history": {}})",
             R"({"userPauseStates": {"u1": 1}})",
         }) {
        EXPECT_THROW(RoomState::fromMap(json(bad)), TypeError) << bad;
    }
}

TEST(RoomMember, FieldsColoursAndValidation)
{
    const RoomMember d = RoomMember::fromMap(Value::object());
    EXPECT_EQ(d, (RoomMember{QString(), QStringLiteral("Anonymous"), QStringLiteral("member"), false, false, std::nullopt}));

    const RoomMember m = RoomMember::fromMap(json(R"({"userId": "u1", "displayName": "Ann", "role": "host",
        "isActive": true, "booted": true, "color": 4293212469, "permissions": {"control": true},
        "lastSeen": {"_seconds": 1700000000, "_nanoseconds": 0}})"));
    EXPECT_EQ(m.userId, QStringLiteral("u1"));
    EXPECT_TRUE(m.booted);
    // The number 4293212469 is 0xFFE53935 and would not fit a signed 32-bit integer, hence the
    // 64-bit type.
    EXPECT_EQ(m.color, std::int64_t{0xFFE53935}) << "a colour above 2^31 stays as it is";

    // A booted flag that is not a boolean reads as false, and a colour that is not a number as
    // none. Neither fails the parse, unlike the fields in the list below.
    EXPECT_FALSE(RoomMember::fromMap(json(R"({"booted": "true"})")).booted);
    EXPECT_EQ(RoomMember::fromMap(json(R"({"color": 12.9})")).color, 12);
    EXPECT_EQ(RoomMember::fromMap(json(R"({"color": "red"})")).color, std::nullopt);
    // The seconds are accepted with or without the leading underscore, and the nanoseconds may be
    // missing.
    EXPECT_NO_THROW(RoomMember::fromMap(json(R"({"lastSeen": {"seconds": 5}})")));
    Value stamped = Value::object();
    // The real current time does no harm here, since only the absence of an exception is checked.
    stamped["lastSeen"] = cloud::timestamp(QDateTime::currentDateTimeUtc());
    EXPECT_NO_THROW(RoomMember::fromMap(stamped));

    // The permissions must be a map of booleans, and a lastSeen map needs a seconds key; "when"
    // does not stand in for it.
    for (const char* bad : {R"({"permissions": {"control": "yes"}})", R"({"permissions": []})",
             R"({"lastSeen": {"when": 5}})", R"({"lastSeen": "today"})", R"({"displayName": 3})"}) {
        EXPECT_THROW(RoomMember::fromMap(json(bad)), TypeError) << bad;
    }
}
