// The settings panel and what it shares with the side drawer, as logic: the tab set that
// follows control over the room, the mood and location groups of a scene, a room request
// marked pending until the room reports it, the scene pills by custom name and the index a
// tap passes, the cue journal's rows, the language and microphone lines, the link rows, and
// the language dialog that closes only after the language was stored.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/platform/url_launcher.h"
#include "app/providers/scenes_provider.h"
#include "app/services/asr_language_service.h"
#include "app/services/backend_functions.h"
#include "app/services/microphone_service.h"
#include "app/services/room_service.h"
#include "app/widgets/cue_journal.h"
#include "app/widgets/settings_entries.h"
#include "app/widgets/settings_panel.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_room_backend.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scene_stores.h"
#include "tests/support/qt_print.h"

using namespace lumro;
using test::FakeRoomBackend;

namespace {

// Keeps the model's row order, so comparing the result with a list checks the order of the tiles
// as well as their presence.
QStringList labels(const ChoiceListModel& model)
{
    QStringList out;
    for (const ChoiceRow& row : model.rows()) {
        out << row.label;
    }
    return out;
}

// The labels of the rows marked selected / pending.
QStringList marked(const ChoiceListModel& model, bool ChoiceRow::*flag)
{
    QStringList out;
    for (const ChoiceRow& row : model.rows()) {
        // The member pointer picks which flag to read, so one helper serves both
        // `&ChoiceRow::selected` and `&ChoiceRow::pending`. A model with no flagged row gives an
        // empty list.
        if (row.*flag) {
            out << row.label;
        }
    }
    return out;
}

// Stands in for the platform's launcher. An address is recorded before the answer is given, so a
// launch that is refused still leaves its trace in `launched`.
class RecordingLauncher final : public UrlLauncher {
public:
    // Drives both answers, so setting it to false makes `canLaunch` and `launch` refuse alike.
    bool opens = true;
    QStringList launched;
    Task<bool> canLaunch(QString) override { co_return opens; }
    Task<bool> launch(QString url) override
    {
        launched << url;
        co_return opens;
    }
};

// Wires the real state, room service and scenes provider to fake cloud, HTTP and sender. The
// signed-in user is u1 and a room hosted by someone else already exists, so a test can start
// outside a room, as a host through `host()`, or as a guest through `joinAsGuest()`.
class SettingsPanel : public ::testing::Test {
protected:
    SettingsPanel()
    {
        // "Ocean Voyage" is here as a preset and again below as a custom scene with other
        // locations. The scene pill test depends on that clash of names.
        stores.putPresets(R"({"scenes": [
            {"name": "Tavern Brawl", "moods": ["Action", "Fighting"], "locations": ["Tavern", "City"], "iconIndex": 3},
            {"name": "Ocean Voyage", "moods": ["Casual"], "locations": ["Ocean"]}]})");
        // The same id is used for the user's scenes document and for the room backend, so all
        // three speak of one user.
        stores.signIn(QStringLiteral("u1"));
        stores.cloud.documents.put(UserScenesService::documentPath(QStringLiteral("u1")), Value::parse(R"({
            "customScenes": [{"name": "Heist", "moods": ["Action"], "iconIndex": 5},
                             {"name": "Ocean Voyage", "locations": ["Beach"], "iconIndex": 9}],
            "presetOverrides": {}, "inactiveScenes": []})"));
        // The room's host is host9, not u1, which is what makes a join with the code GUST a
        // guest's join.
        Value members = Value::object();
        members["host9"] = FakeRoomBackend::member("host9", "Vex", "host");
        backend.addRoom(QStringLiteral("room-gust"), QStringLiteral("GUST"), QStringLiteral("host9"), members);
        // The provider is built here and not as a plain member, because members are constructed
        // before this body runs and the presets, sign-in and user document must be in place first.
        // Draining the loop then lets the work it started finish.
        scenes.emplace(stores.userScenes, stores.presets, stores.cloud.auth);
        drainEventLoop();
    }

    std::unique_ptr<SettingsPanelState> panel()
    {
        // The panel gets pointers to fixture members, so it must not outlive the test. The loop is
        // drained before it is handed out, so that work begun by its constructor is done when a
        // test takes its first reading.
        auto made = std::make_unique<SettingsPanelState>(SettingsPanelServices{&state, &rooms, &*scenes});
        drainEventLoop();
        return made;
    }
    // Creates a room as u1, who becomes its host. The drain lets the room's values arrive before
    // the caller goes on.
    void host() { test::runTask(rooms.createRoom(std::nullopt, false)), drainEventLoop(); }
    void joinAsGuest() { test::runTask(rooms.joinRoom(QStringLiteral("GUST"))), drainEventLoop(); }

    // One cloud: the scene stores' (it is the installed one).
    test::SceneStores stores;
    test::FakeHttpClient http;
    // Declaration order matters from here down: members are initialised in this order, and each
    // one is built from those above it, such as `state` from `sender` and `rooms`.
    FakeRoomBackend backend{http, stores.cloud.documents, QStringLiteral("u1")};
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    RoomService rooms{stores.cloud.auth, stores.cloud.documents, functions, Clock::system()};
    test::FakeTaskMessageSender sender;
    AppState state{sender, rooms};
    std::optional<ScenesProvider> scenes;
};

} // namespace

