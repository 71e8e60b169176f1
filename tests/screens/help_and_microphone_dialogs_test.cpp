// The welcome popup, the tutorial dialog and the microphone dialog on screen: the popup once
// after a sign-up on the home page and its cross, the sections side by side or stacked, the
// tutorial above the popup and its own close, the community button with an opener that can
// or cannot open the invite, the microphone rows, a tap that stores the choice and closes,
// and the note of an empty list. With LUMRO_SHOTS_DIR set, each state is saved as a picture.
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "app/platform/event_loop.h"
#include "app/platform/url_launcher.h"
#include "app/services/analytics_service.h"
#include "app/services/microphone_service.h"
#include "app/widgets/microphone_select_dialog.h"
#include "tests/support/home_page_world.h"
#include "tests/support/run_task.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

using test::findNamed;
using test::shown;

const QByteArray kWelcome = R"(
import QtQuick
import Lumro.App

Item {
    WelcomePopup {
        objectName: "popup"
    }
}
)";

const QByteArray kMicrophone = R"(
import QtQuick
import Lumro.App

Item {
    MicrophoneSelectDialog {
        objectName: "dialog"
    }
}
)";

// Answers both questions with the same flag but records only launch(). With opens false, an empty
// list therefore shows that the caller stopped after canLaunch().
class RecordingLauncher final : public UrlLauncher {
public:
    bool opens = true;
    QStringList launched;
    Task<bool> canLaunch(QString) override { co_return opens; }
    Task<bool> launch(QString url) override
    {
        launched << url;
        co_return opens;
    }
};

// Null counts as closed, so this can be polled while the popup has not been made yet, and a popup
// that was never made passes a "not opened" check.
bool opened(QObject* popup)
{
    return popup && popup->property("opened").toBool();
}

// Scene coordinates make items comparable even when they have different parents.
QPointF scenePos(QQuickItem* item)
{
    return item->mapToScene(QPointF(0, 0));
}

} // namespace

class HelpAndMicrophoneDialogsTest : public QObject {
    Q_OBJECT

private:
    // Made anew for each test, so a stored microphone or a logged sign-up in one world is not
    // carried on through its objects.
    std::unique_ptr<test::HomePageWorld> _world;
    RecordingLauncher _launcher;

    // The popup of kWelcome (or the dialog of kMicrophone), opened.
    QObject* openIn(test::ScreenHarness& harness, const QByteArray& qml, const char* name)
    {
        QQuickItem* root = harness.showQml(qml);
        if (!root) {
            return nullptr;
        }
        // Looked up as a plain QObject because a Qt Quick popup is not an item; a search for
        // QQuickItem would miss it.
        QObject* popup = root->findChild<QObject*>(QString::fromLatin1(name));
        if (!popup) {
            return nullptr;
        }
        // Only the welcome popup has this property; for the microphone dialog the value is invalid
        // and the step is skipped. It is set before opening, so the community button has an
        // address from the start.
        if (popup->property("communityInviteUrl").isValid()) {
            popup->setProperty("communityInviteUrl", QStringLiteral("https://chat.example/invite/abc"));
        }
        QMetaObject::invokeMethod(popup, "open");
        // Opening may be animated, and a click on a popup still moving could miss. On a timeout
        // the null result makes the caller's QVERIFY fail.
        if (!QTest::qWaitFor([popup] { return opened(popup); })) {
            return nullptr;
        }
        harness.waitForFrame();
        return popup;
    }

    // Searches from the window's content item and not from the loaded root, since the contents of
    // an open popup are shown in the window's overlay, outside that root.
    QQuickItem* named(test::ScreenHarness& harness, const char* name)
    {
        return findNamed(harness.window().contentItem(), QString::fromLatin1(name));
    }

private Q_SLOTS:
    void init()
    {
        _world = std::make_unique<test::HomePageWorld>();
        // Clears the recorded addresses and sets opens back to true, so a row that refused doesn't
        // affect the next test.
        _launcher = {};
        urls::installLauncher(&_launcher);
    }

