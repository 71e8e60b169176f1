/*
 * Checks the rules for a room's join codes, state updates, member entries and join attempts
 * through plain calls whose outcome is the return value. Normalizing a code or cleaning a name
 * gives an empty optional for bad input, while the state check gives one for good input and a
 * reason text otherwise. Random numbers and the time are passed in, so results are exact and no
 * test waits. The rate limiter is the one object here that carries state from call to call.
 */
#include <gtest/gtest.h>

#include "backend/room_rules.h"

using namespace lumro;
using namespace lumro::backend;

TEST(RoomRules, JoinCodes)
{
    std::uint32_t next = 0;
    // The source yields 0, 7, 14 and 21, which pick A, H, O and V, so letters count from A as 0
    // and each takes one draw. The bound must be above 21 for this code to come out.
    const auto code = rooms::newJoinCode([&](std::uint32_t bound) { return next++ * 7 % bound; });
    EXPECT_EQ(code, "AHOV");
    EXPECT_EQ(rooms::normalizeJoinCode(Value(" ahov ")), "AHOV");
    // Wrong lengths, a digit, a non-ASCII letter and values that are not text are refused, whereas
    // lower case and outer spaces were repaired above.
    for (const Value& bad : {Value("AHO"), Value("AHOVX"), Value("AH0V"), Value("ÄHOV"), Value(1234), Value()}) {
        EXPECT_EQ(rooms::normalizeJoinCode(bad), std::nullopt) << bad.dump();
    }
}

TEST(RoomRules, StateUpdatesHoldOnlyRoomStateFieldsOfTheirType)
{
    EXPECT_EQ(rooms::checkStateUpdates(Value::parse(R"({
        "mood": 2, "location": 16, "sceneName": "Tavern Brawl", "currentSong": null, "currentImage": {"fileName": "a"},
        "streamFriendlyFilter": true, "playbackPosition": 1200, "playbackPositionTimestamp": "2026-01-01T00:00:00Z",
        "isPaused": false, "playlist": ["A", "B"], "ambiancePlaylist": [], "currentSongIndex": 0,
        "currentAmbianceIndex": 1, "musicVolume": 0.5, "ambianceVolume": 1, "musicPlayerState": 2, "history": [],
        "userPauseStates": {"u1": true}})")),
        std::nullopt);
    EXPECT_EQ(rooms::checkStateUpdates(Value::object()), std::nullopt);

    // The exact reason text is compared, field name included. 4294967296 is 2^32, one more than 32
    // unsigned bits hold, and gets the same reason as a negative or fractional number.
    const std::pair<const char*, const char*> refused[] = {
        {R"([])", "\"updates\" must be a map"},
        {R"({"members": {}})", "\"members\" is not a room state field"},
        {R"({"ended": true})", "\"ended\" is not a room state field"},
        {R"({"mood": "2"})", "\"mood\" must be a whole number from 0"},
        {R"({"mood": -1})", "\"mood\" must be a whole number from 0"},
        {R"({"location": 2.5})", "\"location\" must be a whole number from 0"},
        {R"({"currentSongIndex": 4294967296})", "\"currentSongIndex\" must be a whole number from 0"},
        {R"({"playbackPosition": 1.5})", "\"playbackPosition\" must be a whole number"},
        {R"({"playlist": ["A", 3]})", "\"playlist\" must be a list of texts"},
        {R"({"playlist": "A"})", "\"playlist\" must be a list of texts"},
        {R"({"userPauseStates": {"u1": 1}})", "\"userPauseStates\" must be a map of true or false"},
        {R"({"isPaused": "no"})", "\"isPaused\" must be true or false"},
        {R"({"currentImage": "a.png"})", "\"currentImage\" must be a map"},
        {R"({"playbackPositionTimestamp": 5})", "\"playbackPositionTimestamp\" must be an RFC 3339 timestamp text"},
        {R"({"history": {}})", "\"history\" must be a list"},
    };
    for (const auto& [updates, reason] : refused) {
        EXPECT_EQ(rooms::checkStateUpdates(Value::parse(updates)), std::string(reason)) << updates;
    }

    // A scene name alone needs no control, but adding mood to it does.
    EXPECT_FALSE(rooms::needsControl(Value::parse(R"({"sceneName": "Dungeon Crawl"})")));
    EXPECT_TRUE(rooms::needsControl(Value::parse(R"({"sceneName": "Dungeon Crawl", "mood": 1})")));
    EXPECT_FALSE(rooms::needsControl(Value::object()));
}

