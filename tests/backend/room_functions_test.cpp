// The room functions on the in-process server: who may do what, and the documents they write.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include "backend/backend.h"
#include "backend/backend_server.h"
#include "backend/document_store.h"
#include "backend/listener_hub.h"
#include "tests/support/backend_test_client.h"

using namespace lumro;
using namespace lumro::backend;
using namespace lumro::test;

namespace {

// An account as the tests use it. uid and email stay the same, while signIn replaces token once
// the old one has run out.
struct Player {
    std::string uid;
    std::string token;
    std::string email;
};

// Sets the storage folder, the password cost and the clock, and leaves the other settings at their
// defaults. The clock is a function, so a test can move the backend's time forward while the
// server runs.
BackendConfig memoryConfig(const QTemporaryDir& dir, std::function<std::int64_t()> nowMs)
{
    BackendConfig c;
    c.storageDir = dir.filePath("storage");
    c.passwordCost = PasswordCost::minimal();
    c.nowMs = std::move(nowMs);
    return c;
}

constexpr std::int64_t kMinuteMs = 60 * 1000;

// Reads a time as the room documents hold it, such as 2026-01-01T10:00:00.500Z, into milliseconds
// since 1970, so that two times can be compared with a tolerance. A value that is not a string
// throws.
qint64 msOf(const Value& stamp)
{
    return QDateTime::fromString(QString::fromStdString(stamp.get<std::string>()), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

// Each test gets its own backend, HTTP server, client and three accounts. Actions go over HTTP
// through call, while room and ended read the document store directly, so a test sees what was
// really stored and not just what an answer claims. Most tests begin with openRoom, which fills
// roomId and code.
class RoomFunctions : public ::testing::Test {
protected:
    Player signUp(const std::string& name)
    {
        const Value up = client.signUp(name + "@example.com", "secret1").json();
        return {up["localId"].get<std::string>(), up["idToken"].get<std::string>(), name + "@example.com"};
    }
    // A new token, once the server's clock has gone past the last one's hour.
    void signIn(Player& who) { who.token = client.signIn(who.email, "secret1").json()["idToken"].get<std::string>(); }
    // Signs up a new account and brings it into the open room, so openRoom must have run first. It
    // uses EXPECT because the ASSERT macros can't be used in a function that returns a value.
    Player joined(const std::string& name)
    {
        Player p = signUp(name);
        EXPECT_EQ(call("/join_room", Value{{"displayName", name}, {"code", code}}, p).status, 200) << name;
        return p;
    }
    // Takes any room's id, unlike room. A document without the field counts as not ended, but the
    // room itself must exist, since the result of get is used unchecked.
    bool ended(const std::string& id)
    {
        return fromTypedFields(backend.documents().get("rooms/" + id)->fields).value("ended", false);
    }
    HttpReply call(const char* path, const Value& body, const Player& who)
    {
        return client.post(QString::fromLatin1(path), body, who.token);
    }
    // Reads the document anew on each call, so a value kept from before a write does not change
    // with it.
    Value room() { return fromTypedFields(backend.documents().get("rooms/" + roomId)->fields); }
    // host makes a room, guest joins it.
    void openRoom()
    {
        // settings is empty and streamFriendlyFilter stands beside playbackState; the first test
        // checks that the stored room has the default setting and the filter inside its state. The
        // mood of 2 is the value later checks compare with.
        const HttpReply made = call("/create_room", Value::parse(R"({"displayName":"Gm","name":"Untitled Room",
            "settings":{},"streamFriendlyFilter":true,"playbackState":{"mood":2,"playlist":["A"],"isPaused":false}})"),
            host);
        ASSERT_EQ(made.status, 200) << made.body.toStdString();
        EXPECT_EQ(made.header("Content-Type"), "application/json; charset=utf-8");
        // Both stay empty until this point. An ASSERT that fails above leaves just this helper,
        // and the test would go on without a room.
        roomId = made.json()["roomId"];
        code = made.json()["code"];
        const HttpReply joined = call("/join_room", Value{{"displayName", "Bo"}, {"code", code}}, guest);
        ASSERT_EQ(joined.status, 200) << joined.body.toStdString();
    }

    // Members are built from top to bottom, and the order matters: the backend needs the folder
    // and the clock shift, the server the backend, the client the port, and the accounts a running
    // server. Destruction runs the other way round.
    QTemporaryDir dir;
    std::int64_t clockShiftMs = 0; // the backend's clock runs that far ahead of this machine's
    // The lambda reads clockShiftMs at each call, so changing the field moves the backend's time
    // at once.
    Backend backend{memoryConfig(dir, [this] { return QDateTime::currentMSecsSinceEpoch() + clockShiftMs; })};
    BackendServer server{backend};
    // Port 0 lets the system pick a free one, so test programs running side by side don't collide;
    // start returns the one it got.
    quint16 port = server.start(QHostAddress::LocalHost, 0);
    BackendClient client{QStringLiteral("http://127.0.0.1:%1").arg(port)};
    // These three sign-ups are real requests and count towards the limit on new accounts per
    // address, which matters in the fifty-member test.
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
    // The whole object is compared, so a stray field in the state would fail the test as well.
    EXPECT_EQ(r["state"], Value::parse(R"({"mood":2,"playlist":["A"],"isPaused":false,"streamFriendlyFilter":true})"));
    const Value& h = r["members"][host.uid];
    EXPECT_EQ(h["role"], "host");
    EXPECT_EQ(h["displayName"], "Gm");
    // The value is above the range of a 32-bit int, so it must be stored as a positive number and
    // not wrap round. The guest, second to join, gets another colour.
    EXPECT_EQ(h["color"], 0xFFE53935);
    EXPECT_TRUE(h["lastSeen"].is_string());
    EXPECT_EQ(r["members"][guest.uid]["color"], 0xFF1E88E5);
    EXPECT_EQ(r["members"][guest.uid]["role"], "member");

    // The join answer, with member times in the form the app reads; joining again is harmless.
    const Value again = call("/join_room", Value{{"displayName", "Bo"}, {"code", " " + code + " "}}, guest).json();
    EXPECT_EQ(again["roomId"], roomId);
    EXPECT_EQ(again["createdBy"], host.uid);
    // The store holds lastSeen as a string, as checked above, whereas the join answer carries an
    // object with whole _seconds.
    EXPECT_TRUE(again["members"][guest.uid]["lastSeen"]["_seconds"].is_number_integer());
    // The second join, with spaces round the code, found the same member and added no third one.
    EXPECT_EQ(room()["members"].size(), 2u);
}

// Runs a table of calls against one open room and compares the status of each. The rows share that
// room, but just one of them succeeds, so the state checked afterwards shows whether a refused
// call wrote anything.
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
    // 401 means no token, 403 a caller without the right, 400 a body that makes no sense, 404 a
    // target that isn't there. Some lines are fine: an outsider who leaves gets 400 and not 403, a
    // host who kicks itself gets 400, and kicking somebody who never joined gets 404. A room id
    // that holds a path gets the same 403 as a room the caller is not in.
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
        // Without a player the request goes out with no token at all, which is not the same as an
        // empty or a wrong one.
        const HttpReply r = c.who ? call(c.path, c.body, *c.who) : client.post(QString::fromLatin1(c.path), c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " -> " << r.body.toStdString();
        EXPECT_TRUE(r.json()["error"].is_string() || r.status == 200) << c.path;
    }
    // The guest's scene change is the one write that went through; the mood is still the 2 from
    // openRoom.
    EXPECT_EQ(room()["state"]["sceneName"], "Dungeon Crawl");
    EXPECT_EQ(room()["state"]["mood"], 2);

    // Granting control lets the guest change the playback; withdrawing it stops that again.
    ASSERT_EQ(call("/grant_collaborative_control", Value{{"roomId", rid}, {"targetUserId", guest.uid}}, host).status, 200);
    EXPECT_EQ(room()["settings"]["collaborativeControl"], true);
    // This body has no sequence and no playbackPosition. The stamp sent alone is kept as the
    // sender's time, just written with three decimals: .5Z becomes .500Z.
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
    // Control is withdrawn through the room's setting, yet nothing of it may remain on the member
    // either.
    EXPECT_FALSE(room()["members"][guest.uid]["permissions"].contains("collaborativeControl"));
}

// Follows a kicked member, a member who leaves and the end of the room in turn. A kick keeps the
// member's entry and marks it booted; leaving removes the entry. The mark is what refuses the next
// join, so it has to outlive an attempt to leave.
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