TEST(SettingsPanelGroups, ASceneSplitsTheOfferedMoodsAndLocationsInTheirOwnOrder)
{
    // Takes the naming function as an argument, so moods and locations can both be compared as
    // readable lists that keep their order.
    const auto names = [](const auto& values, auto name) {
        QStringList out;
        for (const auto v : values) {
            out << name(v);
        }
        return out;
    };
    struct Case {
        const char* what;
        Scene scene;
        QStringList inSceneMoods, otherMoods, inSceneLocations;
        int otherLocations;
    };
    // The second case names Action before Fighting and Volcano before Beach, yet expects the
    // offered order. Its Null, Unknown and InitiativeCheck entries appear in no group. Of 23
    // offered locations two are in the scene, which leaves 21. A scene with empty lists gives the
    // same groups as No Scene.
    const std::vector<Case> cases{
        {"all allowed", Scene::noScene(), {}, {"Casual", "Fighting", "Action", "Ominous", "Whimsical", "Lamenting"}, {}, 23},
        {"a list in another order, with values never offered",
            Scene(QStringLiteral("Brawl"), std::vector{GameLocation::Volcano, GameLocation::Null, GameLocation::Beach},
                std::vector{GameMood::Action, GameMood::Unknown, GameMood::Fighting, GameMood::InitiativeCheck}),
            {"Fighting", "Action"}, {"Casual", "Ominous", "Whimsical", "Lamenting"}, {"Beach", "Volcano"}, 21},
        {"empty lists", Scene(QStringLiteral("Bare"), std::vector<GameLocation>{}, std::vector<GameMood>{}), {},
            {"Casual", "Fighting", "Action", "Ominous", "Whimsical", "Lamenting"}, {}, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [inMoods, otherMoods] = SettingsPanelState::moodGroupsForScene(c.scene);
        EXPECT_EQ(names(inMoods, moodName), c.inSceneMoods);
        EXPECT_EQ(names(otherMoods, moodName), c.otherMoods);
        const auto [inLocations, otherLocations] = SettingsPanelState::locationGroupsForScene(c.scene);
        EXPECT_EQ(names(inLocations, locationName), c.inSceneLocations);
        EXPECT_EQ(static_cast<int>(otherLocations.size()), c.otherLocations);
        // The count alone would not notice Null taking the place of a real location, so its
        // absence is checked separately.
        EXPECT_EQ(std::count(otherLocations.begin(), otherLocations.end(), GameLocation::Null), 0);
    }
    // Pins the first, eleventh and last entries, since the groups above take their order from this
    // list.
    EXPECT_EQ(SettingsPanelState::kOfferedLocations.front(), GameLocation::Beach);
    EXPECT_EQ(SettingsPanelState::kOfferedLocations[10], GameLocation::MagicWild);
    EXPECT_EQ(SettingsPanelState::kOfferedLocations.back(), GameLocation::Volcano);
}

TEST_F(SettingsPanel, TheTabSetFollowsControlOverTheRoom)
{
    const QStringList full{"Mood", "Location", "Scene", "Room", "Settings"};
    const QStringList guest{"Room", "Settings"};
    auto p = panel();
    // Counts the changes of control, not the changes of the room, so several room values moving
    // together may add only one.
    QSignalSpy changes(p.get(), &SettingsPanelState::canControlRoomChanged);
    EXPECT_EQ(p->tabs(), full);
    EXPECT_EQ(p->tabsKey(), QStringLiteral("settings_tabs_full"));

    joinAsGuest();
    EXPECT_FALSE(p->canControlRoom());
    EXPECT_EQ(p->tabs(), guest);
    EXPECT_EQ(p->tabsKey(), QStringLiteral("settings_tabs_guest"));
    EXPECT_EQ(changes.count(), 1) << "joining moves several room values; the set flips once";

    // The guest stays a guest here. Only the room's collaborative setting changes, and that alone
    // brings the full tab set back.
    backend.edit(QStringLiteral("room-gust"))["settings"]["collaborativeControl"] = true;
    backend.write(QStringLiteral("room-gust"));
    drainEventLoop();
    EXPECT_EQ(p->tabs(), full);
    backend.edit(QStringLiteral("room-gust"))["settings"]["collaborativeControl"] = false;
    backend.write(QStringLiteral("room-gust"));
    drainEventLoop();
    EXPECT_EQ(p->tabs(), guest);
    // One change for joining, one for the setting turned on and one for it turned off.
    EXPECT_EQ(changes.count(), 3);

    // Outside a room the user controls everything again, even though the last room had withheld
    // control.
    test::runTask(rooms.leaveRoom());
    drainEventLoop();
    EXPECT_EQ(p->tabs(), full);

    // A host keeps the five tabs through the room's creation, so the tab controller is not
    // made anew and the panel stays where it was (the room tab, showing the new code).
    changes.clear();
    host();
    // Without this check the zero count below would also hold if no room had been created at all.
    ASSERT_TRUE(rooms.isHostNotifier.value());
    EXPECT_EQ(p->tabsKey(), QStringLiteral("settings_tabs_full"));
    EXPECT_EQ(changes.count(), 0) << "creating a room passes through in-the-room-but-not-host";
}

TEST_F(SettingsPanel, TheTilesFollowTheScenesListsAndTheCurrentValues)
{
    auto p = panel();
    EXPECT_EQ(p->inSceneMoods()->count(), 0) << "No Scene allows every mood";
    EXPECT_EQ(labels(*p->otherMoods()), (QStringList{"Casual", "Fighting", "Action", "Ominous", "Whimsical", "Lamenting"}));
    // Casual is the mood the state starts with, so one tile is selected before any tap.
    EXPECT_EQ(marked(*p->otherMoods(), &ChoiceRow::selected), QStringList{"Casual"});

    // The engine names the scene; its lists come from the scene of that name.
    state.sceneNotifier.set(Scene(QStringLiteral("Tavern Brawl")));
    // The preset lists Action before Fighting and Tavern before City. The tiles show them in the
    // offered order instead, and the two locations leave 23 - 2 = 21 in the other group.
    EXPECT_EQ(labels(*p->inSceneMoods()), (QStringList{"Fighting", "Action"}));
    EXPECT_EQ(labels(*p->otherMoods()), (QStringList{"Casual", "Ominous", "Whimsical", "Lamenting"}));
    EXPECT_EQ(labels(*p->inSceneLocations()), (QStringList{"City", "Tavern"}));
    EXPECT_EQ(p->otherLocations()->count(), 21);

    state.moodNotifier.set(GameMood::Action);
    // Magic Wild is not one of the scene's locations. The selection still shows, in the other
    // group, because a scene sorts the tiles and does not limit the current value.
    state.locationNotifier.set(GameLocation::MagicWild);
    EXPECT_EQ(marked(*p->inSceneMoods(), &ChoiceRow::selected), QStringList{"Action"});
    EXPECT_TRUE(marked(*p->otherMoods(), &ChoiceRow::selected).isEmpty());
    EXPECT_EQ(marked(*p->otherLocations(), &ChoiceRow::selected), QStringList{"Magic Wild"});

    // A name not in the list reads as No Scene.
    state.sceneNotifier.set(Scene(QStringLiteral("Gone")));
    EXPECT_EQ(p->inSceneMoods()->count(), 0);
    EXPECT_EQ(p->otherLocations()->count(), 23);
}

TEST_F(SettingsPanel, OutsideARoomATapSetsTheValueAtOnce)
{
    auto p = panel();
    // Taps carry the index of the value from `moodIndex` or `locationIndex`, not the row's
    // position in its group, which shifts with the scene.
    p->tapMood(moodIndex(GameMood::Ominous));
    p->tapLocation(locationIndex(GameLocation::Cave));
    EXPECT_EQ(state.moodNotifier.value(), GameMood::Ominous);
    EXPECT_EQ(state.locationNotifier.value(), GameLocation::Cave);
    EXPECT_FALSE(p->pendingMood());
    EXPECT_FALSE(p->pendingLocation());
    // Exactly one message per tap, so setting the value at once does not send it twice.
    EXPECT_EQ(test::messagesWith(sender.sent, "setMood").size(), 1u);
    EXPECT_EQ(test::messagesWith(sender.sent, "setLocation").size(), 1u);
    EXPECT_TRUE(marked(*p->otherMoods(), &ChoiceRow::pending).isEmpty());
}

TEST_F(SettingsPanel, AHostsRequestIsPendingUntilTheRoomReportsIt)
{
    // The room is created before the panel, so the panel is made while its user is already a host.
    host();
    auto p = panel();
    // Drops the calls made so far, so the list below holds only what the tap causes.
    backend.calls.clear();

    p->tapMood(moodIndex(GameMood::Fighting));
    // Read before the loop is drained: the mark is set during the tap itself, not when the backend
    // answers.
    EXPECT_EQ(p->pendingMood(), GameMood::Fighting);
    EXPECT_EQ(marked(*p->otherMoods(), &ChoiceRow::pending), QStringList{"Fighting"});
    EXPECT_EQ(state.moodNotifier.value(), GameMood::Casual) << "the room decides";
    drainEventLoop();
    // One tap makes one backend call, and the answer to it does not set the mood. Only the room's
    // report below does.
    EXPECT_EQ(backend.calls, QStringList{"/update_room_state"});

    // Another value from the room leaves the mark; the requested one clears it.
    state.setMoodFromRoom(GameMood::Ominous);
    EXPECT_EQ(marked(*p->otherMoods(), &ChoiceRow::pending), QStringList{"Fighting"});
    state.setMoodFromRoom(GameMood::Fighting);
    EXPECT_FALSE(p->pendingMood());
    EXPECT_TRUE(marked(*p->otherMoods(), &ChoiceRow::pending).isEmpty());
    EXPECT_EQ(marked(*p->otherMoods(), &ChoiceRow::selected), QStringList{"Fighting"});

    // The current value is not asked for, so no mark turns up later.
    backend.calls.clear();
    p->tapMood(moodIndex(GameMood::Fighting));
    EXPECT_FALSE(p->pendingMood());
    // The room moves away from Fighting after that tap. A request remembered by mistake would now
    // show as a pending mark on the Fighting tile, which is no longer the selected one.
    state.setMoodFromRoom(GameMood::Casual);
    EXPECT_TRUE(marked(*p->otherMoods(), &ChoiceRow::pending).isEmpty());

    p->tapLocation(locationIndex(GameLocation::Swamp));
    EXPECT_EQ(marked(*p->otherLocations(), &ChoiceRow::pending), QStringList{"Swamp"});
    state.setLocationFromRoom(GameLocation::Swamp);
    EXPECT_TRUE(marked(*p->otherLocations(), &ChoiceRow::pending).isEmpty());
    drainEventLoop();
    // The calls were cleared before the second mood tap, so the single entry belongs to the
    // location. Tapping the mood already in force sent nothing.
    EXPECT_EQ(backend.calls, QStringList{"/update_room_state"});
}

TEST_F(SettingsPanel, AGuestWithoutControlMarksNothingAndWritesNothing)
{
    joinAsGuest();
    auto p = panel();
    backend.calls.clear();
    // These taps would set the value at once outside a room and make a request as a host. A guest
    // without control gets neither, so marks, backend calls and the local value are all checked.
    p->tapMood(moodIndex(GameMood::Fighting));
    p->tapLocation(locationIndex(GameLocation::Swamp));
    drainEventLoop();
    EXPECT_FALSE(p->pendingMood());
    EXPECT_FALSE(p->pendingLocation());
    EXPECT_TRUE(backend.calls.isEmpty());
    EXPECT_EQ(state.moodNotifier.value(), GameMood::Casual);
}

TEST_F(SettingsPanel, ScenePillsSplitByCustomNameAndATapPassesTheFirstIndexOfItsName)
{
    auto p = panel();
    // The split goes by name, so the preset "Ocean Voyage" lands among the custom scenes too. The
    // rows keep the order of the whole scene list, which puts the preset first, then the two
    // custom ones.
    EXPECT_EQ(labels(*p->customScenes()), (QStringList{"Ocean Voyage", "Heist", "Ocean Voyage"}))
        << "the preset shares the custom scene's name";
    EXPECT_EQ(labels(*p->otherScenes()), (QStringList{"No Scene", "Tavern Brawl"}));
    EXPECT_EQ(p->otherScenesHeading(), QStringLiteral("Preset Scenes"));
    EXPECT_TRUE(p->otherScenes()->rows()[0].icon.isNull()) << "the placeholder has no icon";
    EXPECT_FALSE(p->otherScenes()->rows()[1].icon.isNull());
    // No scene has been chosen yet, so the placeholder is the selected pill.
    EXPECT_EQ(marked(*p->otherScenes(), &ChoiceRow::selected), QStringList{"No Scene"});

    // The custom "Ocean Voyage" (its own locations) with the index of the preset of that name.
    const ChoiceRow custom = p->customScenes()->rows()[2];
    // Clears earlier messages so that the size check below counts only the tap.
    sender.sent.clear();
    p->tapScene(custom.value);
    EXPECT_EQ(state.sceneNotifier.value().name, QStringLiteral("Ocean Voyage"));
    // Beach comes from the custom scene, while the preset of that name has Ocean. This shows which
    // of the two the state now holds.
    EXPECT_EQ(state.sceneNotifier.value().locations, std::vector{GameLocation::Beach});
    ASSERT_EQ(sender.sent.size(), 1u);
    // Index 2 is the first "Ocean Voyage" in the scene list, after No Scene at 0 and Tavern Brawl
    // at 1. The custom scene stands further down, so its own position is not what gets sent.
    EXPECT_EQ(sender.sent[0]["setScene"], 2);
    // Selection is matched by name as well, so both pills of that name light up.
    EXPECT_EQ(marked(*p->customScenes(), &ChoiceRow::selected), (QStringList{"Ocean Voyage", "Ocean Voyage"}));

    // Without custom scenes one group, "All Scenes", the placeholder first.
    test::runTask(scenes->deleteCustomScene(Scene(QStringLiteral("Heist"))));
    // The scene passed in carries only a name, and the custom entry goes while the preset of the
    // same name stays, as the list below shows.
    test::runTask(scenes->deleteCustomScene(Scene(QStringLiteral("Ocean Voyage"))));
    drainEventLoop();
    EXPECT_EQ(p->customScenes()->count(), 0);
    EXPECT_EQ(labels(*p->otherScenes()), (QStringList{"No Scene", "Tavern Brawl", "Ocean Voyage"}));
    EXPECT_EQ(p->otherScenesHeading(), QStringLiteral("All Scenes"));
}

TEST_F(SettingsPanel, TheCueJournalListsTheNewestFirstInItsKindsColours)
{
    CueJournalModel journal(state);
    EXPECT_EQ(journal.rowCount(), 0);
    // Builds each event from JSON through `fromMap`, so the entries take the form of a decoded
    // message.
    const auto event = [](const char* json) { return ContextChangeEvent::fromMap(Value::parse(json)); };
    state.contextHistoryNotifier.set({
        event(R"({"entityType": "mood", "lifecycle": "applied", "value": "Fighting", "utterance": "Roll initiative!"})"),
        event(R"({"entityType": "location", "lifecycle": "proposed", "value": "Magic Wild"})"),
        event(R"({"entityType": "scene", "lifecycle": "dismissed", "value": "Tavern Brawl"})"),
    });
    ASSERT_EQ(journal.rowCount(), 3);
    // Reads one role of one row through the model's own `data`, the way a view would.
    const auto at = [&journal](int row, int role) { return journal.data(journal.index(row), role); };
    struct Row {
        const char* word;
        QColor color;
        const char* value;
        const char* lifecycle;
        bool hasUtterance;
    };
    // The events were set as mood, location, scene, and the rows are expected in reverse, so the
    // last one in the history is row 0. Values and lifecycles appear in capitals, while the word
    // for the kind stays in lower case. Only the mood event carried an utterance.
    const std::vector<Row> expected{
        {"scene", QColor(0xff, 0x98, 0x00), "TAVERN BRAWL", "DISMISSED", false},
        {"location", QColor(0x00, 0xb7, 0xd4), "MAGIC WILD", "PROPOSED", false},
        {"mood", QColor(0x00, 0xd4, 0x55), "FIGHTING", "APPLIED", true},
    };
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const Row& e = expected[static_cast<std::size_t>(r)];
        EXPECT_EQ(at(r, CueJournalModel::EntityWordRole).toString(), QLatin1String(e.word));
        EXPECT_EQ(at(r, CueJournalModel::EntityColorRole).value<QColor>(), e.color);
        EXPECT_EQ(at(r, CueJournalModel::ValueRole).toString(), QLatin1String(e.value));
        EXPECT_EQ(at(r, CueJournalModel::LifecycleRole).toString(), QLatin1String(e.lifecycle));
        EXPECT_EQ(at(r, CueJournalModel::HasUtteranceRole).toBool(), e.hasUtterance);
    }
    EXPECT_EQ(at(2, CueJournalModel::UtteranceRole).toString(), QStringLiteral("Roll initiative!"));
}

