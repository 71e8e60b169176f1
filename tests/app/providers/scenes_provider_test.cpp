/*
 * Runs a scenes provider on in-memory stores and checks how presets, custom scenes, overrides and
 * inactive marks come together for the signed-in account. The fixture fills the stores, and
 * start() builds the provider, lets its first loads end and only then begins to count
 * notifications. An edit changes the provider's memory first, is then saved, and is told to the
 * listeners last. Several tests hold or fail a document id lookup to stop a load or a save
 * halfway, so the hold has to be placed before the event loop reaches that lookup.
 */
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "app/providers/scenes_provider.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scene_stores.h"

using namespace lumro;

namespace {

// The names come back in the order the document stores them. A missing document and an empty scene
// list both give an empty result, so a test that must tell them apart asks userDocument itself. A
// document that exists must have customScenes, with a string name in each entry.
QStringList cloudCustomNames(const test::SceneStores& stores, const QString& uid)
{
    QStringList out;
    if (const auto doc = stores.userDocument(uid)) {
        for (const Value& s : (*doc)["customScenes"]) {
            out << QString::fromStdString(s["name"].get<std::string>());
        }
    }
    return out;
}

// Signs alice in and fills her document before any provider exists, so the first load already
// finds her data. Ocean Voyage is both a preset and one of her custom scenes, which lets the tests
// see which of the two a lookup by name returns.
class ScenesProviderTest : public ::testing::Test {
protected:
    ScenesProviderTest()
    {
        // Tavern Brawl has a blank description and no tags, while Ocean Voyage has a tag and no
        // icon. The checks on overrides and on lookup by name rest on these gaps.
        stores.putPresets(R"({"scenes": [
            {"name": "Tavern Brawl", "moods": ["Fighting"], "locations": ["Tavern"], "iconIndex": 3, "description": "  "},
            {"name": "Ocean Voyage", "moods": ["Casual"], "locations": ["Ocean"], "tags": ["sea"]}]})");
        stores.signIn(QStringLiteral("alice"));
        stores.cloud.documents.put(UserScenesService::documentPath(QStringLiteral("alice")), Value::parse(R"({
            "customScenes": [{"name": "Alice Heist", "moods": ["Action"]}, {"name": "Ocean Voyage", "iconIndex": 9}],
            "presetOverrides": {}, "inactiveScenes": []})"));
    }

    // The provider after its first loads ended, with a listener counting notifications.
    ScenesProvider& start()
    {
        // Built here and not in the constructor, so that a test can arrange a failure for the very
        // first load.
        provider.emplace(stores.userScenes, stores.presets, stores.cloud.auth);
        drainEventLoop();
        // Added after the drain, so the first loads are not in the count.
        subscription = provider->addListener([this] { ++notifications; });
        return *provider;
    }

    // Members are destroyed from the last to the first: the subscription goes before the provider,
    // and the provider before the stores it was built on. Keep this order when adding members.
    test::SceneStores stores;
    test::LogCapture logs;
    std::optional<ScenesProvider> provider;
    Subscription subscription;
    int notifications = 0;
};

} // namespace

TEST_F(ScenesProviderTest, ReloadsOnEverySignInStateChangeWithThatAccountsData)
{
    ScenesProvider& p = start();
    EXPECT_EQ(test::sceneNames(p.allScenes()),
        (QStringList{"No Scene", "Tavern Brawl", "Ocean Voyage", "Alice Heist", "Ocean Voyage"}));
    // The custom Ocean Voyage has icon 9 and the preset has none, so an empty icon shows that the
    // preset was returned.
    EXPECT_EQ(p.getScene(QStringLiteral("Ocean Voyage")).iconIndex, std::nullopt) << "the preset comes first";
    EXPECT_EQ(p.getScene(QStringLiteral("Nowhere")), Scene::noScene());
    // The mark is saved for alice. It must be gone while others are signed in and be back when she
    // returns.
    test::runTask(p.setSceneActive(QStringLiteral("Tavern Brawl"), false));

    // Holds the lookup of the reload that the sign-out causes, so the checks below see the state
    // between the event and the end of that reload.
    auto held = stores.holdNextLookup();
    stores.signOut();
    drainEventLoop();
    EXPECT_TRUE(p.customScenes().empty()) << "signed out: not the last account's scenes, even before the reload";
    EXPECT_TRUE(p.isSceneActive(QStringLiteral("Tavern Brawl")));
    held->complete();
    drainEventLoop();
    EXPECT_TRUE(p.customScenes().empty());

    stores.signIn(QStringLiteral("bob"));
    drainEventLoop();
    EXPECT_TRUE(p.customScenes().empty()) << "bob inherits nothing";
    // Loading for an account without a document must not create one.
    EXPECT_FALSE(stores.userDocument(QStringLiteral("bob")));

    stores.signIn(QStringLiteral("alice"));
    drainEventLoop();
    EXPECT_EQ(test::sceneNames(p.customScenes()), (QStringList{"Alice Heist", "Ocean Voyage"}));
    EXPECT_FALSE(p.isSceneActive(QStringLiteral("Tavern Brawl")));
    // Counts the one toggle and the three account changes together, since the listener was added
    // after the first loads.
    EXPECT_EQ(notifications, 5);
}