    // The outsider leaves of its own accord, for contrast: the entry goes, and a second leave
    // finds no member to remove.
    ASSERT_EQ(call("/join_room", Value{{"displayName", "Ol"}, {"code", code}}, outsider).status, 200);
    ASSERT_EQ(call("/leave_room", Value{{"roomId", roomId}}, outsider).status, 200);
    EXPECT_FALSE(room()["members"].contains(outsider.uid));
    EXPECT_EQ(call("/leave_room", Value{{"roomId", roomId}}, outsider).json()["error"], "User is not in this room");

    ASSERT_EQ(call("/end_session", Value{{"roomId", roomId}}, host).status, 200);
    EXPECT_EQ(room()["ended"], true);
    // After the end the code leads nowhere, so a join gets 404. The room itself still exists for
    // its members, and even the host's change is refused with 409.
    EXPECT_EQ(call("/join_room", Value{{"code", code}}, outsider).status, 404);
    EXPECT_EQ(call("/update_room_state", Value{{"roomId", roomId}, {"updates", {{"mood", 1}}}}, host).status, 409);
}

TEST_F(RoomFunctions, TranscriptsCarryTheSenderAndTheServerTime)
{
    openRoom();
    // The spaces round the name are cut off before it is stored, as the transcript below shows.
    ASSERT_EQ(call("/update_room_member_display_name", Value{{"roomId", roomId}, {"displayName", " Bo the Bard "}}, guest)
                  .status,
        200);
    // The guest claims the host's display name in the body; the stored line must not take it over.
    ASSERT_EQ(call("/add_room_transcript",
                  Value{{"roomId", roomId}, {"displayName", "Gm"}, {"transcript", "I open the door"}}, guest)
                  .status,
        200);
    const auto lines = backend.documents().list("rooms/" + roomId + "/transcripts");
    // Has to stop the test when the list is empty, as the next line reads the first element.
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
    // Picks a code that is certain to differ from the room's, even if the room happened to get
    // ZZZZ.
    const std::string wrong = code == "ZZZZ" ? "YYYY" : "ZZZZ";
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        const int status = call("/join_room", Value{{"code", wrong}}, outsider).status;
        // Adds 1 for a refusal and 0 otherwise. Of the 12 tries, ten get 404 and the last two 429.
        refused += status == 429;
        EXPECT_TRUE(status == 404 || status == 429) << status;
    }
    EXPECT_EQ(refused, 2) << "ten failures per account, then a pause";
    EXPECT_EQ(call("/join_room", Value{{"code", code}}, outsider).status, 429) << "even the right code, during the pause";
    // A fresh account calling from the same machine joins at once, so the pause is tied to the
    // account and not to the address.
    EXPECT_EQ(call("/join_room", Value{{"code", code}}, signUp("other")).status, 200);
}