    void cleanup()
    {
        // The services hold a plain pointer to the world's state, so they are taken out before the
        // world is reset.
        MicrophoneDialogServices::install({});
        urls::installLauncher(nullptr);
        _world.reset();
    }

    void theHomePageGreetsOnceAfterASignUpAndTheCrossCloses()
    {
        // Run to its end before the page is made, so that the page finds the sign-up already
        // logged.
        test::runTask(AnalyticsService().logSignUp());
        {
            // The inner block destroys the first window and its page. The second harness then
            // makes a new home page in the same process, which is what the "once" is about.
            test::ScreenHarness harness;
            QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
            QVERIFY(page);
            // Made when it opens.
            QObject* popup = nullptr;
            // The search is repeated on each try, as the popup may not exist at first; the
            // assignment keeps the pointer for the checks that follow.
            QTRY_VERIFY((popup = page->findChild<QObject*>(QStringLiteral("welcome-popup"))) && opened(popup));
            QVERIFY(harness.findText(QStringLiteral("GREETINGS, ADVENTURER!")));
            harness.waitForFrame();
            harness.saveShot(QStringLiteral("welcome-on-home"));
            QQuickItem* cross = named(harness, "welcome-close");
            QVERIFY(shown(cross));
            harness.click(cross);
            QTRY_VERIFY(!opened(popup));
        }
        // The next home page of the same run greets no more.
        test::ScreenHarness harness;
        QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
        QVERIFY(page);
        // An absence can only be checked after the popup has had its chance: the page is up, the
        // pending work is drained and a frame has been drawn. A popup that was never made counts
        // as not opened.
        QTRY_VERIFY(shown(findNamed(page, QStringLiteral("home-scaffold"))));
        drainEventLoop();
        harness.waitForFrame();
        QVERIFY(!opened(page->findChild<QObject*>(QStringLiteral("welcome-popup"))));
    }

