/*
 * Runs the scene storage against fake cloud documents and local preferences: loading, saving,
 * falling back to local entries, moving them into a new document and merging edits made during an
 * outage. A test signs an account in, prepares the document or the local entries, then calls
 * load() and save() and compares both stores. The data handed to save() normally comes from an
 * earlier load(), because what that load managed to read decides whether the document may be
 * replaced. The SceneLoader test at the middle builds the list of presets and custom scenes on top
 * of the same stores.
 */
#include <gtest/gtest.h>

#include "app/services/scene_loader.h"
#include "app/services/user_scenes_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scene_stores.h"

using namespace lumro;

namespace {

const QString kCustomKey = QString::fromLatin1(UserScenesService::kCustomScenesKey);
const QString kOverridesKey = QString::fromLatin1(UserScenesService::kPresetOverridesKey);
const QString kInactiveKey = QString::fromLatin1(UserScenesService::kInactiveScenesKey);

// Local entries as an earlier run would have left them.
void putLocal(Preferences& prefs, const char* custom, const char* overrides = "{}", const char* inactive = "[]")
{
    // No owner is written along with the three entries. In the migration test the account that
    // loads them becomes their owner.
    prefs.setString(kCustomKey, QString::fromUtf8(custom));
    prefs.setString(kOverridesKey, QString::fromUtf8(overrides));
    prefs.setString(kInactiveKey, QString::fromUtf8(inactive));
}

// Good and bad entries mixed on purpose: the number 17 among the scenes, the number 3 as an
// override, and a null, a number and a repeated name among the inactive ones.
const char* kCloudDoc = R"({
    "customScenes": [{"name": "Cloud Heist", "moods": ["Action"], "locations": null, "iconIndex": 2}, 17],
    "presetOverrides": {"Tavern Brawl": {"name": "Tavern Brawl", "moods": ["Casual"], "locations": null}, "Junk": 3},
    "inactiveScenes": ["Ocean Voyage", null, 7, "Ocean Voyage"]})";

// Reads the names from the raw document, not through the service's reader, so a test sees what was
// really stored and in which order.
QStringList customNames(const Value& doc)
{
    QStringList names;
    for (const Value& scene : doc["customScenes"]) {
        names << QString::fromStdString(scene["name"].get<std::string>());
    }
    return names;
}

} // namespace

TEST(UserScenesService, LoadReadsTheCloudDocument)
{
    test::SceneStores stores;
    stores.signIn(QStringLiteral("u1"));
    stores.cloud.documents.put(UserScenesService::documentPath(QStringLiteral("u1")), Value::parse(kCloudDoc));
    // This scene must not turn up in the result: when the document can be read, local entries are
    // not mixed in.
    putLocal(stores.prefs, R"([{"name": "Local Only"}])");

    const UserSceneData data = test::runTask(stores.userScenes.load());
    EXPECT_EQ(test::sceneNames(data.customScenes), QStringList{"Cloud Heist"}) << "non-object entries are skipped";
    ASSERT_EQ(data.presetOverrides.size(), 1u);
    EXPECT_EQ(data.presetOverrides[0].second.moods, std::vector{GameMood::Casual});
    // Of the four entries the null is dropped, the number 7 becomes the text "7" and the second
    // "Ocean Voyage" is left out.
    EXPECT_EQ(data.inactiveScenes, (QStringList{"Ocean Voyage", "7"}));
    EXPECT_EQ(data.owner, QStringLiteral("u1"));
    EXPECT_TRUE(data.fromCloud);
}

