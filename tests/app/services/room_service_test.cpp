/*
 * Drives the room service against a fake cloud, a scripted HTTP client and a virtual clock, and
 * checks what it sends, what its notifiers hold and what it logs. The user enters through the HTTP
 * answer to a create or join; from then on, changes to the room's document reach the service as
 * snapshots, which fill its values or take the user out. An answer has to be queued before the
 * call that uses it, or before held requests are released. Snapshots arrive through the event
 * loop, so tests drain it before looking at the result.
 */
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;
using namespace std::chrono_literals;

namespace {

Value json(const char* text)
{
    return Value::parse(text);
}

QString joined(const QStringList& lines)
{
    return lines.join(u'\n');
}

// Has to name the room whose id join() hands out, since the service listens to the document of the
// room it has entered.
const QString roomPath = QStringLiteral("rooms/r1");

// Every test gets a new fixture with u1 signed in and no room entered. The helpers below drain the
// event loop themselves; a test that changes documents or emits errors directly has to do it on
// its own.
class Rooms : public ::testing::Test {
protected:
    void SetUp() override
    {
        // There is no display name, so the service takes the address up to its "@". That is why
        // the bodies below expect "ann".
        cloud.auth.signInAs(CloudUser{"u1", "ann@example.com", {}});
        drainEventLoop();
    }

    // Joins room r1 created by creator; the room document is written separately.
    void join(const char* creator = "host1")
    {
        // Passing "u1" makes the signed-in user the host. The answer holds no members, so the list
        // starts with the user alone until a snapshot brings others.
        http.enqueue(200, QStringLiteral(R"({"roomId":"r1","code":"ABCD","createdBy":"%1"})").arg(creator).toUtf8());
        test::runTask(rooms.joinRoom(QStringLiteral("ABCD")));
        drainEventLoop();
    }
    void writeRoom(const Value& doc)
    {
        test::runTask(cloud.documents.setDocument(roomPath, doc));
        drainEventLoop();
    }
    [[nodiscard]] bool outOfRoom() const
    {
        // True only if every one of these values is cleared, so a false result shows merely that
        // something is left. The creator, the transcripts and the booted and ended notices are not
        // part of it; tests that care about them check them separately.
        return !rooms.roomId() && !rooms.isInRoomNotifier.value() && rooms.membersNotifier.value().empty()
            && !rooms.roomCodeNotifier.value() && !rooms.roomStateNotifier.value() && !rooms.isHostNotifier.value();
    }
    // Needs at least one request to have been sent, since back() on an empty list is undefined.
    [[nodiscard]] Value lastBody() const { return Value::parse(http.requests.back().body.toStdString()); }

    // The capture comes first so that it outlives the service and catches its records from
    // beginning to end. The service comes last because it is built from the members above it.
    test::LogCapture log{LogLevel::Fine};
    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    VirtualClock clock;
    RoomService rooms{cloud.auth, cloud.documents, functions, clock};
};

} // namespace

TEST_F(Rooms, CreateSendsTheBodyInOrderAndEntersAsHost)
{
    http.enqueue(200, R"({"roomId":"r1","code":"WXYZ"})");
    // Chosen to show what the service does with its input. The null location and the volume are
    // not sent, and the keys that are absent here are filled in: an empty ambiancePlaylist, both
    // indexes 0 and playbackPosition 0.
    const Value info = json(R"({"isPaused": true, "mood": 2, "location": null, "sceneName": "Tavern Brawl",
        "playlist": ["A", "B"], "currentImage": {"fileName": "x.png"}, "volume": 0.3,
        "playbackPositionTimestamp": "2026-03-01T10:00:05.250Z"})");
    const Value answer = test::runTask(rooms.createRoom(info, true));
    EXPECT_EQ(answer["roomId"], "r1");

    const HttpRequest& r = http.requests.at(0);
    EXPECT_EQ(r.url, QStringLiteral("http://backend/create_room"));
    EXPECT_EQ(r.headers, (HttpHeaders{{"Content-Type", "application/json"}, {"Authorization", "Bearer token-u1"}}));
    // Creating a room carries no time limit, unlike the state write tested further down, which is
    // sent with one.
    EXPECT_FALSE(r.timeout);
    // Compared as text, so the order of the keys is part of the check.
    EXPECT_EQ(r.body.toStdString(),
        R"({"displayName":"ann","name":"Untitled Room","settings":{},"streamFriendlyFilter":true,)"
        R"("playbackState":{"mood":2,"sceneName":"Tavern Brawl","playlist":["A","B"],"ambiancePlaylist":[],)"
        R"("currentSongIndex":0,"currentAmbianceIndex":0,"currentImage":{"fileName":"x.png"},"playbackPosition":0,)"
        R"("playbackPositionTimestamp":"2026-03-01T10:00:05.250Z","isPaused":true}})");

    EXPECT_EQ(rooms.roomId(), QStringLiteral("r1"));
    EXPECT_EQ(rooms.roomCodeNotifier.value(), QStringLiteral("WXYZ"));
    EXPECT_TRUE(rooms.isInRoomNotifier.value());
    EXPECT_TRUE(rooms.isHostNotifier.value());
    const RoomMember* me = rooms.membersNotifier.value().find(QStringLiteral("u1"));
    ASSERT_TRUE(me);
    // The answer named no members, so the service entered the user itself, as host and with the
    // colour that MemberColours finds at the start of the palette.
    EXPECT_EQ(*me, (RoomMember{"u1", "ann", "host", true, false, std::int64_t{0xFFE53935}}));
    EXPECT_EQ(rooms.joinedAt(), clock.now());
    // Reading the flag uses it up: the first call gives true, the second false. After a join it is
    // false from the start.
    EXPECT_TRUE(rooms.consumeSkipNextHostCreatePlaybackApply());
    EXPECT_FALSE(rooms.consumeSkipNextHostCreatePlaybackApply());

    // Neither a code in the answer nor playback info is required. Without the info the
    // playbackState key is left out instead of being sent empty.
    http.enqueue(200, R"({"roomId":"r2"})");
    test::runTask(rooms.createRoom(std::nullopt, false));
    EXPECT_FALSE(lastBody().contains("playbackState"));
}

