// The scene builder as logic, over the screens' scene store on faked cloud stores and the app
// state over a recording sender: the first selection, the tabs and the scene list, the editor
// (moods, locations, icon, panels, tags, counts, reset, the active mark), deleting, the two
// save actions and what they do to the current scene, and a save that ends after the dialog
// closed.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "app/widgets/mood_location_icons.h"
#include "app/widgets/scene_builder/scene_builder_modal.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scene_builder_world.h"
#include "tests/support/qt_print.h"

using namespace lumro;
using test::SceneBuilderWorld;

namespace {

// A list as text: "<Active>" for a heading, "+New" for the new entry, "*" after a selected row.
QStringList shownRows(const SceneBuilderListModel& model)
{
    QStringList out;
    // The model already holds rows in shown order, so comparing this list checks grouping, order
    // and selection in one go.
    for (const SceneBuilderRow& row : model.rows()) {
        if (row.kind == QLatin1String("heading")) {
            // A heading leaves the loop here, so a selected flag on it would never show up as a
            // star.
            out << QStringLiteral("<%1>").arg(row.label);
            continue;
        }
        QString text = row.kind == QLatin1String("new") ? QStringLiteral("+") + row.label : row.label;
        out << (row.selected ? text + QLatin1Char('*') : text);
    }
    return out;
}

// The selected rows of a pill column, in order.
QStringList selectedPills(const SceneBuilderListModel& model)
{
    // The result follows the rows of the column, not the order in which the values were picked;
    // the tests compare it with the builder's own lists where the two differ.
    QStringList out;
    for (const SceneBuilderRow& row : model.rows()) {
        if (row.selected) {
            out << row.label;
        }
    }
    return out;
}

QStringList moodNames(const std::vector<GameMood>& moods)
{
    // Comparing names instead of enum values makes a failed expectation readable. The order is
    // kept, so the tests can check pick order too.
    QStringList out;
    for (GameMood m : moods) {
        out << moodName(m);
    }
    return out;
}

QStringList locationNames(const std::vector<GameLocation>& locations)
{
    QStringList out;
    for (GameLocation l : locations) {
        out << locationName(l);
    }
    return out;
}

class SceneBuilder : public ::testing::Test {
protected:
    // The store loaded, the current scene set, the dialog opened.
    SceneBuilderModalState& open(const QString& currentScene = QString())
    {
        // The world starts on the first call, so a test that wants other presets or another user
        // document has to put them in the fake stores before calling this. Later calls in the same
        // test reuse the running world.
        if (!world.scenes) {
            world.start();
        }
        // An empty name leaves the notifier as it is, so the builder opens on whatever scene was
        // current before.
        if (!currentScene.isEmpty()) {
            world.state.sceneNotifier.set(world.scenes->getScene(currentScene));
        }
        // emplace destroys the previous builder, so a reference returned by an earlier call must
        // not be used after this one.
        builder.emplace(world.services());
        builder->begin();
        return *builder;
    }

    // Taps the scene list's row with that label.
    void tapRow(const QString& label)
    {
        // This is a reference into the live model, and selecting can change the rows. The loop
        // therefore returns right after selectRow and doesn't look at the rows again.
        const auto& rows = builder->sceneList()->rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A scene could carry the same text as a heading, so the kind is checked as well. The
            // first matching row wins.
            if (rows[i].label == label && rows[i].kind != QLatin1String("heading")) {
                builder->selectRow(static_cast<int>(i));
                return;
            }
        }
        // This failure doesn't stop the test: the steps after it run on with the old selection, so
        // later failures may only follow from this one.
        ADD_FAILURE() << "no row " << label.toStdString();
    }

    [[nodiscard]] QString current() const { return world.state.sceneNotifier.value().name; }
    [[nodiscard]] std::optional<Value> userDocument() const
    {
        // The result is empty if the user has no document, so callers assert on it before they
        // dereference it.
        return world.stores.userDocument(QString::fromLatin1(SceneBuilderWorld::kUser));
    }

    // Members are destroyed in reverse order: the builder goes first, then the world whose
    // services it was given, and the log capture last. Keep the builder below the world.
    test::LogCapture logs;
    SceneBuilderWorld world;
    std::optional<SceneBuilderModalState> builder;
};

} // namespace

