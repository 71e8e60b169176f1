// The room panel as logic, over the room service and the app state on a faked backend: the
// code field, the join and create flows with their failures and the join's time limit, the
// member list's order, renaming oneself, the host's member actions, leaving, and the
// end-session confirmation.
#include <algorithm>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "app/widgets/room_drawer.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_room_backend.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_print.h"

using namespace lumro;
using namespace std::chrono_literals;
using test::FakeRoomBackend;

namespace {

// Lets engine messages and expected bodies be written as JSON text.
Value json(const char* text)
{
    return Value::parse(text);
}

// A call on the panel goes through the room service and BackendFunctions to the fake HTTP client,
// where the fake backend answers and writes the room document that the service follows. An answer
// put in with http.enqueue is used for the next request in place of the backend's own. The
// signed-in user is u1 throughout, and panel comes after the services whose addresses it receives.
class RoomPanel : public ::testing::Test {
protected:
    // Prepares two situations: the room GUST, hosted by host9 with u7 in it, for joining as a
    // guest, and the guests u2 and u3 who appear in a room that u1 creates.
    void SetUp() override
    {
        cloud.auth.signInAs(CloudUser{"u1", "ann@example.com", {}});
        // The engine's answer to the playback information asked for before creating.
        sender.onSend = [this](const Value& message) {
            if (message.contains("getPlaybackInfoForRoomCreate")) {
                // Posted instead of called directly, so the answer arrives after the send has
                // returned and a create really has to wait for it.
                postToEventLoop([this] { state.handleTaskData(json(R"({"getPlaybackInfoForRoomCreate": {"mood": 4}})")); });
            }
        };
        Value members = Value::object();
        members["host9"] = FakeRoomBackend::member("host9", "Vex", "host");
        members["u7"] = FakeRoomBackend::member("u7", "Elsie");
        backend.addRoom(QStringLiteral("room-gust"), QStringLiteral("GUST"), QStringLiteral("host9"), members);
        backend.guestsOnCreate["u2"] = FakeRoomBackend::member("u2", "Bram");
        // The last argument makes this member inactive, which the create test looks for in the
        // third row.
        backend.guestsOnCreate["u3"] = FakeRoomBackend::member("u3", "Cora", "member", false);
        QObject::connect(&panel, &RoomContentState::notice, [this](const QString& text) { notices.push_back(text); });
        drainEventLoop();
    }

    // Takes the same path as a user. Clearing the notices and backend calls lets a test expect
    // exactly its own; http.requests is kept, so counts over it include the join. The ASSERT
    // macros require a function returning void.
    void joinAsGuest()
    {
        panel.showInlineJoinRoomEntry();
        panel.setJoinCode(QStringLiteral("gust"));
        panel.submitJoin();
        drainEventLoop();
        ASSERT_TRUE(panel.inRoom());
        notices.clear();
        backend.calls.clear();
    }
    // Leaves u1 as host of room1 with the code QRTX and the guests u2 and u3.
    void createAsHost()
    {
        panel.createRoom();
        drainEventLoop();
        ASSERT_TRUE(panel.inRoom());
        ASSERT_TRUE(panel.isHost());
        notices.clear();
        backend.calls.clear();
    }
    // The ids in the order the list shows them, so a comparison checks the sorting as well as who
    // is present.
    [[nodiscard]] QStringList rowIds()
    {
        QStringList ids;
        for (const RoomMemberRow& row : panel.members()->rows()) {
            ids << row.userId;
        }
        return ids;
    }
    // Counts over the whole test, because the recorded requests are not cleared; callers compare
    // the count before and after a step.
    [[nodiscard]] int renames() const
    {
        return static_cast<int>(std::count_if(http.requests.begin(), http.requests.end(),
            [](const HttpRequest& r) { return r.url.endsWith(QLatin1String("/update_room_member_display_name")); }));
    }
    // Needs at least one request to have been made, since back() on an empty container is
    // undefined.
    [[nodiscard]] Value lastBody() const { return Value::parse(http.requests.back().body.toStdString()); }