struct RefusedCase {
    bool create;
    int status; // 0: no answer
    const char* body;
    const char* failure; // the exception's text
    const char* extraLog = nullptr;
};

TEST_F(Rooms, CreateAndJoinRefusalsKeepTheUserOut)
{
    // On a refused status, an "error" field becomes the exception's text as it stands. An object
    // without one gives the general text alone, and a body that is no JSON object, "[]" included,
    // is added to that text. A 200 is refused as well if it has no room id, if the id could not be
    // a single part of a document path, or if a field has the wrong type.
    const RefusedCase cases[] = {
        {true, 403, R"({"error":"Too many rooms"})", "Exception: Too many rooms"},
        {true, 500, R"({"message":"x"})", "Exception: Failed to create room"},
        {true, 502, "<html>Bad gateway</html>", "Exception: Failed to create room: <html>Bad gateway</html>",
            "RoomService SEVERE Error parsing error response: <html>Bad gateway</html>"},
        {true, 200, R"({"code":"ABCD"})", R"(Exception: Invalid response from server: {"code":"ABCD"})",
            R"(RoomService SEVERE Error parsing create room response: {"code":"ABCD"})"},
        {true, 200, R"({"roomId":"r1","code":7})", R"(Exception: Invalid response from server: {"roomId":"r1","code":7})"},
        {true, 200, R"({"roomId":"../users/u2"})", R"(Exception: Invalid response from server: {"roomId":"../users/u2"})"},
        {true, 0, "connection refused", "Exception: connection refused"},
        {false, 404, R"({"error":"Room not found"})", "Exception: Room not found"},
        {false, 403, "denied", "Exception: Failed to join room: denied"},
        {false, 400, "[]", "Exception: Failed to join room: []"},
        {false, 200, "not json", "Exception: Invalid response from server: not json",
            "RoomService SEVERE Error parsing join room response: not json"},
        {false, 200, R"({"roomId":"r1","members":{"u1":{"displayName":5}}})",
            R"(Exception: Invalid response from server: {"roomId":"r1","members":{"u1":{"displayName":5}}})"},
        {false, 200, R"({"roomId":"r1","members":[]})",
            R"(Exception: Invalid response from server: {"roomId":"r1","members":[]})"},
        {false, 200, R"({"roomId":"r1","createdBy":1})",
            R"(Exception: Invalid response from server: {"roomId":"r1","createdBy":1})"},
    };
    for (const RefusedCase& c : cases) {
        // Cleared for each case, because several of them log the same line.
        log.records.clear();
        if (c.status == 0) {
            http.enqueueFailure(QString::fromUtf8(c.body));
        } else {
            http.enqueue(c.status, c.body);
        }
        // Stays empty if nothing is thrown, and the comparison below then fails, so a call that
        // succeeds can't pass unnoticed.
        std::string failure;
        try {
            if (c.create) {
                test::runTask(rooms.createRoom(std::nullopt, false));
            } else {
                test::runTask(rooms.joinRoom(QStringLiteral("ABCD")));
            }
        } catch (const Exception& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure) << c.body;
        // Also holds for rows whose roomId is good and only a later field is wrong: an answer is
        // taken whole or not at all.
        EXPECT_TRUE(outOfRoom()) << c.body;
        const QString prefix = c.create ? QStringLiteral("RoomService SEVERE Error creating room: ")
                                        : QStringLiteral("RoomService SEVERE Error joining room: ");
        EXPECT_TRUE(log.hasRecord(prefix + QString::fromUtf8(c.failure))) << joined(log.records).toStdString();
        if (c.extraLog) {
            EXPECT_TRUE(log.hasRecord(QString::fromUtf8(c.extraLog))) << joined(log.records).toStdString();
        }
    }

    test::runTask(cloud.auth.signOut());
    // Counted after the sign-out, so that the two calls below can be shown to have added nothing.
    const auto sent = http.requests.size();
    EXPECT_THROW(test::runTask(rooms.createRoom(std::nullopt, false)), Exception);
    EXPECT_THROW(test::runTask(rooms.joinRoom(QStringLiteral("ABCD"))), Exception);
    EXPECT_EQ(http.requests.size(), sent) << "nothing is sent without an account";
    EXPECT_TRUE(log.hasRecord("RoomService SEVERE Error joining room: Exception: User not authenticated"));
}