// Each member's writes carry a growing sequence, and the room remembers the highest one per
// member. A write that arrives late, or twice, must not overwrite newer state.
TEST_F(RoomFunctions, AStateWriteOlderThanTheSendersNewestIsRefused)
{
    openRoom();
    // The guest needs control, or its mood write in the table would fail with 403 and say nothing
    // about ordering.
    ASSERT_EQ(call("/grant_collaborative_control", Value{{"roomId", roomId}, {"targetUserId", guest.uid}}, host).status,
        200);
    // A null sequence leaves the field out of the body altogether, as a sender that knows no
    // sequences would.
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
    // The steps build on each other and must run in this order. The guest's 7 is accepted although
    // the host is far beyond it, and the host's write without a sequence changes the mood but does
    // not reset the host's order: 1700000000000002 is still refused after it.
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
        // A step that must fail sends mood 5, which no step expects, so a refused write that got
        // through would show in the next check.
        const HttpReply r = write(*s.who, s.sequence, s.status == 200 ? s.moodAfter : 5);
        EXPECT_EQ(r.status, s.status) << s.what << ": " << r.body.toStdString();
        EXPECT_EQ(room()["state"]["mood"], s.moodAfter) << s.what;
        if (s.status == 409) {
            // Both members have written by the last refusal, but the answer names the highest
            // sequence of the caller, here the host.
            EXPECT_EQ(r.json()["storedSequence"], 1700000000000005) << s.what;
        }
    }
    const Value stored = room()["stateSequences"];
    // One entry each for host and guest; the write without a sequence and the malformed one left
    // none.
    EXPECT_EQ(stored.size(), 2u) << stored.dump();
    EXPECT_EQ(stored[host.uid], 1700000000000005);
    EXPECT_EQ(stored[guest.uid], 7);
}

