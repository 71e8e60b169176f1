// The side drawer on the home page: the edge drag opens it with its entries; the
// stream-friendly entry and switch show one value and both change it; a language choice
// closes the drawer and then the dialog; the tutorial and the microphone dialog open above
// the drawer; "Preferences" and "Scene Builder" close the drawer first; "Account/Log Out"
// logs out. With LUMRO_SHOTS_DIR set, each state is saved as a picture.
#include <QQuickItem>
#include <QTest>

#include "app/platform/event_loop.h"
#include "app/widgets/microphone_select_dialog.h"
#include "app/widgets/scene_builder/scene_builder_modal.h"
#include "tests/support/home_page_world.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

using test::findNamed;
using test::shown;

// A null popup or one without the property counts as not open. That lets a poll pass in the result
// of a lookup for a dialog that has not been made yet and simply try again.
bool opened(QObject* popup)
{
    return popup && popup->property("opened").toBool();
}

} // namespace

// QtTest runs init() before and cleanup() after each test slot, so no test sees the state of
// another. The harness is a local of each test and is gone before cleanup() takes the world down.
class SideDrawerScreenTest : public QObject {
    Q_OBJECT

private:
    // Owns the state that both installed service sets point to with raw pointers, so it has to
    // outlive their installation.
    std::unique_ptr<test::HomePageWorld> _world;
    // Borrowed from showRoute(). child() dereferences it unchecked, so a test has to load the
    // page, directly or through openDrawer(), before it looks anything up.
    QQuickItem* _page = nullptr;

    // Starts at the window's content item rather than at _page, so items shown outside the page's
    // own item tree are found too.
    QQuickItem* named(test::ScreenHarness& harness, const QString& name)
    {
        return findNamed(harness.window().contentItem(), name);
    }
    // Searches the QObject tree under the page, not the item tree, because the drawer and the
    // dialogs are handled as plain QObjects. Gives null for a dialog that has not been opened yet.
    QObject* child(const char* name) { return _page->findChild<QObject*>(QString::fromLatin1(name)); }
    // The row must exist and hold a "row-value" item: neither lookup is checked here.
    QString value(QQuickItem* row) { return findNamed(row, QStringLiteral("row-value"))->property("text").toString(); }

    // The home page with its drawer open.
    QObject* openDrawer(test::ScreenHarness& harness)
    {
        _page = harness.showRoute(QStringLiteral("/home"));
        // qWaitFor with a null return is used because QVERIFY and QTRY_VERIFY leave with a bare
        // return, which does not compile in a function that returns a pointer. Callers therefore
        // have to verify the result themselves.
        if (!_page || !QTest::qWaitFor([this] { return shown(findNamed(_page, QStringLiteral("home-scaffold"))); })) {
            return nullptr;
        }
        QObject* drawer = child("side-drawer");
        // Opened by its method, so that the other tests do not depend on the drag gesture, which
        // has a test of its own.
        QMetaObject::invokeMethod(drawer, "open");
        if (!QTest::qWaitFor([drawer] { return opened(drawer); })) {
            return nullptr;
        }
        // Callers click on entries by position next, so a frame is waited for once the drawer is
        // open.
        harness.waitForFrame();
        return drawer;
    }

private Q_SLOTS:
    void init()
    {
        _world = std::make_unique<test::HomePageWorld>();
        MicrophoneDialogServices devices;
        devices.state = _world->state.get();
        // The only device on offer: id "usb-1", label "Podcast Mic". The microphone test finds it
        // by that label. The lambda captures nothing, so the coroutine does not depend on the
        // lifetime of the closure.
        devices.listMicrophones = []() -> Task<std::vector<InputDevice>> {
            co_return std::vector<InputDevice>{{QStringLiteral("usb-1"), QStringLiteral("Podcast Mic")}};
        };
        // Both service sets are installed before any test loads the page.
        MicrophoneDialogServices::install(std::move(devices));
        SceneBuilderServices builder;
        builder.state = _world->state.get();
        SceneBuilderServices::install(std::move(builder));
    }

    void cleanup()
    {
        // The services go first: they still hold a pointer to the state, which is freed with the
        // world below.
        SceneBuilderServices::install({});
        MicrophoneDialogServices::install({});
        _page = nullptr;
        _world.reset();
    }