// The account's display name when it has one, an empty one included; else the e-mail
// address up to its first "@"; else "Anonymous".
TEST_F(Rooms, TheAccountDisplayNameIsSentWithAJoin)
{
    const struct {
        const char* email;
        std::optional<QString> displayName;
        const char* sent;
    } cases[] = {
        {"ann@example.com", std::nullopt, "ann"},
        {"ann@example.com", QString(""), ""},
        {"ann@example.com", QString("Ann the Bard"), "Ann the Bard"},
        {"", std::nullopt, "Anonymous"},
        {"", QString(""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // The id stays u1, so from one round to the next only the source of the name changes.
        cloud.auth.signInAs(CloudUser{"u1", c.email, c.displayName});
        join();
        EXPECT_EQ(lastBody()["displayName"], c.sent);
        ASSERT_TRUE(rooms.membersNotifier.value().find(QStringLiteral("u1")));
        EXPECT_EQ(rooms.membersNotifier.value().find(QStringLiteral("u1"))->displayName, QString::fromUtf8(c.sent));
        // Each round leaves again, so that the next one joins from outside a room.
        http.enqueue(200, "{}");
        test::runTask(rooms.leaveRoom());
    }
}

TEST_F(Rooms, JoinTakesMembersAndCreatorFromTheAnswer)
{
    // The entry "junk" is no object and is passed over, which leaves two members. An object with a
    // field of the wrong type is treated differently: as the refusal cases show, it fails the
    // whole join.
    http.enqueue(200, R"({"roomId":"r1","code":"ABCD","createdBy":"host1","members":{
        "host1":{"userId":"host1","displayName":"Gm","role":"host","isActive":true,"color":4280391411},
        "u1":{"userId":"u1","displayName":"ann"}, "junk": 3}})");
    test::runTask(rooms.joinRoom(QStringLiteral("ABCD")));
    EXPECT_EQ(lastBody(), json(R"({"displayName":"ann","code":"ABCD"})"));
    EXPECT_EQ(rooms.createdByNotifier.value(), QStringLiteral("host1"));
    EXPECT_FALSE(rooms.isHostNotifier.value());
    EXPECT_EQ(rooms.membersNotifier.value().size(), 2u);
    // The value is above 2147483647, so a colour doesn't fit into a signed 32-bit integer.
    EXPECT_EQ(rooms.getMemberColorValue(QStringLiteral("host1")), 4280391411);
    EXPECT_TRUE(rooms.isInRoomNotifier.value());
    EXPECT_FALSE(rooms.consumeSkipNextHostCreatePlaybackApply());

    // Without members in the answer the user is entered alone, without a colour.
    http.enqueue(200, R"({"roomId":"r2","createdBy":"u1"})");
    test::runTask(rooms.joinRoom(QStringLiteral("EFGH")));
    EXPECT_TRUE(rooms.isHostNotifier.value());
    ASSERT_EQ(rooms.membersNotifier.value().size(), 1u);
    // Being host follows from createdBy, not from the role: the user's own entry says "member"
    // while isHostNotifier is true.
    EXPECT_EQ(*rooms.membersNotifier.value().find("u1"), (RoomMember{"u1", "ann", "member", true, false, std::nullopt}));
}

TEST_F(Rooms, LeaveToleratesAnAlreadyLeftRoom)
{
    struct Case {
        int status;
        const char* body;
        bool leaves;
    };
    // A refusal counts as having left if its text says that the user is not in the room or that
    // the call was already cancelled, in upper or lower case and whatever the status. Other
    // refusals keep the user in, a plain 404 among them.
    for (const Case c : {Case{200, "{}", true}, Case{400, R"({"error":"User is NOT in this room"})", true},
             Case{500, "Internal: CALL ALREADY CANCELLED", true}, Case{404, "gone", false},
             Case{400, R"({"error":"bad request"})", false}, Case{500, "boom", false}}) {
        // Joins in each round, also when the round before was refused and the user is still in the
        // room.
        join();
        log.records.clear();
        http.enqueue(c.status, c.body);
        test::runTask(rooms.leaveRoom());
        EXPECT_EQ(lastBody(), json(R"({"roomId":"r1"})"));
        EXPECT_EQ(outOfRoom(), c.leaves) << c.status << c.body;
        // The special line belongs only to a refusal that is taken as a leave; an ordinary 200
        // must not log it.
        const bool idempotent = c.leaves && c.status != 200;
        EXPECT_EQ(
            log.hasRecord("RoomService INFO leaveRoom: backend returned idempotent leave response; cleaning local state."),
            idempotent);
        if (!c.leaves) {
            EXPECT_TRUE(
                log.hasRecord(QStringLiteral("RoomService SEVERE Error leaving room: Exception: Failed to leave room: %1 %2")
                                  .arg(c.status)
                                  .arg(QString::fromUtf8(c.body))))
                << joined(log.records).toStdString();
        }
    }
    // The last round above was refused, so there is still a room to leave. A request without any
    // answer keeps the user in it, and the failure goes to the log instead of to the caller.
    http.enqueueFailure("offline");
    test::runTask(rooms.leaveRoom());
    EXPECT_TRUE(log.hasRecord("RoomService SEVERE Error leaving room: Exception: offline"));
    EXPECT_FALSE(outOfRoom());
}

