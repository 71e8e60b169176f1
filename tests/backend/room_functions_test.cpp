// The room functions on the in-process server: who may do what, and the documents they write.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include "backend/backend.h"
#include "backend/backend_server.h"
#include "backend/document_store.h"
#include "tests/support/backend_test_client.h"

using namespace lumro;
using namespace lumro::backend;
using namespace lumro::test;

namespace {

struct Player {
    std::string uid;
    std::string token;
};

BackendConfig memoryConfig(const QTemporaryDir& dir, const std::int64_t* clockShiftMs = nullptr)
{
    BackendConfig c;
    c.storageDir = dir.filePath("storage");
    c.passwordCost = PasswordCost::minimal();
    if (clockShiftMs) {
        c.nowMs = [clockShiftMs] { return QDateTime::currentMSecsSinceEpoch() + *clockShiftMs; };
    }
    return c;
}

qint64 msOf(const Value& stamp)
{
    return QDateTime::fromString(QString::fromStdString(stamp.get<std::string>()), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

class RoomFunctions : public ::testing::Test {
protected:
    Player signUp(const std::string& name)
    {
        const Value up = client.signUp(name + "@example.com", "secret1").json();
        return {up["localId"].get<std::string>(), up["idToken"].get<std::string>()};
    }
    HttpReply call(const char* path, const Value& body, const Player& who)
    {
        return client.post(QString::fromLatin1(path), body, who.token);
    }
    Value room() { return fromTypedFields(backend.documents().get("rooms/" + roomId)->fields); }
    // host makes a room, guest joins it.
    void openRoom()
    {
        const HttpReply made = call("/create_room", Value::parse(R"({"displayName":"Gm","name":"Untitled Room",
            "settings":{},"streamFriendlyFilter":true,"playbackState":{"mood":2,"playlist":["A"],"isPaused":false}})"),
            host);
        ASSERT_EQ(made.status, 200) << made.body.toStdString();
        EXPECT_EQ(made.header("Content-Type"), "application/json; charset=utf-8");
        roomId = made.json()["roomId"];
        code = made.json()["code"];
        const HttpReply joined = call("/join_room", Value{{"displayName", "Bo"}, {"code", code}}, guest);
        ASSERT_EQ(joined.status, 200) << joined.body.toStdString();
    }

    QTemporaryDir dir;
    std::int64_t clockShiftMs = 0; // the backend's clock runs that far ahead
    Backend backend{memoryConfig(dir, &clockShiftMs)};
    BackendServer server{backend};
    quint16 port = server.start(QHostAddress::LocalHost, 0);
    BackendClient client{QStringLiteral("http://127.0.0.1:%1").arg(port)};
    Player host = signUp("host");
    Player guest = signUp("guest");
    Player outsider = signUp("outsider");
    std::string roomId;
    std::string code;
};

} // namespace

TEST_F(RoomFunctions, CreateAndJoinWriteTheRoomTheAppReads)
{
    openRoom();
    ASSERT_EQ(code.size(), 4u);
    const Value r = room();
    EXPECT_EQ(r["code"], code);
    EXPECT_EQ(r["createdBy"], host.uid);
    EXPECT_EQ(r["ended"], false);
    EXPECT_EQ(r["settings"], Value::parse(R"({"collaborativeControl":false})"));
    EXPECT_EQ(r["state"], Value::parse(R"({"mood":2,"playlist":["A"],"isPaused":false,"streamFriendlyFilter":true})"));
    const Value& h = r["members"][host.uid];
    EXPECT_EQ(h["role"], "host");
    EXPECT_EQ(h["displayName"], "Gm");
    EXPECT_EQ(h["color"], 0xFFE53935);
    EXPECT_TRUE(h["lastSeen"].is_string());
    EXPECT_EQ(r["members"][guest.uid]["color"], 0xFF1E88E5);
    EXPECT_EQ(r["members"][guest.uid]["role"], "member");

    // The join answer, with member times in the form the app reads; joining again is harmless.
    const Value again = call("/join_room", Value{{"displayName", "Bo"}, {"code", " " + code + " "}}, guest).json();
    EXPECT_EQ(again["roomId"], roomId);
    EXPECT_EQ(again["createdBy"], host.uid);
    EXPECT_TRUE(again["members"][guest.uid]["lastSeen"]["_seconds"].is_number_integer());
    EXPECT_EQ(room()["members"].size(), 2u);
}

TEST_F(RoomFunctions, EveryFunctionChecksTheCallersRights)
{
    openRoom();
    const Value rid = roomId;
    struct Case {
        const char* path;
        Value body;
        const Player* who; // nullptr: no token
        int status;
    };
    const Case cases[] = {
        {"/create_room", Value::object(), nullptr, 401},
        {"/join_room", Value{{"code", code}}, nullptr, 401},
        {"/update_room_state", Value{{"roomId", rid}, {"updates", {{"mood", 1}}}}, nullptr, 401},
        {"/add_room_transcript", Value{{"roomId", rid}, {"transcript", "hi"}}, nullptr, 401},
        // Not in the room: nothing to read or write.
        {"/update_room_state", Value{{"roomId", rid}, {"updates", {{"sceneName", "x"}}}}, &outsider, 403},
        {"/add_room_transcript", Value{{"roomId", rid}, {"transcript", "hi"}}, &outsider, 403},
        {"/update_room_member_display_name", Value{{"roomId", rid}, {"displayName", "Eve"}}, &outsider, 403},
        {"/leave_room", Value{{"roomId", rid}}, &outsider, 400},
        // A guest without control: only the scene.
        {"/update_room_state", Value{{"roomId", rid}, {"updates", {{"mood", 1}}}}, &guest, 403},
        {"/update_room_state", Value{{"roomId", rid}, {"updates", {{"sceneName", "Dungeon Crawl"}}}}, &guest, 200},
        {"/update_room_settings", Value{{"roomId", rid}, {"settings", {{"collaborativeControl", true}}}}, &guest, 403},
        {"/grant_collaborative_control", Value{{"roomId", rid}, {"targetUserId", guest.uid}}, &guest, 403},
        {"/kick_player", Value{{"roomId", rid}, {"targetUserId", host.uid}}, &guest, 403},
        {"/end_session", Value{{"roomId", rid}}, &guest, 403},
        // Updates hold room-state fields of their types only, whoever sends them.
        {"/update_room_state", Value{{"roomId", rid}, {"updates", {{"members", Value::object()}}}}, &host, 400},
        {"/update_room_state", Value{{"roomId", rid}, {"updates", {{"mood", "2"}}}}, &host, 400},
        {"/update_room_state", Value{{"roomId", rid}, {"updates", {{"playbackPositionTimestamp", "soon"}}}}, &host, 400},
        {"/update_room_state", Value{{"roomId", rid}, {"updates", "mood"}}, &host, 400},
        {"/update_room_settings", Value{{"roomId", rid}, {"settings", {{"ended", true}}}}, &host, 400},
        {"/kick_player", Value{{"roomId", rid}, {"targetUserId", host.uid}}, &host, 400},
        {"/kick_player", Value{{"roomId", rid}, {"targetUserId", outsider.uid}}, &host, 404},
        {"/update_room_member_display_name", Value{{"roomId", rid}, {"displayName", "   "}}, &guest, 400},
        {"/add_room_transcript", Value{{"roomId", rid}, {"transcript", " "}}, &guest, 400},
        {"/join_room", Value{{"code", "AB1D"}}, &outsider, 400},
        {"/update_room_state", Value{{"roomId", "../users/x"}, {"updates", {{"mood", 1}}}}, &host, 403},
    };
    for (const Case& c : cases) {
        const HttpReply r = c.who ? call(c.path, c.body, *c.who) : client.post(QString::fromLatin1(c.path), c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " -> " << r.body.toStdString();
        EXPECT_TRUE(r.json()["error"].is_string() || r.status == 200) << c.path;
    }
    EXPECT_EQ(room()["state"]["sceneName"], "Dungeon Crawl");
    EXPECT_EQ(room()["state"]["mood"], 2);

    // Granting control lets the guest change the playback; withdrawing it stops that again.
    ASSERT_EQ(call("/grant_collaborative_control", Value{{"roomId", rid}, {"targetUserId", guest.uid}}, host).status, 200);
    EXPECT_EQ(room()["settings"]["collaborativeControl"], true);
    EXPECT_EQ(call("/update_room_state",
                  Value{{"roomId", rid},
                      {"updates", {{"mood", 4}, {"playbackPositionTimestamp", "2026-01-01T10:00:00.5Z"}}}},
                  guest)
                  .status,
        200);
    EXPECT_EQ(room()["state"]["mood"], 4);
    EXPECT_EQ(room()["state"]["playbackPositionTimestamp"], "2026-01-01T10:00:00.500Z");
    ASSERT_EQ(call("/update_room_settings", Value{{"roomId", rid}, {"settings", {{"collaborativeControl", false}}}}, host)
                  .status,
        200);
    EXPECT_EQ(call("/update_room_state", Value{{"roomId", rid}, {"updates", {{"mood", 5}}}}, guest).status, 403);
    EXPECT_FALSE(room()["members"][guest.uid]["permissions"].contains("collaborativeControl"));
}

TEST_F(RoomFunctions, AKickedMemberCannotComeBackAndTheEndClosesTheCode)
{
    openRoom();
    ASSERT_EQ(call("/kick_player", Value{{"roomId", roomId}, {"targetUserId", guest.uid}}, host).status, 200);
    EXPECT_EQ(room()["members"][guest.uid]["booted"], true) << "kept, so the member's program sees why it left";
    EXPECT_EQ(call("/add_room_transcript", Value{{"roomId", roomId}, {"transcript", "hi"}}, guest).status, 403);
    const HttpReply back = call("/join_room", Value{{"displayName", "Bo"}, {"code", code}}, guest);
    EXPECT_EQ(back.status, 403);
    EXPECT_EQ(back.json()["error"], "You were removed from this room by the host");
    EXPECT_EQ(call("/leave_room", Value{{"roomId", roomId}}, guest).status, 400) << "leaving does not wipe the mark";
    EXPECT_EQ(room()["members"][guest.uid]["booted"], true);

    ASSERT_EQ(call("/join_room", Value{{"displayName", "Ol"}, {"code", code}}, outsider).status, 200);
    ASSERT_EQ(call("/leave_room", Value{{"roomId", roomId}}, outsider).status, 200);
    EXPECT_FALSE(room()["members"].contains(outsider.uid));
    EXPECT_EQ(call("/leave_room", Value{{"roomId", roomId}}, outsider).json()["error"], "User is not in this room");

    ASSERT_EQ(call("/end_session", Value{{"roomId", roomId}}, host).status, 200);
    EXPECT_EQ(room()["ended"], true);
    EXPECT_EQ(call("/join_room", Value{{"code", code}}, outsider).status, 404);
    EXPECT_EQ(call("/update_room_state", Value{{"roomId", roomId}, {"updates", {{"mood", 1}}}}, host).status, 409);
}

TEST_F(RoomFunctions, TranscriptsCarryTheSenderAndTheServerTime)
{
    openRoom();
    ASSERT_EQ(call("/update_room_member_display_name", Value{{"roomId", roomId}, {"displayName", " Bo the Bard "}}, guest)
                  .status,
        200);
    ASSERT_EQ(call("/add_room_transcript",
                  Value{{"roomId", roomId}, {"displayName", "Gm"}, {"transcript", "I open the door"}}, guest)
                  .status,
        200);
    const auto lines = backend.documents().list("rooms/" + roomId + "/transcripts");
    ASSERT_EQ(lines.size(), 1u);
    const Value line = fromTypedFields(lines[0].fields);
    EXPECT_EQ(line["transcript"], "I open the door");
    EXPECT_EQ(line["userId"], guest.uid);
    EXPECT_EQ(line["displayName"], "Bo the Bard") << "the room's name for the sender, not the one in the body";
    EXPECT_TRUE(line["timestamp"].is_string());
}

TEST_F(RoomFunctions, GuessingJoinCodesIsHeldBack)
{
    openRoom();
    const std::string wrong = code == "ZZZZ" ? "YYYY" : "ZZZZ";
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        const int status = call("/join_room", Value{{"code", wrong}}, outsider).status;
        refused += status == 429;
        EXPECT_TRUE(status == 404 || status == 429) << status;
    }
    EXPECT_EQ(refused, 2) << "ten failures per account, then a pause";
    EXPECT_EQ(call("/join_room", Value{{"code", code}}, outsider).status, 429) << "even the right code, during the pause";
    EXPECT_EQ(call("/join_room", Value{{"code", code}}, signUp("other")).status, 200);
}

TEST_F(RoomFunctions, AStateWriteOlderThanTheSendersNewestIsRefused)
{
    openRoom();
    ASSERT_EQ(call("/grant_collaborative_control", Value{{"roomId", roomId}, {"targetUserId", guest.uid}}, host).status,
        200);
    const auto write = [&](const Player& who, const Value& sequence, int mood) {
        Value body{{"roomId", roomId}, {"updates", {{"mood", mood}}}};
        if (!sequence.is_null()) {
            body["sequence"] = sequence;
        }
        return call("/update_room_state", body, who);
    };
    struct Step {
        const char* what;
        const Player* who;
        Value sequence;
        int status;
        int moodAfter;
    };
    const Step steps[] = {
        {"the first write of the host", &host, 1700000000000001, 200, 3},
        {"a newer one", &host, 1700000000000005, 200, 4},
        {"one given up before it: refused", &host, 1700000000000004, 409, 4},
        {"the same one again: refused", &host, 1700000000000005, 409, 4},
        {"another member keeps its own order", &guest, 7, 200, 6},
        {"a write without a sequence is not ordered", &host, Value(), 200, 1},
        {"the host's order holds on", &host, 1700000000000002, 409, 1},
        {"a sequence that is not a whole number", &host, "9", 400, 1},
    };
    for (const Step& s : steps) {
        const HttpReply r = write(*s.who, s.sequence, s.status == 200 ? s.moodAfter : 5);
        EXPECT_EQ(r.status, s.status) << s.what << ": " << r.body.toStdString();
        EXPECT_EQ(room()["state"]["mood"], s.moodAfter) << s.what;
        if (s.status == 409) {
            EXPECT_EQ(r.json()["storedSequence"], 1700000000000005) << s.what;
        }
    }
    const Value stored = room()["stateSequences"];
    EXPECT_EQ(stored.size(), 2u) << stored.dump();
    EXPECT_EQ(stored[host.uid], 1700000000000005);
    EXPECT_EQ(stored[guest.uid], 7);
}

// The room keeps the backend's clock: a position holds from when the backend stores it, the
// same position sent again keeps that time, and every answer tells the backend's time.
TEST_F(RoomFunctions, APositionHoldsFromWhenTheBackendStoresItAndOnceOnly)
{
    openRoom();
    const auto write = [&](std::int64_t sequence, Value updates) {
        return call("/update_room_state", Value{{"roomId", roomId}, {"updates", std::move(updates)}, {"sequence", sequence}},
            host);
    };
    const auto near = [](qint64 ms, qint64 expected) { return std::abs(ms - expected) < 2000; };
    const std::string sentAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    const Value skip{{"currentSongIndex", 1}, {"playbackPosition", 0}, {"playbackPositionTimestamp", sentAt}};

    // Held 15 s on its way: it holds from when the backend took it, which its answer tells.
    clockShiftMs = 15000;
    const HttpReply stored = write(1, skip);
    ASSERT_EQ(stored.status, 200) << stored.body.toStdString();
    const Value storedAt = room()["state"]["playbackPositionTimestamp"];
    EXPECT_TRUE(near(msOf(storedAt), QDateTime::currentMSecsSinceEpoch() + 15000)) << storedAt;
    EXPECT_TRUE(near(msOf(stored.json()["serverTime"]), msOf(storedAt))) << stored.body.toStdString();

    // Sent again (its answer was lost): it keeps that time. A new choice of the same position
    // and a writer that sends no stamp (an older program) get the time of their own storing.
    clockShiftMs = 20000;
    ASSERT_EQ(write(2, skip).status, 200);
    EXPECT_EQ(room()["state"]["playbackPositionTimestamp"], storedAt);
    Value again = skip;
    again["playbackPositionTimestamp"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    ASSERT_EQ(write(3, again).status, 200);
    EXPECT_TRUE(near(msOf(room()["state"]["playbackPositionTimestamp"]), QDateTime::currentMSecsSinceEpoch() + 20000));
    clockShiftMs = 25000;
    ASSERT_EQ(write(4, Value{{"playbackPosition", 0}}).status, 200);
    EXPECT_TRUE(near(msOf(room()["state"]["playbackPositionTimestamp"]), QDateTime::currentMSecsSinceEpoch() + 25000));

    // A refusal tells the time too; so does a room made with a position, which holds from then.
    const HttpReply refused = call("/update_room_state", Value{{"roomId", roomId}, {"updates", {{"mood", 1}}}}, guest);
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(near(msOf(refused.json()["serverTime"]), QDateTime::currentMSecsSinceEpoch() + 25000));
    const HttpReply made = call("/create_room",
        Value::parse(R"({"displayName":"Gm","playbackState":{"playlist":["A"],"playbackPosition":4000,
            "playbackPositionTimestamp":"2020-01-01T00:00:00Z"}})"),
        guest);
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    const Value other = fromTypedFields(backend.documents().get("rooms/" + made.json()["roomId"].get<std::string>())->fields);
    EXPECT_TRUE(near(msOf(other["state"]["playbackPositionTimestamp"]), QDateTime::currentMSecsSinceEpoch() + 25000))
        << other["state"].dump();
}