    test::LogCapture log{LogLevel::Info};
    test::FakeCloud cloud;
    test::FakeHttpClient http;
    FakeRoomBackend backend{http, cloud.documents, QStringLiteral("u1")};
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    VirtualClock clock;
    RoomService rooms{cloud.auth, cloud.documents, functions, clock};
    test::FakeTaskMessageSender sender;
    AppState state{sender, rooms, nullptr, clock};
    // Stands in for the clipboard: the panel's last service is a function that appends here.
    QStringList copied;
    RoomContentState panel{
        RoomPanelServices{&rooms, &state, &cloud.auth, &clock, [this](const QString& text) { copied << text; }}};
    QStringList notices;
};

} // namespace

// The field drops characters other than a to z, capitalises the rest and cuts after four. "a1b c"
// loses the digit and the blank and becomes "ABC"; "abcde" becomes "ABCD". A text with no letters
// leaves the field empty.
TEST_F(RoomPanel, TheCodeFieldKeepsFourLettersInCapitals)
{
    // The escaped letter ends its own literal because b and c are hex digits and would otherwise
    // be read as part of the escape.
    const struct {
        const char* typed;
        const char* kept;
    } rows[] = {
        {"ab", "AB"},
        {"aBcD", "ABCD"},
        {"a1b c", "ABC"},
        {"abcde", "ABCD"},
        {"\xc3\xa4"
         "bc",
            "BC"}, // letters outside a to z are refused too
        {"12 -", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        // Emptied first, so a row cannot pass on what the previous one left in the field.
        panel.setJoinCode(QString());
        panel.setJoinCode(QString::fromUtf8(row.typed));
        EXPECT_EQ(panel.joinCode(), QString::fromLatin1(row.kept)) << row.typed;
    }
    // A refused character leaves the code as it was but still tells the field to show it.
    panel.setJoinCode(QStringLiteral("AB"));
    // The input field already displays "AB1" by itself. As the code stays "AB", a signal sent only
    // on a real change would leave the refused digit visible.
    QSignalSpy told(&panel, &RoomContentState::joinCodeChanged);
    panel.setJoinCode(QStringLiteral("AB1"));
    EXPECT_EQ(panel.joinCode(), QStringLiteral("AB"));
    EXPECT_EQ(told.count(), 1);
}

// One prefix is removed, and only at the very start of the text; the rest is then trimmed.
// "Exception: Error: nested" keeps its inner "Error: ", and "TypeError: " does not match although
// it contains "Error: ". Without a match the text comes back untouched, blanks included.
TEST(RoomPanelText, ExtractErrorMessageRemovesTheFirstKnownPrefix)
{
    const struct {
        const char* failure;
        const char* shown;
    } rows[] = {
        {"Exception: Room not found", "Room not found"},
        {"Exception:   Room is full  ", "Room is full"},
        {"Error: bad state", "bad state"},
        {"FormatException: Unexpected character", "Unexpected character"},
        {"Uncaught error: Exception: late", "Exception: late"},
        {"Exception: Error: nested", "Error: nested"},
        {"TypeError: not a map ", "TypeError: not a map "}, // none matches: unchanged, not trimmed
        {" Exception: leading blank", " Exception: leading blank"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RoomContentState::extractErrorMessage(QString::fromLatin1(row.failure)), QString::fromLatin1(row.shown))
            << row.failure;
    }
}

// The creator leads and the others follow by id, compared by code unit. The role counts only while
// the creator is unknown: with createdBy "gone" the host h goes last, by its letter. The booted
// member a is left out of every order.
TEST(RoomPanelText, MembersGoCreatorFirstThenByUserId)
{
    const auto make = [](const char* id, const char* role, bool booted = false) {
        RoomMember m;
        m.userId = QString::fromLatin1(id);
        m.role = QString::fromLatin1(role);
        m.booted = booted;
        return m;
    };
    RoomMembers members;
    // Inserted in an order that matches no expected row, so the result has to come from the
    // sorting.
    members.insert(QStringLiteral("b"), make("b", "member"));
    members.insert(QStringLiteral("Z"), make("Z", "member"));
    members.insert(QStringLiteral("h"), make("h", "host"));
    members.insert(QStringLiteral("c"), make("c", "member"));
    members.insert(QStringLiteral("a"), make("a", "member", true));
    const struct {
        std::optional<QString> createdBy;
        QStringList order;
    } rows[] = {
        // The creator first even when another member has role "host".
        {QStringLiteral("c"), {"c", "Z", "b", "h"}},
        {QStringLiteral("h"), {"h", "Z", "b", "c"}},
        // Not known: the hosts first; capitals sort before small letters (code units).
        {std::nullopt, {"h", "Z", "b", "c"}},
        // A creator who is not a member puts nobody first.
        {QStringLiteral("gone"), {"Z", "b", "c", "h"}},
    };
    for (const auto& row : rows) {
        QStringList ids;
        for (const RoomMember& m : orderedRoomMembers(members, row.createdBy)) {
            ids << m.userId;
        }
        EXPECT_EQ(ids, row.order) << row.createdBy.value_or(QStringLiteral("none")).toStdString();
    }
}

// The two ways to submit differ on a short code: the Enter key is ignored silently, while the
// button explains what is missing. Neither may send a request.
TEST_F(RoomPanel, JoinNeedsFourLettersAndTypingClearsTheError)
{
    panel.showInlineJoinRoomEntry();
    EXPECT_TRUE(panel.showJoinEntry());
    panel.setJoinCode(QStringLiteral("gus"));
    panel.submitJoinFromKeyboard(); // Enter with three letters does nothing
    EXPECT_EQ(panel.joinError(), QString());
    panel.submitJoin();
    EXPECT_EQ(panel.joinError(), QStringLiteral("Enter a 4-letter room code."));
    // Runs queued work before looking, so a request started through the event loop would be
    // noticed.
    drainEventLoop();
    EXPECT_TRUE(http.requests.empty());
    panel.setJoinCode(QStringLiteral("gust"));
    EXPECT_EQ(panel.joinError(), QString());

    // "Back" hides the entry and empties the field.
    panel.hideInlineJoinRoomEntry();
    EXPECT_FALSE(panel.showJoinEntry());
    EXPECT_EQ(panel.joinCode(), QString());
}

// A success closes the entry, empties the field and fills the member list from the room document.
// host9 comes first as the creator, then u1 and u7 by id.
TEST_F(RoomPanel, AJoinEntersTheRoomAsGuest)
{
    panel.showInlineJoinRoomEntry();
    panel.setJoinCode(QStringLiteral("gust"));
    panel.submitJoinFromKeyboard();
    drainEventLoop();
    // "gust" was typed; the request carries the capitals kept by the field.
    EXPECT_EQ(lastBody()["code"], "GUST");
    EXPECT_TRUE(panel.inRoom());
    EXPECT_FALSE(panel.isHost());
    EXPECT_FALSE(panel.joining());
    EXPECT_FALSE(panel.showJoinEntry());
    EXPECT_EQ(panel.joinCode(), QString());
    EXPECT_EQ(notices, QStringList{"Joined room!"});
    EXPECT_EQ(rowIds(), (QStringList{"host9", "u1", "u7"}));
    const std::vector<RoomMemberRow>& rows = panel.members()->rows();
    EXPECT_EQ(rows[0].name, QStringLiteral("Vex (Host)"));
    EXPECT_TRUE(rows[0].host);
    EXPECT_TRUE(rows[1].own);
    EXPECT_FALSE(rows[2].own);
    // The service gives the colour as an integer in ARGB form; the row must use that same value,
    // so the list agrees with other places that ask the service.
    EXPECT_EQ(rows[1].color, QColor::fromRgba(static_cast<QRgb>(rooms.getMemberColorValue(QStringLiteral("u1")))));
}

// How the message is found depends on the answer: the trimmed "error" field of a JSON body,
// otherwise the raw body behind a fixed text, or the connection's own message when no answer came.
// The notice adds its prefix in each case, so for "denied" the words "Failed to join room: "
// appear twice.
TEST_F(RoomPanel, JoinFailuresShowTheMessageInlineAndAsANotice)
{
    const struct {
        int status; // 0: no answer
        const char* body;
        const char* shown;
    } rows[] = {
        {404, R"({"error":"  Room not found "})", "Room not found"},
        {403, "denied", "Failed to join room: denied"},
        {200, "[]", "Invalid response from server: []"},
        {0, "connection refused", "connection refused"},
    };
    panel.showInlineJoinRoomEntry();
    for (const auto& row : rows) {
        notices.clear();
        // Cleared for each row; otherwise the log record of the first failure would satisfy the
        // check in the later ones.
        log.records.clear();
        if (row.status == 0) {
            http.enqueueFailure(QString::fromLatin1(row.body));
        } else {
            http.enqueue(row.status, row.body);
        }
        panel.setJoinCode(QStringLiteral("abcd"));
        panel.submitJoin();
        drainEventLoop();
        const QString shown = QString::fromLatin1(row.shown);
        EXPECT_EQ(panel.joinError(), shown) << row.body;
        EXPECT_EQ(notices, QStringList{QStringLiteral("Failed to join room: ") + shown}) << row.body;
        EXPECT_FALSE(log.records.filter(QStringLiteral("_RoomContentState SEVERE Error joining room: ")).isEmpty());
        EXPECT_FALSE(panel.joining());
        EXPECT_FALSE(panel.inRoom());
        EXPECT_TRUE(panel.showJoinEntry()); // open for another try
    }
}

// The time limit ends the panel's waiting but not the request. At 14999 ms the panel is still
// joining and at 15000 ms it shows the error; when the held answer then arrives as a success, the
// user is in the room and the error goes away.
TEST_F(RoomPanel, AJoinTimesOutAfterFifteenSecondsAndALateSuccessStillEnters)
{
    // Held requests are recorded but get no answer until release().
    http.holdRequests(true);
    panel.showInlineJoinRoomEntry();
    panel.setJoinCode(QStringLiteral("GUST"));
    panel.submitJoin();
    drainEventLoop();
    ASSERT_EQ(http.requests.size(), 1U);
    // While the join waits, nothing else starts.
    panel.createRoom();
    panel.submitJoin();
    drainEventLoop();
    EXPECT_EQ(http.requests.size(), 1U);
    // A create asks the engine before it sends any request, so the request count alone would not
    // reveal one that had begun.
    EXPECT_TRUE(test::messagesWith(sender.sent, "getPlaybackInfoForRoomCreate").empty());

    clock.advance(14999ms);
    EXPECT_TRUE(panel.joining());
    clock.advance(1ms);
    EXPECT_FALSE(panel.joining());
    EXPECT_EQ(panel.joinError(), RoomContentState::kJoinTimedOut);
    EXPECT_EQ(notices, QStringList{QStringLiteral("Failed to join room: ") + RoomContentState::kJoinTimedOut});
    // The log keeps the "Exception: " prefix that the error in the panel and the notice leave out.
    EXPECT_TRUE(log.hasRecord(QStringLiteral("_RoomContentState SEVERE Error joining room: Exception: ")
        + RoomContentState::kJoinTimedOut));

    http.holdRequests(false);
    http.release();
    drainEventLoop();
    EXPECT_TRUE(panel.inRoom());
    EXPECT_EQ(panel.joinError(), QString());
    EXPECT_FALSE(panel.showJoinEntry());
}

// creating() is true at once, before the event loop runs, so a second press in the same moment is
// refused. The engine's playback answer comes next and only then the request, which is held here
// to look at the state in between.
TEST_F(RoomPanel, ACreateAsksTheEngineAndBlocksTheJoinEntry)
{
    http.holdRequests(true);
    panel.createRoom();
    EXPECT_TRUE(panel.creating());
    drainEventLoop();
    // Opening the join entry is refused while a create waits, so the two flows cannot overlap.
    panel.showInlineJoinRoomEntry();
    EXPECT_FALSE(panel.showJoinEntry());
    panel.createRoom();
    drainEventLoop();
    ASSERT_EQ(http.requests.size(), 1U);
    EXPECT_EQ(test::messagesWith(sender.sent, "getPlaybackInfoForRoomCreate").size(), 1U);
    const Value body = lastBody();
    // The 4 comes from the engine's answer set up in SetUp, which shows that the request waited
    // for it.
    EXPECT_EQ(body["playbackState"]["mood"], 4);
    EXPECT_EQ(body["streamFriendlyFilter"], false);

    http.holdRequests(false);
    http.release();
    drainEventLoop();
    EXPECT_FALSE(panel.creating());
    EXPECT_TRUE(panel.inRoom());
    EXPECT_TRUE(panel.isHost());
    EXPECT_EQ(notices, QStringList{"Room created!"});
    // u1 leads as the creator, and here that agrees with the order by id.
    EXPECT_EQ(rowIds(), (QStringList{"u1", "u2", "u3"}));
    EXPECT_EQ(panel.members()->rows()[0].name, QStringLiteral("ann (Host)"));
    EXPECT_FALSE(panel.members()->rows()[2].active);
}

// Unlike a failed join, a failed create keeps the "Exception: " prefix in the notice, so the text
// must not go through the same shortening.
TEST_F(RoomPanel, ARefusedCreateShowsTheFailureWithItsKind)
{
    // The engine's playback answer does not pass through HTTP, so this queued refusal is met by
    // the create request itself.
    http.enqueue(403, R"({"error":"Too many rooms"})");
    panel.createRoom();
    drainEventLoop();
    EXPECT_EQ(notices, QStringList{"Failed to create room: Exception: Too many rooms"});
    EXPECT_TRUE(log.hasRecord(QStringLiteral("_RoomContentState SEVERE Error creating room: Exception: Too many rooms")));
    EXPECT_FALSE(panel.creating());
    EXPECT_FALSE(panel.inRoom());
}

// The mask is only for display: codeShown() gives four stars while copying still uses QRTX, so a
// host can invite people without showing the code on a stream.
TEST_F(RoomPanel, StreamFriendlyModeMasksTheCodeButCopyGivesTheRealOne)
{
    createAsHost();
    EXPECT_EQ(panel.codeShown(), QStringLiteral("QRTX"));
    EXPECT_TRUE(panel.hasCode());
    panel.setStreamFriendly(true);
    // Checked before the event loop runs: the switch follows the tap and does not wait for the
    // backend.
    EXPECT_TRUE(panel.streamFriendlyShown());
    EXPECT_EQ(panel.codeShown(), QStringLiteral("****"));
    drainEventLoop();
    EXPECT_EQ(lastBody()["updates"]["streamFriendlyFilter"], true);
    EXPECT_TRUE(backend.room(QStringLiteral("room1"))["state"]["streamFriendlyFilter"].get<bool>());
    panel.copyRoomCode();
    EXPECT_EQ(copied, QStringList{"QRTX"});
    EXPECT_EQ(notices, QStringList{"Invite code copied"});
}

// The chosen value overrides the room's until a room state carries the same value, and after that
// the switch follows the room again. Here true is chosen, the room says false and the switch stays
// on; once the room has said true, the next false turns it off.
TEST_F(RoomPanel, TheSwitchShowsTheChosenValueUntilTheRoomConfirmsIt)
{
    createAsHost();
    // The write is refused: the switch keeps the chosen value while the room says otherwise...
    http.enqueue(500, "busy");
    panel.setStreamFriendly(true);
    drainEventLoop();
    state.streamFriendlyFilterNotifier.set(false);
    EXPECT_TRUE(panel.streamFriendlyShown());
    // ...until a room state carries it.
    backend.edit(QStringLiteral("room1"))["state"]["streamFriendlyFilter"] = true;
    // edit() above changes only the backend's copy; this writes the document, and that is what the
    // room service sees.
    backend.write(QStringLiteral("room1"));
    drainEventLoop();
    state.streamFriendlyFilterNotifier.set(false);
    EXPECT_FALSE(panel.streamFriendlyShown());
}

// The typed name is trimmed before it is judged. "  ann  " equals the current name and ends the
// editing without a request, "   " is refused as empty, and a failed save keeps the field open.
// The rows run in this order because the last one changes the name that the first two compare
// with.
TEST_F(RoomPanel, RenamingOneself)
{
    joinAsGuest();
    const struct {
        const char* typed;
        int status; // the backend's answer; 0: its own handler
        bool sent;
        bool stillEditing;
        const char* notice; // nullptr: none
    } rows[] = {
        {"ann", 0, false, false, nullptr}, // unchanged: ends like cancel
        {"  ann  ", 0, false, false, nullptr},
        {"   ", 0, false, true, "Display name cannot be empty"},
        {"Ann of the Vale", 500, true, true, "Failed to update display name"},
        {" Ann of the Vale ", 0, true, false, "Display name updated"},
    };
    for (const auto& row : rows) {
        notices.clear();
        // Requests add up over the rows, so each row is measured against its own starting count.
        const int before = renames();
        panel.startEditingDisplayName();
        EXPECT_EQ(panel.editingUserId(), QStringLiteral("u1"));
        // Editing opens with the name the service holds at present, not with what was typed in an
        // earlier row.
        EXPECT_EQ(panel.editName(), rooms.membersNotifier.value().find(QStringLiteral("u1"))->displayName);
        if (row.status != 0) {
            http.enqueue(row.status, "refused");
        }
        panel.setEditName(QString::fromLatin1(row.typed));
        panel.saveDisplayName();
        drainEventLoop();
        EXPECT_EQ(renames(), before + (row.sent ? 1 : 0)) << row.typed;
        EXPECT_EQ(!panel.editingUserId().isEmpty(), row.stillEditing) << row.typed;
        EXPECT_EQ(notices, row.notice ? QStringList{QString::fromLatin1(row.notice)} : QStringList()) << row.typed;
        if (row.stillEditing) {
            EXPECT_EQ(panel.editName(), QString::fromLatin1(row.typed)); // the text stays for another try
            // Ends the editing left open by a refused row, so the next one starts anew from the
            // stored name.
            panel.cancelEditingDisplayName();
        }
        EXPECT_FALSE(panel.savingName());
    }
    // The new name shows once the room document brings it back.
    EXPECT_EQ(panel.members()->rows()[1].name, QStringLiteral("Ann of the Vale"));
    // The limit of 40 is applied when the text is set: 45 letters keep their first 40, and this
    // holds even with no editing open.
    panel.setEditName(QString(45, QLatin1Char('x')));
    EXPECT_EQ(panel.editName().size(), 40);
}

// Kicking takes two steps: the member action only asks for a confirmation with the user's id, and
// confirmKick sends the request. The collaborative actions go out directly and give a notice,
// which a kick does not.
TEST_F(RoomPanel, TheHostsMemberActions)
{
    createAsHost();
    QSignalSpy asked(&panel, &RoomContentState::kickConfirmationRequested);
    panel.memberAction(QStringLiteral("u2"), QStringLiteral("boot"));
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.at(0).at(0).toString(), QStringLiteral("u2"));
    drainEventLoop();
    EXPECT_TRUE(backend.calls.isEmpty()); // only the dialog's "Kick" kicks
    panel.confirmKick(QStringLiteral("u2"));
    drainEventLoop();
    EXPECT_EQ(lastBody()["targetUserId"], "u2");
    // u2 has gone because the changed room document came back, so the list is not edited by the
    // panel's own guess.
    EXPECT_EQ(rowIds(), (QStringList{"u1", "u3"}));
    EXPECT_TRUE(notices.isEmpty());

    panel.memberAction(QStringLiteral("u3"), QStringLiteral("collaborative"));
    drainEventLoop();
    EXPECT_EQ(backend.calls.back(), QStringLiteral("/grant_collaborative_control"));
    EXPECT_EQ(notices, QStringList{"Collaborative control granted"});
    EXPECT_TRUE(panel.collaborativeControl());

    notices.clear();
    panel.memberAction(QStringLiteral("u3"), QStringLiteral("remove_collaborative"));
    drainEventLoop();
    // Removing control is a settings change with the value false, whereas granting it has an
    // endpoint of its own.
    EXPECT_EQ(lastBody()["settings"], json(R"({"collaborativeControl": false})"));
    EXPECT_EQ(notices, QStringList{"Collaborative control removed"});
    EXPECT_FALSE(panel.collaborativeControl());
}