TEST(UserScenesService, SignedInWithoutDocumentMigratesLocalDataOnce)
{
    test::SceneStores stores;
    stores.signIn(QStringLiteral("u1"));
    test::LogCapture logs;
    // Neither a document nor local entries exist yet. An empty document written here would make
    // the later load find a document and skip the migration.
    EXPECT_TRUE(test::runTask(stores.userScenes.load()).isEmpty());
    EXPECT_EQ(stores.cloud.documents.writes, 0) << "nothing to migrate: nothing written";

    putLocal(stores.prefs, R"([{"name": "Old Camp", "moods": ["Casual"], "locations": ["Campfire"]}])", "{}",
        R"(["Old Camp"])");
    const UserSceneData data = test::runTask(stores.userScenes.load());
    EXPECT_EQ(test::sceneNames(data.customScenes), QStringList{"Old Camp"});
    EXPECT_TRUE(logs.hasRecord("UserScenesService INFO Migrating local scene data to Firestore for user u1"));
    const auto doc = stores.userDocument(QStringLiteral("u1"));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["customScenes"][0]["name"], "Old Camp");
    EXPECT_EQ((*doc)["inactiveScenes"], Value::parse(R"(["Old Camp"])"));
    EXPECT_EQ((*doc)["presetOverrides"], Value::object());
    // The migrated entries now carry the uid, which ties them to this account from here on.
    EXPECT_EQ(stores.prefs.getString(QString::fromLatin1(UserScenesService::kOwnerKey)), QStringLiteral("u1"));
}

// Nobody is signed in, so load() reads the local entries. Each of the three is judged by itself,
// and one bad element empties that whole entry, whereas the cloud reader skips a scene that is not
// an object.
TEST(UserScenesService, LocalEntriesReadAllOrNothing)
{
    // The first row is good throughout and only loses the repeated "A". In the second, ["A", 1]
    // gives no names at all, although the cloud reader would turn the number into text. The third
    // has a scene without a name, an override whose name is a number and an object in place of a
    // list; the last has text that is not JSON and the wrong kinds of value.
    struct Case {
        const char* custom;
        const char* overrides;
        const char* inactive;
        QStringList customNames;
        size_t overrideCount;
        QStringList inactiveNames;
    } cases[] = {
        {R"([{"name": "A"}, {"name": "B"}])", R"({"P": {"name": "P"}})", R"(["A", "A", "B"])", {"A", "B"}, 1, {"A", "B"}},
        {R"([{"name": "A"}, 5])", R"({"P": {"name": "P"}, "Q": 1})", R"(["A", 1])", {}, 0, {}},
        {R"([{"name": "A"}, {"moods": []}])", R"({"P": {"name": 2}})", R"({"A": true})", {}, 0, {}},
        {"not json", "[]", "null", {}, 0, {}},
    };
    for (const Case& c : cases) {
        test::SceneStores stores;
        putLocal(stores.prefs, c.custom, c.overrides, c.inactive);
        const UserSceneData data = test::runTask(stores.userScenes.load());
        EXPECT_EQ(test::sceneNames(data.customScenes), c.customNames) << c.custom;
        EXPECT_EQ(data.presetOverrides.size(), c.overrideCount) << c.overrides;
        EXPECT_EQ(data.inactiveScenes, c.inactiveNames) << c.inactive;
    }
}