TEST_F(SceneBuilder, OpensOnTheCurrentScenesTabElseOnTheFirstPreset)
{
    // One row for each way to open: a current preset, a current custom scene, and no scene at all,
    // which falls back to the first preset.
    const struct {
        const char* current;
        bool presetsTab;
        bool custom;
        const char* selected;
    } rows[] = {
        {"Haunted Forest", true, false, "Haunted Forest"},
        {"Pirate Cove", false, true, "Pirate Cove"},
        {"No Scene", true, false, "Tavern Brawl"},
    };
    for (const auto& row : rows) {
        // Each pass replaces the builder, so b is bound anew inside the loop.
        SceneBuilderModalState& b = open(QString::fromLatin1(row.current));
        EXPECT_EQ(b.presetsTab(), row.presetsTab) << row.current;
        EXPECT_EQ(b.customSelected(), row.custom) << row.current;
        // A fatal check, since the next lines dereference the selected scene.
        ASSERT_TRUE(b.selectedScene()) << row.current;
        EXPECT_EQ(b.selectedScene()->name, QString::fromLatin1(row.selected)) << row.current;
        EXPECT_EQ(b.sceneName(), QString::fromLatin1(row.selected));
    }
    // A current scene that no listed scene has.
    world.state.sceneNotifier.set(Scene(QStringLiteral("Gone")));
    // A second begin() on the same builder chooses the selection from scratch, so nothing of the
    // last row's opening may remain.
    builder->begin();
    EXPECT_TRUE(builder->presetsTab());
    EXPECT_EQ(builder->selectedScene()->name, QStringLiteral("Tavern Brawl"));
    EXPECT_EQ(shownRows(*builder->sceneList()),
        (QStringList{"<Active>", "Tavern Brawl*", "Ocean Voyage", "Haunted Forest"}));
    EXPECT_EQ(selectedPills(*builder->moodList()), (QStringList{"Fighting", "Action"}));
    EXPECT_EQ(selectedPills(*builder->locationList()), (QStringList{"City", "Tavern"})) << "in list order";
}

TEST_F(SceneBuilder, WithoutPresetsNothingIsSelectedUntilTheyArrive)
{
    // The presets are replaced before open(), because open() starts the world that loads them.
    world.stores.putPresets(R"({"scenes": []})");
    SceneBuilderModalState& b = open();
    EXPECT_TRUE(b.presetsTab());
    EXPECT_FALSE(b.hasSelection());
    EXPECT_FALSE(b.customSelected()) << "the name field is read-only";
    EXPECT_EQ(b.sceneName(), QString());
    EXPECT_TRUE(selectedPills(*b.moodList()).isEmpty());
    EXPECT_TRUE(selectedPills(*b.locationList()).isEmpty());
    EXPECT_FALSE(b.saveEnabled());
    EXPECT_FALSE(b.saveAsNewEnabled());
    EXPECT_TRUE(shownRows(*b.sceneList()).isEmpty());

    // The store reloads (a sign-in state event) with presets: the first selection is made then.
    world.stores.putPresets(SceneBuilderWorld::kPresets);
    world.stores.signIn(QString::fromLatin1(SceneBuilderWorld::kUser));
    // The reload runs through the event loop, so the new scenes reach the builder only once it is
    // drained. There is no second begin(): the open builder has to pick up the first preset by
    // itself.
    drainEventLoop();
    ASSERT_TRUE(b.hasSelection());
    EXPECT_EQ(b.selectedScene()->name, QStringLiteral("Tavern Brawl"));
}

TEST_F(SceneBuilder, TabsSelectByTheirRulesAndDropEdits)
{
    SceneBuilderModalState& b = open(QStringLiteral("Haunted Forest"));
    // CUSTOM while a preset is current: a new scene, not the first custom scene.
    b.switchToCustomTab();
    EXPECT_FALSE(b.presetsTab());
    EXPECT_TRUE(b.newScene());
    // A new scene starts with one mood and one location, so it has a valid choice before the user
    // taps a pill.
    EXPECT_EQ(moodNames(b.selectedMoods()), QStringList{"Casual"});
    EXPECT_EQ(locationNames(b.selectedLocations()), QStringList{"Unspecified"});
    EXPECT_EQ(shownRows(*b.sceneList()), (QStringList{"+New*", "<Active>", "Pirate Cove", "Night Market"}));

    // Tapping the tab shown again selects anew: the edits of a custom scene that is not current go.
    tapRow(QStringLiteral("Pirate Cove"));
    // The typed name is an unsaved edit. The empty name below shows that it was dropped and not
    // carried into the new scene.
    b.setSceneName(QStringLiteral("Pirate Bay"));
    b.switchToCustomTab();
    EXPECT_TRUE(b.newScene());
    EXPECT_EQ(b.sceneName(), QString());

    // PRESETS: the current scene's preset, edits dropped.
    b.switchToPresetsTab();
    // Haunted Forest has only Ominous, so this tap makes it Ominous and Casual. The second switch
    // must bring back Ominous alone.
    b.toggleMood(moodIndex(GameMood::Casual));
    b.switchToPresetsTab();
    EXPECT_EQ(b.selectedScene()->name, QStringLiteral("Haunted Forest"));
    EXPECT_EQ(moodNames(b.selectedMoods()), QStringList{"Ominous"});

    // A scene without a mood list shows no mood selected.
    tapRow(QStringLiteral("Ocean Voyage"));
    // The scene's mood list is optional; a missing one becomes an empty selection in the builder,
    // not a selection of all moods.
    EXPECT_TRUE(b.selectedMoods().empty());
    EXPECT_EQ(locationNames(b.selectedLocations()), (QStringList{"Ocean", "Beach"}));
}