// The panel itself has to refuse each of the three actions for a guest; hiding the menu would not
// stop a direct call. No dialog opens and nothing reaches the backend.
TEST_F(RoomPanel, AGuestHasNoMemberActions)
{
    joinAsGuest();
    QSignalSpy asked(&panel, &RoomContentState::kickConfirmationRequested);
    for (const char* value : {"boot", "collaborative", "remove_collaborative"}) {
        panel.memberAction(QStringLiteral("u7"), QString::fromLatin1(value));
    }
    drainEventLoop();
    EXPECT_EQ(asked.count(), 0);
    EXPECT_TRUE(backend.calls.isEmpty());
}

// The notice is the same whether or not the backend let the user go, so only inRoom() tells the
// two cases apart. The first leave gets the queued 404; the second reaches the backend's own
// handler and succeeds, which also closes the name field left open.
TEST_F(RoomPanel, LeavingEndsRenamingAndARefusedLeaveStaysInTheRoom)
{
    joinAsGuest();
    http.enqueue(404, "no such room");
    panel.leaveRoom();
    drainEventLoop();
    EXPECT_EQ(notices, QStringList{"Left room"}); // the service reports nothing
    EXPECT_TRUE(panel.inRoom());

    notices.clear();
    panel.startEditingDisplayName();
    panel.leaveRoom();
    drainEventLoop();
    EXPECT_EQ(notices, QStringList{"Left room"});
    EXPECT_FALSE(panel.inRoom());
    EXPECT_EQ(panel.editingUserId(), QString());
    EXPECT_EQ(panel.editName(), QString());
}