TEST_F(Rooms, EndSessionOnlyOnSuccess)
{
    // Joined as the creator, so this user is the host. The refused first call keeps the room,
    // which is what lets the second one end it.
    join("u1");
    http.enqueue(403, "not host");
    test::runTask(rooms.endSession());
    EXPECT_FALSE(outOfRoom());
    EXPECT_TRUE(log.hasRecord("RoomService SEVERE Error ending session: Exception: Failed to end session: 403 not host"));
    http.enqueue(200, "{}");
    test::runTask(rooms.endSession());
    EXPECT_TRUE(outOfRoom());
    EXPECT_EQ(http.requests.back().url, QStringLiteral("http://backend/end_session"));
}

TEST_F(Rooms, WritesAnswerOrLogAsTheirFunctionsSay)
{
    // Outside a room the three calls answer in their own ways: the state write returns refused,
    // the name change returns false, and the kick simply returns.
    EXPECT_EQ(test::runTask(rooms.sendRoomState(json(R"({"mood":1})"), 1, 10s)).outcome,
        RoomWriteResult::Outcome::refused);
    EXPECT_FALSE(test::runTask(rooms.updateOwnRoomDisplayName("Ann")));
    test::runTask(rooms.kickPlayer("u2"));
    EXPECT_TRUE(http.requests.empty()) << "nothing is sent outside a room";

    join();

    // The call is held as a function so that its request is made inside the loop, after its answer
    // has been queued.
    struct Call {
        std::function<Task<>()> run;
        const char* path;
        const char* body;
        const char* line;
    };
    const Call calls[] = {
        {[&] { return rooms.updateRoomSettings(json(R"({"collaborativeControl":false})")); }, "/update_room_settings",
            R"({"roomId":"r1","settings":{"collaborativeControl":false}})",
            "RoomService SEVERE Error updating room settings: Exception: Failed to update room settings: 403 nope"},
        {[&] { return rooms.grantCollaborativeControl("u2"); }, "/grant_collaborative_control",
            R"({"roomId":"r1","targetUserId":"u2"})",
            "RoomService SEVERE Error granting collaborative control: Exception: Failed to grant collaborative control: 403 "
            "nope"},
        {[&] { return rooms.kickPlayer("u2"); }, "/kick_player", R"({"roomId":"r1","targetUserId":"u2"})",
            "RoomService SEVERE Error kicking player: Exception: Failed to kick player: 403 nope"},
    };
    for (const Call& c : calls) {
        http.enqueue(403, "nope");
        // None of these calls throws on a 403. The log line is the only sign of the refusal, so a
        // caller can't learn of it from the call itself.
        test::runTask(c.run());
        EXPECT_EQ(http.requests.back().url, QStringLiteral("http://backend") + c.path);
        EXPECT_EQ(lastBody(), json(c.body));
        EXPECT_TRUE(log.hasRecord(QString::fromUtf8(c.line))) << joined(log.records).toStdString();
    }

    const auto sent = http.requests.size();
    // The name is trimmed before it is checked, so blanks alone count as empty and no request is
    // made.
    EXPECT_FALSE(test::runTask(rooms.updateOwnRoomDisplayName("   ")));
    EXPECT_EQ(http.requests.size(), sent);
    EXPECT_TRUE(
        log.hasRecord("RoomService SEVERE Error updating room display name: Exception: Display name cannot be empty"));
    http.enqueue(200, "{}");
    EXPECT_TRUE(test::runTask(rooms.updateOwnRoomDisplayName("  Ann the Bard ")));
    EXPECT_EQ(lastBody(), json(R"({"roomId":"r1","displayName":"Ann the Bard"})"));
    // A refusal by the backend gives false just as a blank name does; only the log line tells the
    // two apart.
    http.enqueue(400, "too long");
    EXPECT_FALSE(test::runTask(rooms.updateOwnRoomDisplayName("x")));
    EXPECT_TRUE(log.hasRecord("RoomService SEVERE updateOwnRoomDisplayName failed: 400 too long"));
}

TEST_F(Rooms, TranscriptsAreCleanedBeforePosting)
{
    join();
    // Nothing is left once the parts in brackets and parentheses are taken out, so there is
    // nothing to post.
    test::runTask(rooms.addRoomTranscript("[Music] (laughs)  "));
    EXPECT_EQ(http.requests.size(), 1u) << "only the join was sent";
    http.enqueue(429, "slow down");
    // The bracketed part goes, runs of blanks shrink to one and the ends are trimmed, which leaves
    // "we open the door".
    test::runTask(rooms.addRoomTranscript("  we [music] open   the door "));
    EXPECT_EQ(lastBody(), json(R"({"roomId":"r1","displayName":"ann","transcript":"we open the door"})"));
    EXPECT_TRUE(log.hasRecord("RoomService WARNING addRoomTranscript failed: 429 slow down"));
}