TEST_F(SettingsPanel, TheLanguageAndMicrophoneLines)
{
    SettingsEntries entries(state);
    QSignalSpy language(&entries, &SettingsEntries::languageChanged);
    // The empty code reads as Auto-detect, a known code gives its name, and a code without a name,
    // tlh, is shown as it is.
    for (const auto& [code, label] : {std::pair{"", "Auto-detect"}, {"fr", "French"}, {"tlh", "tlh"}}) {
        state.asrLanguageNotifier.set(QString::fromLatin1(code));
        EXPECT_EQ(entries.languageLabel(), QLatin1String(label)) << code;
    }
    // Three sets give three signals, so the step to the empty code counts as a change too.
    EXPECT_EQ(language.count(), 3);
    // The label depends on the device's name, not its id: usb-1 has an id but an empty name and
    // reads the same as no preference.
    for (const auto& [microphone, label] : std::vector<std::pair<std::optional<PreferredMicrophone>, QString>>{
             {std::nullopt, "System default"}, {PreferredMicrophone{"usb-1", ""}, "System default"},
             {PreferredMicrophone{"usb-2", "Podcast Mic"}, "Podcast Mic"}}) {
        state.preferredMicrophoneNotifier.set(microphone);
        EXPECT_EQ(entries.microphoneLabel(), label);
    }
}

