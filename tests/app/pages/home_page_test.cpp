// The home page on screen: the start-up after the first frame (and where a failure leaves
// it), the layers a pending change hides and the prompted-changes veil, the control bar's
// area, one snack bar per change of the room's booted and session-ended flags and each way
// the room's server goes out of reach and comes back, the usage
// periods, and the log-out, which reaches "/login" past a failure at each step. With
// LUMRO_SHOTS_DIR set, each state is saved as a picture.
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "app/models/pending_change.h"
#include "app/pages/home_page_state.h"
#include "app/services/room_service.h"
#include "app/widgets/room_drawer.h"
#include "app/widgets/snack_bar_host.h"
#include "tests/support/home_page_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

using test::findNamed;
using test::shown;

Value json(const char* text)
{
    return Value::parse(text);
}

// Compares parsed values, so spacing in the expected text does not matter. The whole message has
// to be equal: one that carries an extra key does not count. Its position among the sent messages
// is not checked.
bool sent(const test::FakeTaskMessageSender& sender, const char* message)
{
    const Value wanted = json(message);
    for (const Value& m : sender.sent) {
        if (m == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace

// Every test function, and every row of a table, starts with a fresh world from init(). A test
// that changes how the world starts sets the fields first, then calls reinstall(), and only then
// shows the page. The harness is local to the test, so the page is gone before cleanup() destroys
// the world it uses.
class HomePageTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::HomePageWorld> _world;

    // The home page, past its start-up.
    QQuickItem* showHome(test::ScreenHarness& harness)
    {
        QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
        // The scaffold appears only when the start-up has finished, so waiting for it keeps the
        // tests from acting on a half-started page. If it does not appear before the wait runs
        // out, the caller gets null and has to check for it.
        if (!page || !QTest::qWaitFor([page] { return shown(findNamed(page, QStringLiteral("home-scaffold"))); })) {
            return nullptr;
        }
        return page;
    }

    // Searches the page's object tree for its state object and gives null if there is none. The
    // pointer is valid only as long as the page is.
    static HomePageState* stateOf(QQuickItem* page) { return page->findChild<HomePageState*>(); }

private Q_SLOTS:
    void init() { _world = std::make_unique<test::HomePageWorld>(); }

    void cleanup() { _world.reset(); }

    void startsAfterItsFirstFrameAndListensOnceReady()
    {
        // Set before reinstall(), this keeps the start-up waiting at initializeGate, so the
        // progress indicator can be observed for as long as the test needs.
        _world->holdInitialize = true;
        _world->reinstall();
        test::ScreenHarness harness;
        QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
        QVERIFY(page);
        QVERIFY(shown(findNamed(page, QStringLiteral("home-progress"))));
        QVERIFY(!shown(findNamed(page, QStringLiteral("home-scaffold"))));
        // The start-up runs after the first frame, so the call has to be waited for.
        QTRY_COMPARE(_world->initializeCalls, 1);
        harness.saveShot(QStringLiteral("home-starting"));

        _world->initializeGate.complete();
        QTRY_VERIFY(shown(findNamed(page, QStringLiteral("home-scaffold"))));
        QVERIFY(!shown(findNamed(page, QStringLiteral("home-progress"))));
        // The room is followed once the start-up is through. Listening does not come with it: that
        // waits for readiness, which has not been reported yet.
        QCOMPARE(_world->roomFollows, 1);
        QVERIFY(!sent(_world->sender, R"({"listen": true})"));

        // The first change of readiness starts listening; later ones change nothing.
        _world->state->handleTaskData(json(R"({"ready": true})"));
        // Lets queued work run, so that the message has been sent by the time it is looked for.
        drainEventLoop();
        QVERIFY(sent(_world->sender, R"({"listen": true})"));
        // Without this the message from the first readiness would still be in the list and the
        // absence check below would fail.
        _world->sender.sent.clear();
        // Going down and up again gives two real changes. Setting true alone might not count as a
        // change, because readiness is already true.
        _world->state->readyNotifier.set(false);
        _world->state->readyNotifier.set(true);
        drainEventLoop();
        QVERIFY(!sent(_world->sender, R"({"listen": true})"));
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("home-ready"));
    }

    void theStageShowsThePictureAndTheButtonsTakeItsTint()
    {
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        HomePageState* home = stateOf(page);
        // Until a picture supplies a tint, the buttons are black at three quarters opacity.
        QCOMPARE(home->raisedButtonColor(), QColor::fromRgbF(0, 0, 0, 0.75F)); // no tint yet
        QSignalSpy tinted(home, &HomePageState::raisedButtonColorChanged);
        const QString picture = test::buildAssetsFolder() + QStringLiteral("/assets/images/forest.png");
        // The message is put together at run time because the picture's path depends on the
        // build's assets folder.
        Value image = Value::object();
        image["path"] = picture.toStdString();
        image["credit"] = "Painted by K. Moss";
        Value message = Value::object();
        message["image"] = image;
        _world->state->handleTaskData(json(R"({"ready": true})"));
        _world->state->handleTaskData(json(R"({"musicPlayerState": 2})"));
        _world->state->handleTaskData(json(R"({"song": "Embers of the Old Road | The Lantern Trio"})"));
        _world->state->handleTaskData(json(R"({"mood": 4})"));
        _world->state->handleTaskData(json(R"({"location": 2})"));
        _world->state->handleTaskData(message);
        // The colour is awaited before the end of the fade: a palette that has not started yet has
        // no fade running either, so the second wait alone could end too early.
        QTRY_VERIFY(_world->palette.shownColor().has_value());
        QTRY_VERIFY(!_world->palette.isFading());
        QVERIFY(tinted.count() > 0);
        const QColor button = home->raisedButtonColor();
        // The tint changes the colour and leaves the opacity alone. QCOMPARE on floats allows a
        // small difference, which is needed here: QColor stores alpha in 16 bits, so 0.75 becomes
        // 49151 / 65535, about 0.749996.
        QCOMPARE(button.alphaF(), 0.75F);
        QVERIFY(button.rgb() != QColor(Qt::black).rgb());
        QVERIFY(harness.findText(QStringLiteral("Embers of the Old Road | The Lantern Trio")));
        QVERIFY(harness.findText(QStringLiteral("Painted by K. Moss")));
        QTest::qWait(300);
        harness.saveShot(QStringLiteral("home-playing"));
    }

    void aFailedStartKeepsTheProgressIndicator_data()
    {
        // The flag chooses between two different failures. Only the first leaves the progress
        // indicator up; in the second the start-up itself succeeds and it is listening that does
        // not begin.
        QTest::addColumn<bool>("engineNotReady");
        QTest::newRow("the bridge's start fails") << false;
        QTest::newRow("readiness falls first") << true;
    }

    void aFailedStartKeepsTheProgressIndicator()
    {
        QFETCH(bool, engineNotReady);
        test::LogCapture log;
        if (engineNotReady) {
            // Readiness already true when the page starts: its first change is to false.
            _world->state->readyNotifier.set(true);
        } else {
            // The failure has to be in place before reinstall(), as the page's start-up runs into
            // it soon after the page is shown.
            _world->initializeFailure = QStringLiteral("no catalogue");
            _world->reinstall();
        }
        test::ScreenHarness harness;
        QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
        QVERIFY(page);
        if (engineNotReady) {
            QTRY_VERIFY(shown(findNamed(page, QStringLiteral("home-scaffold"))));
            // This is the first change the page sees, and because it goes to false, the page logs
            // the error and never asks to listen.
            _world->state->handleTaskData(json(R"({"ready": false})"));
            _world->state->readyNotifier.set(true); // not the first change: ignored
            drainEventLoop();
            QVERIFY(log.lines.contains(QStringLiteral("Error: could not initialize app.")));
            QVERIFY(!sent(_world->sender, R"({"listen": true})"));
            return;
        }
        // The exception is not swallowed by the page but ends up in the log as uncaught. The
        // start-up stops there, so the progress indicator stays and the room is not followed.
        QTRY_VERIFY(!log.lines.filter(QStringLiteral("Uncaught error: Exception: no catalogue")).isEmpty());
        harness.waitForFrame();
        QVERIFY(shown(findNamed(page, QStringLiteral("home-progress"))));
        QVERIFY(!shown(findNamed(page, QStringLiteral("home-scaffold"))));
        QCOMPARE(_world->roomFollows, 0);
    }

    void aPendingChangeHidesTheLayersAboveTheBackground_data()
    {
        // The text picks the change that the test builds, and the two flags are what the page
        // should show for it. The veil follows its own flag, so the last row has both layers at
        // once.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("prompted");
        QTest::newRow("nothing pending") << "none" << false << false;
        QTest::newRow("an empty change counts as none") << "empty" << false << false;
        QTest::newRow("a mood and location pending") << "mood" << true << false;
        QTest::newRow("a scene alone pending") << "scene" << true << false;
        QTest::newRow("prompted changes over nothing pending") << "none" << false << true;
        QTest::newRow("prompted changes over a pending change") << "mood" << true << true;
    }

    void aPendingChangeHidesTheLayersAboveTheBackground()
    {
        QFETCH(QString, change);
        QFETCH(bool, pending);
        QFETCH(bool, prompted);
        _world->state->handleTaskData(json(R"({"ready": true})"));
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        if (change == QLatin1String("empty")) {
            // The change exists but holds nothing: two absent values and an empty string. The page
            // has to look at the contents, as a test for a null pointer would take this for a
            // pending change.
            _world->state->pendingChangeNotifier.set(std::make_shared<const PendingChange>(std::nullopt, QString(),
                std::nullopt));
        } else if (change == QLatin1String("mood")) {
            // The arguments are the mood, the location and the scene, in this order. The scene
            // case below fills only the last one.
            _world->state->pendingChangeNotifier.set(std::make_shared<const PendingChange>(QStringLiteral("Fighting"),
                QStringLiteral("Cave"), std::nullopt));
        } else if (change == QLatin1String("scene")) {
            _world->state->pendingChangeNotifier.set(std::make_shared<const PendingChange>(std::nullopt, std::nullopt,
                QStringLiteral("Crypt Delve")));
        }
        _world->state->showPromptedChangesModalNotifier.set(prompted);
        // The wait has to outlast the fades, because the opacities are compared with exact end
        // values below.
        QTest::qWait(400); // the 300 ms fades
        harness.waitForFrame();

        QVERIFY(shown(findNamed(page, QStringLiteral("background-layer"))));
        QCOMPARE(shown(findNamed(page, QStringLiteral("listening-button"))), !pending);
        QQuickItem* bar = findNamed(page, QStringLiteral("control-bar"));
        QCOMPARE(bar->opacity(), pending ? 0.0 : 1.0);
        // Opacity alone would not do: in Qt Quick a fully transparent item still takes clicks. The
        // bar and the transcript band therefore have to be disabled while a change is pending.
        QCOMPARE(bar->isEnabled(), !pending);
        QQuickItem* band = findNamed(page, QStringLiteral("transcript-band"));
        QCOMPARE(band->opacity(), pending ? 0.0 : 1.0);
        QCOMPARE(band->isEnabled(), !pending);
        QCOMPARE(shown(findNamed(page, QStringLiteral("pending-change-layer"))), pending);
        QCOMPARE(shown(findNamed(page, QStringLiteral("prompted-changes-layer"))), prompted);
        // The row's name becomes part of the file name, with dashes for blanks: "a scene alone
        // pending" is saved as home-layers-a-scene-alone-pending.
        harness.saveShot(QStringLiteral("home-layers-")
            + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));

        // The change goes: everything comes back.
        _world->state->pendingChangeNotifier.set(nullptr);
        // The bar fades back in, so its opacity is waited for. Where nothing was pending it is
        // already 1 and the wait ends at once.
        QTRY_COMPARE(bar->opacity(), 1.0);
        QVERIFY(shown(findNamed(page, QStringLiteral("listening-button"))));
        QVERIFY(bar->isEnabled());
    }

    void theStageTakesThreeQuartersAndTheBarItsArea_data()
    {
        QTest::addColumn<int>("windowHeight");
        QTest::addColumn<int>("area");
        // The bar keeps the same height of 136 at 720 and at 1000, so it does not simply scale
        // with the window. Only the tallest window gives it more: 160, a tenth of 1600.
        QTest::newRow("720 high") << 720 << 136;
        QTest::newRow("1000 high") << 1000 << 136;
        QTest::newRow("1600 high") << 1600 << 160;
    }

    void theStageTakesThreeQuartersAndTheBarItsArea()
    {
        QFETCH(int, windowHeight);
        QFETCH(int, area);
        test::ScreenHarness harness(QSize(1280, windowHeight));
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        // Three quarters of the 1280 wide window are 960. The settings panel starts there and
        // takes the remaining 320, so the two neither overlap nor leave a gap.
        QCOMPARE(findNamed(page, QStringLiteral("stage"))->width(), 960.0);
        QQuickItem* panel = findNamed(page, QStringLiteral("settings-panel"));
        QCOMPARE(panel->x(), 960.0);
        QCOMPARE(panel->width(), 320.0);
        QQuickItem* bar = findNamed(page, QStringLiteral("control-bar"));
        QCOMPARE(bar->height(), double(area));
        QCOMPARE(bar->width(), 960.0);
        // The bar's lower edge lies on the window's lower edge: at 720 high it starts at 584 and
        // is 136 tall.
        QCOMPARE(bar->y() + bar->height(), double(windowHeight));
    }

    void eachFlagChangeShowsOneSnackBar_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("text");
        QTest::newRow("booted") << "booted" << HomePageState::kKickedText;
        QTest::newRow("session ended") << "ended" << HomePageState::kSessionEndedText;
    }

    void eachFlagChangeShowsOneSnackBar()
    {
        QFETCH(QString, flag);
        QFETCH(QString, text);
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        // Bound by reference so that set() acts on the notifier the page listens to.
        Observable<bool>& notifier =
            flag == QLatin1String("booted") ? _world->rooms->bootedNotifier : _world->rooms->sessionEndedNotifier;
        QSignalSpy notices(stateOf(page), &HomePageState::notice);

        notifier.set(true);
        // The page resets the flag while set() is still running. That makes the next set(true) a
        // change again, so the same event can be reported a second time.
        QCOMPARE(notifier.value(), false); // set back at once
        QCOMPARE(notices.count(), 0);      // after the frame
        QTRY_COMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), text);
        QCOMPARE(notices.at(0).at(1).toInt(), 4000);
        QTRY_VERIFY(shown(findNamed(page, QStringLiteral("snack-bar"))));
        QVERIFY(harness.findText(text));
        QTest::qWait(300);
        harness.saveShot(QStringLiteral("home-snack-bar-") + flag);
        // The reset to false is a change too. Two more frames give it time to cause a notice, and
        // the count has to stay at 1.
        harness.waitForFrame();
        harness.waitForFrame();
        QCOMPARE(notices.count(), 1);

        // A second change is a second notice; it waits for the first to go.
        notifier.set(true);
        // The page gives out the second notice without regard to the bar on screen; it is the
        // queue that holds it back. Hence two notices, one of them waiting.
        QTRY_COMPARE(notices.count(), 2);
        auto* queue = findNamed(page, QStringLiteral("snack-bars"))->findChild<SnackBarQueue*>();
        QVERIFY(queue);
        QCOMPARE(queue->waiting(), 1);
        // Dismissing the first bar brings up the next one straight away. Both carry the same text,
        // so the emptied queue is what proves the step.
        queue->dismiss();
        QCOMPARE(queue->text(), text);
        QVERIFY(queue->showing());
        QCOMPARE(queue->waiting(), 0);
    }

    void theRoomsServerGoingAndComingBackIsToldOnceEach()
    {
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        RoomService& rooms = *_world->rooms;
        // Word about the server is given only to someone in a room, so this has to be set before
        // reachability changes.
        rooms.isInRoomNotifier.set(true);
        QSignalSpy notices(stateOf(page), &HomePageState::notice);
        // Reads the text of the given notice from the spy. The index has to be below the current
        // count, which is why each use follows a check of it.
        const auto told = [&notices](int i) { return notices.at(i).at(0).toString(); };

        rooms.backendReachableNotifier.set(false);
        QTRY_COMPARE(notices.count(), 1);
        QCOMPARE(told(0), RoomContentState::kServerOutOfReach);
        QTRY_VERIFY(harness.findText(RoomContentState::kServerOutOfReach));
        QTest::qWait(300);
        harness.saveShot(QStringLiteral("home-snack-bar-server-out-of-reach"));
        rooms.backendReachableNotifier.set(true);
        QTRY_COMPARE(notices.count(), 2);
        QCOMPARE(told(1), RoomContentState::kServerBack);

        // Left while it was out of reach: no word that it is back.
        rooms.backendReachableNotifier.set(false);
        QTRY_COMPARE(notices.count(), 3);
        // Leaving comes before the server's return. In the other order the return would be
        // reported as a fourth notice.
        rooms.isInRoomNotifier.set(false);
        rooms.backendReachableNotifier.set(true);
        // Notices come after a frame, so an unchanged count means something only once frames have
        // passed.
        harness.waitForFrame();
        harness.waitForFrame();
        QCOMPARE(notices.count(), 3);
    }

    void aFlagChangeAfterThePageWentShowsNothing()
    {
        {
            // The inner scope destroys the harness, and the page with it, before the flag is
            // touched.
            test::ScreenHarness harness;
            QVERIFY(showHome(harness));
        }
        drainEventLoop();
        QCOMPARE(_world->roomUnfollows, 1);
        // A page that still listened would set the flag back to false at once, as the snack bar
        // test shows. The value staying true is therefore the proof that the listener is gone.
        _world->rooms->bootedNotifier.set(true);
        QCOMPARE(_world->rooms->bootedNotifier.value(), true); // nobody listens any more
    }

    void usagePeriodsFollowTheLifeCycle()
    {
        // The state is used without its page, and the application states are passed in by hand, so
        // the result does not depend on the real window's focus.
        HomePageState state(_world->services());
        QVERIFY(!state.inUsagePeriod());
        QQuickItem item;
        state.start(&item);
        QVERIFY(state.inUsagePeriod());
        // Losing the focus does not end the period; only being hidden does. Becoming active opens
        // a new one after that, and changes nothing if the period is still running.
        state.onApplicationStateChanged(Qt::ApplicationInactive);
        QVERIFY(state.inUsagePeriod());
        state.onApplicationStateChanged(Qt::ApplicationActive); // focus back, no pause before
        QVERIFY(state.inUsagePeriod());
        state.onApplicationStateChanged(Qt::ApplicationHidden);
        QVERIFY(!state.inUsagePeriod());
        state.onApplicationStateChanged(Qt::ApplicationActive);
        QVERIFY(state.inUsagePeriod());
    }

    void logOutReachesTheLoginPagePastAFailureAtEachStep_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("lines");
        const QString start = QStringLiteral("Starting the logout process!");
        const QString audio = QStringLiteral("Audio stopped.");
        const QString engine = QStringLiteral("Background audio also stopped.");
        // These two lines appear in every row, between the engine's stop and the sign-out,
        // whatever fails around them.
        const QStringList analytics{QStringLiteral("analytics: Listening disabled."),
            QStringLiteral("analytics: Logging logout.")};
        const QString signedOut = QStringLiteral("ATTENTION: Firebase signout successful.");
        // The first column names the step that fails, the second lists the complete expected
        // output in order. A failing step swaps its own line for an error line and leaves the
        // others in place, so the log-out has to go on after each failure.
        QTest::newRow("nothing fails") << "" << (QStringList{start, audio, engine} + analytics + QStringList{signedOut});
        QTest::newRow("the audio stop fails")
            << "audio"
            << (QStringList{start, QStringLiteral("Error with stopAudio: Exception: no audio"), engine} + analytics
                   + QStringList{signedOut});
        QTest::newRow("the engine stop fails")
            << "engine"
            << (QStringList{start, audio, QStringLiteral("Error with stopping the background audio: Exception: no engine")}
                   + analytics + QStringList{signedOut});
        QTest::newRow("the sign-out fails")
            << "signOut"
            << (QStringList{start, audio, engine} + analytics
                   + QStringList{QStringLiteral(
                       "ATTENTION: Firebase signout error: Exception: [network-request-failed] The sign-out failed.")});
        QTest::newRow("every step fails")
            << "all"
            << (QStringList{start, QStringLiteral("Error with stopAudio: Exception: no audio"),
                    QStringLiteral("Error with stopping the background audio: Exception: no engine")}
                   + analytics
                   + QStringList{QStringLiteral(
                       "ATTENTION: Firebase signout error: Exception: [network-request-failed] The sign-out failed.")});
    }

    void logOutReachesTheLoginPagePastAFailureAtEachStep()
    {
        QFETCH(QString, failing);
        QFETCH(QStringList, lines);
        const bool all = failing == QLatin1String("all");
        if (all || failing == QLatin1String("audio")) {
            _world->stopAudioFailure = QStringLiteral("no audio");
        }
        if (all || failing == QLatin1String("engine")) {
            _world->stopEngineFailure = QStringLiteral("no engine");
        }
        if (all || failing == QLatin1String("signOut")) {
            _world->cloud.auth.signOutFailure = QStringLiteral("network-request-failed");
        }
        // The failures are set on the world first; reinstalling afterwards puts them into effect
        // for the page that is shown next.
        _world->reinstall();
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        _world->state->handleTaskData(json(R"({"ready": true})"));
        // Listening has to be on before the log-out, or the checks that it was switched off would
        // prove nothing.
        QTRY_VERIFY(_world->state->isListeningNotifier.value());
        // Drops the messages of the start-up, so that the first one in the list is the first one
        // the log-out sends.
        _world->sender.sent.clear();

        // The capture begins only now, because the lines are compared as a complete list and
        // output from the start-up would spoil it.
        test::LogCapture log;
        QMetaObject::invokeMethod(stateOf(page), "logout");
        QTRY_COMPARE(_world->routes, QStringList{QStringLiteral("/login")});
        QStringList printed = log.lines;
        // The comparison covers the log-out's own lines; reports of uncaught errors are taken out
        // of a copy first.
        printed.removeIf([](const QString& line) { return line.startsWith(QLatin1String("Uncaught")); });
        QCOMPARE(printed, lines);
        QCOMPARE(_world->engineStops, 1);
        // After a failed sign-out the user is still signed in, although the page has gone to
        // "/login" all the same.
        QCOMPARE(_world->cloud.auth.currentUser().has_value(), failing == QLatin1String("signOut") || all);
        if (!_world->stopAudioFailure) {
            // The app state's own stop: playback's teardown, listening off, readiness reset
            // (so the next sign-in's engine becoming ready starts listening again).
            QVERIFY(!_world->sender.sent.empty());
            // The order counts here: the playback's teardown has to be the first message sent.
            QVERIFY(_world->sender.sent.front()["playbackIntent"]["reason"] == "teardown");
            QVERIFY(sent(_world->sender, R"({"stopListening": true})"));
            QVERIFY(!_world->state->isListeningNotifier.value());
            QVERIFY(!_world->state->readyNotifier.value());
        }
    }

    void aLogOutWhoseEngineIsAlreadyStoppedStillSignsOut()
    {
        test::ScreenHarness harness;
        QQuickItem* page = showHome(harness);
        QVERIFY(page);
        // This test reports no readiness and waits for no listening, so the log-out has little to
        // stop. It must get through to the sign-out and the route all the same.
        QMetaObject::invokeMethod(stateOf(page), "logout");
        QTRY_COMPARE(_world->routes, QStringList{QStringLiteral("/login")});
        QVERIFY(!_world->cloud.auth.currentUser());
    }

    void aLogOutFinishingAfterThePageWentRoutesNowhere()
    {
        {
            test::ScreenHarness harness;
            QQuickItem* page = showHome(harness);
            QVERIFY(page);
            // The scope ends right after the call, so the page is destroyed while the log-out is
            // still on its way.
            QMetaObject::invokeMethod(stateOf(page), "logout");
        }
        // There is no event to wait for when nothing should happen, so a fixed time passes. The
        // sign-out still completes without the page; only the change of route is left out.
        QTest::qWait(500);
        QVERIFY(_world->routes.isEmpty());
        QVERIFY(!_world->cloud.auth.currentUser());
    }
};

} // namespace lumro

// The page needs a window, so this main creates a GUI application, unlike one for plain string
// tests.
QTEST_MAIN(lumro::HomePageTest)
#include "home_page_test.moc"