TEST_F(Rooms, TheLastTwentyLinesOldestFirst)
{
    join();
    for (int i = 0; i < 25; ++i) {
        // Moves the server's time on by a second for each line, which gives every line a timestamp
        // of its own to be ordered by.
        cloud.documents.serverTime = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC).addSecs(i);
        Value line = Value::object();
        line["transcript"] = i == 24 ? std::string("[inaudible]") : "line " + std::to_string(i);
        if (i % 2 == 0) {
            line["userId"] = "u2";
            line["displayName"] = "Bo";
        }
        line["timestamp"] = cloud::serverTimestamp();
        test::runTask(cloud.documents.addDocument(roomPath + "/transcripts", line));
    }
    drainEventLoop();
    const auto& lines = rooms.transcriptsNotifier.value();
    ASSERT_EQ(lines.size(), 19u) << "the last 20, one of them only noise";
    EXPECT_EQ(lines.front().transcript, QStringLiteral("line 5"));
    EXPECT_EQ(lines.front().displayName, QStringLiteral("Anonymous"));
    EXPECT_EQ(lines.front().userId, QString());
    EXPECT_EQ(lines.back().transcript, QStringLiteral("line 23"));
    EXPECT_EQ(lines[1].displayName, QStringLiteral("Bo"));
    EXPECT_FALSE(lines.back().docId.isEmpty());

    http.enqueue(200, "{}");
    test::runTask(rooms.leaveRoom());
    // Leaving also empties the transcripts, which outOfRoom() does not look at.
    EXPECT_TRUE(rooms.transcriptsNotifier.value().empty());
}

TEST_F(Rooms, AMissingDocumentIsToleratedOnlyRightAfterJoining)
{
    join();
    EXPECT_TRUE(rooms.isInRoomNotifier.value()) << "the first snapshot found no document";
    // The clock stands 9 s after the join here and 11 s after it in the next step, so the
    // tolerance has to end between the two.
    clock.advance(9s);
    // The document was never written; deleting it serves to bring another snapshot that finds
    // none.
    test::runTask(cloud.documents.deleteDocument(roomPath));
    drainEventLoop();
    EXPECT_TRUE(rooms.isInRoomNotifier.value());
    clock.advance(2s);
    test::runTask(cloud.documents.deleteDocument(roomPath));
    drainEventLoop();
    EXPECT_TRUE(outOfRoom());
    // Neither notice is given, since a document that is not there does not say whether the user
    // was booted or the session ended.
    EXPECT_FALSE(rooms.bootedNotifier.value());
    EXPECT_FALSE(rooms.sessionEndedNotifier.value());
}

TEST_F(Rooms, SnapshotsFillTheValuesStateFirst)
{
    join();
    // Notes how many members an observer of the state can see when it is called. It finds the one
    // from the join, not the two of the same snapshot, so code that reacts to the state can't
    // count on members that arrive with it.
    std::vector<std::size_t> membersSeenByStateObserver;
    auto sub = rooms.roomStateNotifier.listen([&](const auto&) {
        membersSeenByStateObserver.push_back(rooms.membersNotifier.value().size());
    });
    // The name of u9 has the wrong type. In a snapshot that costs only this entry, which is logged
    // and left out, whereas in the answer to a join it would refuse the whole answer.
    writeRoom(json(R"({"code":"ABCD","createdBy":"host1","settings":{"collaborativeControl":true},
        "state":{"mood":3,"playlist":["A"]},
        "members":{"host1":{"userId":"host1","displayName":"Gm"},"u1":{"userId":"u1","displayName":"ann"},
                   "u9":{"userId":"u9","displayName":7}}})"));
    ASSERT_TRUE(rooms.roomStateNotifier.value());
    EXPECT_EQ(rooms.roomStateNotifier.value()->mood, 3);
    EXPECT_EQ(membersSeenByStateObserver, std::vector<std::size_t>{1}) << "state observers run before members are read";
    EXPECT_EQ(rooms.membersNotifier.value().size(), 2u);
    EXPECT_TRUE(log.hasRecord("RoomService INFO Room members updated (2): Gm, ann"));
    EXPECT_TRUE(std::any_of(log.records.begin(), log.records.end(),
        [](const QString& r) { return r.startsWith("RoomService WARNING Error parsing member u9: TypeError"); }));
    EXPECT_TRUE(rooms.collaborativeControlNotifier.value());

    // Members that all fail keep the list; no code and no settings clear those values.
    writeRoom(json(R"({"createdBy":"u1","members":{"u9":{"role":false}}})"));
    EXPECT_EQ(rooms.membersNotifier.value().size(), 2u);
    EXPECT_EQ(rooms.roomCodeNotifier.value(), std::nullopt);
    EXPECT_FALSE(rooms.collaborativeControlNotifier.value());
    EXPECT_TRUE(rooms.isHostNotifier.value());
    // The second snapshot has no state, and the state observers are not called for it.
    EXPECT_EQ(membersSeenByStateObserver.size(), 1u);
}

TEST_F(Rooms, ABrokenSnapshotIsReportedAndLaterOnesStillArrive)
{
    join();
    // The position has to be a whole number, so 1.5 makes the reading throw.
    writeRoom(json(R"({"code":"ZZZZ","state":{"playbackPosition":1.5}})"));
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith("Uncaught error: TypeError: RoomState.playbackPosition"))
        << log.lines[0].toStdString();
    EXPECT_EQ(rooms.roomCodeNotifier.value(), QStringLiteral("ABCD")) << "from the join; the snapshot stopped at its state";
    // A state that is text instead of an object fails too and adds a second line. Neither failure
    // stops the listener, so the valid snapshot after them is read in full.
    writeRoom(json(R"({"code":"ABCD","state":"playing"})"));
    EXPECT_EQ(log.lines.size(), 2);
    writeRoom(json(R"({"code":"QRST","state":{"playbackPosition":15}})"));
    EXPECT_EQ(rooms.roomStateNotifier.value()->playbackPosition, 15);
    EXPECT_EQ(rooms.roomCodeNotifier.value(), QStringLiteral("QRST"));
}