TEST_F(SceneBuilder, TheListMarksTheTypedNameAndGroupsInactiveScenes)
{
    SceneBuilderModalState& b = open(QStringLiteral("Pirate Cove"));
    // Pirate Cove stays the edited scene while the typed name equals another one, so two rows are
    // starred: the selected one and the one whose name is taken.
    b.setSceneName(QStringLiteral("Night Market"));
    EXPECT_EQ(shownRows(*b.sceneList()), (QStringList{"+New", "<Active>", "Pirate Cove*", "Night Market*"}));
    b.setSceneName(QStringLiteral("Night Market "));
    EXPECT_EQ(shownRows(*b.sceneList()), (QStringList{"+New", "<Active>", "Pirate Cove*", "Night Market"}))
        << "exactly as typed";

    // The active mark is stored at once and moves the scene once the store tells.
    b.setActive(false);
    // The change comes back through the store's notification, so the list still has to be
    // regrouped until the loop has run.
    drainEventLoop();
    EXPECT_FALSE(b.sceneActive());
    EXPECT_FALSE(world.scenes->isSceneActive(QStringLiteral("Pirate Cove")));
    EXPECT_EQ(shownRows(*b.sceneList()), (QStringList{"+New", "<Active>", "Night Market", "<Inactive>", "Pirate Cove*"}));
    EXPECT_EQ(b.sceneName(), QStringLiteral("Night Market ")) << "the reload keeps the edits";

    // An inactive preset stays listed, under "Inactive".
    b.switchToPresetsTab();
    // The current scene is a custom one, so the PRESETS tab has selected the first preset, Tavern
    // Brawl. That is the scene switched off here.
    b.setActive(false);
    drainEventLoop();
    EXPECT_EQ(shownRows(*b.sceneList()),
        (QStringList{"<Active>", "Ocean Voyage", "Haunted Forest", "<Inactive>", "Tavern Brawl*"}));
}