// The host, the kicked guest and 48 new players make 50. A kicked member keeps its entry and so
// its place, while one who leaves frees it.
TEST_F(RoomFunctions, ARoomHoldsFiftyMembersRemovedOnesCounted)
{
    openRoom();
    ASSERT_EQ(call("/kick_player", Value{{"roomId", roomId}, {"targetUserId", guest.uid}}, host).status, 200);
    std::vector<Player> players;
    for (int i = 0; i < 48; ++i) {
        // By now 43 accounts exist, the fixture's three and 40 from this loop. Moving the clock on
        // 11 minutes opens a new ten-minute span, and is well within the hour a token lasts.
        if (i == 40) {
            clockShiftMs += 11 * kMinuteMs; // past the accounts one address makes in ten minutes
        }
        players.push_back(joined("p" + std::to_string(i)));
    }
    ASSERT_EQ(room()["members"].size(), 50u);
    Player late = signUp("late");
    const HttpReply full = call("/join_room", Value{{"displayName", "Late"}, {"code", code}}, late);
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(full.json()["error"], "This room is full: it has 50 players, removed ones included.");
    EXPECT_EQ(room()["members"].size(), 50u);

    // A member comes back; one who leaves makes room for another.
    EXPECT_EQ(call("/join_room", Value{{"displayName", "P0"}, {"code", code}}, players[0]).status, 200);
    // Leaving brings the count to 49, late takes the place, and the player who left then finds the
    // room full.
    ASSERT_EQ(call("/leave_room", Value{{"roomId", roomId}}, players[1]).status, 200);
    EXPECT_EQ(call("/join_room", Value{{"displayName", "Late"}, {"code", code}}, late).status, 200);
    EXPECT_EQ(call("/join_room", Value{{"displayName", "P1"}, {"code", code}}, players[1]).status, 409);
    EXPECT_EQ(room()["members"].size(), 50u);
}

// The share is 20 changes: the guest's join in openRoom and the 19 writes below. They must get 403
// and not 429, which shows that the limit is not reached early and that refused calls count too.
TEST_F(RoomFunctions, AMembersRoomChangesRefusedOrNotAreHeldToARate)
{
    openRoom();
    // The guest's join and 19 refused writes (it has no control) use its share of 10 s.
    for (int i = 0; i < 19; ++i) {
        ASSERT_EQ(call("/update_room_state", Value{{"roomId", roomId}, {"updates", {{"mood", 1}}}}, guest).status, 403);
    }
    struct Case {
        const char* path;
        Value body;
    };
    // Four different functions, each of which the guest could otherwise use, draw on the same
    // share. Were they counted apart, these first calls would succeed.
    const Case past[] = {
        {"/update_room_state", Value{{"roomId", roomId}, {"updates", {{"sceneName", "Tavern"}}}}},
        {"/update_room_member_display_name", Value{{"roomId", roomId}, {"displayName", "Bo"}}},
        {"/join_room", Value{{"code", code}}},
        {"/leave_room", Value{{"roomId", roomId}}},
    };
    for (const Case& c : past) {
        const HttpReply r = call(c.path, c.body, guest);
        EXPECT_EQ(r.status, 429) << c.path;
        EXPECT_EQ(r.json()["error"], "Too many room changes. Please wait a few seconds and try again.") << c.path;
    }
    // The refused calls had no effect: no scene was set, and the leave did not remove the guest.
    EXPECT_FALSE(room()["state"].contains("sceneName"));
    EXPECT_TRUE(room()["members"].contains(guest.uid));
    // Others are not held back by it, nor is the host in its own room.
    for (int i = 0; i < 25; ++i) {
        // 25 writes are more than a guest's whole share, and none is refused.
        ASSERT_EQ(call("/update_room_state", Value{{"roomId", roomId}, {"updates", {{"mood", i}}}}, host).status, 200);
    }
    EXPECT_EQ(room()["state"]["mood"], 24);
    EXPECT_EQ(call("/join_room", Value{{"code", code}}, outsider).status, 200);
}