TEST_F(Rooms, EndedBootedAndPermissionDeniedTakeTheUserOut)
{
    // A guest sees the end of the session; the host does not get the notice.
    for (const char* creator : {"host1", "u1"}) {
        join(creator);
        writeRoom(json(R"({"ended": true})"));
        EXPECT_TRUE(outOfRoom());
        EXPECT_EQ(rooms.sessionEndedNotifier.value(), std::string(creator) == "host1");
        EXPECT_TRUE(log.hasRecord("RoomService INFO Room ended by host"));
        // Reset by hand, so that the host's round, which expects false, starts without the notice
        // given to the guest.
        rooms.sessionEndedNotifier.set(false);
        // Without this the next join would find the ended document still in place.
        test::runTask(cloud.documents.deleteDocument(roomPath));
    }

    join();
    // The booted mark sits in the user's own entry. The snapshot also switches collaborative
    // control on, so that the check below can show that nothing more of it is taken in.
    writeRoom(json(R"({"code":"ABCD","createdBy":"host1","settings":{"collaborativeControl":true},
        "members":{"host1":{"userId":"host1"},"u1":{"userId":"u1","booted":true}}})"));
    EXPECT_TRUE(outOfRoom());
    EXPECT_TRUE(rooms.bootedNotifier.value());
    EXPECT_FALSE(rooms.collaborativeControlNotifier.value()) << "the rest of the snapshot is not read";
    EXPECT_EQ(rooms.createdByNotifier.value(), std::nullopt);
    EXPECT_TRUE(log.hasRecord("RoomService INFO Booted from room by host"));
    writeRoom(json(R"({"code":"ABCD"})"));
    EXPECT_TRUE(outOfRoom()) << "the listener stopped";
    test::runTask(cloud.documents.deleteDocument(roomPath));

    join();
    // An error such as "unavailable" leaves the user in the room; "permission-denied" takes the
    // user out, because the room can no longer be read.
    cloud.documents.emitError(roomPath, "unavailable");
    drainEventLoop();
    EXPECT_TRUE(rooms.isInRoomNotifier.value());
    cloud.documents.emitError(roomPath, "permission-denied");
    drainEventLoop();
    EXPECT_TRUE(outOfRoom());
    EXPECT_TRUE(log.hasRecord("RoomService INFO Left room due to permission error (room may have been ended)"));
    // The error, then a line break and the stack.
    EXPECT_TRUE(std::any_of(log.records.begin(), log.records.end(), [](const QString& r) {
        return r.startsWith("RoomService SEVERE Room listener error: Exception: [permission-denied]")
            && r.section(u'\n', 1, 1).startsWith(QLatin1String("#0 "));
    }));
}

TEST_F(Rooms, MemberColours)
{
    // Sent out of order and without colours. The palette is dealt out by sorted id, so a gets the
    // first colour and b the second, whatever the order in the answer.
    http.enqueue(200, R"({"roomId":"r1","members":{"c":{"userId":"c"},"a":{"userId":"a"},"b":{"userId":"b"}}})");
    test::runTask(rooms.joinRoom("ABCD"));
    EXPECT_EQ(rooms.getMemberColorValue("b"), 0xFF1E88E5) << "second by sorted id";
    // Someone who is not a member still gets a colour. The test pins only that it stays the same
    // from call to call and comes from the palette, not which one it is.
    const auto outsider = rooms.getMemberColorValue("zed");
    EXPECT_EQ(outsider, rooms.getMemberColorValue("zed"));
    EXPECT_NE(std::find(std::begin(RoomService::palette), std::end(RoomService::palette), outsider),
        std::end(RoomService::palette));

    // Entries may be empty, because the key already gives the id. The first seven take their
    // colours by position, while h keeps the 5 it brings along.
    http.enqueue(200, R"({"roomId":"r1","members":{"a":{},"b":{},"c":{},"d":{},"e":{},"f":{},"g":{},"h":{"color":5}}})");
    test::runTask(rooms.joinRoom("ABCD"));
    EXPECT_EQ(rooms.getMemberColorValue("g"), 0xFFE53935) << "the seventh wraps around";
    EXPECT_EQ(rooms.getMemberColorValue("h"), 5);
}

TEST_F(Rooms, TheListenersRefusalAfterTheUsersOwnLeaveIsNoError)
{
    // The backend takes the user out and the listener is refused before the answer arrives.
    for (const bool end : {false, true}) {
        SCOPED_TRACE(end ? "end" : "leave");
        join(end ? "u1" : "host1");
        // Drops the records of the join, so that the check for SEVERE covers only the leaving.
        log.records.clear();
        http.holdRequests(true);
        // Started without waiting for its end: the request is held, and the listener's refusal has
        // to come in while the call is still open.
        startDetached(end ? rooms.endSession() : rooms.leaveRoom());
        drainEventLoop();
        cloud.documents.emitError(roomPath, "permission-denied");
        drainEventLoop();
        http.holdRequests(false);
        // Queued before the release, so that the waiting request finds its answer.
        http.enqueue(200, "{}");
        http.release();
        drainEventLoop();
        EXPECT_TRUE(outOfRoom());
        // The blanks around the word match the level of a record, not a text that happens to
        // contain it.
        EXPECT_FALSE(log.records.join(u'\n').contains(QStringLiteral(" SEVERE "))) << joined(log.records).toStdString();
        EXPECT_TRUE(log.hasRecord("RoomService INFO Room listener closed after leaving the room"));
    }
}