// The first tap arms the button for 5 s and the second one inside that time ends the session.
// Waiting 5000 ms disarms it with nothing sent; a second tap at 4999 ms is still in time.
TEST_F(RoomPanel, EndingTheSessionTakesTwoTapsWithinFiveSeconds)
{
    createAsHost();
    // One tap, then nothing for 5 s: the button returns to "End Session".
    panel.endSessionPressed();
    EXPECT_TRUE(panel.endSessionArmed());
    EXPECT_TRUE(panel.endSessionCounting());
    clock.advance(5000ms);
    EXPECT_FALSE(panel.endSessionArmed());
    EXPECT_TRUE(backend.calls.isEmpty());

    panel.endSessionPressed();
    clock.advance(4999ms);
    panel.endSessionPressed();
    EXPECT_FALSE(panel.endSessionCounting()); // the fill starts over while the end is sent
    drainEventLoop();
    EXPECT_EQ(backend.calls, QStringList{"/end_session"});
    EXPECT_EQ(notices, QStringList{"Session ended"});
    EXPECT_FALSE(panel.endSessionArmed());
    EXPECT_FALSE(panel.inRoom());
    clock.advance(5000ms); // the old window's end changes nothing
    EXPECT_FALSE(panel.endSessionArmed());
}

// The panel is destroyed while its join is held, and the answer is released afterwards. The
// continuation must notice that the panel has gone before it touches it or sends a notice, while
// the room service, which lives on, completes the join.
TEST_F(RoomPanel, AMissingPanelTakesNoNoticeAfterAWait)
{
    // Held by pointer so that the test can destroy it midway; the copy function is left empty
    // because nothing is copied here.
    auto gone = std::make_unique<RoomContentState>(RoomPanelServices{&rooms, &state, &cloud.auth, &clock, {}});
    QStringList late;
    QObject::connect(gone.get(), &RoomContentState::notice, [&late](const QString& text) { late << text; });
    http.holdRequests(true);
    gone->showInlineJoinRoomEntry();
    gone->setJoinCode(QStringLiteral("GUST"));
    gone->submitJoin();
    drainEventLoop();
    // Has to come before release(), or the answer would still find a living panel and the test
    // would show nothing.
    gone.reset();
    http.holdRequests(false);
    http.release();
    drainEventLoop();
    EXPECT_TRUE(late.isEmpty());
    EXPECT_TRUE(rooms.isInRoomNotifier.value()); // the join itself went through
}