// A host can have five open rooms before making another ends old ones. The test follows which room
// goes each time: the one its host has left alone longest, passing over rooms somebody listens to
// and rooms used lately. What other members do there does not count as use.
TEST_F(RoomFunctions, MakingRoomEndsOnlyRoomsTheirHostLeftAloneAndNobodyListensTo)
{
    const auto make = [&] {
        const HttpReply r = call("/create_room", Value{{"displayName", "Gm"}}, host);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json();
    };
    // Rooms of an earlier evening, the guest a member of each; tonight's, two hours later.
    std::vector<std::string> older;
    for (int i = 0; i < 4; ++i) {
        const Value r = make();
        older.push_back(r["roomId"]);
        ASSERT_EQ(call("/join_room", Value{{"code", r["code"]}}, guest).status, 200);
    }
    // Two hours outlast the tokens, so both accounts sign in again before their next call.
    clockShiftMs += 120 * kMinuteMs;
    signIn(host);
    signIn(guest);
    // The fifth open room, beside the four older ones. From here on a new room is one too many.
    const std::string tonight = make()["roomId"];
    // The member changes every older room after tonight's was made, and listens to one.
    for (const auto& id : older) {
        // Guests may set the scene without control, so this is a real change by someone who is not
        // the host, made later than tonight's room.
        ASSERT_EQ(call("/update_room_state", Value{{"roomId", id}, {"updates", {{"sceneName", "x"}}}}, guest).status, 200);
    }
    ListenerClient listener(QStringLiteral("http://127.0.0.1:%1").arg(port));
    ASSERT_EQ(listener.auth(guest.token)["type"], "auth");
    listener.listenDocument(1, "rooms/" + older[1]);
    // Waits for the first snapshot, so that the listener is known to be in place before the next
    // room is made.
    ASSERT_EQ(listener.next()["exists"], true);

    // Each new room ends the room the host left alone longest that nobody listens to.
    std::vector<std::string> later{make()["roomId"]};
    EXPECT_TRUE(ended(older[0]));
    EXPECT_FALSE(ended(tonight)) << "the members' changes do not count as its use";
    // older[1] would be next in turn, but it is listened to, so older[2] goes instead.
    later.push_back(make()["roomId"]);
    EXPECT_FALSE(ended(older[1])) << "listened to";
    EXPECT_TRUE(ended(older[2]));
    later.push_back(make()["roomId"]);
    EXPECT_TRUE(ended(older[3]));
    // Five rooms in use: the sixth is made and none ends.
    later.push_back(make()["roomId"]);
    // Now older[1], tonight's room and four later ones are open, six in all: older[1] has its
    // listener, and the host used the rest too recently.
    EXPECT_FALSE(ended(older[1]));
    EXPECT_FALSE(ended(tonight));
    for (const auto& id : later) {
        EXPECT_FALSE(ended(id)) << id;
    }

    // An hour on, nobody listening: the rooms the host left alone make room, tonight's goes on.
    listener.send(Value{{"type", "unlisten"}, {"targetId", 1}});
    // The message takes a moment to arrive. Making the room before the hub has dropped the watch
    // could still spare older[1].
    ASSERT_TRUE(waitUntil([&] { return !backend.listeners().watched("rooms/" + older[1]); }));
    clockShiftMs += 61 * kMinuteMs;
    signIn(host);
    // The host's own write counts as use and saves tonight's room, which is older than the rooms
    // in later.
    ASSERT_EQ(call("/update_room_state", Value{{"roomId", tonight}, {"updates", {{"mood", 3}}}}, host).status, 200);
    // This would be the seventh open room, so two must end to get back to five: older[1], now
    // without a listener, and later[0], left alone longest after it.
    const std::string last = make()["roomId"];
    EXPECT_TRUE(ended(older[1]));
    EXPECT_TRUE(ended(later[0]));
    EXPECT_FALSE(ended(tonight));
    for (std::size_t i = 1; i < later.size(); ++i) {
        EXPECT_FALSE(ended(later[i])) << i;
    }
    EXPECT_FALSE(ended(last));
}

