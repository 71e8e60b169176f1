// The room panel on screen, on its showcase page over a faked backend: the buttons out of a
// room, the code field's capitals, pasted codes, a guest's view without the host's controls, the host's
// invite code masked in stream-friendly mode, the member menu and the kick dialog, renaming
// with the name selected, the two-tap end of the session, and the line while the room's
// server cannot be reached. With LUMRO_SHOTS_DIR set,
// each state is saved as a picture.
#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include "app/widgets/room_drawer.h"
#include "tests/support/fake_room_backend.h"
#include "tests/support/home_page_world.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

using test::FakeRoomBackend;
using test::findNamed;
using test::shown;

const QUrl kShowcase(QStringLiteral("qrc:/lumro/Lumro/App/pages/RoomPanelShowcase.qml"));

} // namespace

// The tests drive the panel by clicks and keys and check both sides: what the window shows, and
// which paths the fake backend recorded in its calls. The signed-in user is "u1", who is a guest
// after joining the prepared room "GUST" and the host after creating one, which gets the code
// "QRTX".
class RoomPanelScreenTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::HomePageWorld> _world;
    // Built on the world's HTTP fake and document store, so it is created after the world and
    // released before it.
    std::unique_ptr<FakeRoomBackend> _backend;
    // Collects what the panel copies through the hook given in init(), so a copied invite code is
    // checked here and not on the system clipboard.
    QStringList _copied;

    // Searches from the window's content item, so the member menu and the kick dialog are found as
    // well as the page. Items come and go with the room, so tests that wait for a change look the
    // name up again instead of keeping a pointer.
    QQuickItem* named(test::ScreenHarness& harness, const char* name)
    {
        return findNamed(harness.window().contentItem(), QString::fromLatin1(name));
    }
    // Gives an empty string while there is no snack bar, so it can be polled before the message
    // appears.
    QString snackText(test::ScreenHarness& harness)
    {
        QQuickItem* text = named(harness, "snack-bar-text");
        return text ? text->property("text").toString() : QString();
    }