    void theSectionsStandSideBySideOrStackedCommunityFirst_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<bool>("sideBySide");
        // 1280 lies on the wide side of the layout's switch, 560 on the narrow side.
        QTest::newRow("a wide window") << 1280 << true;
        QTest::newRow("a narrow window") << 560 << false;
    }

    void theSectionsStandSideBySideOrStackedCommunityFirst()
    {
        QFETCH(int, windowWidth);
        QFETCH(bool, sideBySide);
        test::ScreenHarness harness(QSize(windowWidth, 720));
        QObject* popup = openIn(harness, kWelcome, "popup");
        QVERIFY(popup);
        // The popup must leave a margin in both layouts: at most 1216 of 1280 or 532 of 560 in
        // width, and 612 of 720 in height.
        QVERIFY(popup->property("width").toDouble() <= windowWidth * 0.95);
        QVERIFY(popup->property("height").toDouble() <= 720 * 0.85);
        QQuickItem* community = named(harness, "community-section");
        QQuickItem* basics = named(harness, "basics-section");
        QVERIFY(shown(community) && shown(basics));
        if (sideBySide) {
            // Side by side means equal tops, with the community section ending before the basics
            // begin. Stacked is the same check with the axes swapped, so the community comes first
            // either way.
            QCOMPARE(scenePos(community).y(), scenePos(basics).y());
            QVERIFY(scenePos(community).x() + community->width() <= scenePos(basics).x());
        } else {
            QCOMPARE(scenePos(community).x(), scenePos(basics).x());
            QVERIFY(scenePos(community).y() + community->height() <= scenePos(basics).y());
        }
        // The divider belongs to the side-by-side layout alone, so its visibility must equal the
        // flag.
        QCOMPARE(shown(named(harness, "welcome-divider")), sideBySide);
        harness.saveShot(sideBySide ? QStringLiteral("welcome-wide") : QStringLiteral("welcome-narrow"));
    }

    void theGuideOpensAboveThePopupAndClosesAlone()
    {
        test::ScreenHarness harness;
        QObject* popup = openIn(harness, kWelcome, "popup");
        QVERIFY(popup);
        // The popup hands out its tutorial as an object property; a value of another type would
        // give null here and fail the check below.
        auto* tutorial = qvariant_cast<QObject*>(popup->property("tutorial"));
        QVERIFY(tutorial);
        QQuickItem* guide = harness.findText(QStringLiteral("QUICK START GUIDE"));
        QVERIFY(guide);
        harness.click(guide);
        QTRY_VERIFY(opened(tutorial));
        // The popup has to stay open underneath, or closing the tutorial would leave nothing to go
        // back to.
        QVERIFY(opened(popup));
        for (const char* tip :
            {"• AI listening is on by default.", "• Manually update filters if Lumro misses a mood or location change.",
                "• Double tap the image to hide all buttons for a cleaner, minimalist look. The buttons remain "
                "functional."}) {
            // The tips hold bullets outside ASCII, hence fromUtf8. The tip itself is the failure
            // message, so the missing one is named.
            QVERIFY2(harness.findText(QString::fromUtf8(tip)), tip);
        }
        QQuickItem* picture = named(harness, "tutorial-picture");
        QVERIFY(picture);
        QTRY_COMPARE(picture->property("status").toInt(), 1); // Image.Ready
        // A loaded picture can still be laid out with no size, so the size is waited for
        // separately.
        QTRY_VERIFY(picture->width() > 0 && picture->height() > 0);
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("tutorial-over-welcome"));

        // The tutorial's cross is on top: it closes the tutorial and leaves the popup open.
        QQuickItem* cross = named(harness, "tutorial-close");
        QVERIFY(shown(cross));
        harness.click(cross);
        QTRY_VERIFY(!opened(tutorial));
        QVERIFY(opened(popup));
        // The press on the cross must not fall through to the community button of the popup below;
        // a recorded address would show that it did.
        QVERIFY(_launcher.launched.isEmpty());

        // A press outside both closes the tutorial alone too.
        harness.click(harness.findText(QStringLiteral("QUICK START GUIDE")));
        QTRY_VERIFY(opened(tutorial));
        QTest::mouseClick(&harness.window(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
        QTRY_VERIFY(!opened(tutorial));
        QVERIFY(opened(popup));
    }

    void theCommunityButtonOpensTheInviteOnlyWhenItCan_data()
    {
        QTest::addColumn<bool>("opens");
        QTest::newRow("the opener can") << true;
        QTest::newRow("the opener cannot") << false;
    }

    void theCommunityButtonOpensTheInviteOnlyWhenItCan()
    {
        QFETCH(bool, opens);
        // Set before the click, since the button's work asks the launcher only then.
        _launcher.opens = opens;
        test::ScreenHarness harness;
        QObject* popup = openIn(harness, kWelcome, "popup");
        QVERIFY(popup);
        QQuickItem* join = harness.findText(QStringLiteral("JOIN OUR COMMUNITY"));
        QVERIFY(join);
        harness.click(join);
        // The click starts asynchronous work: first canLaunch(), then perhaps launch(). Letting it
        // finish matters most in the refusing row, where an empty list checked too early would
        // prove nothing.
        drainEventLoop();
        QCoreApplication::processEvents();
        QCOMPARE(_launcher.launched, opens ? QStringList{QStringLiteral("https://chat.example/invite/abc")} : QStringList{});
        QVERIFY(opened(popup));
    }

    void aTappedMicrophoneIsStoredAndTheDialogCloses()
    {
        // Stored before the dialog opens, so that the row for "b" is the one it marks.
        _world->state->preferredMicrophoneNotifier.set(PreferredMicrophone{QStringLiteral("b"), QStringLiteral("Headset")});
        int listings = 0;
        MicrophoneDialogServices services;
        services.state = _world->state.get();
        services.listMicrophones = [&listings]() -> Task<std::vector<InputDevice>> {
            // Device "c" has no label, which makes its row fall back to the text "Microphone c".
            std::vector<InputDevice> devices{{QStringLiteral("a"), QStringLiteral("Desk")},
                {QStringLiteral("b"), QStringLiteral("Headset")}, {QStringLiteral("c"), QString()}};
            // The first listing has three devices and later ones four, so the fourth row can
            // appear only if Refresh really lists again.
            if (++listings > 1) {
                devices.push_back({QStringLiteral("d"), QStringLiteral("Plugged in later")});
            }
            co_return devices;
        };
        MicrophoneDialogServices::install(std::move(services));
        test::ScreenHarness harness;
        QObject* dialog = openIn(harness, kMicrophone, "dialog");
        QVERIFY(dialog);
        // The listing is asynchronous, so the test waits for one of its rows before it checks the
        // rest.
        QTRY_VERIFY(harness.findText(QStringLiteral("Microphone c")));
        QVERIFY(harness.findText(QStringLiteral("Select microphone")));
        QVERIFY(harness.findText(QStringLiteral("System default")));
        QVERIFY(!shown(named(harness, "microphone-none-note")));
        // The rows' own labels, inside the rows of the same text.
        QQuickItem* marked = harness.findText(QStringLiteral("Headset"), harness.findText(QStringLiteral("Headset")));
        QQuickItem* plain = harness.findText(QStringLiteral("Desk"), harness.findText(QStringLiteral("Desk")));
        QVERIFY(marked && plain);
        // The preferred microphone is told apart by its label's colour; another row stays white.
        QCOMPARE(marked->property("color").value<QColor>(), QColor(0x0e, 0xc8, 0xe1));
        QCOMPARE(plain->property("color").value<QColor>(), QColor(Qt::white));
        harness.saveShot(QStringLiteral("microphone-listed"));

        QQuickItem* refresh = harness.findText(QStringLiteral("Refresh"));
        QVERIFY(refresh);
        harness.click(refresh);
        QTRY_VERIFY(harness.findText(QStringLiteral("Plugged in later")));
        // One listing on opening and one for Refresh; a third would mean that the dialog lists
        // more often than asked.
        QCOMPARE(listings, 2);
        // The rows of the old list are gone before one is clicked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        harness.waitForFrame();

        // Drops what was sent earlier, so the message checked below can only come from the tap.
        _world->sender.sent.clear();
        harness.click(harness.findText(QStringLiteral("Microphone c")));
        QTRY_VERIFY(!opened(dialog));
        // The stored label stays empty, as the device gave it: "Microphone c" is only what the row
        // shows. The choice must arrive in three places, namely the state's notifier, the
        // microphone service's storage and a message to the engine.
        const std::optional<PreferredMicrophone> stored = PreferredMicrophone{QStringLiteral("c"), QString()};
        QCOMPARE(_world->state->preferredMicrophoneNotifier.value(), stored);
        QCOMPARE(test::runTask(MicrophoneService::get()), stored);
        QVERIFY(!_world->sender.sent.empty());
        // Only the last message is compared, so others may come before it.
        QVERIFY(_world->sender.sent.back() == Value::parse(R"({"resetMicrophone": true})"));
    }

    void withNoDevicesTheDialogShowsTheNote()
    {
        MicrophoneDialogServices services;
        services.state = _world->state.get();
        // An empty list is a successful answer, so the note must show and the error must not. The
        // default row and Refresh stay, leaving the user a choice and a way to try again.
        services.listMicrophones = []() -> Task<std::vector<InputDevice>> { co_return {}; };
        MicrophoneDialogServices::install(std::move(services));
        test::ScreenHarness harness;
        QObject* dialog = openIn(harness, kMicrophone, "dialog");
        QVERIFY(dialog);
        QTRY_VERIFY(shown(named(harness, "microphone-none-note")));
        QVERIFY(harness.findText(QStringLiteral("System default")));
        QVERIFY(harness.findText(QStringLiteral("Refresh")));
        QVERIFY(!shown(named(harness, "microphone-error")));
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("microphone-none"));
    }
};

} // namespace lumro

// The class is made after the application object, which the windows and the event loop need.
QTEST_MAIN(lumro::HelpAndMicrophoneDialogsTest)
#include "help_and_microphone_dialogs_test.moc"