// Members together may add 19 lines before the room refuses more, while the host is not held to
// that. With 20 lines in view, the host's newest line therefore can't be pushed out by members in
// a burst.
TEST_F(RoomFunctions, MembersLinesAreBoundedPerRoomWhileTheHostsStayInTheLastTwenty)
{
    openRoom();
    Player third = joined("third");
    // A full room of earlier lines: the newest 100 are kept.
    std::vector<Write> earlier;
    for (int i = 0; i < 100; ++i) {
        Write w;
        // Counting from 100 gives each id three digits, so the ids sort as text in the order they
        // were made.
        w.path = "rooms/" + roomId + "/transcripts/earlier" + std::to_string(100 + i);
        w.fields = toTypedFields(Value{{"transcript", "earlier"}, {"userId", guest.uid}, {"displayName", "Bo"}});
        w.serverTimeFields = {{"timestamp"}};
        earlier.push_back(w);
    }
    // Goes straight into the store, so these lines don't pass through the function whose limit is
    // tested below.
    backend.documents().commit(earlier);

    const auto post = [&](const Player& who, const std::string& text) {
        return call("/add_room_transcript", Value{{"roomId", roomId}, {"transcript", text}}, who);
    };
    // The host's lines among the last 20, the view the app reads.
    const auto hostsInView = [&] {
        // Asks over HTTP with the host's token, so the query the app depends on is tested too and
        // not just the stored lines.
        const HttpReply view = client.runQuery("rooms/" + roomId, lastByField("transcripts", "timestamp", 20), host.token);
        EXPECT_EQ(view.status, 200);
        std::vector<std::string> hosts;
        for (const Value& entry : view.json()) {
            const Value line = fromTypedFields(entry["document"]["fields"]);
            if (line["userId"] == host.uid) {
                hosts.push_back(line["transcript"]);
            }
        }
        return hosts;
    };
    ASSERT_EQ(post(host, "the host speaks").status, 200);
    // Even numbers come from third, ten lines, and odd ones from the guest, nine. With the host's
    // line that makes exactly 20, the host's being the oldest in view.
    for (int i = 0; i < 19; ++i) {
        ASSERT_EQ(post(i % 2 ? guest : third, "line " + std::to_string(i)).status, 200) << i;
    }
    // Both are refused although they wrote different amounts, so the bound is on the room's
    // members together.
    for (Player* who : {&guest, &third}) {
        const HttpReply over = post(*who, "one more");
        EXPECT_EQ(over.status, 429);
        EXPECT_EQ(over.json()["error"], "Too many transcript lines in this room. Please slow down.");
    }
    EXPECT_EQ(hostsInView(), std::vector<std::string>{"the host speaks"});
    ASSERT_EQ(post(host, "the host again").status, 200) << "the members' lines do not hold the host's back";
    // The new line pushed the host's first one out of the 20; the other 19 are the members'.
    EXPECT_EQ(hostsInView(), std::vector<std::string>{"the host again"});
    // 100 earlier lines and 21 new ones were written, so the oldest 21 are gone.
    EXPECT_EQ(backend.documents().countIn("rooms/" + roomId + "/transcripts"), 100u);
}