    void theEdgeDragOpensTheDrawerWithItsEntries()
    {
        // A preferred microphone with an empty label whose id, "usb-9", is not among the listed
        // devices. The microphone row is expected to fall back to "System default" for it.
        _world->state->preferredMicrophoneNotifier.set(PreferredMicrophone{QStringLiteral("usb-9"), QString()});
        test::ScreenHarness harness;
        _page = harness.showRoute(QStringLiteral("/home"));
        QVERIFY(_page);
        QTRY_VERIFY(shown(findNamed(_page, QStringLiteral("home-scaffold"))));
        QObject* drawer = child("side-drawer");
        QVERIFY(!opened(drawer));
        // The press lands 2 px from the left edge, where the drag has to begin. The pointer then
        // goes right in 16 steps of 20 px, up to x = 320, so the drawer sees a gradual drag and
        // not one jump.
        QTest::mousePress(&harness.window(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 300));
        for (int x = 20; x <= 320; x += 20) {
            QTest::mouseMove(&harness.window(), QPoint(x, 300));
        }
        QTest::mouseRelease(&harness.window(), Qt::LeftButton, Qt::NoModifier, QPoint(320, 300));
        QTRY_VERIFY(opened(drawer));

        QQuickItem* entries = named(harness, QStringLiteral("drawer-entries"));
        QStringList titles;
        QList<QQuickItem*> rows;
        // A std::function, because the lambda has to call itself by name. It visits an item before
        // its children, in childItems() order, so the titles come out in tree order and the
        // comparison below checks the sequence as well as the set. Hidden rows are left out.
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
            for (QQuickItem* c : item->childItems()) {
                if (c->objectName() == QLatin1String("row-title") && shown(c)) {
                    titles << c->property("text").toString();
                }
                collect(c);
            }
        };
        collect(entries);
        // The extra parentheses keep the macro from splitting the list at its commas. Titles
        // ending in ": " belong to rows that show their value in a separate item, which is read
        // next.
        QCOMPARE(titles,
            (QStringList{"Account/Log Out", "Tutorial", "Scene Builder", "Preferences",
                "Stream-friendly Mode: ", "Transcription language: ", "Microphone: ", "Join Discord", "Feedback",
                "Contact Us", "Submit Your Music/Art", "Roadmap", "Credits"}));
        QCOMPARE(value(named(harness, QStringLiteral("drawer-stream-friendly-row"))), QStringLiteral("OFF"));
        QCOMPARE(value(findNamed(entries, QStringLiteral("language-row"))), QStringLiteral("English"));
        QTRY_COMPARE(value(findNamed(entries, QStringLiteral("microphone-row"))), QStringLiteral("System default"));
        QVERIFY(shown(named(harness, QStringLiteral("drawer-logo"))));
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("side-drawer"));

        // The same drawer object is checked again: closing it does not invalidate the pointer.
        harness.click(named(harness, QStringLiteral("drawer-close")));
        QTRY_VERIFY(!opened(drawer));
    }

    void theStreamFriendlyEntryAndSwitchShowOneValue()
    {
        test::ScreenHarness harness;
        QVERIFY(openDrawer(harness));
        QQuickItem* entry = named(harness, QStringLiteral("drawer-stream-friendly-row"));
        // Looked up below the drawer's entries, so a switch of the same name elsewhere in the
        // window cannot be picked by mistake.
        QQuickItem* toggle =
            findNamed(named(harness, QStringLiteral("drawer-entries")), QStringLiteral("stream-friendly-switch"));
        QVERIFY(toggle && toggle->isEnabled());
        // The click goes to the row, not the switch. The row's text, the state's notifier and the
        // switch must then all agree.
        harness.click(entry);
        QTRY_COMPARE(value(entry), QStringLiteral("ON"));
        QVERIFY(_world->state->streamFriendlyFilterNotifier.value());
        QVERIFY(toggle->property("checked").toBool());
        QCOMPARE(findNamed(entry, QStringLiteral("row-value"))->property("color").value<QColor>(), QColor(0x4c, 0xaf, 0x50));
        harness.saveShot(QStringLiteral("side-drawer-stream-friendly-on"));

        // Now the change starts in the state, without a click, which shows that the row and the
        // switch follow the state and keep no value of their own.
        _world->state->setStreamFriendlyFilter(false);
        QTRY_COMPARE(value(entry), QStringLiteral("OFF"));
        QVERIFY(!toggle->property("checked").toBool());
    }

    void aLanguageChoiceClosesTheDrawerAndThenTheDialog()
    {
        test::ScreenHarness harness;
        QObject* drawer = openDrawer(harness);
        QVERIFY(drawer);
        // Each dialog is made when it first opens.
        QObject* dialog = nullptr;
        harness.click(findNamed(named(harness, QStringLiteral("drawer-entries")), QStringLiteral("language-row")));
        // The assignment sits inside the polled expression on purpose: the lookup is repeated on
        // each try until the dialog exists, and && keeps opened() from running before that.
        QTRY_VERIFY((dialog = child("drawer-language")) && opened(dialog));
        QTRY_VERIFY(!opened(drawer));
        harness.waitForFrame();
        // The entry's name ends in the language code, and that code is what the state must hold
        // once the dialog has closed.
        harness.click(named(harness, QStringLiteral("language-de")));
        QTRY_VERIFY(!opened(dialog));
        QCOMPARE(_world->state->asrLanguageNotifier.value(), QStringLiteral("de"));
    }

    void theTutorialAndTheMicrophoneDialogOpenAboveTheDrawer()
    {
        test::ScreenHarness harness;
        QObject* drawer = openDrawer(harness);
        QVERIFY(drawer);
        // Nothing by this name exists before the first click, so the tutorial found below was made
        // by that click.
        QVERIFY(!child("drawer-tutorial"));
        QObject* tutorial = nullptr;
        harness.click(named(harness, QStringLiteral("drawer-tutorial-row")));
        QTRY_VERIFY((tutorial = child("drawer-tutorial")) && opened(tutorial));
        // Checked at once, with no polling: the drawer has to be still open at this moment, unlike
        // after a language choice.
        QVERIFY(opened(drawer));
        harness.click(named(harness, QStringLiteral("tutorial-close")));
        QTRY_VERIFY(!opened(tutorial));
        QVERIFY(opened(drawer));

        QObject* microphone = nullptr;
        harness.click(findNamed(named(harness, QStringLiteral("drawer-entries")), QStringLiteral("microphone-row")));
        QTRY_VERIFY((microphone = child("drawer-microphone")) && opened(microphone));
        // The device list comes from a coroutine, so its entry may appear only after the dialog
        // has opened.
        QTRY_VERIFY(harness.findText(QStringLiteral("Podcast Mic")));
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("side-drawer-microphone"));
        harness.click(harness.findText(QStringLiteral("Podcast Mic")));
        QTRY_VERIFY(!opened(microphone));
        QVERIFY(opened(drawer));
        // The choice must already be stored when the dialog has closed, so this is compared
        // directly, while the row's text below is given time to follow.
        QCOMPARE(_world->state->preferredMicrophoneNotifier.value()->label, QStringLiteral("Podcast Mic"));
        QTRY_COMPARE(value(findNamed(named(harness, QStringLiteral("drawer-entries")), QStringLiteral("microphone-row"))),
            QStringLiteral("Podcast Mic"));
    }

    void preferencesAndTheSceneBuilderCloseTheDrawerFirstAndTheAccountEntryLogsOut()
    {
        test::ScreenHarness harness;
        QObject* drawer = openDrawer(harness);
        QVERIFY(drawer);
        QObject* preferences = nullptr;
        harness.click(named(harness, QStringLiteral("drawer-preferences-row")));
        QTRY_VERIFY((preferences = child("drawer-preferences")) && opened(preferences));
        QTRY_VERIFY(!opened(drawer));
        harness.click(named(harness, QStringLiteral("preferences-close")));
        QTRY_VERIFY(!opened(preferences));

        // The scene builder too: the drawer closes, the builder (made now) opens.
        QMetaObject::invokeMethod(drawer, "open");
        QTRY_VERIFY(opened(drawer));
        // The opener is an item that carries the scene builder in its "builder" property. That
        // property is read afresh on each try, because it holds no builder until the row is
        // clicked.
        QQuickItem* opener = qobject_cast<QQuickItem*>(child("drawer-scene-builder"));
        harness.click(named(harness, QStringLiteral("drawer-scene-builder-row")));
        QTRY_VERIFY(opened(opener->property("builder").value<QObject*>()));
        QTRY_VERIFY(!opened(drawer));
        // The builder is closed before the drawer is opened again, so that it does not cover the
        // logout entry.
        QMetaObject::invokeMethod(opener->property("builder").value<QObject*>(), "close");
        QTRY_VERIFY(!opened(opener->property("builder").value<QObject*>()));

        QMetaObject::invokeMethod(drawer, "open");
        QTRY_VERIFY(opened(drawer));
        harness.click(named(harness, QStringLiteral("drawer-logout")));
        // The whole list is compared, so a second route or a different one would fail too. The
        // drawer is expected to stay open: the account entry does not close it.
        QTRY_COMPARE(_world->routes, QStringList{QStringLiteral("/login")});
        QVERIFY(opened(drawer));
    }
};

} // namespace lumro

// The class has Q_OBJECT inside a .cpp file, so the moc output has to be included below for its
// slots to be found.
QTEST_MAIN(lumro::SideDrawerScreenTest)
#include "side_drawer_screen_test.moc"
