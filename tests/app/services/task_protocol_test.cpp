// The bridge's vocabulary: how each end picks the meaning of a message, the room snapshot
// shapes and the request/reply pairs.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "app/platform/logging.h"
#include "app/services/task_protocol.h"
#include "tests/support/log_capture.h"

namespace lumro {
namespace {

// Malformed text makes parse throw, so a typo in a table row fails its test instead of passing as
// an unreadable message.
Value protocolJson(const char* text)
{
    return Value::parse(text);
}

// Gives the keys in the order the map iterates them, which lets the snapshot tests pin key order
// as well as presence.
QStringList keysOf(const Value& map)
{
    QStringList out;
    for (const auto& [key, value] : map.items()) {
        out << QString::fromStdString(key);
    }
    return out;
}

// Flattens a choice into one string so that a table row can state all of it. A command takes
// precedence over the membership word, but the flags are appended after any outcome: {"isHost":
// false, "somethingElse": 1} reads "unknown isHost=false". An unset flag adds nothing, which keeps
// it distinct from false.
QString engineReading(const Value& message)
{
    const TaskCommandChoice c = chooseTaskCommand(message);
    QString out = c.command ? QString::fromLatin1(taskCommandKey(*c.command))
                            : (c.membershipOnly ? QStringLiteral("membership") : QStringLiteral("unknown"));
    if (c.inRoom) {
        out += *c.inRoom ? QStringLiteral(" inRoom=true") : QStringLiteral(" inRoom=false");
    }
    if (c.isHost) {
        out += *c.isHost ? QStringLiteral(" isHost=true") : QStringLiteral(" isHost=false");
    }
    return out;
}

// The UI's reading has no membership outcome, so a message holding only inRoom and isHost comes
// out as "unknown" here.
QString uiReading(const Value& message)
{
    const auto m = chooseEngineMessage(message);
    return m ? QString::fromLatin1(engineMessageKey(*m)) : QStringLiteral("unknown");
}

TEST(TaskProtocol, TheEngineTakesTheFirstCommandKeyThatCounts)
{
    // Where a row has several keys, the winner shows their rank: setMoodForRoom beats setMood
    // although it is written second. A key that does not count is skipped rather than ending the
    // search, so a false getMusicPosition lets setMood through. setLocationFromRoom reads back as
    // setMoodFromRoom because the reading names the command, not the key that was found. A
    // non-bool inRoom still marks membership but leaves its flag unset.
    const struct {
        const char* message;
        const char* reading;
    } rows[] = {
        {R"({"listen": true})", "listen"},
        {R"({"listen": false})", "listen"}, // only the key counts
        {R"({"listen": null})", "unknown"}, // null never counts
        {R"({"listen": null, "stopListening": true})", "stopListening"},
        {R"({"getMusicPosition": false})", "unknown"}, // true only
        {R"({"getMusicPosition": 1})", "unknown"},
        {R"({"getMusicPosition": false, "setMood": 2})", "setMood"},
        {R"({"getMusicPosition": true, "setMood": 2})", "getMusicPosition"},
        {R"({})", "unknown"},
        {R"([{"listen": true}])", "unknown"},
        {R"({"inRoom": true, "isHost": false})", "membership inRoom=true isHost=false"},
        {R"({"isHost": true})", "membership isHost=true"},
        {R"({"inRoom": "yes"})", "membership"},
        {R"({"inRoom": true, "listen": true})", "listen inRoom=true"},
        {R"({"isHost": false, "somethingElse": 1})", "unknown isHost=false"},
        {R"({"setPlaylistFromRoom": true, "playbackIntent": {"type": "setPlaylist"}})", "playbackIntent"},
        {R"({"setPlaylistFromRoom": true, "playlist": []})", "setPlaylistFromRoom"},
        {R"({"setPlaylistFromRoom": false, "playlist": []})", "unknown"},
        {R"({"syncPlaybackFromRoom": true, "isPaused": true})", "syncPlaybackFromRoom"},
        {R"({"setLocationFromRoom": 3})", "setMoodFromRoom"},
        {R"({"setMood": 1, "setMoodForRoom": 2})", "setMoodForRoom"},
        {R"({"resetMicrophone": false, "resetSession": {"resetMicrophone": true}})", "resetSession"},
        {R"({"audioChunk": "", "listen": true})", "audioChunk"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(engineReading(protocolJson(row.message)), QString::fromLatin1(row.reading)) << row.message;
    }
}

TEST(TaskProtocol, TheUiTakesTheFirstMessageKeyPresentWhateverItsValue)
{
    // Unlike the engine's rule, null and false count here: {"ready": false, "error": ...} is
    // "ready", and a null song still beats songPath. The two mood and location rows differ only in
    // key order and must read alike.
    const struct {
        const char* message;
        const char* reading;
    } rows[] = {
        {R"({"ready": false, "error": "Exception: boom"})", "ready"},
        {R"({"asrReady": false, "asrFailed": false})", "asrReady"},
        {R"({"decoded": {"transcript": "hi"}, "asrProcessing": false})", "decoded"},
        {R"({"mood": 1, "location": 2})", "mood"},
        {R"({"location": 2, "mood": 1})", "mood"},
        {R"({"song": null, "songPath": null})", "song"},
        {R"({"pendingChange": null})", "pendingChange"},
        {R"({"getMusicPosition": false})", "getMusicPosition"},
        {R"({"showPromptedChangesModal": null})", "showPromptedChangesModal"},
        {R"({"pendingChange": {"moodName": "Fighting"}, "pendingChangeReplace": true})", "pendingChange"},
        {R"({"inRoom": true, "isHost": false})", "unknown"},
        {R"({"listen": true})", "unknown"},
        {R"({})", "unknown"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(uiReading(protocolJson(row.message)), QString::fromLatin1(row.reading)) << row.message;
    }
}

// Of any two keys of a list, the earlier one wins, whatever order the map holds them in.
TEST(TaskProtocol, BothListsDecideByTheirOwnOrderNotTheMessages)
{
    // Each pair i < j is tried once, with the later key inserted first so that the map's order
    // opposes the list's. A reader that walked the message instead of the list would pick j and
    // fail.
    for (std::size_t i = 0; i < kTaskCommandKeys.size(); ++i) {
        for (std::size_t j = i + 1; j < kTaskCommandKeys.size(); ++j) {
            // The value has to be true, since some command keys count for nothing else; true
            // satisfies both kinds of key.
            const Value message = Value::object({{kTaskCommandKeys[j].key, true}, {kTaskCommandKeys[i].key, true}});
            EXPECT_EQ(chooseTaskCommand(message).command, kTaskCommandKeys[i].command)
                << kTaskCommandKeys[i].key << " before " << kTaskCommandKeys[j].key;
        }
    }
    for (std::size_t i = 0; i < kEngineMessageKeys.size(); ++i) {
        for (std::size_t j = i + 1; j < kEngineMessageKeys.size(); ++j) {
            // Null is enough on this side, because presence alone decides. The same message would
            // give the engine nothing to pick.
            const Value message =
                Value::object({{kEngineMessageKeys[j].key, nullptr}, {kEngineMessageKeys[i].key, nullptr}});
            EXPECT_EQ(chooseEngineMessage(message), kEngineMessageKeys[i].message)
                << kEngineMessageKeys[i].key << " before " << kEngineMessageKeys[j].key;
        }
    }
}

TEST(TaskProtocol, EachEndLogsWhatItCannotRead)
{
    test::LogCapture logs;
    const Logger engine(QStringLiteral("LumroTaskHandlerCore"));
    const Logger ui(QStringLiteral("AppState"));
    // Eight reads give four records. The empty map is unknown to both ends, a false
    // getMusicPosition only to the engine, and {"listen": 1} only to the UI. The membership
    // message is logged by neither, although neither finds a key of its own list in it. The levels
    // differ too: SEVERE for the engine, INFO for the UI.
    for (const char* message : {R"({})", R"({"getMusicPosition": false})", R"({"inRoom": true})", R"({"listen": 1})"}) {
        (void)readTaskCommand(protocolJson(message), engine);
        (void)readEngineMessage(protocolJson(message), ui);
    }
    EXPECT_EQ(logs.records,
        (QStringList{
            "LumroTaskHandlerCore SEVERE Unknown command : {}",
            "AppState INFO Unknown command : {}",
            "LumroTaskHandlerCore SEVERE Unknown command : {\"getMusicPosition\":false}",
            "AppState INFO Unknown command : {\"listen\":1}",
        }));
}

TEST(TaskProtocol, RoomSnapshotsHaveTheirFixedShapes)
{
    // The ambiance fields and the timestamp are left unset on purpose of the checks below: an
    // unset ambiance is sent as null, while an unset timestamp leaves its key out.
    RoomPlaybackFields fields;
    fields.playlist = {QStringLiteral("Song | A")};
    fields.currentSongIndex = 0;
    fields.currentSong = QStringLiteral("Song | A");
    fields.currentImage = protocolJson(R"({"path": "http://h/cave.png", "credit": null})");
    fields.playbackPosition = 1500;
    fields.isPaused = true;

    const Value playlist = playlistSnapshotMessage(fields, true);
    EXPECT_EQ(keysOf(playlist).join(','),
        "playbackIntent,setPlaylistFromRoom,playlist,ambiancePlaylist,currentSongIndex,currentAmbianceIndex,"
        "currentSong,currentAmbiance,currentImage,playbackPosition,isPaused");
    // The second argument of playlistSnapshotMessage ends up as hasAuthority inside the intent,
    // not as a key at the top level.
    EXPECT_EQ(playlist["playbackIntent"], protocolJson(R"({"type": "setPlaylist", "source": "roomSnapshot",
        "sessionMode": "room", "hasAuthority": true, "reason": "roomPlaylistSnapshot",
        "metadata": {"snapshotKind": "playlist"}})"));
    EXPECT_EQ(playlist["currentAmbiance"], nullptr);
    // The snapshot also carries setPlaylistFromRoom, but playbackIntent ranks earlier in the
    // command list, so the engine handles it as an intent.
    EXPECT_EQ(chooseTaskCommand(playlist).command, TaskCommand::playbackIntent);

    fields.playbackPositionTimestamp = QStringLiteral("2026-01-01T12:00:00.000Z");
    // Once set, the timestamp sits between playbackPosition (index 9) and isPaused, which it
    // pushes from 10 to 11.
    EXPECT_EQ(keysOf(playlistSnapshotMessage(fields, false)).indexOf("playbackPositionTimestamp"), 10);

    // A missing song is sent as an explicit null rather than dropped, so the receiver can tell "no
    // song" from "not mentioned".
    const Value transport = transportSnapshotMessage(false, std::nullopt, QStringLiteral("Rain"), false);
    EXPECT_EQ(transport, protocolJson(R"({"playbackIntent": {"type": "applyRoomSnapshot", "source": "roomSnapshot",
        "sessionMode": "room", "hasAuthority": false, "reason": "roomTransportSnapshot",
        "metadata": {"snapshotKind": "transport"}}, "syncPlaybackFromRoom": true, "isPaused": false,
        "currentSong": null, "currentAmbiance": "Rain"})"));
    EXPECT_EQ(keysOf(transport).join(','), "playbackIntent,syncPlaybackFromRoom,isPaused,currentSong,currentAmbiance");
    EXPECT_EQ(chooseTaskCommand(transport).command, TaskCommand::playbackIntent);

    // The fields still hold the timestamp set above, yet neither payload below includes it. The
    // room-create payload also leaves out currentSong and currentAmbiance, and both put mood,
    // location and sceneName first.
    EXPECT_EQ(keysOf(roomPlaylistSyncPayload(2, 9, QStringLiteral("Forest"), fields)).join(','),
        "mood,location,sceneName,playlist,ambiancePlaylist,currentSongIndex,currentAmbianceIndex,currentSong,"
        "currentAmbiance,currentImage,playbackPosition,isPaused");
    EXPECT_EQ(keysOf(playbackInfoForRoomCreatePayload(2, 9, QStringLiteral("Forest"), fields)).join(','),
        "mood,location,sceneName,playlist,ambiancePlaylist,currentSongIndex,currentAmbianceIndex,currentImage,"
        "playbackPosition,isPaused");
    EXPECT_EQ(membershipMessage(true, false), protocolJson(R"({"inRoom": true, "isHost": false})"));
    EXPECT_TRUE(chooseTaskCommand(membershipMessage(true, false)).membershipOnly);
}

TEST(TaskProtocol, ARequestAndItsReplyCarryTheSameKey)
{
    // The request carries true because a command such as getMusicPosition counts only then. The
    // reply is tried with null because the UI looks at the key alone. Adding a pair therefore
    // needs its key in both lists.
    for (const TaskRequestPair& pair : kTaskRequestPairs) {
        const std::optional<Value> request = taskRequestMessage(pair.request);
        // Stops the test before the dereference below if a pair has no request message.
        ASSERT_TRUE(request);
        EXPECT_EQ(*request, Value::object({{pair.key, true}}));
        EXPECT_EQ(chooseTaskCommand(*request).command, pair.request) << pair.key;
        EXPECT_EQ(chooseEngineMessage(Value::object({{pair.key, nullptr}})), pair.reply) << pair.key;
    }
    // listen expects no paired reply, so there is no request to build for it.
    EXPECT_EQ(taskRequestMessage(TaskCommand::listen), std::nullopt);
}

// Random maps of plain values, keys drawn mostly from the vocabulary: neither end throws,
// each pick obeys its rule, and every map an end cannot read is logged by that end.
TEST(TaskProtocol, SurvivesRandomMessages)
{
    // The fixed seed and plain modulo draws repeat the same messages on each run, so a failing
    // round can be reproduced.
    std::mt19937 rng(20260117);
    std::vector<std::string> keys;
    for (const auto& k : kTaskCommandKeys) {
        keys.emplace_back(k.key);
    }
    for (const auto& k : kEngineMessageKeys) {
        keys.emplace_back(k.key);
    }
    // Adds the membership keys and near misses: an empty key, a trailing space, a different case
    // and bytes that are not valid UTF-8. Keys found in both lists were added twice above and are
    // drawn more often.
    keys.insert(keys.end(), {"inRoom", "isHost", "", "listen ", "Listen", "\xff\xfe"});
    const auto randomText = [&rng] {
        std::string s(rng() % 6, ' ');
        for (char& c : s) {
            c = static_cast<char>(rng() % 256);
        }
        return s;
    };
    // A std::function because the lambda calls itself. Lists and maps are cases 6 and up, which
    // can be drawn only while depth is above zero, so the recursion ends.
    std::function<Value(int)> randomValue = [&](int depth) -> Value {
        switch (rng() % (depth > 0 ? 8 : 6)) {
        case 0:
            return nullptr;
        case 1:
            return rng() % 2 == 0;
        case 2:
            // The cast precedes the subtraction because rng() is unsigned, and 0 - 3 would wrap to
            // a huge number instead of giving -3.
            return static_cast<std::int64_t>(rng() % 7) - 3;
        case 3:
            return static_cast<double>(rng() % 100) / 7.0;
        case 4:
            return randomText();
        case 5:
            // A second source of true besides case 1, so that keys which count only when true are
            // picked more often.
            return true;
        case 6: {
            Value list = Value::array();
            for (unsigned i = rng() % 3; i > 0; --i) {
                list.push_back(randomValue(depth - 1));
            }
            return list;
        }
        default: {
            Value map = Value::object();
            for (unsigned i = rng() % 3; i > 0; --i) {
                map[keys[rng() % keys.size()]] = randomValue(depth - 1);
            }
            return map;
        }
        }
    };

    test::LogCapture logs;
    const Logger engine(QStringLiteral("LumroTaskHandlerCore"));
    const Logger ui(QStringLiteral("AppState"));
    // A slow machine stops after 20 seconds with fewer rounds, and that is not a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < deadline; ++round) {
        Value message = Value::object();
        // Draws zero to four entries, about one key in five being random bytes. A repeated key
        // overwrites the earlier value, so the map may end up smaller.
        for (unsigned i = rng() % 5; i > 0; --i) {
            message[rng() % 5 == 0 ? randomText() : keys[rng() % keys.size()]] = randomValue(2);
        }
        // Taken before both reads, so the difference afterwards is what this round logged. The
        // engine reads first, which puts its record, if there is one, at this index.
        const qsizetype before = logs.records.size();
        const TaskCommandChoice command = readTaskCommand(message, engine);
        const std::optional<EngineMessage> reading = readEngineMessage(message, ui);

        // The engine's pick: no earlier key counts, its own does.
        bool found = false;
        // Restates the engine's rule independently of chooseTaskCommand: walk the list in order
        // and stop at the first key that is exactly true, or merely not null, depending on
        // trueOnly.
        for (const auto& k : kTaskCommandKeys) {
            const Value* v = value::find(message, k.key);
            const bool counts = v && (k.trueOnly ? *v == true : !v->is_null());
            if (counts) {
                // The replace handler is needed because keys and strings may hold invalid UTF-8,
                // on which a default dump would throw while building the failure text.
                ASSERT_EQ(command.command, k.command) << message.dump(-1, ' ', false, Value::error_handler_t::replace);
                found = true;
                break;
            }
        }
        if (!found) {
            ASSERT_EQ(command.command, std::nullopt);
        }
        const bool unknownToEngine = !command.command && !command.membershipOnly;
        const bool unknownToUi = !reading && !isMembershipOnly(message);
        // Each end adds zero or one record. A map with only membership keys adds none, so the UI's
        // side must exclude it explicitly.
        ASSERT_EQ(logs.records.size() - before, qsizetype(unknownToEngine) + qsizetype(unknownToUi));
        if (unknownToEngine) {
            // The count check above guarantees that this index exists. Only the prefix is
            // compared, since the rest is the random map.
            EXPECT_TRUE(logs.records[before].startsWith("LumroTaskHandlerCore SEVERE Unknown command : {"));
        }
    }
}

} // namespace
} // namespace lumro