TEST_F(ScenesProviderTest, ViewsOfTheFourStores)
{
    ScenesProvider& p = start();
    // The scene passed in carries little more than its name: the moods and locations come from the
    // arguments, and the rest, such as icon 3, is filled in from the preset.
    test::runTask(p.savePreset(Scene(QStringLiteral("Tavern Brawl")), {GameMood::Action}, {GameLocation::City}));
    test::runTask(p.setSceneActive(QStringLiteral("No Scene"), false));
    test::runTask(p.setSceneActive(QStringLiteral("Alice Heist"), false));

    EXPECT_EQ(test::sceneNames(p.activeScenes()), (QStringList{"No Scene", "Tavern Brawl", "Ocean Voyage", "Ocean Voyage"}))
        << "the placeholder is put first even when marked inactive";
    EXPECT_EQ(test::sceneNames(p.builderPresets()), (QStringList{"Tavern Brawl", "Ocean Voyage"}));
    const Scene over = p.builderPresets()[0];
    EXPECT_EQ(over.moods, std::vector{GameMood::Action});
    EXPECT_EQ(over.iconIndex, 3);
    EXPECT_FALSE(over.description) << "a blank description is dropped";
    EXPECT_FALSE(over.tags) << "the preset had none";
    // The override shows up in builderPresets, while the built-in preset keeps its own mood.
    EXPECT_EQ(p.getBuiltInPreset(QStringLiteral("Tavern Brawl"))->moods, std::vector{GameMood::Fighting});
    EXPECT_FALSE(p.getBuiltInPreset(QStringLiteral("Alice Heist")));

    // The next override builds on the stored one; the preset's tags are copied.
    test::runTask(p.savePreset(Scene(QStringLiteral("Tavern Brawl")), {GameMood::Ominous}, {}));
    test::runTask(p.savePreset(Scene(QStringLiteral("Ocean Voyage")), {}, {GameLocation::Beach}));
    EXPECT_EQ(p.builderPresets()[0].moods, std::vector{GameMood::Ominous});
    EXPECT_EQ(p.builderPresets()[1].tags, QStringList{"sea"});
    const auto doc = stores.userDocument(QStringLiteral("alice"));
    // An empty choice of locations is stored as an empty list and replaces the City of the earlier
    // override.
    EXPECT_EQ((*doc)["presetOverrides"]["Tavern Brawl"]["locations"], Value::array());
    EXPECT_EQ((*doc)["inactiveScenes"], Value::parse(R"(["No Scene", "Alice Heist"])"));
}

TEST_F(ScenesProviderTest, CustomSceneEditsSaveThenNotify)
{
    ScenesProvider& p = start();
    // Marked now so that the rename further down can show what happens to the mark. The count is
    // then set back to zero, and the numbers below start from here.
    test::runTask(p.setSceneActive(QStringLiteral("Alice Heist"), false));
    notifications = 0;

    auto held = stores.holdNextLookup();
    // The name and the description are trimmed, and an empty tag list ends up as no tags at all.
    auto saving = p.saveAsCustom(QStringLiteral("  Crypt  "), {GameMood::Ominous}, {GameLocation::Dungeon},
        QStringLiteral("  dark  "), 4, QStringList{});
    EXPECT_EQ(test::sceneNames(p.customScenes()).last(), QStringLiteral("Crypt")) << "in memory at once";
    EXPECT_EQ(notifications, 0) << "listeners hear of it after the save";
    held->complete();
    test::runTask(std::move(saving));
    EXPECT_EQ(notifications, 1);
    const Scene crypt = p.customScenes().back();
    EXPECT_EQ(crypt.description, QStringLiteral("dark"));
    EXPECT_FALSE(crypt.tags);
    EXPECT_EQ(cloudCustomNames(stores, QStringLiteral("alice")), (QStringList{"Alice Heist", "Ocean Voyage", "Crypt"}));

    // A save looks up the user document id, so an unchanged lookup count shows that no save was
    // begun.
    const int lookups = stores.lookups;
    test::runTask(p.updateCustomScene(Scene(QStringLiteral("Missing")), {}, {}, std::nullopt, 0, QStringLiteral("X"),
        std::nullopt));
    EXPECT_EQ(notifications, 1) << "an unknown scene changes nothing";
    EXPECT_EQ(stores.lookups, lookups) << "and saves nothing";

    // The scene is found by its old name and replaced where it stands, so Bob Heist takes the
    // first place and does not move to the end.
    test::runTask(p.updateCustomScene(Scene(QStringLiteral("Alice Heist")), {GameMood::Casual}, {}, std::nullopt, 1,
        QStringLiteral(" Bob Heist "), QStringList{"loot"}));
    EXPECT_EQ(test::sceneNames(p.customScenes()), (QStringList{"Bob Heist", "Ocean Voyage", "Crypt"}));
    EXPECT_FALSE(p.isSceneActive(QStringLiteral("Alice Heist"))) << "the old name keeps its mark";
    EXPECT_TRUE(p.isSceneActive(QStringLiteral("Bob Heist")));

    test::runTask(p.setSceneActive(QStringLiteral("Ocean Voyage"), false));
    // Marks are kept by name, so the preset and the custom scene called Ocean Voyage share one.
    // Deleting the custom scene clears it; otherwise the preset would stay hidden.
    test::runTask(p.deleteCustomScene(Scene(QStringLiteral("Ocean Voyage"))));
    EXPECT_EQ(test::sceneNames(p.customScenes()), (QStringList{"Bob Heist", "Crypt"}));
    EXPECT_TRUE(p.isSceneActive(QStringLiteral("Ocean Voyage"))) << "the preset of that name is active again";
    // One each for the new scene, the rename, the mark and the deletion; the update of the unknown
    // scene added none.
    EXPECT_EQ(notifications, 4);

    stores.failLookups = true;
    test::runTask(p.deleteCustomScene(Scene(QStringLiteral("Crypt"))));
    EXPECT_EQ(notifications, 5) << "told after a failing save too";
    EXPECT_EQ(test::sceneNames(p.customScenes()), QStringList{"Bob Heist"}) << "the change stays in memory";
    EXPECT_TRUE(logs.hasRecord(
        "ScenesProvider WARNING Failed to save scenes to storage: Exception: user document id lookup failed"));
}

