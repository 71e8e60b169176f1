/*
 * Pins how a playback intent is read from and written to its map form, and how a session state
 * picks its current track. Intents are made either by fromMap from parsed JSON or by naming their
 * fields, then sent through toMap, copyWith and back to see what survives. The cases turn on input
 * that is absent, null or of the wrong type, because there the fields differ: some fall back and
 * one throws. The tests share no state.
 */
#include <gtest/gtest.h>

#include "app/platform/exception.h"
#include "app/services/playback_pipeline_models.h"

using namespace lumro;

TEST(PlaybackIntent, FromEmptyMapTakesDefaults)
{
    // A map without requestedAt takes the current time, which can't be known exactly, so the test
    // sets a lower bound read before the call.
    const QDateTime before = QDateTime::currentDateTime();
    const PlaybackIntent intent = PlaybackIntent::fromMap(Value::object());
    EXPECT_EQ(intent.type, PlaybackIntentType::play);
    EXPECT_EQ(intent.source, PlaybackIntentSource::system);
    EXPECT_EQ(intent.sessionMode, PlaybackSessionMode::solo);
    EXPECT_FALSE(intent.hasAuthority);
    EXPECT_FALSE(intent.direction.has_value());
    EXPECT_EQ(intent.reason, QStringLiteral("unspecified"));
    EXPECT_GE(intent.requestedAt, before);
    EXPECT_FALSE(intent.playbackPosition.has_value());
    EXPECT_FALSE(intent.streamFriendlyFilter.has_value());
    EXPECT_TRUE(intent.metadata.empty());
}

TEST(PlaybackIntent, FromMapReadsLeniently)
{
    struct Case {
        const char* json;
        std::optional<PlaybackDirection> direction;
        std::optional<Millis> position;
        bool authority;
    };
    // An unknown direction such as "sideways" becomes forward, while null stays absent. A
    // fractional position is rounded, 1234.6 to 1235 ms. Text is not converted: "1234" gives no
    // position and "true" gives no authority.
    const Case cases[] = {
        {R"({"direction": "sideways", "playbackPositionMs": 1234.6, "hasAuthority": true})", PlaybackDirection::forward,
            Millis(1235), true},
        {R"({"direction": null, "playbackPositionMs": "1234", "hasAuthority": "true"})", std::nullopt, std::nullopt, false},
        {R"({"direction": "backward", "playbackPositionMs": 42})", PlaybackDirection::backward, Millis(42), false},
    };
    for (const auto& c : cases) {
        const PlaybackIntent intent = PlaybackIntent::fromMap(Value::parse(c.json));
        EXPECT_EQ(intent.direction, c.direction) << c.json;
        EXPECT_EQ(intent.playbackPosition, c.position) << c.json;
        EXPECT_EQ(intent.hasAuthority, c.authority) << c.json;
    }
    EXPECT_EQ(PlaybackIntent::fromMap(Value::parse(R"({"type": "nonsense"})")).type, PlaybackIntentType::play);
    // Unlike the fields above, the filter is strict: a number in place of a boolean throws instead
    // of falling back.
    EXPECT_THROW(PlaybackIntent::fromMap(Value::parse(R"({"streamFriendlyFilter": 1})")), TypeError);
}

TEST(PlaybackIntent, MapFormRoundTripsAndAlwaysCarriesNullableKeys)
{
    PlaybackIntent intent{.type = PlaybackIntentType::seekToRoomPosition,
        .source = PlaybackIntentSource::roomSnapshot,
        .sessionMode = PlaybackSessionMode::room,
        .hasAuthority = true,
        .reason = QStringLiteral("roomPlaylistSnapshotSeek"),
        .requestedAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)),
        .playbackPosition = Millis(1500)};
    const Value bare = intent.toMap();
    std::vector<std::string> keys;
    for (const auto& [k, v] : bare.items()) {
        keys.push_back(k);
    }
    // The vectors are compared in order, so the order of writing counts too. The unset direction
    // and filter still have their keys, while the empty metadata writes none.
    EXPECT_EQ(keys,
        (std::vector<std::string>{"type", "source", "sessionMode", "hasAuthority", "direction", "reason", "requestedAt",
            "playbackPositionMs", "streamFriendlyFilter"}));
    EXPECT_TRUE(bare["direction"].is_null());
    EXPECT_EQ(bare["requestedAt"], "2026-03-04T05:06:07.089");

    intent.metadata["isPaused"] = true;
    const PlaybackIntent back = PlaybackIntent::fromMap(intent.toMap());
    EXPECT_EQ(back.toMap(), intent.toMap());
    EXPECT_TRUE(back.metadataFlag(playback_metadata::kIsPaused));

    const PlaybackIntent changed = intent.copyWith({.type = PlaybackIntentType::pause, .reason = QStringLiteral("x")});
    EXPECT_EQ(changed.type, PlaybackIntentType::pause);
    EXPECT_EQ(changed.playbackPosition, Millis(1500)) << "absent arguments keep the field";
    EXPECT_EQ(changed.metadata, intent.metadata);
}

// The map form keeps requestedAt as it was written: a local time without designator, "Z"
// and offsets as they came, so an intent survives a round trip through its map unchanged.
TEST(PlaybackIntent, RequestedAtKeepsItsZoneDesignator)
{
    for (const char* text : {"2026-03-04T05:06:07.089", "2026-03-04T05:06:07.089Z", "2026-03-04T05:06:07.089+02:00"}) {
        const Value map = Value::object({{"reason", "x"}, {"requestedAt", text}});
        const PlaybackIntent intent = PlaybackIntent::fromMap(map);
        // The text is compared, not the time: QDateTime treats times that name the same instant as
        // equal, so a lost +02:00 would show only here.
        EXPECT_EQ(intent.toMap()["requestedAt"], text);
        EXPECT_EQ(PlaybackIntent::fromMap(intent.toMap()).requestedAt, intent.requestedAt) << text;
    }
    const PlaybackIntent utc{.type = PlaybackIntentType::pause,
        .source = PlaybackIntentSource::user,
        .sessionMode = PlaybackSessionMode::solo,
        .hasAuthority = true,
        .reason = QStringLiteral("manualPause"),
        .requestedAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC)};
    EXPECT_EQ(utc.toMap()["requestedAt"], "2026-03-04T05:06:07.089Z");
}

TEST(PlaybackSessionState, CurrentTrackIsClamped)
{
    PlaybackSessionState state;
    EXPECT_FALSE(state.currentSong().has_value());
    state.playlist = {{QStringLiteral("a"), false}, {QStringLiteral("b"), false}, {QStringLiteral("c"), true}};
    // Three tracks allow indexes 0 to 2, so 7 is held to 2 and gives "c", and -2 is held to 0 and
    // gives "a".
    for (const auto& [index, name] : std::vector<std::pair<int, QString>>{{7, "c"}, {-2, "a"}, {1, "b"}}) {
        state.currentSongIndex = index;
        EXPECT_EQ(state.currentSong()->name, name) << index;
    }
    // enumToString puts the type name before the value; enumName gives the value alone.
    EXPECT_EQ(enumToString(PlaybackIntentType::applyRoomSnapshot), QStringLiteral("PlaybackIntentType.applyRoomSnapshot"));
    EXPECT_EQ(enumName(AudioPlaybackResult::timedOut), QStringLiteral("timedOut"));
}