TEST(SettingsEntriesLinks, EachRowOpensItsAddressAndARefusalIsReported)
{
    RecordingLauncher launcher;
    // The launcher is installed for the whole program while it lives on this test's stack, so it
    // has to be taken out again before the test returns.
    urls::installLauncher(&launcher);
    test::LogCapture log;
    const std::vector<OutsideLinkRow> rows = SettingsEntries::linkRows();
    QStringList titles;
    for (const OutsideLinkRow& row : rows) {
        titles << row.title;
    }
    EXPECT_EQ(titles,
        (QStringList{"Join Discord", "Feedback", "Contact Us", "Submit Your Music/Art", "Roadmap", "Credits"}));
    // Rows 2 and 3 differ in title only, so a test that looks at the address cannot tell which of
    // them was opened.
    EXPECT_EQ(rows[2].url, rows[3].url) << "contact and submissions share the page";
    EXPECT_TRUE(rows[2].url.endsWith(QLatin1String("/contact")));
    EXPECT_TRUE(rows[4].url.endsWith(QLatin1String("/roadmap")));
    EXPECT_TRUE(rows[5].url.endsWith(QLatin1String("/artists")));

    // The argument is the position in `linkRows()`. The launcher's tasks are run by the drain
    // below, so the record is read only after it.
    SettingsEntries::openLink(2);
    drainEventLoop();
    EXPECT_EQ(launcher.launched, QStringList{rows[2].url});
    EXPECT_TRUE(log.lines.filter(QStringLiteral("Uncaught error")).isEmpty());

    launcher.opens = false;
    SettingsEntries::openLink(0);
    drainEventLoop();
    // `openLink` returns nothing to its caller, so a refusal can be seen only in the log, as one
    // uncaught error that names the row's address.
    EXPECT_EQ(log.lines.filter(QStringLiteral("Uncaught error: Could not launch URL: ") + rows[0].url).size(), 1);
    // Removes the pointer before `launcher` goes out of scope. Left in place, it would dangle for
    // any later test that opens a link.
    urls::installLauncher(nullptr);
}