TEST_F(ScenesProviderTest, QuickEditsAreSavedInTheOrderTheyWereMade)
{
    ScenesProvider& p = start();
    auto held = stores.holdNextLookup(); // the first save is slow, the second is not
    auto first = p.saveAsCustom(QStringLiteral("First"), {}, {}, std::nullopt, 0, std::nullopt);
    auto second = p.saveAsCustom(QStringLiteral("Second"), {}, {}, std::nullopt, 0, std::nullopt);
    // Gives the second save its chance to overtake the held one. If it did, the first save could
    // finish last and the order or content of the stored list would be wrong.
    drainEventLoop();
    held->complete();
    test::runTask(std::move(first));
    test::runTask(std::move(second));
    EXPECT_EQ(cloudCustomNames(stores, QStringLiteral("alice")),
        (QStringList{"Alice Heist", "Ocean Voyage", "First", "Second"}));
    EXPECT_TRUE(stores.prefs.getString(QString::fromLatin1(UserScenesService::kCustomScenesKey))->contains("Second"));
}

TEST_F(ScenesProviderTest, ALoadKeepsAnEditMadeWhileItRan)
{
    ScenesProvider& p = start();
    // The account stays the same, yet the event alone is enough for a reload. The hold is placed
    // before the drain, so it catches the lookup of that reload.
    stores.signIn(QStringLiteral("alice")); // a sign-in state event: a reload
    auto held = stores.holdNextLookup();
    drainEventLoop();
    ASSERT_FALSE(held->isCompleted());

    // The edit arrives while the list is still being loaded. The loaded scenes must not replace
    // it, and its save must not drop them.
    auto edit = p.saveAsCustom(QStringLiteral("Mid-load"), {}, {}, std::nullopt, 0, std::nullopt);
    held->complete();
    drainEventLoop();
    test::runTask(std::move(edit));
    EXPECT_EQ(test::sceneNames(p.customScenes()), (QStringList{"Alice Heist", "Ocean Voyage", "Mid-load"}));
    EXPECT_EQ(cloudCustomNames(stores, QStringLiteral("alice")), test::sceneNames(p.customScenes()));
}

TEST_F(ScenesProviderTest, AnEditAfterAFailedLoadLeavesTheCloudDocumentAlone)
{
    const QString path = UserScenesService::documentPath(QStringLiteral("alice"));
    const Value before = *stores.cloud.documents.stored(path);
    stores.cloud.documents.failPath(path, QStringLiteral("unavailable"));
    ScenesProvider& p = start();
    // The cloud works again before the edit, so an unchanged document below is the provider's
    // doing and not the result of a refused write.
    stores.cloud.documents.clearFailures();
    EXPECT_TRUE(p.customScenes().empty());

    test::runTask(p.saveAsCustom(QStringLiteral("Offline Edit"), {}, {}, std::nullopt, 0, std::nullopt));
    // After the failed load the provider holds no scenes. Writing its list now would replace
    // alice's two stored scenes with Offline Edit alone.
    EXPECT_EQ(*stores.cloud.documents.stored(path), before);
    EXPECT_EQ(test::sceneNames(p.customScenes()), QStringList{"Offline Edit"});
}