TEST_F(Rooms, AStateWriteAttemptIsStampedSequencedAndCancelledWithoutAnAnswer)
{
    using Outcome = RoomWriteResult::Outcome;
    // Lets the time limit of a request run on the virtual clock, so the silent case needs no real
    // waiting.
    http.useClock(clock);
    struct Case {
        const char* what;
        std::function<void()> answer; // how the backend answers (none: it stays silent)
        Outcome outcome;
        std::optional<std::int64_t> stored;
        const char* line; // a record logged, or ""
    };
    // The outcome tells a caller what is known about the write. A 409 is stale only if it names
    // the stored sequence, here 9, which is handed on; without it the 409 is a refusal like the
    // 403. A 503, a broken connection and silence all count as unanswered, since none of them is a
    // decision about the write.
    const Case cases[] = {
        {"stored", [&] { http.enqueue(200, R"({"success":true})"); }, Outcome::written, {}, ""},
        {"older than one stored",
            [&] { http.enqueue(409, R"({"error":"A newer write of this member is already stored","storedSequence":9})"); },
            Outcome::stale, 9, "RoomService INFO Room write 7 refused: this user's write 9 is stored already"},
        {"the session ended", [&] { http.enqueue(409, R"({"error":"The session has ended"})"); }, Outcome::refused, {},
            R"(RoomService SEVERE updateRoomState failed: 409 {"error":"The session has ended"})"},
        {"no control", [&] { http.enqueue(403, "no control"); }, Outcome::refused, {},
            "RoomService SEVERE updateRoomState failed: 403 no control"},
        {"busy", [&] { http.enqueue(503, "busy"); }, Outcome::unanswered, {},
            "RoomService SEVERE updateRoomState failed: 503 busy"},
        {"offline", [&] { http.enqueueFailure("offline"); }, Outcome::unanswered, {},
            "RoomService WARNING Error updating room state: Exception: offline"},
        {"silent", {}, Outcome::unanswered, {},
            "RoomService WARNING Error updating room state: TimeoutException: HTTP request to "
            "http://backend/update_room_state timed out"},
    };
    join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.records.clear();
        // Only the silent case has no answer function, and an empty std::function tests as false,
        // so only its request is held.
        http.holdRequests(!c.answer);
        if (c.answer) {
            c.answer();
        }
        clock.advance(Millis(1500));
        // Read before the attempt. In the silent case the clock moves on by 10 s afterwards, and
        // the stamp must still show when the write was sent.
        const std::string sentAt = clock.now().toUTC().toString(Qt::ISODateWithMs).toStdString();
        RoomWriteResult result;
        bool done = false;
        // Kept in a named variable, because the coroutine reaches its captures through the
        // closure, which therefore has to live until the attempt has ended.
        const auto attempt = [&]() -> Task<> {
            result = co_await rooms.sendRoomState(json(R"({"currentSongIndex": 1, "playbackPosition": 0})"), 7, 10s);
            done = true;
        };
        startDetached(attempt());
        drainEventLoop();
        if (!c.answer) {
            EXPECT_FALSE(done);
            clock.advance(10s);
            // Exactly one, because the silent case comes once and the earlier cases were answered
            // or failed at once.
            EXPECT_EQ(http.timedOut, 1) << "cancelled at the limit";
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.storedSequence, c.stored);
        EXPECT_EQ(http.requests.back().timeout, Millis(10s));
        const Value body = lastBody();
        EXPECT_EQ(body["sequence"], 7);
        EXPECT_EQ(body["updates"]["playbackPositionTimestamp"], sentAt) << "stamped as it was sent";
        if (*c.line) {
            EXPECT_TRUE(log.hasRecord(QString::fromUtf8(c.line))) << joined(log.records).toStdString();
        }
    }
    http.holdRequests(false);
}