TEST(RoomRules, StateUpdatesAreBoundedInSizeYetHoldWhatARoomUses)
{
    // Repeats the piece n times, so n counts characters while a two-byte piece doubles the bytes:
    // 500 of "\xc3\xa9" are 1000 bytes and must still pass as 500 characters.
    const auto text = [](std::size_t n, const char* piece = "a") {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            out += piece;
        }
        return out;
    };
    // A catalogue of a few hundred rows as the playlists, a long song name, a picture row.
    Value playlist = Value::array();
    for (int i = 0; i < 600; ++i) {
        playlist.push_back("Song number " + std::to_string(i) + " | Some Artist With A Long Name");
    }
    // Each playlist has 600 texts of at most 46 characters, about 29 KB as JSON, which stays below
    // 500 characters a text, 2000 entries and 128 KiB a value.
    const Value roomUse{{"sceneName", text(rooms::maxStateTextLength, "\xc3\xa9")}, {"playlist", playlist},
        {"ambiancePlaylist", playlist}, {"currentSong", playlist[599]},
        {"currentImage", {{"Display Name", "Harbour"}, {"Hyperlink", "http://127.0.0.1:8787/v0/b/x/o/a.png?alt=media"}}}};
    EXPECT_EQ(rooms::checkStateUpdates(roomUse), std::nullopt);

    // Most rows lie just past one limit: 501 characters, 2001 entries, or a text that fills the
    // byte limit so that its JSON quotes and brackets push it over. The long text in history meets
    // the byte limit, not the 500 characters that bind playlist texts.
    const std::pair<Value, const char*> refused[] = {
        {Value{{"sceneName", text(1024000)}}, "\"sceneName\" must be at most 500 characters"},
        {Value{{"currentAmbiance", text(rooms::maxStateTextLength + 1, "\xc3\xa9")}},
            "\"currentAmbiance\" must be at most 500 characters"},
        {Value{{"playlist", Value::array({text(501)})}}, "\"playlist\" may hold texts of at most 500 characters"},
        {Value{{"ambiancePlaylist", Value(std::vector<Value>(rooms::maxStateListLength + 1, Value("x")))}},
            "\"ambiancePlaylist\" may hold at most 2000 entries"},
        {Value{{"history", Value(std::vector<Value>(rooms::maxStateListLength + 1, Value(1)))}},
            "\"history\" may hold at most 2000 entries"},
        {Value{{"currentImage", {{"a", text(rooms::maxStateValueBytes)}}}},
            "\"currentImage\" must be at most 128 KiB as JSON"},
        {Value{{"history", Value::array({text(rooms::maxStateValueBytes)})}}, "\"history\" must be at most 128 KiB as JSON"},
    };
    for (const auto& [updates, reason] : refused) {
        // The dump is cut to 80 bytes because some of these values run to a megabyte.
        EXPECT_EQ(rooms::checkStateUpdates(updates), std::string(reason)) << updates.dump().substr(0, 80);
    }
}

TEST(RoomRules, DisplayNamesAndMembers)
{
    EXPECT_EQ(rooms::cleanDisplayName("  Ann the Bard \n"), "Ann the Bard");
    EXPECT_EQ(rooms::cleanDisplayName(" \t "), std::nullopt);
    // Exactly 40 characters pass, and 41 are refused rather than cut short.
    EXPECT_EQ(rooms::cleanDisplayName(std::string(40, 'x')), std::string(40, 'x'));
    EXPECT_EQ(rooms::cleanDisplayName(std::string(41, 'x')), std::nullopt);
    std::string umlauts;
    for (int i = 0; i < 40; ++i) {
        umlauts += "ü";
    }
    EXPECT_TRUE(rooms::cleanDisplayName(umlauts)) << "counted in characters, not bytes";

    const Value host = rooms::memberEntry("u1", "Ann", true, 0);
    // Comparing the dumped text also fixes the order of the keys, which is not alphabetical.
    EXPECT_EQ(host.dump(),
        R"({"userId":"u1","displayName":"Ann","role":"host","isActive":true,"booted":false,)"
        R"("color":4293212469,"permissions":{}})");
    EXPECT_EQ(rooms::memberEntry("u7", "Bo", false, 7)["color"], 0xFF1E88E5);
    EXPECT_EQ(rooms::memberEntry("u7", "Bo", false, 7)["role"], "member");
}

TEST(RoomRules, JoinFailuresAreLimitedPerAccountInAWindow)
{
    // Three failures, noted at 1000, 1001 and 1002, fill the limit. One counts while it is younger
    // than 60000 ms: at 60999 the first is 59999 old, at 61000 it drops out and two remain. Asking
    // with allowed() adds nothing to the count; only note() does.
    rooms::RateWindow limiter(3, 60'000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.allowed("u1", 1000 + i));
        limiter.note("u1", 1000 + i);
    }
    EXPECT_FALSE(limiter.allowed("u1", 2000));
    EXPECT_TRUE(limiter.allowed("u2", 2000)) << "another account is not held back";
    EXPECT_FALSE(limiter.allowed("u1", 60'999));
    EXPECT_TRUE(limiter.allowed("u1", 61'000)) << "the first failure left the window";
}
