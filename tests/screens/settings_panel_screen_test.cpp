// The settings panel on screen: on the home page, the "Settings" tab and its "Account/Log
// Out" row log out; the mood tiles grouped by the scene and a tap that sets the mood; the
// scene pills and the scene builder; a guest's two tabs with the settings that do not react;
// the language row and its dialog, the microphone row, the cue journal and the link rows.
// With LUMRO_SHOTS_DIR set, each state is saved as a picture.
#include <algorithm>

#include <QFont>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QTest>

#include "app/platform/event_loop.h"
#include "app/platform/url_launcher.h"
#include "app/providers/scenes_provider.h"
#include "app/services/prompted_changes_service.h"
#include "app/pages/home_page_state.h"
#include "app/widgets/microphone_select_dialog.h"
#include "app/widgets/room_drawer.h"
#include "app/widgets/scene_builder/scene_builder_modal.h"
#include "app/widgets/settings_panel.h"
#include "tests/support/fake_room_backend.h"
#include "tests/support/home_page_world.h"
#include "tests/support/run_task.h"
#include "tests/support/scene_stores.h"
#include "tests/support/screen_harness.h"

namespace lumro {
namespace {

using test::findNamed;
using test::shown;

// The panel by itself, on the right quarter of a dark window. In a window 1280 wide x is 960 and
// the panel is 320 wide; at 1024 it is 768 and 256. Taking the width as what is left after the
// rounded x keeps the right edge on the window's edge. Logging out here raises a counter on the
// root, so the panel needs no home page around it.
const QByteArray kPanel = R"(
import QtQuick
import Lumro.App

Rectangle {
    property int logouts: 0
    color: "#121212"

    SettingsPanel {
        objectName: "panel"
        x: Math.round(parent.width * 3 / 4)
        width: parent.width - x
        height: parent.height
        logout: () => parent.logouts++
    }
}
)";

// Stands in for the system's launcher: it answers that an address can be opened, keeps the ones it
// is asked to open in order, and starts no browser. The link test reads the list afterwards.
class RecordingLauncher final : public UrlLauncher {
public:
    QStringList launched;
    Task<bool> canLaunch(QString) override { co_return true; }
    Task<bool> launch(QString url) override
    {
        launched << url;
        co_return true;
    }
};

// The "text" of every item under root, shown or not, popups included.
void collectTexts(QQuickItem* root, QStringList& texts)
{
    if (!root) {
        return;
    }
    // An item without a "text" property gives an invalid QVariant and is passed over, while an
    // item whose text is empty still adds an empty string. Equal texts are kept as often as they
    // occur.
    const QVariant text = root->property("text");
    if (text.isValid()) {
        texts << text.toString();
    }
    // These are the visual children, not the QObject children, so an item is found where it is
    // drawn, whoever owns it. A parent's text comes before the texts of its children.
    for (QQuickItem* child : root->childItems()) {
        collectTexts(child, texts);
    }
}

// Takes null and answers false, so a test can poll for a dialog that is only made when it first
// opens. The argument is a plain QObject because a Qt Quick Controls popup is not an item; its
// "opened" turns true once the enter transition is over, so a test that waits for it does not
// click into a dialog still moving.
bool opened(QObject* popup)
{
    return popup && popup->property("opened").toBool();
}

} // namespace

// Drives the settings panel by clicks and typing, either alone through kPanel or inside the real
// "/home" route, and checks both what is drawn and what reaches the state, the stores and the
// fakes. Qt Test runs init and cleanup around each test function and each data row, so no test
// sees what another one stored. The test object itself lives on through the whole run. The harness
// is a local of the test, so the screen is gone before cleanup takes away the services that it
// uses.
class SettingsPanelScreenTest : public QObject {
    Q_OBJECT

private:
    // The scene stores before the world: the world's preferences are the ones in force.
    std::unique_ptr<test::SceneStores> _stores;
    // Members are destroyed in reverse order of declaration, which is also the order cleanup uses:
    // the provider, the backend, the world, then the stores. A new member that leans on the world
    // belongs below it.
    std::unique_ptr<test::HomePageWorld> _world;
    std::unique_ptr<test::FakeRoomBackend> _backend;
    // Optional because it can only be built in init, out of the stores and the world's sign-in,
    // and has to go before both of them. Its address is handed to two services, so it must not be
    // emplaced again while they are installed.
    std::optional<ScenesProvider> _scenes;
    RecordingLauncher _launcher;