private Q_SLOTS:
    // Prepares both roles: a guest "u2" for a room that a test creates, and a finished room with
    // the host "Vex" and the guest "Elsie" for a test to join.
    void init()
    {
        _world = std::make_unique<test::HomePageWorld>();
        _backend = std::make_unique<FakeRoomBackend>(_world->http, _world->cloud.documents, QStringLiteral("u1"));
        _backend->guestsOnCreate["u2"] = FakeRoomBackend::member("u2", "Bram");
        Value members = Value::object();
        members["host9"] = FakeRoomBackend::member("host9", "Vex", "host");
        members["u7"] = FakeRoomBackend::member("u7", "Elsie");
        _backend->addRoom(QStringLiteral("room-gust"), QStringLiteral("GUST"), QStringLiteral("host9"), members);
        AppState* state = _world->state.get();
        // Answers the playback question that goes with creating a room, with null for the
        // playback. The reply is posted to the event loop, so it arrives after the send has
        // returned and not in the middle of it.
        _world->sender.onSend = [state](const Value& message) {
            if (message.contains("getPlaybackInfoForRoomCreate")) {
                postToEventLoop([state] {
                    state->handleTaskData(Value::parse(R"({"getPlaybackInfoForRoomCreate": null})"));
                });
            }
        };
        _copied.clear();
        // The services hold raw pointers into the world and a callback that captures this test
        // object, so they are valid only until cleanup() replaces them.
        RoomPanelServices::install({_world->rooms.get(), _world->state.get(), &_world->cloud.auth, nullptr,
            [this](const QString& text) { _copied << text; }});
    }

    void cleanup()
    {
        // The order matters: the services go first because they point into the world, then the
        // backend that was built on the world's fakes, and the world last.
        RoomPanelServices::install({});
        _backend.reset();
        _world.reset();
    }

    // Follows a guest from typing the code to leaving the room. The field filters while typing, a
    // code that is too short is refused with a line of text, and the host's controls stay hidden
    // once inside.
    void aGuestTypesTheCodeInCapitalsAndSeesNoHostControls()
    {
        test::ScreenHarness harness;
        QVERIFY(harness.show(kShowcase));
        QVERIFY(shown(named(harness, "create-room-button")));
        QVERIFY(shown(named(harness, "join-room-button")));
        QVERIFY(!shown(named(harness, "join-code-field")));
        harness.saveShot(QStringLiteral("room-panel-out"));

        harness.click(named(harness, "join-room-button"));
        QQuickItem* field = named(harness, "join-code-field");
        QTRY_VERIFY(shown(field));
        // Typed keys go to the item with the focus, so typing has to wait until the field has it.
        QTRY_VERIFY(field->hasActiveFocus());
        QVERIFY(!shown(named(harness, "create-room-button")));
        // The space and the digit are dropped and the rest is raised to capitals: "g u1s" leaves
        // "GUS", one letter short of a code.
        harness.typeText(QStringLiteral("g u1s"));
        QCOMPARE(field->property("text").toString(), QStringLiteral("GUS"));
        harness.click(named(harness, "join-submit-button"));
        QTRY_VERIFY(shown(named(harness, "join-error")));
        QCOMPARE(named(harness, "join-error")->property("text").toString(), QStringLiteral("Enter a 4-letter room code."));
        // There is no new click on the field, so it must still take keys after the submit button
        // was tapped. The "t" completes "GUST", the "x" finds the field full, and the typing also
        // takes the error line away.
        harness.typeText(QStringLiteral("tx")); // the fifth letter is not taken
        QCOMPARE(field->property("text").toString(), QStringLiteral("GUST"));
        QVERIFY(!shown(named(harness, "join-error")));
        harness.saveShot(QStringLiteral("room-panel-join-entry"));

        // Return in the field submits just as the button does.
        QTest::keyClick(&harness.window(), Qt::Key_Return);
        QTRY_VERIFY(shown(named(harness, "leave-room-button")));
        QTRY_COMPARE(snackText(harness), QStringLiteral("Joined room!"));
        QVERIFY(harness.findText(QStringLiteral("Vex (Host)")));
        QVERIFY(harness.findText(QStringLiteral("Elsie")));
        QVERIFY(!harness.findText(QStringLiteral("Invite Code:")));
        QVERIFY(!shown(named(harness, "room-stream-friendly-switch")));
        QVERIFY(!shown(named(harness, "end-session-button")));
        QVERIFY(!shown(named(harness, "member-menu-button")));
        // A guest may edit a display name in their own row, but not in another member's.
        QVERIFY(shown(findNamed(named(harness, "member-u1"), QStringLiteral("edit-display-name"))));
        QVERIFY(!shown(findNamed(named(harness, "member-u7"), QStringLiteral("edit-display-name"))));
        harness.saveShot(QStringLiteral("room-panel-guest"));

        harness.click(named(harness, "leave-room-button"));
        QTRY_VERIFY(shown(named(harness, "create-room-button")));
        QCOMPARE(_backend->calls.last(), QStringLiteral("/leave_room"));
    }

    // A paste is cleaned before it is cut: what is not a letter goes first, then the first four
    // letters are kept. "r2d2c3po" becomes "RDCPO" and then "RDCP"; cutting first would have left
    // "RD".
    void aPastedCodeKeepsItsFirstFourLetters()
    {
        test::ScreenHarness harness;
        QVERIFY(harness.show(kShowcase));
        harness.click(named(harness, "join-room-button"));
        QQuickItem* field = named(harness, "join-code-field");
        QTRY_VERIFY(field && field->hasActiveFocus());
        struct Row {
            const char* typed; // before the paste
            const char* pasted;
            const char* kept;
        };
        // The row "12-34" has no letter and leaves the field empty. In the last row the paste adds
        // to what was typed: "AB" and "CDE" make five letters, and the fifth is dropped.
        const Row rows[] = {
            {"", "ab-cd", "ABCD"},
            {"", "QR TX", "QRTX"},
            {"", " gust\n", "GUST"},
            {"", "r2d2c3po", "RDCP"},
            {"", "12-34", ""},
            {"ab", "c-d-e", "ABCD"},
        };
        for (const Row& row : rows) {
            // Empties the field by keys between rows, so the text kept from one row does not count
            // towards the four letters of the next.
            QTest::keySequence(&harness.window(), QKeySequence::SelectAll);
            QTest::keyClick(&harness.window(), Qt::Key_Backspace);
            harness.typeText(QString::fromLatin1(row.typed));
            QGuiApplication::clipboard()->setText(QString::fromLatin1(row.pasted));
            QTest::keySequence(&harness.window(), QKeySequence::Paste);
            QCOMPARE(field->property("text").toString(), QString::fromLatin1(row.kept));
        }

        // A pasted code joins as it is shown.
        QTest::keySequence(&harness.window(), QKeySequence::SelectAll);
        QGuiApplication::clipboard()->setText(QStringLiteral("gu-st"));
        // The field still holds "ABCD" from the last row and is full. The paste fits because it
        // replaces the selection made just before.
        QTest::keySequence(&harness.window(), QKeySequence::Paste);
        QCOMPARE(field->property("text").toString(), QStringLiteral("GUST"));
        harness.click(named(harness, "join-submit-button"));
        QTRY_VERIFY(shown(named(harness, "leave-room-button")));
        QVERIFY(!shown(named(harness, "join-error")));
    }

    // One host session from start to end, in an order that later steps rely on: the guest must
    // have arrived before there is a menu to open, and is kicked before the session is ended.
    void theHostsInviteCodeMembersAndEndOfSession()
    {
        test::ScreenHarness harness;
        QVERIFY(harness.show(kShowcase));
        harness.click(named(harness, "create-room-button"));
        QTRY_VERIFY(shown(named(harness, "invite-code-box")));
        QQuickItem* code = named(harness, "invite-code");
        QCOMPARE(code->property("text").toString(), QStringLiteral("QRTX"));
        QVERIFY(harness.findText(QStringLiteral("ann (Host)")));
        // The host's own row offers no member menu, so hosts cannot kick themselves from here.
        QVERIFY(!shown(findNamed(named(harness, "member-u1"), QStringLiteral("member-menu-button"))));

        // The guest's row can come later than the invite code, so it is waited for before its menu
        // is used below.
        QTRY_VERIFY(named(harness, "member-u2"));
        harness.click(named(harness, "room-stream-friendly-switch"));
        // Stream-friendly mode replaces the text itself, so the code is not left readable in the
        // item.
        QTRY_COMPARE(code->property("text").toString(), QStringLiteral("****"));
        harness.click(named(harness, "invite-copy-area"));
        // Copying still yields the real code while the screen shows "****". Comparing the whole
        // list also proves that the tap copied once.
        QCOMPARE(_copied, QStringList{"QRTX"});
        QTRY_COMPARE(snackText(harness), QStringLiteral("Invite code copied"));
        harness.saveShot(QStringLiteral("room-panel-host"));

        // The member menu, then the kick dialog; only its "Kick" kicks.
        harness.click(findNamed(named(harness, "member-u2"), QStringLiteral("member-menu-button")));
        QTRY_VERIFY(shown(named(harness, "menu-boot")));
        QCOMPARE(named(harness, "menu-collaborative")->property("text").toString(),
            QStringLiteral("Give collaborative control"));
        harness.saveShot(QStringLiteral("room-panel-member-menu"));
        harness.click(named(harness, "menu-boot"));
        QTRY_VERIFY(shown(named(harness, "kick-confirm")));
        QVERIFY(harness.findText(QStringLiteral("Are you sure you want to kick this player?"),
            harness.window().contentItem()));
        harness.saveShot(QStringLiteral("room-panel-kick"));
        // Choosing the menu entry has so far only opened the dialog; the backend must not hear of
        // it before the confirmation.
        QVERIFY(!_backend->calls.contains(QStringLiteral("/kick_player")));
        harness.click(named(harness, "kick-confirm"));
        // Waits for the member's row to vanish, not just for the request, so the kick has come
        // back to the panel as a changed room.
        QTRY_VERIFY(!named(harness, "member-u2"));
        QCOMPARE(_backend->calls.last(), QStringLiteral("/kick_player"));

        // Two taps end the session; the first arms the button.
        QQuickItem* end = named(harness, "end-session-button");
        QCOMPARE(end->property("text").toString(), QStringLiteral("End Session"));
        harness.click(end);
        // The same button carries both steps, so its text is what tells an armed button from one
        // at rest.
        QTRY_COMPARE(end->property("text").toString(), QStringLiteral("Confirm"));
        // The fill starts with the first tap and needs some time to gain a width that can be
        // measured.
        QTest::qWait(600);
        QVERIFY(named(harness, "end-session-fill")->width() > 0);
        harness.saveShot(QStringLiteral("room-panel-confirm"));
        harness.click(end);
        QTRY_VERIFY(shown(named(harness, "create-room-button")));
        QCOMPARE(_backend->calls.last(), QStringLiteral("/end_session"));
        QTRY_COMPARE(snackText(harness), QStringLiteral("Session ended"));
    }

    // Renames the host in the row itself. The old name is selected when the field opens, so typing
    // replaces it; without the selection the new text would be joined to "ann".
    void renamingSelectsTheNameAndSaves()
    {
        test::ScreenHarness harness;
        QVERIFY(harness.show(kShowcase));
        harness.click(named(harness, "create-room-button"));
        QTRY_VERIFY(shown(named(harness, "member-u2"))); // the room document has come
        QQuickItem* own = named(harness, "member-u1");
        harness.click(findNamed(own, QStringLiteral("edit-display-name")));
        QQuickItem* field = findNamed(own, QStringLiteral("display-name-field"));
        QTRY_VERIFY(shown(field));
        QTRY_VERIFY(field->hasActiveFocus());
        QCOMPARE(field->property("selectedText").toString(), QStringLiteral("ann"));
        harness.typeText(QStringLiteral("Ann of the Vale"));
        harness.saveShot(QStringLiteral("room-panel-rename"));
        QTest::keyClick(&harness.window(), Qt::Key_Return);
        // The panel adds "(Host)" to the name when it shows it, so the expected text has the
        // suffix although it was not typed.
        QTRY_VERIFY(harness.findText(QStringLiteral("Ann of the Vale (Host)")));
        QVERIFY(!shown(field));
        QTRY_COMPARE(snackText(harness), QStringLiteral("Display name updated"));
    }

    // Joins a room, cuts the server off and then restores it. The notice must appear without an
    // action by the user, and go away in the same manner.
    void aServerOutOfReachIsSaidInTheRoomUntilItAnswers()
    {
        test::ScreenHarness harness;
        QVERIFY(harness.show(kShowcase));
        harness.click(named(harness, "join-room-button"));
        harness.typeText(QStringLiteral("GUST"));
        QTest::keyClick(&harness.window(), Qt::Key_Return);
        QTRY_VERIFY(shown(named(harness, "leave-room-button")));
        QVERIFY(!shown(named(harness, "room-server-notice")));

        // The listener loses the server and nothing answers for longer than the grace.
        _world->http.failAll(QStringLiteral("Connection refused"));
        // Both ways to the server are cut: requests fail from the line above on, and the document
        // listener loses its connection here.
        _world->cloud.documents.setConnected(false);
        // The notice is held back for the grace time, so this limit has to stay longer than the
        // grace.
        QTRY_VERIFY_WITH_TIMEOUT(shown(named(harness, "room-server-notice")), 5000);
        QVERIFY(harness.findText(RoomContentState::kServerOutOfReach));
        harness.saveShot(QStringLiteral("room-panel-server-out-of-reach"));

        // No error text means that requests are answered again.
        _world->http.failAll(std::nullopt);
        _world->cloud.documents.setConnected(true);
        QTRY_VERIFY(!shown(named(harness, "room-server-notice")));
    }
};

} // namespace lumro

QTEST_MAIN(lumro::RoomPanelScreenTest)
#include "room_panel_screen_test.moc"