TEST_F(SettingsPanel, TheLanguageDialogMarksTheCodeInForceAndClosesOnceTheChoiceIsStored)
{
    AsrLanguageDialogState dialog(state);
    QSignalSpy closes(&dialog, &AsrLanguageDialogState::closeRequested);
    QAbstractItemModel* options = dialog.options();
    // The count includes the Auto-detect row, which comes first.
    ASSERT_EQ(options->rowCount(), 39);
    EXPECT_EQ(options->data(options->index(0, 0), AsrLanguageListModel::LabelRole).toString(),
        QStringLiteral("Auto-detect"));
    // Collects the codes of all marked rows, not just the first, so a second mark would show up as
    // an extra entry.
    const auto current = [options] {
        QStringList out;
        for (int r = 0; r < options->rowCount(); ++r) {
            if (options->data(options->index(r, 0), AsrLanguageListModel::CurrentRole).toBool()) {
                out << options->data(options->index(r, 0), AsrLanguageListModel::CodeRole).toString();
            }
        }
        return out;
    };
    // A list holding one empty string differs from an empty list: exactly one row is marked, and
    // its code is empty.
    EXPECT_EQ(current(), QStringList{QString()}) << "the empty code marks Auto-detect";
    dialog.setCurrentCode(QStringLiteral("de"));
    EXPECT_EQ(current(), QStringList{"de"});

    // The dialog asks to be closed only for a choice that finishes between `begin()` and `end()`.
    dialog.begin();
    dialog.choose(QStringLiteral("fr"));
    drainEventLoop();
    EXPECT_EQ(closes.count(), 1);
    EXPECT_EQ(state.asrLanguageNotifier.value(), QStringLiteral("fr"));
    // Reads the language back through the service, so the stored value is checked apart from the
    // one held in the state.
    EXPECT_EQ(test::runTask(AsrLanguageService::getLanguage()), QStringLiteral("fr"));
    ASSERT_FALSE(sender.sent.empty());
    EXPECT_EQ(sender.sent.back(), Value::parse(R"({"setAsrLanguage": "fr"})"));
    EXPECT_EQ(current(), QStringList{"de"}) << "the marks stay those of the opening";

    // A choice that finishes after the dialog left the screen closes nothing.
    dialog.end();
    // The choice itself still takes effect after `end()`: the state moves to "it" while the count
    // of close requests stays at 1.
    dialog.choose(QStringLiteral("it"));
    drainEventLoop();
    EXPECT_EQ(closes.count(), 1);
    EXPECT_EQ(state.asrLanguageNotifier.value(), QStringLiteral("it"));
}

TEST_F(SettingsPanel, ThePanelAndTheDrawerReadTheStoredMicrophoneWhenTheyAreMade)
{
    const PreferredMicrophone stored{QStringLiteral("usb-2"), QStringLiteral("Podcast Mic")};
    test::runTask(MicrophoneService::set(stored));
    // Storing a microphone does not touch the state by itself. This makes sure the value seen next
    // was read by the panel.
    ASSERT_FALSE(state.preferredMicrophoneNotifier.value());
    // `panel()` drains the loop, which gives the read started by the new panel time to finish.
    auto p = panel();
    EXPECT_EQ(state.preferredMicrophoneNotifier.value(), stored);

    // The state still holds the Podcast Mic at this point. Emptying the store first shows that the
    // refresh replaces a known value with none, and does not only fill in a missing one.
    test::runTask(MicrophoneService::set(std::nullopt));
    SettingsEntries drawerEntries(state);
    drawerEntries.refreshMicrophone();
    drainEventLoop();
    EXPECT_FALSE(state.preferredMicrophoneNotifier.value());
    EXPECT_EQ(drawerEntries.microphoneLabel(), QStringLiteral("System default"));
}