TEST(UserScenesService, SaveWritesTheDocumentWholeAndTheLocalEntries)
{
    test::SceneStores stores;
    stores.signIn(QStringLiteral("u1"));
    UserSceneData data = test::runTask(stores.userScenes.load());
    data.customScenes.push_back(Scene(QStringLiteral("Heist"), std::nullopt, std::vector{GameMood::Action}, 3));
    putOverride(data.presetOverrides, QStringLiteral("Tavern Brawl"), Scene(QStringLiteral("Tavern Brawl")));
    data.inactiveScenes << QStringLiteral("Ocean Voyage");

    // Capturing starts after the load, so the exact comparison below sees only the two lines of
    // the save.
    test::LogCapture logs;
    EXPECT_TRUE(test::runTask(stores.userScenes.save(data)));
    EXPECT_EQ(logs.records,
        (QStringList{"UserScenesService INFO Saving scene data to Firestore: users/u1/preferences/scenes",
            "UserScenesService INFO Scene data saved to Firestore successfully"}));
    const auto doc = stores.userDocument(QStringLiteral("u1"));
    ASSERT_TRUE(doc);
    // Compared as text so that the order of the keys counts too. Unset moods and locations are
    // written as null, while an unset iconIndex is left out, as in the override.
    EXPECT_EQ(doc->dump(),
        R"({"customScenes":[{"name":"Heist","moods":["Action"],"locations":null,"iconIndex":3}],)"
        R"("presetOverrides":{"Tavern Brawl":{"name":"Tavern Brawl","moods":null,"locations":null}},)"
        R"("inactiveScenes":["Ocean Voyage"]})");
    // The local entry holds the same JSON text as that part of the document, so both stores can be
    // read back alike.
    EXPECT_EQ(stores.prefs.getString(kCustomKey), QString::fromStdString((*doc)["customScenes"].dump()));
    EXPECT_EQ(stores.prefs.getString(kInactiveKey), QStringLiteral(R"(["Ocean Voyage"])"));

    // A failing cloud write is logged; the local entries are still written.
    stores.cloud.documents.failPath(QStringLiteral("users/u1"), QStringLiteral("unavailable"));
    data.inactiveScenes.clear();
    logs.records.clear();
    // The result converts to false when the document was not written, even though the local
    // entries were.
    EXPECT_FALSE(test::runTask(stores.userScenes.save(data)));
    // The line announcing the save comes first, then the warning; the line reporting success must
    // be missing.
    ASSERT_EQ(logs.records.size(), 2);
    EXPECT_TRUE(logs.records[1]
                    .startsWith("UserScenesService WARNING Failed to save to Firestore: Exception: [unavailable]"));
    EXPECT_EQ(stores.prefs.getString(kInactiveKey), QStringLiteral("[]"));

    stores.signOut();
    logs.records.clear();
    // Loaded again after the sign-out, so the data saved next belongs to no account. The load
    // itself must log nothing, because the records were cleared before it.
    const UserSceneData signedOut = test::runTask(stores.userScenes.load());
    EXPECT_FALSE(test::runTask(stores.userScenes.save(signedOut)));
    EXPECT_EQ(logs.records,
        QStringList{"UserScenesService INFO Not logged in - saving to local only (Firestore requires auth)"});
}

// A load that fell back to local data must not let a save replace cloud scenes it never read.
TEST(UserScenesService, SaveAfterFailedCloudLoadKeepsTheUnreadDocument)
{
    // The second scene is an object without a name, which makes the load give up on the whole
    // document. Skipping it as the 17 in kCloudDoc is skipped would let the next save erase it.
    const char* unreadable = R"({"customScenes": [{"name": "Kept", "moods": ["Ominous"]}, {"moods": ["Casual"]}]})";
    // In the first two rows a document exists that the load could not take in, so the save must
    // leave it alone. In the last there is none, so nothing can be lost and the save creates it.
    struct Case {
        const char* label;
        const char* cloudDoc; // nullptr: no document
        bool failRead;
        bool written;
    } cases[] = {
        {"read failed", R"({"customScenes": [{"name": "Kept", "moods": ["Ominous"]}]})", true, false},
        {"document held a scene the reader rejects", unreadable, false, false},
        {"read failed, no document", nullptr, true, true},
    };
    for (const Case& c : cases) {
        test::SceneStores stores;
        stores.signIn(QStringLiteral("u1"));
        const QString path = UserScenesService::documentPath(QStringLiteral("u1"));
        if (c.cloudDoc) {
            stores.cloud.documents.put(path, Value::parse(c.cloudDoc));
        }
        test::LogCapture logs;
        if (c.failRead) {
            stores.cloud.documents.failPath(path, QStringLiteral("unavailable"));
        }
        UserSceneData data = test::runTask(stores.userScenes.load());
        // value(0) gives an empty string when nothing was logged, so a missing warning fails the
        // check instead of reading past the end.
        EXPECT_TRUE(logs.records.value(0)
                        .startsWith("UserScenesService WARNING Failed to load from Firestore, falling back to local: "))
            << c.label;
        EXPECT_FALSE(data.fromCloud) << c.label;
        // The cloud works again before the save. If the document stays as it was, that is the
        // service's decision and not a failed write.
        stores.cloud.documents.clearFailures();

        data.customScenes.push_back(Scene(QStringLiteral("Edit")));
        EXPECT_EQ(test::runTask(stores.userScenes.save(data)).has_value(), c.written) << c.label;
        const auto doc = stores.userDocument(QStringLiteral("u1"));
        ASSERT_TRUE(doc) << c.label;
        if (c.written) {
            EXPECT_EQ((*doc)["customScenes"][0]["name"], "Edit") << c.label;
        } else {
            // The whole document is compared, so a change to any part of it would show, not just a
            // missing scene.
            EXPECT_EQ(*doc, Value::parse(c.cloudDoc)) << c.label;
        }
        EXPECT_TRUE(stores.prefs.getString(kCustomKey)->contains("Edit")) << "kept on this machine: " << c.label;
    }
}