TEST_F(SceneBuilder, ColumnsPutTheSelectedValuesFirstInBaseOrder)
{
    EXPECT_EQ(locationNames(SceneBuilderModalState::builderLocations()),
        (QStringList{"Unspecified", "Beach", "Campfire", "Cave", "City", "Countryside", "Desert", "Dungeon", "Forest",
            "Infernal", "Jungle", "MagicWild", "Manor", "Mountain", "Ocean", "Shadow", "Shop", "Swamp", "Tavern", "Temple",
            "Tundra", "Void", "Volcano"}));
    SceneBuilderModalState& b = open(QStringLiteral("Tavern Brawl"));
    // The tester watches the model's signals and aborts on an inconsistent one, so wrong row
    // numbers in a move are caught even where the final list looks right.
    QAbstractItemModelTester tester(b.moodList(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Both spies are attached after opening, so they count only what the two taps below cause.
    QSignalSpy resets(b.moodList(), &QAbstractItemModel::modelReset);
    QSignalSpy moves(b.moodList(), &QAbstractItemModel::rowsMoved);
    EXPECT_EQ(shownRows(*b.moodList()),
        (QStringList{"Fighting*", "Action*", "Casual", "Ominous", "Whimsical", "Lamenting"}));
    // From Fighting and Action, adding Lamenting and removing Fighting leaves Action and
    // Lamenting. Fighting drops back to its base place between Casual and Ominous. The argument is
    // the mood's own index, not a row number, so the second tap still hits Fighting after the rows
    // have moved.
    b.toggleMood(moodIndex(GameMood::Lamenting));
    b.toggleMood(moodIndex(GameMood::Fighting));
    EXPECT_EQ(shownRows(*b.moodList()),
        (QStringList{"Action*", "Lamenting*", "Casual", "Fighting", "Ominous", "Whimsical"}));
    EXPECT_EQ(moodNames(b.selectedMoods()), (QStringList{"Action", "Lamenting"})) << "set order, not list order";
    EXPECT_EQ(resets.count(), 0) << "the pills move, so their colour can turn";
    EXPECT_GT(moves.count(), 0);
    EXPECT_EQ(shownRows(*b.locationList()).mid(0, 4), (QStringList{"City*", "Tavern*", "No Location", "Beach"}));

    // City and Tavern take rows 0 and 1, so row 2 is the first unselected one.
    const SceneBuilderRow& noLocation = b.locationList()->rows()[2];
    // An invalid variant and a null one both pass, as either leaves the pill without an icon.
    EXPECT_FALSE(noLocation.icon.isValid() && !noLocation.icon.isNull()) << "no icon for No Location";
    EXPECT_EQ(b.locationList()->rows()[2].value, locationIndex(GameLocation::Unspecified));
}

TEST_F(SceneBuilder, IconBoxPickerAndPanels)
{
    // The document goes in before open() loads the store. Its icon index of 40 lies beyond the end
    // of the icon list, to test the clamp.
    world.stores.cloud.documents.put(UserScenesService::documentPath(QString::fromLatin1(SceneBuilderWorld::kUser)),
        Value::parse(R"({
        "customScenes": [{"name": "Starfall", "moods": ["Casual"], "locations": ["Void"], "iconIndex": 40}],
        "presetOverrides": {}, "inactiveScenes": []})"));
    SceneBuilderModalState& b = open(QStringLiteral("Starfall"));
    const auto glyph = [](std::size_t i) { return QVariant(IconFont::glyph(sceneIconList()[i])); };
    // The last index is 34, so the stored 40 is shown as 34. The picker gets -1 instead, because
    // no entry in it is really the stored choice.
    EXPECT_EQ(b.iconGlyph(), glyph(34)) << "clamped to the last icon";
    EXPECT_EQ(b.pickedIcon(), -1) << "the picker marks none";

    b.toggleDescriptionTags();
    EXPECT_EQ(b.pane(), QStringLiteral("details"));
    b.toggleIconPicker();
    EXPECT_EQ(b.pane(), QStringLiteral("icons")) << "one panel at a time";
    EXPECT_FALSE(b.detailsOpen());
    b.chooseIcon(5);
    EXPECT_EQ(b.iconIndex(), 5);
    EXPECT_EQ(b.pane(), QStringLiteral("columns")) << "choosing closes the picker";

    // The flags survive a preset's selection, and the panel comes back with a custom scene.
    b.toggleDescriptionTags();
    b.selectRow(0); // "New" closes both panels
    EXPECT_EQ(b.pane(), QStringLiteral("columns"));
    b.toggleDescriptionTags();
    // Unlike the "New" row, a tap on a custom scene keeps the details panel that was opened just
    // before.
    tapRow(QStringLiteral("Starfall"));
    EXPECT_EQ(b.pane(), QStringLiteral("details"));
    b.switchToPresetsTab(); // the tabs close both
    EXPECT_EQ(b.pane(), QStringLiteral("columns"));
    // A preset's glyph comes from iconForScene and not from the icon index that custom scenes use.
    EXPECT_EQ(b.iconGlyph(), QVariant(IconFont::glyph(*iconForScene(*b.selectedScene()))));
    b.toggleIconPicker();
    EXPECT_EQ(b.pane(), QStringLiteral("columns")) << "a preset has no picker";
}

TEST_F(SceneBuilder, TagsAreAddedTrimmedOnceAndRemovedByPlace)
{
    SceneBuilderModalState& b = open(QStringLiteral("Pirate Cove"));
    // The first entry is trimmed to "treasure" and added, the second is then a duplicate, and the
    // two blank ones are dropped. "Treasure" is added because case counts, and "pirates" is
    // already one of the scene's tags.
    for (const char* typed : {"  treasure ", "treasure", "", "   ", "Treasure", "pirates"}) {
        b.addTag(QString::fromLatin1(typed));
    }
    EXPECT_EQ(b.tags(), (QStringList{"pirates", "treasure", "Treasure"}));
    b.removeTag(1);
    EXPECT_EQ(b.tags(), (QStringList{"pirates", "Treasure"}));
    // After end() the tags can still be read, but changes are ignored.
    b.end();
    b.addTag(QStringLiteral("late"));
    EXPECT_EQ(b.tags(), (QStringList{"pirates", "Treasure"})) << "the builder was closed";
}

TEST_F(SceneBuilder, CountsFollowEachTap)
{
    SceneBuilderModalState& b = open(QStringLiteral("Tavern Brawl"));
    // Fighting, Action in Tavern, City: two tracks and "Quiet Hearth" (Casual, Unspecified);
    // the crowded tavern loop.
    EXPECT_EQ(b.trackCount(), 3);
    EXPECT_EQ(b.ambienceCount(), 1);
    // Both taps add to the selection, so each count grows by one: tracks from 3 to 4, ambience
    // from 1 to 2.
    b.toggleLocation(locationIndex(GameLocation::Ocean));
    b.toggleMood(moodIndex(GameMood::Whimsical));
    EXPECT_EQ(b.trackCount(), 4);
    EXPECT_EQ(b.ambienceCount(), 2);
    // These three are all the moods selected at this point, so the taps empty the mood selection
    // while the locations stay.
    for (GameMood m : {GameMood::Fighting, GameMood::Action, GameMood::Whimsical}) {
        b.toggleMood(moodIndex(m));
    }
    EXPECT_EQ(b.trackCount(), 0) << "no mood";
    EXPECT_EQ(b.ambienceCount(), 0);
    EXPECT_FALSE(b.saveEnabled());
    EXPECT_FALSE(b.saveAsNewEnabled());

    world.catalogueLoaded = false;
    // A mood is selected again so that the zeros below come from the missing catalogue and not
    // from an empty mood selection.
    b.toggleMood(moodIndex(GameMood::Fighting));
    EXPECT_EQ(b.trackCount(), 0) << "no catalogue yet";
    EXPECT_EQ(b.ambienceCount(), 0);
}

TEST_F(SceneBuilder, ResetToDefaultTakesTheBuiltInValuesUntilSaved)
{
    SceneBuilderModalState& b = open(QStringLiteral("Tavern Brawl"));
    // This adds Casual to the built-in Fighting and Action, so the saved override differs from the
    // defaults and a reset has something to undo.
    b.toggleMood(moodIndex(GameMood::Casual));
    test::runTask(b.saveSceneTask());
    ASSERT_EQ(moodNames(*world.scenes->getScene(QStringLiteral("Tavern Brawl")).moods),
        (QStringList{"Fighting", "Action", "Casual"}));
    EXPECT_FALSE(b.saveEnabled()) << "the override is now what was loaded";

    b.resetToDefault();
    EXPECT_EQ(moodNames(b.selectedMoods()), (QStringList{"Fighting", "Action"}));
    // Saving compares with what was last loaded, the override with three moods, and not with the
    // built-in scene. The default values therefore count as a change.
    EXPECT_TRUE(b.saveEnabled());
    EXPECT_EQ(moodNames(*world.scenes->getScene(QStringLiteral("Tavern Brawl")).moods),
        (QStringList{"Fighting", "Action", "Casual"}))
        << "nothing stored before saving";
    test::runTask(b.saveSceneTask());
    // The stored document is read directly, since the scene store's merged view couldn't tell an
    // override with default values from no override.
    const auto doc = userDocument();
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["presetOverrides"]["Tavern Brawl"]["moods"], Value::parse(R"(["Fighting", "Action"])"))
        << "the override stays, holding the built-in values";

    // A built-in preset that allows all moods: none selected, which disables saving.
    tapRow(QStringLiteral("Ocean Voyage"));
    b.toggleMood(moodIndex(GameMood::Casual));
    b.resetToDefault();
    EXPECT_TRUE(b.selectedMoods().empty());
    EXPECT_FALSE(b.saveEnabled());

    // A custom selection has no reset.
    b.switchToCustomTab();
    tapRow(QStringLiteral("Pirate Cove"));
    EXPECT_FALSE(b.resetShown());
}

TEST_F(SceneBuilder, DeleteRemovesTheSceneAndClearsTheCurrentSceneOnlyWhenItWasCurrent)
{
    SceneBuilderModalState& b = open(QStringLiteral("Pirate Cove"));
    // Making the scene current may already have sent messages; clearing them lets the count below
    // cover the deletion alone.
    world.sender.sent.clear();
    ASSERT_TRUE(b.deleteEnabled());
    test::runTask(b.deleteTask());
    EXPECT_EQ(test::sceneNames(world.scenes->customScenes()), QStringList{"Night Market"});
    EXPECT_EQ(world.state.sceneNotifier.value(), Scene::noScene());
    ASSERT_EQ(world.sceneMessages().size(), 1U);
    // Clearing the current scene sends index 0 alone, without the name, moods and locations that
    // go out with a real scene.
    EXPECT_EQ(world.sceneMessages()[0], Value::parse(R"({"setScene": 0})"));
    EXPECT_EQ(b.selectedScene()->name, QStringLiteral("Night Market")) << "the first remaining custom scene";
    EXPECT_TRUE(b.customSelected());

    // Another scene than the current one: the current scene stays.
    world.state.sceneNotifier.set(world.scenes->getScene(QStringLiteral("Haunted Forest")));
    test::runTask(b.deleteTask());
    EXPECT_EQ(current(), QStringLiteral("Haunted Forest"));
    EXPECT_TRUE(b.newScene()) << "the last one gone: a new scene";
    EXPECT_FALSE(b.deleteEnabled());
    // With no scenes left the "Active" heading goes too, as a heading is shown only for a group
    // with rows.
    EXPECT_EQ(shownRows(*b.sceneList()), QStringList{"+New*"});
}

TEST_F(SceneBuilder, AnUnchangedPresetCanOnlyBeSavedAsACopy)
{
    SceneBuilderModalState& b = open(QStringLiteral("Haunted Forest"));
    EXPECT_FALSE(b.saveEnabled());
    EXPECT_TRUE(b.saveAsNewEnabled());
    EXPECT_EQ(b.nameForSaveAsNew(), QStringLiteral("Haunted Forest Copy"));
    EXPECT_EQ(b.saveAsNewTooltip(), QString());
    EXPECT_FALSE(b.nameClash()) << "only custom work shows the clash line";

    // Saving as new also makes the copy current and moves the dialog to the CUSTOM tab, which the
    // checks below follow.
    test::runTask(b.saveAsNewTask());
    const Scene copy = world.scenes->getScene(QStringLiteral("Haunted Forest Copy"));
    EXPECT_EQ(copy.description, QStringLiteral("Fog, whispers and things between the trees"));
    EXPECT_EQ(copy.tags, (QStringList{"spooky", "night"}));
    EXPECT_EQ(copy.iconIndex, 0) << "the preset had no icon index";
    EXPECT_EQ(current(), QStringLiteral("Haunted Forest Copy"));
    EXPECT_FALSE(b.presetsTab());
    EXPECT_EQ(b.selectedScene()->name, QStringLiteral("Haunted Forest Copy"));

    b.switchToPresetsTab();
    // The copy is current now and isn't a preset, so the tab falls back to the first preset and
    // Haunted Forest has to be tapped.
    tapRow(QStringLiteral("Haunted Forest"));
    EXPECT_FALSE(b.saveAsNewEnabled()) << "the copy's name is taken";
    EXPECT_EQ(b.saveAsNewTooltip(), SceneBuilderModalState::kNameTaken);
}

TEST_F(SceneBuilder, SavingACustomSceneAsNewAppendsCopyToAnUnchangedName)
{
    SceneBuilderModalState& b = open(QStringLiteral("Night Market"));
    test::runTask(b.saveAsNewTask());
    EXPECT_EQ(b.selectedScene()->name, QStringLiteral("Night Market Copy"));
    // The first copy is now selected with its name unchanged, so another " Copy" is appended to
    // it.
    test::runTask(b.saveAsNewTask());
    EXPECT_EQ(test::sceneNames(world.scenes->customScenes()),
        (QStringList{"Pirate Cove", "Night Market", "Night Market Copy", "Night Market Copy Copy"}));
    EXPECT_EQ(current(), QStringLiteral("Night Market Copy Copy"));
    const std::vector<Value> sent = world.sceneMessages();
    ASSERT_FALSE(sent.empty());
    // Places count from 1 with the presets first: three presets, then Pirate Cove 4, Night Market
    // 5, its copy 6 and the second copy 7.
    EXPECT_EQ(sent.back()["setScene"], 7) << "its place among all scenes";

    tapRow(QStringLiteral("Night Market"));
    EXPECT_FALSE(b.saveAsNewEnabled());
    EXPECT_TRUE(b.nameClash()) << "the name Save as New would use is taken";
}

TEST_F(SceneBuilder, RenamingACustomScene)
{
    SceneBuilderModalState& b = open(QStringLiteral("Night Market"));
    // The names are typed one after another into the same builder, and each replaces the one
    // before. Nothing is saved in between, so each row is judged against the stored Night Market.
    const struct {
        const char* name;
        bool save;
        bool saveAsNew;
    } rows[] = {
        {"Pirate Cove", false, false},    // another scene's name
        {"Haunted Forest", false, false}, // a preset's
        {"Night Market", false, true},    // its own, unchanged: " Copy" is free
        {"  Bazaar ", true, true},        // trimmed
        {"", false, false},               // no name: neither saved nor copied under an empty name
    };
    for (const auto& row : rows) {
        b.setSceneName(QString::fromLatin1(row.name));
        EXPECT_EQ(b.saveEnabled(), row.save) << row.name;
        EXPECT_EQ(b.saveAsNewEnabled(), row.saveAsNew) << row.name;
    }
    // Back to its own name with another change: saving is possible again.
    b.setSceneName(QStringLiteral("Night Market"));
    // With the name back to the stored one, the added location is the only difference left, which
    // is enough to enable saving.
    b.toggleLocation(locationIndex(GameLocation::Tavern));
    EXPECT_TRUE(b.saveEnabled());

    // The current scene saved under a new name stays current under it, in place.
    b.setSceneName(QStringLiteral(" Bazaar"));
    world.sender.sent.clear();
    test::runTask(b.saveSceneTask());
    EXPECT_EQ(test::sceneNames(world.scenes->customScenes()), (QStringList{"Pirate Cove", "Bazaar"}));
    EXPECT_EQ(current(), QStringLiteral("Bazaar"));
    // Bazaar keeps place 5, after three presets and Pirate Cove. Mood 0 is Casual, and the last
    // location, 18, is the Tavern tapped above: new picks go to the end.
    EXPECT_EQ(world.sceneMessages().back(), Value::parse(R"({"setScene": 5, "sceneName": "Bazaar",
        "sceneMoodIndices": [0], "sceneLocationIndices": [4, 16, 18]})"));
    EXPECT_EQ(b.selectedScene()->name, QStringLiteral("Bazaar"));
    EXPECT_FALSE(b.saveEnabled());

    // Saving a scene that is not current leaves the current scene alone.
    tapRow(QStringLiteral("Pirate Cove"));
    b.chooseIcon(3);
    // The list has to be empty here for the last check to prove that saving a scene that isn't
    // current sends nothing.
    world.sender.sent.clear();
    test::runTask(b.saveSceneTask());
    EXPECT_EQ(world.scenes->getScene(QStringLiteral("Pirate Cove")).iconIndex, 3);
    EXPECT_EQ(current(), QStringLiteral("Bazaar"));
    EXPECT_TRUE(world.sceneMessages().empty());
}

TEST_F(SceneBuilder, SavingTheCurrentPresetSendsItsOverrideInItsPlace)
{
    SceneBuilderModalState& b = open(QStringLiteral("Ocean Voyage"));
    // The preset has no moods of its own, so the first save stores Whimsical alone and the second
    // Whimsical and Casual.
    b.toggleMood(moodIndex(GameMood::Whimsical));
    test::runTask(b.saveSceneTask());
    b.toggleMood(moodIndex(GameMood::Casual));
    test::runTask(b.saveSceneTask());
    const auto doc = userDocument();
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["presetOverrides"].size(), 1U) << "one override, the later one";
    EXPECT_EQ(moodNames(*world.scenes->getScene(QStringLiteral("Ocean Voyage")).moods),
        (QStringList{"Whimsical", "Casual"}));
    // The place is 2, the preset's own, though its values now come from the override. Moods 5 and
    // 0 are Whimsical and Casual in the order tapped; locations 14 and 1 are Ocean and Beach.
    EXPECT_EQ(world.sceneMessages().back(), Value::parse(R"({"setScene": 2, "sceneName": "Ocean Voyage",
        "sceneMoodIndices": [5, 0], "sceneLocationIndices": [14, 1]})"));
    EXPECT_TRUE(b.presetsTab());
    EXPECT_EQ(b.selectedScene()->name, QStringLiteral("Ocean Voyage"));
}