TEST_F(Rooms, TheBackendCountsAsOutOfReachOnlyAfterItsSilenceLasts)
{
    EXPECT_TRUE(rooms.backendReachableNotifier.value());
    // Even a lost connection that lasts for the whole grace changes nothing while the user is in
    // no room.
    cloud.documents.setConnected(false);
    clock.advance(RoomService::kUnreachableGrace);
    EXPECT_TRUE(rooms.backendReachableNotifier.value()) << "out of a room nothing is told";

    join();
    std::vector<bool> told;
    auto sub = rooms.backendReachableNotifier.listen([&](bool reachable) { told.push_back(reachable); });
    // A call that fails and the next answered within the grace: nothing to tell.
    http.enqueueFailure("offline");
    test::runTask(rooms.addRoomTranscript("one"));
    // Has to stay shorter than kUnreachableGrace, or the first failure alone would already be
    // told. The answered call after it ends the silence, so the full grace that follows brings no
    // report either.
    clock.advance(Millis(1000));
    http.enqueue(200, "{}");
    test::runTask(rooms.addRoomTranscript("two"));
    clock.advance(RoomService::kUnreachableGrace);
    EXPECT_TRUE(told.empty());

    // Calls that fail for the grace: out of reach, once; back with any answer while the
    // listener is heard.
    http.enqueueFailure("offline");
    test::runTask(rooms.addRoomTranscript("three"));
    clock.advance(RoomService::kUnreachableGrace);
    // Fails while the backend already counts as out of reach. Another grace passes, and the list
    // still holds a single false.
    http.enqueueFailure("offline");
    test::runTask(rooms.addRoomTranscript("four"));
    clock.advance(RoomService::kUnreachableGrace);
    // Even a 404 proves that the backend is there: what counts is that an answer came, not what it
    // says.
    http.enqueue(404, "no");
    test::runTask(rooms.addRoomTranscript("five"));
    EXPECT_EQ(told, (std::vector<bool>{false, true}));

    // The listener tells it lost (after its own bound): out of reach at once, and answered
    // calls do not bring it back while the listener is down; the listener does.
    told.clear();
    cloud.documents.setConnected(false);
    // The clock has not moved since the connection was lost, so the grace plays no part here.
    EXPECT_EQ(told, (std::vector<bool>{false}));
    http.enqueue(200, "{}");
    test::runTask(rooms.addRoomTranscript("six"));
    clock.advance(RoomService::kUnreachableGrace);
    EXPECT_EQ(told, (std::vector<bool>{false})) << "an answered call while the listener is down";
    cloud.documents.setConnected(true);
    EXPECT_EQ(told, (std::vector<bool>{false, true}));
}

// The room's times are the backend's: the answers tell its clock, 30 s ahead of this one here,
// and the room's position time reads on this program's clock.
TEST_F(Rooms, TheRoomsTimesAreTheBackendsAndReadOnThisProgramsClock)
{
    // Reads the clock at each call, so the same argument gives a later time once the clock has
    // moved. A time that is needed again later has to be kept, as stamp is.
    const auto backendAt = [&](qint64 aheadMs) {
        return clock.now().toUTC().addMSecs(aheadMs).toString(Qt::ISODateWithMs);
    };
    // Sends the stamp through a snapshot and returns the time that the service then holds, so a
    // comparison with the given stamp shows how it was converted.
    const auto roomAt = [&](const QString& stamp) {
        writeRoom(Value::object({{"createdBy", "host1"},
            {"state", Value::object({{"playbackPosition", 0}, {"playbackPositionTimestamp", stamp.toStdString()}})}}));
        return rooms.roomStateNotifier.value()->playbackPositionTimestamp.value();
    };

    // An answer that tells no time (an older backend): the room's times read as they stand.
    join();
    EXPECT_FALSE(rooms.backendClock().offset());
    const QString early = backendAt(0);
    EXPECT_EQ(roomAt(early), QDateTime::fromString(early, Qt::ISODateWithMs));

    // An answer at once that tells a time 30 s ahead.
    http.enqueue(200, QStringLiteral(R"({"success":true,"serverTime":"%1"})").arg(backendAt(30000)).toUtf8());
    test::runTask(rooms.addRoomTranscript(QStringLiteral("we open the door")));
    EXPECT_EQ(rooms.backendClock().offset(), Millis(30000));
    const QString stamp = backendAt(30000);
    EXPECT_EQ(roomAt(stamp), clock.now().toUTC()) << "a position the backend stored just now holds from now";

    // A slower answer tells less: its time stands for anywhere in its 2 s round trip.
    http.holdRequests(true);
    // The time told is 33 s after the sending, and the answer arrives 2 s later, so the offset
    // could lie anywhere from 31 to 33 s. The earlier answer left no such doubt, and its 30000
    // stays.
    http.enqueue(200, QStringLiteral(R"({"success":true,"serverTime":"%1"})").arg(backendAt(33000)).toUtf8());
    startDetached(rooms.addRoomTranscript(QStringLiteral("and look inside")));
    clock.advance(Millis(2000));
    http.holdRequests(false);
    http.release();
    drainEventLoop();
    EXPECT_EQ(rooms.backendClock().offset(), Millis(30000));

    // A quick answer refines it; the position the room already holds stays where it was.
    clock.advance(Millis(1000));
    http.enqueue(200, QStringLiteral(R"({"success":true,"serverTime":"%1"})").arg(backendAt(30040)).toUtf8());
    test::runTask(rooms.addRoomTranscript(QStringLiteral("it is dark")));
    EXPECT_EQ(rooms.backendClock().offset(), Millis(30040));
    // The clock has moved 2000 ms and then 1000 ms since the stamp was made, which gives 3000.
    // Converting it again with the new offset would give 3040 and make the position jump, so a
    // stamp the room already holds keeps its first reading. Only the new stamp on the next line
    // uses 30040.
    EXPECT_EQ(roomAt(stamp), clock.now().toUTC().addMSecs(-3000)) << "unchanged, 3 s ago";
    EXPECT_EQ(roomAt(backendAt(30040)), clock.now().toUTC());

    // A write of the position not stamped yet goes with the backend's time.
    http.enqueue(200, "{}");
    test::runTask(rooms.sendRoomState(json(R"({"playbackPosition": 0})"), 9, 10s));
    EXPECT_EQ(lastBody()["updates"]["playbackPositionTimestamp"], backendAt(30040).toStdString());
}