// The id lookup may fall back to the uid at any call (a time-out): between a load and its
// save the account is the same, so the save lands where the data came from, or at least on
// this machine, and never nowhere.
TEST(UserScenesService, ASaveAfterTheIdChangedLosesNothing)
{
    // What happens between the load and the save: the lookup loses the backend's id and gives the
    // uid, it finds the backend's id after having given the uid, or the account signs out.
    enum class Between { lookupFallsBack, lookupRecovers, signedOut };
    // In the first row the data came from users/doc-u1, so the save goes back there although the
    // lookup now says u1. In the second the load looked under u1 and found nothing, so it never
    // saw "Kept", and writing to doc-u1 would erase it. In the third no account is signed in, so
    // only this machine gets the edit.
    struct Case {
        const char* label;
        bool backendIdAtLoad;
        Between between;
        const char* realDocument; // users/doc-u1 afterwards: as before, or with the edit
    } cases[] = {
        {"fallback id at the save", true, Between::lookupFallsBack, "Kept,Edit"},
        {"fallback id at the load", false, Between::lookupRecovers, "Kept"},
        {"signed out before the save", true, Between::signedOut, "Kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::SceneStores stores;
        stores.signIn(QStringLiteral("u1"));
        const QString realId = QStringLiteral("doc-u1");
        stores.cloud.documents.put(UserScenesService::documentPath(realId),
            Value::parse(R"({"customScenes": [{"name": "Kept"}]})"));
        if (c.backendIdAtLoad) {
            // An account without an entry in documentIds gets its uid as the document id, which
            // plays the failed lookup.
            stores.documentIds[QStringLiteral("u1")] = realId;
        }
        UserSceneData data = test::runTask(stores.userScenes.load());
        switch (c.between) {
        case Between::lookupFallsBack:
            stores.documentIds.clear();
            break;
        case Between::lookupRecovers:
            stores.documentIds[QStringLiteral("u1")] = realId;
            break;
        case Between::signedOut:
            stores.signOut();
            break;
        }
        data.customScenes.push_back(Scene(QStringLiteral("Edit")));
        // The result is not checked, because whether the cloud is written differs from row to row;
        // the documents below tell.
        test::runTask(stores.userScenes.save(data));

        const auto real = stores.userDocument(realId);
        ASSERT_TRUE(real);
        EXPECT_EQ(customNames(*real), QString::fromLatin1(c.realDocument).split(u','));
        // A document under the uid would split the account's scenes over two places, and later
        // loads would find one or the other depending on the lookup.
        EXPECT_FALSE(stores.userDocument(QStringLiteral("u1"))) << "no stray document under the uid";
        EXPECT_TRUE(stores.prefs.getString(kCustomKey)->contains("Edit")) << "this machine keeps the edit";

        // The same account with the cloud out of reach reads its edit back.
        stores.signIn(QStringLiteral("u1"));
        // The prefix users/ covers both users/u1 and users/doc-u1, so the load has to use the
        // local entries whichever id the lookup gives.
        stores.cloud.documents.failPath(QStringLiteral("users/"), QStringLiteral("unavailable"));
        const UserSceneData offline = test::runTask(stores.userScenes.load());
        // Only the edit is asked for: in the second row the load never saw "Kept", so the local
        // list does not have it.
        EXPECT_TRUE(test::sceneNames(offline.customScenes).contains(QStringLiteral("Edit")));
    }
}

// Local entries belong to the account that wrote them.
TEST(UserScenesService, AnotherAccountNeverSeesOrInheritsLocalScenes)
{
    test::SceneStores stores;
    test::LogCapture logs;
    stores.signIn(QStringLiteral("alice"));
    UserSceneData alice = test::runTask(stores.userScenes.load());
    alice.customScenes.push_back(Scene(QStringLiteral("Alice's Crypt")));
    // Besides her document this writes the local entries with alice as their owner. The rest of
    // the test depends on that.
    test::runTask(stores.userScenes.save(alice));

    stores.signOut();
    EXPECT_TRUE(test::runTask(stores.userScenes.load()).isEmpty()) << "signed out: nobody's scenes";

    stores.signIn(QStringLiteral("bob"));
    const QString bobPath = UserScenesService::documentPath(QStringLiteral("bob"));
    // With the read failing, load() turns to the local entries, which are alice's, and must come
    // back empty for bob.
    stores.cloud.documents.failPath(bobPath, QStringLiteral("unavailable"));
    EXPECT_TRUE(test::runTask(stores.userScenes.load()).isEmpty()) << "fallback for another account";
    stores.cloud.documents.clearFailures();
    // Now the read works and finds no document, the situation in which local entries are migrated.
    // The owner is what stops it here.
    EXPECT_TRUE(test::runTask(stores.userScenes.load()).isEmpty()) << "no migration into another account";
    EXPECT_FALSE(stores.userDocument(QStringLiteral("bob")));

    stores.signIn(QStringLiteral("alice"));
    // Without this failure her scene would come from her own document, and the local entries would
    // go untested.
    stores.cloud.documents.failPath(UserScenesService::documentPath(QStringLiteral("alice")), QStringLiteral("unavailable"));
    EXPECT_EQ(test::sceneNames(test::runTask(stores.userScenes.load()).customScenes), QStringList{"Alice's Crypt"})
        << "the account that wrote them still falls back to them";
}

TEST(SceneLoader, PresetsWithOverridesThenCustomScenesWithoutInactiveOnes)
{
    test::SceneStores stores;
    stores.putPresets(R"({"scenes": [{"name": "Tavern Brawl"}, {"name": "Ocean Voyage"}, {"name": "Dark Crypt"}]})");
    stores.signIn(QStringLiteral("u1"));
    stores.cloud.documents.put(UserScenesService::documentPath(QStringLiteral("u1")), Value::parse(R"({
        "customScenes": [{"name": "Heist"}, {"name": "Tavern Brawl", "iconIndex": 1}],
        "presetOverrides": {"Ocean Voyage": {"name": "Renamed Voyage", "moods": ["Whimsical"]}, "Gone": {"name": "Gone"}},
        "inactiveScenes": ["Dark Crypt", "No Scene"]})"));

    // "No Scene" comes first although the presets do not list it. The override for "Ocean Voyage"
    // takes that preset's place under its new name, the one for "Gone" matches no preset and
    // disappears, and the custom "Tavern Brawl" stands beside the preset of that name.
    const auto all = test::runTask(loadAllScenes());
    EXPECT_EQ(test::sceneNames(all),
        (QStringList{"No Scene", "Tavern Brawl", "Renamed Voyage", "Dark Crypt", "Heist", "Tavern Brawl"}));
    EXPECT_EQ(all[2].moods, std::vector{GameMood::Whimsical});
    // "Dark Crypt" and "No Scene" are named as inactive, so six scenes become four.
    EXPECT_EQ(test::sceneNames(test::runTask(loadActiveScenes())),
        (QStringList{"Tavern Brawl", "Renamed Voyage", "Heist", "Tavern Brawl"}));
}

// Edits made on this machine against what it knew of the document, merged into the document
// as it is now: every store by name, the cloud's order first.
TEST(UserScenesService, UnsyncedEditsMergeIntoTheDocument)
{
    using M = std::optional<GameMood>;
    const M none;
    // Each column is the scene's mood in that copy, and none means the scene is not there. What
    // differs between base and local is an edit made here, and it wins over the cloud: Casual to
    // Action here and Ominous there gives Action. The exception is a removal here, which gives way
    // when the cloud's scene was changed, so that change is not lost.
    struct Row {
        const char* name;
        M base, local, cloud, merged;
    } rows[] = {
        {"Same", GameMood::Casual, GameMood::Casual, GameMood::Casual, GameMood::Casual},
        {"Added here", none, GameMood::Action, none, GameMood::Action},
        {"Added there", none, none, GameMood::Action, GameMood::Action},
        {"Changed here", GameMood::Casual, GameMood::Action, GameMood::Casual, GameMood::Action},
        {"Changed there", GameMood::Casual, GameMood::Casual, GameMood::Action, GameMood::Action},
        {"Changed on both", GameMood::Casual, GameMood::Action, GameMood::Ominous, GameMood::Action},
        {"Removed here", GameMood::Casual, none, GameMood::Casual, none},
        {"Removed here, changed there", GameMood::Casual, none, GameMood::Action, GameMood::Action},
        {"Removed there", GameMood::Casual, GameMood::Casual, none, none},
        {"Removed there, changed here", GameMood::Casual, GameMood::Action, none, GameMood::Action},
        {"Added on both", none, GameMood::Action, GameMood::Ominous, GameMood::Action},
    };
    UserSceneData base, local, cloud;
    // The same scene goes into the custom scenes and the overrides, so one table covers the merge
    // of both stores.
    const auto put = [](UserSceneData& data, const char* name, M mood) {
        if (mood) {
            Scene scene(QString::fromUtf8(name), std::nullopt, std::vector{*mood});
            data.customScenes.push_back(scene);
            data.presetOverrides.emplace_back(QString::fromUtf8(name), scene);
        }
    };
    for (const Row& r : rows) {
        put(base, r.name, r.base);
        put(local, r.name, r.local);
        put(cloud, r.name, r.cloud);
    }
    // Two custom scenes of one name are two scenes.
    local.customScenes.push_back(Scene(QStringLiteral("Same"), std::nullopt, std::vector{GameMood::Lamenting}));
    // Against the base, this machine dropped "Turned on here" and added "Turned off here". Both
    // edits are applied to the cloud's list, which also keeps its own "Turned off there".
    base.inactiveScenes = {"Kept off", "Turned on here"};
    local.inactiveScenes = {"Kept off", "Turned off here"};
    cloud.inactiveScenes = {"Kept off", "Turned on here", "Turned off there"};

    const UserSceneData merged = mergeUnsyncedEdits(base, local, cloud);
    // First come the seven scenes that remain from the cloud's list, in its order, then the three
    // that only this machine has. "Removed here" and "Removed there" are gone.
    EXPECT_EQ(test::sceneNames(merged.customScenes),
        (QStringList{"Same", "Added there", "Changed here", "Changed there", "Changed on both",
            "Removed here, changed there", "Added on both", "Added here", "Removed there, changed here", "Same"}));
    QStringList overrideNames;
    for (const auto& [name, scene] : merged.presetOverrides) {
        overrideNames << name;
    }
    QStringList expected = test::sceneNames(merged.customScenes);
    // The overrides never got the second "Same", which is the last one in the list, so it is taken
    // out of the expected names.
    expected.removeAt(expected.lastIndexOf(QStringLiteral("Same")));
    EXPECT_EQ(overrideNames, expected);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Scene* over = findOverride(merged.presetOverrides, QString::fromUtf8(r.name));
        // Has to be an ASSERT, since the next lines read through the pointer.
        ASSERT_EQ(over != nullptr, r.merged.has_value());
        if (r.merged) {
            EXPECT_EQ(over->moods, std::vector{*r.merged});
        }
    }
    // The first and the last scene are both called "Same" and keep their own moods, so neither was
    // merged into the other.
    EXPECT_EQ(merged.customScenes[0].moods, std::vector{GameMood::Casual});
    EXPECT_EQ(merged.customScenes[9].moods, std::vector{GameMood::Lamenting});
    EXPECT_EQ(merged.inactiveScenes, (QStringList{"Kept off", "Turned off there", "Turned off here"}));
}