TEST_F(SceneBuilder, ANewSceneNeedsANameAndBecomesCurrent)
{
    SceneBuilderModalState& b = open(QStringLiteral("Tavern Brawl"));
    b.switchToCustomTab();
    EXPECT_FALSE(b.saveEnabled()) << "nothing selected";
    EXPECT_FALSE(b.saveAsNewEnabled()) << "no name";
    EXPECT_FALSE(b.sceneActive()) << "no active switch for a new scene";
    // The spaces around the name are trimmed on saving, so the scene is looked up below as "Sky
    // Ship".
    b.setSceneName(QStringLiteral(" Sky Ship "));
    b.setDescription(QStringLiteral("   "));
    b.addTag(QStringLiteral("airship"));
    b.chooseIcon(30);
    ASSERT_TRUE(b.saveAsNewEnabled());
    test::runTask(b.saveAsNewTask());
    const Scene saved = world.scenes->getScene(QStringLiteral("Sky Ship"));
    EXPECT_EQ(saved.iconIndex, 30);
    EXPECT_EQ(saved.description, std::nullopt) << "a blank description is left out";
    EXPECT_EQ(saved.tags, QStringList{"airship"});
    EXPECT_TRUE(world.scenes->isSceneActive(QStringLiteral("Sky Ship")));
    EXPECT_EQ(current(), QStringLiteral("Sky Ship"));
    EXPECT_EQ(shownRows(*b.sceneList()), (QStringList{"+New", "<Active>", "Pirate Cove", "Night Market", "Sky Ship*"}));
}