    // Searches the whole window and not just the page under test, so it also reaches the content
    // of open dialogs, such as "language-fr" or "cue-journal-list".
    QQuickItem* named(test::ScreenHarness& harness, const QString& name)
    {
        return findNamed(harness.window().contentItem(), name);
    }
    // A dialog the panel holds, by its name.
    QObject* popup(QQuickItem* root, const char* name) { return root->findChild<QObject*>(QString::fromLatin1(name)); }
    // The panel's tab: clicked, and its page scrolled fully into view.
    QQuickItem* openTab(test::ScreenHarness& harness, const QString& tab)
    {
        // Gives null when the tab is missing or hidden, when its page cannot be found, or when the
        // page does not come to rest in time. Callers therefore check the result before they
        // search in it, and the second-account test uses the null to learn which tabs there are.
        QQuickItem* button = named(harness, QStringLiteral("tab-") + tab);
        if (!shown(button)) {
            return nullptr;
        }
        harness.click(button);
        // Looked up after the click. What comes back is the page's loader, whose "item" holds the
        // content, as the test of pages kept after first showing relies on.
        QQuickItem* page = named(harness, QStringLiteral("page-") + tab);
        QQuickItem* pages = named(harness, QStringLiteral("settings-pages"));
        if (!page || !pages) {
            return nullptr;
        }
        // The pages slide sideways, so a click sent too early would land beside its target. The
        // page has arrived when its left edge is within half a pixel of the left edge of the view
        // that holds the pages; a tab that is already current passes at once.
        const bool settled =
            QTest::qWaitFor([&] { return qAbs(page->mapToScene(QPointF()).x() - pages->mapToScene(QPointF()).x()) < 0.5; });
        harness.waitForFrame();
        return settled ? page : nullptr;
    }

private Q_SLOTS:
    // Builds the data from the inside out: the stores, the world, the cloud's content, the fake
    // room backend, the scenes provider, and last the services that point at them. The id "u1" has
    // to be the same in the stores, in the path of the user's scenes and in the backend, or the
    // panel would look under another user.
    void init()
    {
        _stores = std::make_unique<test::SceneStores>();
        _stores->signIn(QStringLiteral("u1"));
        _world = std::make_unique<test::HomePageWorld>();
        // The world's cloud is the installed one: the scenes live there.
        _world->cloud.storage.objects[QString::fromLatin1(ScenePresetsService::kPresetsPath)] = R"({"scenes": [
            {"name": "Tavern Brawl", "moods": ["Fighting", "Action"], "locations": ["Tavern", "City"], "iconIndex": 3},
            {"name": "Ocean Voyage", "moods": ["Casual", "Whimsical"], "locations": ["Ocean", "Beach"], "iconIndex": 7}]})";
        // One custom scene beside the two presets above, so that the scene page has both of its
        // groups to show. Both are put in place before the provider is made.
        _world->cloud.documents.put(UserScenesService::documentPath(QStringLiteral("u1")), Value::parse(R"({
            "customScenes": [{"name": "Heist in Sharn", "moods": ["Action", "Ominous"], "iconIndex": 5}],
            "presetOverrides": {}, "inactiveScenes": []})"));
        _backend = std::make_unique<test::FakeRoomBackend>(_world->http, _world->cloud.documents, QStringLiteral("u1"));
        Value members = Value::object();
        // The host of room GUST is somebody else, so the signed-in user who joins it comes in as a
        // guest. The tests of the guest's tabs depend on this.
        members["host9"] = test::FakeRoomBackend::member("host9", "Vex", "host");
        _backend->addRoom(QStringLiteral("room-gust"), QStringLiteral("GUST"), QStringLiteral("host9"), members);
        _scenes.emplace(_stores->userScenes, _stores->presets, _world->cloud.auth);
        // Lets the work queued so far finish, so that a test does not start in the middle of it.
        drainEventLoop();
        // The services are given bare pointers to objects this fixture owns. They stay usable only
        // until cleanup, which has to replace them before it destroys the objects.
        SettingsPanelServices::install({_world->state.get(), _world->rooms.get(), &*_scenes});
        SceneBuilderServices builder;
        builder.scenes = &*_scenes;
        builder.state = _world->state.get();
        SceneBuilderServices::install(std::move(builder));
        RoomPanelServices::install({_world->rooms.get(), _world->state.get(), &_world->cloud.auth, nullptr, {}});
        MicrophoneDialogServices devices;
        devices.state = _world->state.get();
        // A fixed list of one device, so the dialog does not depend on the machine's own
        // microphones. The lambda captures nothing, so the coroutine has no captured data that
        // could be gone when it runs.
        devices.listMicrophones = []() -> Task<std::vector<InputDevice>> {
            co_return std::vector<InputDevice>{{QStringLiteral("usb-1"), QStringLiteral("Podcast Mic")}};
        };
        MicrophoneDialogServices::install(std::move(devices));
        // The launcher is a member of the long-lived test object, so addresses from an earlier
        // test would still be in it. Assigning a new one empties the list and leaves its address
        // as it was.
        _launcher = {};
        urls::installLauncher(&_launcher);
    }

    void cleanup()
    {
        // First everything that holds a pointer is replaced, then the objects go in reverse order
        // of their making. The other way round, a service could still reach a destroyed state or
        // provider.
        urls::installLauncher(nullptr);
        MicrophoneDialogServices::install({});
        RoomPanelServices::install({});
        SettingsPanelServices::install({});
        SceneBuilderServices::install({});
        _scenes.reset();
        _backend.reset();
        _world.reset();
        _stores.reset();
    }

    void theSettingsTabsAccountRowLogsOutOfTheHomePage()
    {
        test::ScreenHarness harness;
        QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
        QVERIFY(page);
        QTRY_VERIFY(shown(findNamed(page, QStringLiteral("home-scaffold"))));
        // The user is in no room here, so all five tabs are expected.
        for (const char* tab : {"Mood", "Location", "Scene", "Room", "Settings"}) {
            QVERIFY2(shown(named(harness, QStringLiteral("tab-") + QLatin1String(tab))), tab);
        }
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("settings-panel-home"));

        QQuickItem* tab = openTab(harness, QStringLiteral("Settings"));
        QVERIFY(tab);
        QQuickItem* account = harness.findText(QStringLiteral("Account/Log Out"), tab);
        QVERIFY(shown(account));
        harness.saveShot(QStringLiteral("settings-panel-settings-tab"));
        harness.click(account);
        // The wait is for the route alone. The engine stop is compared right after it without
        // waiting, so logging out has to stop the engine, exactly once, no later than it goes to
        // the login page.
        QTRY_COMPARE(_world->routes, QStringList{QStringLiteral("/login")});
        QCOMPARE(_world->engineStops, 1);
    }

    void theMoodTilesGroupByTheSceneAndATapSetsTheMood()
    {
        // Only the name is given here; the preset stored in init under that name lists Fighting
        // and Action. Fighting is therefore expected above the "All Moods" heading, while Casual,
        // which the scene does not list, is the mood selected at the start.
        _world->state->sceneNotifier.set(Scene(QStringLiteral("Tavern Brawl")));
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        QQuickItem* page = named(harness, QStringLiteral("page-Mood"));
        QVERIFY(shown(harness.findText(QStringLiteral("In Scene Moods"), page)));
        QVERIFY(shown(harness.findText(QStringLiteral("All Moods"), page)));
        QQuickItem* fighting = findNamed(page, QStringLiteral("mood-Fighting"));
        QQuickItem* casual = findNamed(page, QStringLiteral("mood-Casual"));
        QVERIFY(fighting && casual);
        // Positions are compared in scene coordinates because the tile and the heading have
        // different parents, so their own y values do not share an origin.
        QVERIFY(fighting->mapToScene(QPointF()).y()
            < harness.findText(QStringLiteral("All Moods"), page)->mapToScene(QPointF()).y());
        QVERIFY(casual->property("selected").toBool());
        harness.saveShot(QStringLiteral("settings-panel-moods"));

        harness.click(fighting);
        // The state is compared directly after the click, so the tap has to set it at once. The
        // tile's look follows through a binding and is given time.
        QCOMPARE(_world->state->moodNotifier.value(), GameMood::Fighting);
        QTRY_VERIFY(fighting->property("selected").toBool());
        QVERIFY(!casual->property("selected").toBool());

        QQuickItem* locations = openTab(harness, QStringLiteral("Location"));
        QVERIFY(locations);
        QVERIFY(shown(harness.findText(QStringLiteral("In Scene Locations"), locations)));
        harness.click(findNamed(locations, QStringLiteral("location-City")));
        QCOMPARE(_world->state->locationNotifier.value(), GameLocation::City);
        harness.saveShot(QStringLiteral("settings-panel-locations"));
    }

    void aTabsPageIsMadeWhenFirstShownAndThenKept()
    {
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        // A page counts as made when its loader exists and has an item. A loader that is not there
        // yet and one that is still empty both mean not made.
        const auto made = [&](const char* tab) {
            QObject* loader = named(harness, QStringLiteral("page-") + QLatin1String(tab));
            return loader && loader->property("item").value<QObject*>() != nullptr;
        };
        QVERIFY(made("Mood"));
        QVERIFY(!made("Location") && !made("Room") && !made("Settings"));

        QQuickItem* locations = openTab(harness, QStringLiteral("Location"));
        QVERIFY(locations);
        QObject* list = locations->property("item").value<QObject*>();
        QVERIFY(list);
        // A mark on the list: a list made anew would not stand at 200. The pointer comparison
        // below is not enough alone, since a new object may be given the address of a deleted one.
        list->setProperty("contentY", 200);
        QVERIFY(openTab(harness, QStringLiteral("Mood")));
        QVERIFY(openTab(harness, QStringLiteral("Location")));
        QCOMPARE(locations->property("item").value<QObject*>(), list);
        QCOMPARE(list->property("contentY").toReal(), 200.0);
        QVERIFY(!made("Room") && !made("Settings"));
    }

    void theScenePillsAndTheSceneBuilderButton()
    {
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        QQuickItem* page = openTab(harness, QStringLiteral("Scene"));
        QVERIFY(page);
        QVERIFY(shown(harness.findText(QStringLiteral("Custom Scenes"), page)));
        QVERIFY(shown(harness.findText(QStringLiteral("Preset Scenes"), page)));
        // With custom and preset scenes both present there are two headings, and the single "All
        // Scenes" heading must not be there.
        QVERIFY(!harness.findText(QStringLiteral("All Scenes"), page));
        QQuickItem* none = findNamed(page, QStringLiteral("scene-No Scene"));
        QVERIFY(none && none->property("selected").toBool());
        harness.saveShot(QStringLiteral("settings-panel-scenes"));

        harness.click(findNamed(page, QStringLiteral("scene-Ocean Voyage")));
        QCOMPARE(_world->state->sceneNotifier.value().name, QStringLiteral("Ocean Voyage"));
        QTRY_VERIFY(findNamed(page, QStringLiteral("scene-Ocean Voyage"))->property("selected").toBool());

        // The builder is made on its first opening, not before.
        QQuickItem* opener = findNamed(root, QStringLiteral("settings-scene-builder"));
        // The opener carries the builder in a property that is null until the first opening. The
        // click on the page's button has to fill it, which the wait below sees.
        QVERIFY(!opener->property("builder").value<QObject*>());
        harness.click(findNamed(page, QStringLiteral("scene-builder-button")));
        QTRY_VERIFY(opened(opener->property("builder").value<QObject*>()));
    }

    void aGuestWithoutControlGetsTwoTabsAndInertSettings()
    {
        // Joined before the panel is shown, so the panel starts with the guest's tabs. The room's
        // settings grant no shared control yet; that comes at the end of the test.
        test::runTask(_world->rooms->joinRoom(QStringLiteral("GUST")));
        drainEventLoop();
        QVERIFY(_world->rooms->isInRoomNotifier.value());
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        // Asks that the tab is absent from the item tree, which is stricter than asking that it is
        // hidden.
        QVERIFY(!named(harness, QStringLiteral("tab-Mood")));
        QVERIFY(!named(harness, QStringLiteral("tab-Scene")));
        QVERIFY(shown(named(harness, QStringLiteral("tab-Room"))));
        QVERIFY(named(harness, QStringLiteral("tab-Room"))->property("checked").toBool());
        QVERIFY(shown(named(harness, QStringLiteral("leave-room-button"))));

        QQuickItem* tab = openTab(harness, QStringLiteral("Settings"));
        QVERIFY(tab);
        QTRY_VERIFY(shown(findNamed(tab, QStringLiteral("prompted-changes"))));
        QVERIFY(shown(findNamed(tab, QStringLiteral("guest-note"))));
        QVERIFY(!shown(findNamed(tab, QStringLiteral("scene-builder-row"))));
        // Found in two steps because the switch has the same name in each row; a search for
        // "switch" from the tab would not say whose switch it found.
        QQuickItem* moodSwitch = findNamed(findNamed(tab, QStringLiteral("ask-before-mood")), QStringLiteral("switch"));
        QVERIFY(moodSwitch);
        // The mood flag starts off, so a switch that did react would now be on.
        harness.click(moodSwitch);
        QVERIFY(!moodSwitch->property("checked").toBool());
        QQuickItem* streamFriendly = findNamed(tab, QStringLiteral("stream-friendly-switch"));
        QVERIFY(!streamFriendly->isEnabled());
        harness.saveShot(QStringLiteral("settings-panel-guest"));

        // Control granted: the five tabs, starting on "Mood".
        _backend->edit(QStringLiteral("room-gust"))["settings"]["collaborativeControl"] = true;
        _backend->write(QStringLiteral("room-gust"));
        // The panel was on "Settings" when control was granted. The new set of tabs does not take
        // that choice over but starts on its first tab.
        QTRY_VERIFY(shown(named(harness, QStringLiteral("tab-Mood"))));
        QVERIFY(named(harness, QStringLiteral("tab-Mood"))->property("checked").toBool());
    }

    void theAskBeforeSwitchesOfAUserWithControlStoreTheFlags()
    {
        // The panel starts from the stored flags (never written: mood and location off,
        // scene on).
        test::runTask(PromptedChangesService::setAskBeforeScene(false));
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        QQuickItem* tab = openTab(harness, QStringLiteral("Settings"));
        QVERIFY(tab);
        QTRY_VERIFY(shown(findNamed(tab, QStringLiteral("prompted-changes"))));
        QVERIFY(!shown(findNamed(tab, QStringLiteral("guest-note"))));
        QVERIFY(shown(findNamed(tab, QStringLiteral("scene-builder-row"))));
        const auto toggle = [&](const char* row) {
            return findNamed(findNamed(tab, QString::fromLatin1(row)), QStringLiteral("switch"));
        };
        for (const char* row : {"ask-before-mood", "ask-before-location", "ask-before-scene"}) {
            QVERIFY2(toggle(row) && toggle(row)->isEnabled(), row);
            QVERIFY2(!toggle(row)->property("checked").toBool(), row);
        }

        harness.click(toggle("ask-before-mood"));
        // The click only starts the saving, so each try reads the store again until the flag is
        // there.
        QTRY_VERIFY(test::runTask(PromptedChangesService::getAskBeforeMood()));
        harness.click(toggle("ask-before-scene"));
        QTRY_VERIFY(test::runTask(PromptedChangesService::getAskBeforeScene()));
        QVERIFY(!test::runTask(PromptedChangesService::getAskBeforeLocation()));
        QVERIFY(toggle("ask-before-mood")->property("checked").toBool());
        QVERIFY(!toggle("ask-before-location")->property("checked").toBool());
        QVERIFY(toggle("ask-before-scene")->property("checked").toBool());
        harness.saveShot(QStringLiteral("settings-panel-ask-before"));

        // Turning one flag off must leave the others as they are: mood goes off while scene,
        // turned on above, stays on in the store.
        harness.click(toggle("ask-before-mood"));
        QTRY_VERIFY(!test::runTask(PromptedChangesService::getAskBeforeMood()));
        QVERIFY(test::runTask(PromptedChangesService::getAskBeforeScene()));
    }

    void joiningFromTheRoomTabSwitchesToTheGuestsTabs()
    {
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        QQuickItem* page = openTab(harness, QStringLiteral("Room"));
        QVERIFY(page);
        harness.click(findNamed(page, QStringLiteral("join-room-button")));
        QQuickItem* field = findNamed(page, QStringLiteral("join-code-field"));
        QTRY_VERIFY(shown(field) && field->hasActiveFocus());
        // Typed in small letters to show that the field makes capitals of them; "GUST" is the code
        // the room was added with in init.
        harness.typeText(QStringLiteral("gust"));
        QCOMPARE(field->property("text").toString(), QStringLiteral("GUST"));
        harness.click(findNamed(page, QStringLiteral("join-submit-button")));

        // The guest has no control: the panel's tabs become "Room" and "Settings", and the
        // new controller starts on "Room", which shows the room.
        QTRY_VERIFY(_world->rooms->isInRoomNotifier.value());
        // Waiting for "Mood" to go comes first on purpose. Both sets of tabs have a "Room" tab,
        // and the old one was open and checked too, so looking for it straight away could find the
        // tab of the set about to be replaced.
        QTRY_VERIFY(!named(harness, QStringLiteral("tab-Mood")));
        QVERIFY(!named(harness, QStringLiteral("tab-Scene")));
        QTRY_VERIFY(shown(named(harness, QStringLiteral("tab-Room"))));
        QVERIFY(named(harness, QStringLiteral("tab-Room"))->property("checked").toBool());
        QTRY_VERIFY(shown(named(harness, QStringLiteral("leave-room-button"))));
        QVERIFY(harness.findText(QStringLiteral("Vex (Host)")));
        QVERIFY(!shown(named(harness, QStringLiteral("join-code-field"))));
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("settings-panel-joined"));

        // Leaving gives the five tabs back.
        harness.click(named(harness, QStringLiteral("leave-room-button")));
        QTRY_VERIFY(shown(named(harness, QStringLiteral("tab-Mood"))));
        QVERIFY(named(harness, QStringLiteral("tab-Mood"))->property("checked").toBool());
    }

    void theLanguageAndMicrophoneRowsOpenTheirDialogs()
    {
        _world->state->asrLanguageNotifier.set(QString());
        _world->state->preferredMicrophoneNotifier.set(PreferredMicrophone{QStringLiteral("usb-9"), QString()});
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        QQuickItem* tab = openTab(harness, QStringLiteral("Settings"));
        QVERIFY(tab);
        QQuickItem* language = findNamed(tab, QStringLiteral("language-row"));
        QCOMPARE(findNamed(language, QStringLiteral("row-title"))->property("text").toString(),
            QStringLiteral("Transcription language: "));
        QCOMPARE(findNamed(language, QStringLiteral("row-value"))->property("text").toString(),
            QStringLiteral("Auto-detect"));
        QQuickItem* microphone = findNamed(tab, QStringLiteral("microphone-row"));
        QCOMPARE(findNamed(microphone, QStringLiteral("row-value"))->property("text").toString(),
            QStringLiteral("System default"));

        // Each dialog is made when it first opens.
        QVERIFY(!popup(root, "language-dialog"));
        QObject* dialog = nullptr;
        harness.click(language);
        // The dialog does not exist before the click, so each try looks it up again and the
        // assignment keeps the pointer for the later checks. The microphone dialog below is waited
        // for in the same way.
        QTRY_VERIFY((dialog = popup(root, "language-dialog")) && opened(dialog));
        harness.waitForFrame();
        QQuickItem* automatic = named(harness, QStringLiteral("language-auto"));
        // The entry in force is told apart by the colour of its text.
        QVERIFY(harness.findText(QStringLiteral("Auto-detect"), automatic)->property("color").value<QColor>()
            == QColor(0x0e, 0xc8, 0xe1));
        harness.saveShot(QStringLiteral("settings-panel-language"));
        // Drops what was sent while the screen came up, so the message checked below belongs to
        // the choice of French.
        _world->sender.sent.clear();
        harness.click(named(harness, QStringLiteral("language-fr")));
        // The next click goes to a row of the panel, so the dialog has to be closing before the
        // test moves on.
        QTRY_VERIFY(!opened(dialog));
        QCOMPARE(findNamed(language, QStringLiteral("row-value"))->property("text").toString(), QStringLiteral("French"));
        QVERIFY(_world->sender.sent.back() == Value::parse(R"({"setAsrLanguage": "fr"})"));

        QObject* microphones = nullptr;
        harness.click(microphone);
        QTRY_VERIFY((microphones = popup(root, "microphone-dialog")) && opened(microphones));
        QTRY_VERIFY(harness.findText(QStringLiteral("Podcast Mic")));
    }

    void theTabLabelsAndTheLanguageRowFitTheWindow_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("labelSize");
        QTest::addColumn<bool>("valueBeside");
        // The panel takes a quarter of the window, so it is 256 wide in this row and 320 in the
        // next. In the narrow one the language's name is expected under its title, in the wide one
        // beside it.
        QTest::newRow("1024x600") << QSize(1024, 600) << 12 << false;
        QTest::newRow("1280x720") << QSize(1280, 720) << 14 << true;
    }

    // The tab labels share one size, and the language's name is never split between lines:
    // it stands beside the title when both fit on one line, else on the line under it.
    void theTabLabelsAndTheLanguageRowFitTheWindow()
    {
        QFETCH(QSize, size);
        QFETCH(int, labelSize); // at the least
        QFETCH(bool, valueBeside);
        _world->state->asrLanguageNotifier.set(QStringLiteral("en"));
        test::ScreenHarness harness(size);
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        std::vector<qreal> sizes;
        for (const char* name : {"Mood", "Location", "Scene", "Room", "Settings"}) {
            QQuickItem* tab = named(harness, QStringLiteral("tab-") + QLatin1String(name));
            QVERIFY2(shown(tab), name);
            QQuickItem* label = tab->property("contentItem").value<QQuickItem*>();
            // What a label shrunk to fit is drawn at, from its width against its width at its size.
            const QFont font = label->property("font").value<QFont>();
            // The width the label would have at its full font size. Dividing the painted width by
            // it gives the factor of the shrinking: a 14 pixel font with a natural width of 60,
            // painted 54 wide, is drawn at 14 * 0.9 = 12.6 pixels. The cap at 1 keeps a painted
            // width rounded upwards from counting as a larger font.
            const qreal natural = QFontMetricsF(font).horizontalAdvance(QLatin1String(name));
            const qreal drawn = font.pixelSize() * qMin(1.0, label->property("contentWidth").toReal() / natural);
            QVERIFY2(drawn > labelSize - 0.5, qPrintable(QStringLiteral("%1: %2 px").arg(name).arg(drawn)));
            QVERIFY2(label->property("contentWidth").toReal() <= label->width() + 0.5, name);
            sizes.push_back(drawn);
        }
        // The labels have different lengths, so labels shrunk one by one would end up at different
        // sizes. Less than 0.6 pixels between the smallest and the largest counts as one size.
        const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
        QVERIFY2(*largest - *smallest < 0.6, qPrintable(QStringLiteral("%1 to %2 px").arg(*smallest).arg(*largest)));

        QQuickItem* tab = openTab(harness, QStringLiteral("Settings"));
        QVERIFY(tab);
        QQuickItem* language = findNamed(tab, QStringLiteral("language-row"));
        QQuickItem* title = findNamed(language, QStringLiteral("row-title"));
        QQuickItem* value = findNamed(language, QStringLiteral("row-value"));
        QCOMPARE(value->property("text").toString(), QStringLiteral("English"));
        QCOMPARE(value->property("lineCount").toInt(), 1);
        QVERIFY(!value->property("truncated").toBool());
        QVERIFY(!title->property("truncated").toBool());
        const qreal titleY = title->mapToScene(QPointF()).y();
        const qreal valueY = value->mapToScene(QPointF()).y();
        // Beside means that the tops are less than a pixel apart. Under means that the value
        // starts no higher than one pixel above the title's bottom: for a title at 300 with a
        // height of 20, at 319 or lower.
        QVERIFY2(valueBeside ? qAbs(valueY - titleY) < 1 : valueY >= titleY + title->height() - 1,
            qPrintable(QStringLiteral("title at %1, value at %2").arg(titleY).arg(valueY)));
        // A value moved to a second line must still lie within its row, so the row has to grow
        // with it and not let the text run into the next one.
        QVERIFY(language->mapRectToScene(QRectF(0, 0, language->width(), language->height()))
                    .contains(value->mapRectToScene(QRectF(0, 0, value->width(), value->height()))));
        harness.saveShot(QStringLiteral("settings-panel-%1x%2").arg(size.width()).arg(size.height()));
    }

    void theCueJournalListsTheNewestChangeFirst()
    {
        const auto event = [](const char* json) { return ContextChangeEvent::fromMap(Value::parse(json)); };
        // The history is given oldest first: the mood change, then the location change. The dialog
        // has to turn that round, which the comparison of heights below checks.
        _world->state->contextHistoryNotifier.set({
            event(R"({"entityType": "mood", "lifecycle": "applied", "value": "Fighting", "utterance": "Roll initiative!"})"),
            event(R"({"entityType": "location", "lifecycle": "proposed", "value": "Magic Wild"})"),
        });
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        QQuickItem* tab = openTab(harness, QStringLiteral("Settings"));
        QVERIFY(tab);
        QObject* dialog = nullptr;
        harness.click(findNamed(tab, QStringLiteral("cue-journal-row")));
        QTRY_VERIFY((dialog = popup(root, "cue-journal-dialog")) && opened(dialog));
        QQuickItem* list = named(harness, QStringLiteral("cue-journal-list"));
        QVERIFY(harness.findText(QStringLiteral("Cue Journal")));
        QQuickItem* utterance = harness.findText(QStringLiteral("\"Roll initiative!\""), list);
        // The journal shows values in capitals, so "Magic Wild" is searched for as "MAGIC WILD".
        // The utterance keeps its spelling and gets quotation marks.
        QQuickItem* location = harness.findText(QStringLiteral("MAGIC WILD"), list);
        QVERIFY(utterance && location);
        QVERIFY(location->mapToScene(QPointF()).y() < utterance->mapToScene(QPointF()).y());
        QVERIFY(harness.findText(QStringLiteral("[APPLIED]"), list));
        QCOMPARE(harness.findText(QStringLiteral("FIGHTING"), list)->property("color").value<QColor>(),
            QColor(0x00, 0xd4, 0x55));
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("settings-panel-cue-journal"));
        harness.click(named(harness, QStringLiteral("cue-journal-close")));
        QTRY_VERIFY(!opened(dialog));
    }

    void theSettingsTabShowsWhatTheOfferStored()
    {
        test::ScreenHarness harness;
        QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
        QVERIFY(page);
        QTRY_VERIFY(shown(findNamed(page, QStringLiteral("home-scaffold"))));
        QQuickItem* tab = openTab(harness, QStringLiteral("Settings"));
        QVERIFY(tab);
        QTRY_VERIFY(shown(findNamed(tab, QStringLiteral("prompted-changes"))));
        // Takes the root to search from because the offer and the tab hold rows of the same names
        // and are on screen together.
        const auto toggle = [](QQuickItem* root, const char* row) {
            return findNamed(findNamed(root, QString::fromLatin1(row)), QStringLiteral("switch"));
        };
        const auto checked = [&](QQuickItem* root, const char* row) {
            return toggle(root, row)->property("checked").toBool();
        };
        QVERIFY(!checked(tab, "ask-before-mood"));
        QVERIFY(checked(tab, "ask-before-scene"));

        // The offer after a corrected change: mood turned on there; meanwhile scene turned
        // off in the tab, which the offer then shows; then the offer is closed.
        _world->state->showPromptedChangesModalNotifier.set(true);
        QQuickItem* offer = nullptr;
        QTRY_VERIFY(shown(offer = findNamed(page, QStringLiteral("prompted-changes-modal"))));
        harness.waitForFrame();
        harness.click(toggle(offer, "ask-before-mood"));
        QTRY_VERIFY(checked(offer, "ask-before-mood"));
        harness.click(toggle(tab, "ask-before-scene"));
        QTRY_VERIFY(!test::runTask(PromptedChangesService::getAskBeforeScene()));
        QTRY_VERIFY(!checked(offer, "ask-before-scene"));
        // The two views meet here: the offer took over the scene flag changed in the tab and must
        // not lose its own mood flag while doing so.
        QVERIFY2(checked(offer, "ask-before-mood"), "what the user set in the offer stays");
        harness.click(findNamed(offer, QStringLiteral("prompted-changes-close")));
        QTRY_VERIFY(!_world->state->showPromptedChangesModalNotifier.value());
        QVERIFY(test::runTask(PromptedChangesService::getAskBeforeMood()));
        QVERIFY(!test::runTask(PromptedChangesService::getAskBeforeScene()));

        // The tab shows the stored flags, and its next switch writes them back unchanged.
        QTRY_VERIFY(checked(tab, "ask-before-mood"));
        QVERIFY(!checked(tab, "ask-before-scene"));
        harness.waitForFrame();
        harness.saveShot(QStringLiteral("settings-panel-after-offer"));
        // Had the tab kept the flags it started with, mood off and scene on, this click could
        // write them over what the offer stored. Location is the flag to click because neither
        // step above touched it.
        harness.click(toggle(tab, "ask-before-location"));
        QTRY_VERIFY(test::runTask(PromptedChangesService::getAskBeforeLocation()));
        QVERIFY(test::runTask(PromptedChangesService::getAskBeforeMood()));
        QVERIFY(!test::runTask(PromptedChangesService::getAskBeforeScene()));
    }

    void aSecondAccountSeesNothingOfTheFirstAccountsEvening()
    {
        const QString scene = QStringLiteral("GOBLIN AMBUSH 🐉");
        const QString spoken = QStringLiteral("The goblins ambush us from the trees!");
        // What the first account's evening put on the screens.
        const QStringList firstAccounts = {QStringLiteral("GOBLIN"), QStringLiteral("goblins"), QStringLiteral("GUST"),
            QStringLiteral("Vex"), QStringLiteral("Goblin Drums"), QStringLiteral("Photo by Ann")};
        // Adds a text once for each marker it contains, without regard to case. The spoken
        // sentence matches both "GOBLIN" and "goblins" and so counts twice; the size is a number
        // of matches, not of different texts.
        const auto leaked = [&](const QStringList& texts) {
            QStringList found;
            for (const QString& text : texts) {
                for (const QString& marker : firstAccounts) {
                    if (text.contains(marker, Qt::CaseInsensitive)) {
                        found << text;
                    }
                }
            }
            return found;
        };
        const auto json = [](const QString& text) { return Value::parse(text.toStdString()); };
        {
            // This harness lives in an inner block, so the first account's screen is destroyed
            // before the second account signs in. What the second screen shows can then only come
            // from state and stores that outlived it.
            test::ScreenHarness harness;
            QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
            QVERIFY(page);
            QTRY_VERIFY(shown(findNamed(page, QStringLiteral("home-scaffold"))));
            AppState& state = *_world->state;
            state.handleTaskData(json(QStringLiteral(R"({"ready": true})")));
            state.handleTaskData(json(QStringLiteral(R"({"asrReady": true})")));
            state.handleTaskData(json(QStringLiteral(R"({"decoded": {"transcript": "%1", "isFinal": true}})").arg(spoken)));
            // Both values go in with one call of arg, so a percent sign and digit inside the first
            // would not be taken for the place of the second.
            state.handleTaskData(json(QStringLiteral(R"({"contextHistory": [{"entityType": "scene",
                "lifecycle": "applied", "value": "%1", "utterance": "%2"}]})")
                                          .arg(scene, spoken)));
            state.handleTaskData(json(QStringLiteral(R"({"scene": {"name": "%1"}})").arg(scene)));
            state.handleTaskData(json(QStringLiteral(R"({"song": "Goblin Drums | The Lantern Trio"})")));
            state.handleTaskData(json(QStringLiteral(R"({"image": {"path": "%1", "credit": "Photo by Ann"}})")
                                          .arg(test::buildAssetsFolder() + QStringLiteral("/assets/images/forest.png"))));
            test::runTask(_scenes->saveAsCustom(scene, {GameMood::Fighting}, {}, std::nullopt, 0, std::nullopt));
            state.handleTaskData(json(QStringLiteral(R"({"pendingChange": {"sceneName": "%1"}})").arg(scene)));
            test::runTask(_world->rooms->joinRoom(QStringLiteral("GUST")));
            QTRY_VERIFY(shown(named(harness, QStringLiteral("leave-room-button"))));
            QStringList texts;
            collectTexts(harness.window().contentItem(), texts);
            // Proves that the search finds the markers while they are there. Without it, the empty
            // result at the end could just as well mean that nothing was ever shown or collected.
            QVERIFY2(leaked(texts).size() >= 3, qPrintable(texts.join(u'|'))); // the evening is on screen

            // Log out; the scene stores' own sign-in follows the program's.
            _stores->signOut();
            // Runs the page's own log out directly and to its end, so the route can be compared
            // without waiting. The way there through the account row has its own test.
            test::runTask(page->findChild<HomePageState*>()->logoutTask());
            QCOMPARE(_world->routes, QStringList{QStringLiteral("/login")});
        }
        drainEventLoop();
        _stores->signIn(QStringLiteral("u2"));
        // The stores and the world's cloud keep separate sign-ins, so both are moved to "u2"; with
        // only one changed, the screen would mix two users.
        _world->cloud.auth.signInAs(CloudUser{QStringLiteral("u2"), QStringLiteral("bo@example.com"), {}});
        drainEventLoop();

        test::ScreenHarness harness;
        QQuickItem* page = harness.showRoute(QStringLiteral("/home"));
        QVERIFY(page);
        QTRY_VERIFY(shown(findNamed(page, QStringLiteral("home-scaffold"))));
        _world->state->handleTaskData(json(QStringLiteral(R"({"ready": true})")));
        QStringList texts;
        QStringList tabs;
        for (const char* name : {"Mood", "Location", "Scene", "Room", "Settings"}) {
            // Texts are gathered on each tab in turn, since a page is only made when its tab is
            // first opened. A missing tab is left out of the list, which is how a room still
            // joined would show below.
            if (openTab(harness, QString::fromLatin1(name))) {
                tabs << QString::fromLatin1(name);
                collectTexts(harness.window().contentItem(), texts);
            }
        }
        QObject* journal = nullptr;
        harness.click(named(harness, QStringLiteral("cue-journal-row")));
        QTRY_VERIFY((journal = popup(page, "cue-journal-dialog")) && opened(journal));
        harness.waitForFrame();
        collectTexts(harness.window().contentItem(), texts);
        // Makes sure that the walk reached the open journal, so that finding no marker also says
        // something about the history in it.
        QVERIFY(texts.contains(QStringLiteral("Cue Journal")));
        QCOMPARE(leaked(texts), QStringList{});
        QCOMPARE(tabs, (QStringList{"Mood", "Location", "Scene", "Room", "Settings"})); // not in the room
        QVERIFY(!_world->state->pendingChangeNotifier.value());
        harness.saveShot(QStringLiteral("settings-panel-second-account"));
    }

    void theLinkRowsOpenTheirAddresses()
    {
        test::ScreenHarness harness;
        QQuickItem* root = harness.showQml(kPanel);
        QVERIFY(root);
        QVERIFY(openTab(harness, QStringLiteral("Settings")));
        QQuickItem* tab = named(harness, QStringLiteral("settings-tab"));
        for (const char* row : {"link-Contact Us", "link-Submit Your Music/Art", "link-Credits"}) {
            QQuickItem* link = findNamed(tab, QString::fromLatin1(row));
            QVERIFY2(link, row);
            // Lower rows are scrolled to first.
            const qreal bottom = link->mapToItem(tab, QPointF(0, link->height())).y();
            if (bottom > tab->height()) {
                tab->setProperty("contentY", tab->property("contentY").toReal() + bottom - tab->height());
                harness.waitForFrame();
            }
            harness.click(link);
        }
        // Opening an address runs as a task, so the queue is emptied before the launches are
        // counted.
        drainEventLoop();
        QCOMPARE(_launcher.launched.size(), 3);
        // The contact row and the submission row lead to the same address; the credits row has its
        // own.
        QCOMPARE(_launcher.launched[0], _launcher.launched[1]);
        QVERIFY(_launcher.launched[0].endsWith(QLatin1String("/contact")));
        QVERIFY(_launcher.launched[2].endsWith(QLatin1String("/artists")));
    }
};

} // namespace lumro

// Supplies main, which creates the application and runs the tests on one instance of the class.
// The class with Q_OBJECT is declared in a source file, so its generated moc code is included
// below it.
QTEST_MAIN(lumro::SettingsPanelScreenTest)
#include "settings_panel_screen_test.moc"