// A scene made while the cloud could not be read or written reaches the document once it can
// be, beside what another machine added meanwhile, and is not merged in twice.
TEST(UserScenesService, AnEditMadeDuringACloudOutageReachesTheDocumentLater)
{
    // Either the cloud is already out of reach at the load, or the load succeeds and only the save
    // fails.
    enum class Outage { readAtStart, writeLater };
    // Which call first meets the working cloud: the load of a new service, the next save of the
    // running one, or another load followed by a save of the older data.
    enum class Back { atRestart, atTheNextSave, afterAnotherLoad };
    struct Case {
        const char* label;
        Outage outage;
        Back back;
        const char* document; // afterwards
    } cases[] = {
        {"read failed, restart", Outage::readAtStart, Back::atRestart, "Camp,Elsewhere,Goblin Ambush 🐉"},
        {"read failed, the next save", Outage::readAtStart, Back::atTheNextSave,
            "Camp,Elsewhere,Goblin Ambush 🐉,Lantern"},
        {"read failed, another load merges first", Outage::readAtStart, Back::afterAnotherLoad,
            "Camp,Elsewhere,Goblin Ambush 🐉,Lantern"},
        {"write failed, restart", Outage::writeLater, Back::atRestart, "Camp,Elsewhere,Goblin Ambush 🐉"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::SceneStores stores;
        stores.signIn(QStringLiteral("u1"));
        const QString path = UserScenesService::documentPath(QStringLiteral("u1"));
        stores.cloud.documents.put(path, Value::parse(R"({"customScenes": [{"name": "Camp"}, {"name": "Crypt"}]})"));
        // The last run left this machine in step with the document.
        test::runTask(stores.userScenes.save(test::runTask(stores.userScenes.load())));
        // A new service has none of the old one's memory, so edits still waiting must be found in
        // what was stored. It refers to stores, which is declared first and therefore outlives it.
        const auto restart = [&stores] {
            return std::make_unique<UserScenesService>([&stores] { return stores.userDocId(); },
                [&stores] { return stores.signedInUid(); });
        };
        std::unique_ptr<UserScenesService> service = restart();

        if (c.outage == Outage::readAtStart) {
            stores.cloud.documents.failPath(path, QStringLiteral("unavailable"));
        }
        UserSceneData data = test::runTask(service->load());
        // Needed where the load went through, so that the save fails in every row.
        stores.cloud.documents.failPath(path, QStringLiteral("unavailable"));
        // Against the base this is one removal, "Crypt", and one addition. The emoji in the name
        // also has to survive being stored and merged.
        data.customScenes = {Scene(QStringLiteral("Camp")), Scene(QStringLiteral("Goblin Ambush 🐉"))}; // Crypt deleted
        EXPECT_FALSE(test::runTask(service->save(data)));
        stores.cloud.documents.clearFailures();
        // Another machine adds a scene meanwhile.
        stores.cloud.documents.put(path,
            Value::parse(R"({"customScenes": [{"name": "Camp"}, {"name": "Crypt"}, {"name": "Elsewhere"}]})"));

        switch (c.back) {
        case Back::atRestart:
            service = restart();
            break;
        case Back::afterAnotherLoad:
            // This load merges the waiting edits, but its result is dropped and data stays as it
            // was before.
            test::runTask(service->load());
            [[fallthrough]];
        case Back::atTheNextSave:
            data.customScenes.push_back(Scene(QStringLiteral("Lantern")));
            // data holds "Camp", "Goblin Ambush 🐉" and "Lantern" but knows nothing of "Elsewhere".
            // Writing it out whole would delete the other machine's scene, so the save has to
            // merge.
            test::runTask(service->save(data));
            break;
        }
        const UserSceneData loaded = test::runTask(service->load());
        const QStringList expected = QString::fromUtf8(c.document).split(u',');
        // Checks the stored document as well as the loaded data, because a merge done only in
        // memory would leave other machines without the edit.
        EXPECT_EQ(customNames(*stores.userDocument(QStringLiteral("u1"))), expected);
        EXPECT_EQ(test::sceneNames(loaded.customScenes), expected);
        EXPECT_TRUE(loaded.fromCloud);

        // Merged once: from now on the document is read as it is.
        stores.cloud.documents.put(path, Value::parse(R"({"customScenes": [{"name": "Camp"}]})"));
        EXPECT_EQ(test::sceneNames(test::runTask(restart()->load()).customScenes), QStringList{"Camp"});
    }
}