TEST_F(SceneBuilder, ASaveEndingAfterTheDialogClosedLeavesTheDialogAndTheCurrentSceneAlone)
{
    SceneBuilderModalState& b = open(QStringLiteral("Pirate Cove"));
    b.setSceneName(QStringLiteral("Smugglers"));
    // The hold keeps the save waiting inside the fake store, so the dialog can be closed and
    // opened again before it ends. It has to be set before the save is started.
    const auto held = world.stores.holdNextLookup();
    Task<> saving = b.saveSceneTask();
    b.end();
    b.begin(); // opened again while the save still runs
    held->complete();
    test::runTask(std::move(saving));
    // Closing the dialog doesn't cancel the save: the store gets the new name, in the old place.
    // Only the steps after it, on the dialog and the current scene, are left out.
    EXPECT_EQ(test::sceneNames(world.scenes->customScenes()), (QStringList{"Smugglers", "Night Market"}));
    EXPECT_EQ(current(), QStringLiteral("Pirate Cove"));
    // The new opening found no scene named like the current one: the first preset.
    EXPECT_TRUE(b.presetsTab());
    EXPECT_EQ(b.selectedScene()->name, QStringLiteral("Tavern Brawl"));
}

TEST_F(SceneBuilder, APresetNamedLikeACustomSceneIsEditedAndSavedAsThePreset)
{
    // A custom scene with the same name as a preset can't be made through the builder, which
    // refuses taken names, so the document is written directly.
    world.stores.cloud.documents.put(UserScenesService::documentPath(QString::fromLatin1(SceneBuilderWorld::kUser)),
        Value::parse(R"({
        "customScenes": [{"name": "Ocean Voyage", "moods": ["Whimsical"], "locations": ["Ocean"], "iconIndex": 9,
                          "tags": ["mine"]}],
        "presetOverrides": {}, "inactiveScenes": []})"));
    SceneBuilderModalState& b = open(QStringLiteral("Tavern Brawl"));
    // The dialog opened on PRESETS, so this name means the preset here; the same tap after the
    // switch below finds the custom scene.
    tapRow(QStringLiteral("Ocean Voyage"));
    EXPECT_FALSE(b.customSelected());
    b.toggleMood(moodIndex(GameMood::Casual));
    test::runTask(b.saveSceneTask());
    const std::vector<Scene> customs = world.scenes->customScenes();
    ASSERT_EQ(customs.size(), 1U);
    EXPECT_EQ(customs[0].iconIndex, 9) << "the custom scene keeps its own values";
    EXPECT_EQ(customs[0].tags, QStringList{"mine"});
    EXPECT_EQ(moodNames(*customs[0].moods), QStringList{"Whimsical"});
    // A lookup by name finds the preset first. The custom scene had to be checked through
    // customScenes() above for that reason.
    EXPECT_EQ(moodNames(*world.scenes->getScene(QStringLiteral("Ocean Voyage")).moods), QStringList{"Casual"})
        << "the preset's override";

    b.switchToCustomTab();
    tapRow(QStringLiteral("Ocean Voyage"));
    EXPECT_TRUE(b.customSelected()) << "on CUSTOM it is the custom scene";
    EXPECT_EQ(b.iconIndex(), 9);
}