// The room keeps the backend's clock: a position holds from when the backend stores it, the
// same position sent again keeps that time, and every answer tells the backend's time.
TEST_F(RoomFunctions, APositionHoldsFromWhenTheBackendStoresItAndOnceOnly)
{
    openRoom();
    // The sequence rises with each call below; a repeated one would be refused with 409 before the
    // position mattered.
    const auto write = [&](std::int64_t sequence, Value updates) {
        return call("/update_room_state", Value{{"roomId", roomId}, {"updates", std::move(updates)}, {"sequence", sequence}},
            host);
    };
    // Two seconds allow for the time the requests take, and are still far less than the 5 s and 15
    // s steps of the clock, so a wrong stamp can't pass.
    const auto near = [](qint64 ms, qint64 expected) { return std::abs(ms - expected) < 2000; };
    // Taken from this machine's clock, which the shift does not touch, so it plays the part of the
    // sender's own time.
    const std::string sentAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    const Value skip{{"currentSongIndex", 1}, {"playbackPosition", 0}, {"playbackPositionTimestamp", sentAt}};

    // Held 15 s on its way: it holds from when the backend took it, which its answer tells.
    clockShiftMs = 15000;
    const HttpReply stored = write(1, skip);
    ASSERT_EQ(stored.status, 200) << stored.body.toStdString();
    // Kept for the repeat below, which must find this same text again and not just a time close to
    // it.
    const Value storedAt = room()["state"]["playbackPositionTimestamp"];
    EXPECT_TRUE(near(msOf(storedAt), QDateTime::currentMSecsSinceEpoch() + 15000)) << storedAt;
    EXPECT_TRUE(near(msOf(stored.json()["serverTime"]), msOf(storedAt))) << stored.body.toStdString();

    // Sent again (its answer was lost): it keeps that time. A new choice of the same position
    // and a writer that sends no stamp (an older program) get the time of their own storing.
    clockShiftMs = 20000;
    // A newer sequence but the same body, stamp included. The unchanged stamp is what marks it as
    // a repeat, so the stored time must stay although the clock is 5 s further on.
    ASSERT_EQ(write(2, skip).status, 200);
    EXPECT_EQ(room()["state"]["playbackPositionTimestamp"], storedAt);
    Value again = skip;
    // Only the stamp differs from skip, which makes it a new choice of the same position.
    again["playbackPositionTimestamp"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    ASSERT_EQ(write(3, again).status, 200);
    EXPECT_TRUE(near(msOf(room()["state"]["playbackPositionTimestamp"]), QDateTime::currentMSecsSinceEpoch() + 20000));
    clockShiftMs = 25000;
    ASSERT_EQ(write(4, Value{{"playbackPosition", 0}}).status, 200);
    EXPECT_TRUE(near(msOf(room()["state"]["playbackPositionTimestamp"]), QDateTime::currentMSecsSinceEpoch() + 25000));

    // A refusal tells the time too; so does a room made with a position, which holds from then.
    const HttpReply refused = call("/update_room_state", Value{{"roomId", roomId}, {"updates", {{"mood", 1}}}}, guest);
    // The guest was never given control here, so this is an ordinary refusal.
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(near(msOf(refused.json()["serverTime"]), QDateTime::currentMSecsSinceEpoch() + 25000));
    // The stamp sent is from 2020, years before the backend's clock, so a stored time near now
    // can't have come from the body.
    const HttpReply made = call("/create_room",
        Value::parse(R"({"displayName":"Gm","playbackState":{"playlist":["A"],"playbackPosition":4000,
            "playbackPositionTimestamp":"2020-01-01T00:00:00Z"}})"),
        guest);
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    // Reads the new room by its own id, as room() would return the one from openRoom.
    const Value other = fromTypedFields(backend.documents().get("rooms/" + made.json()["roomId"].get<std::string>())->fields);
    EXPECT_TRUE(near(msOf(other["state"]["playbackPositionTimestamp"]), QDateTime::currentMSecsSinceEpoch() + 25000))
        << other["state"].dump();
}
