// Scenes end to end: the demo presets imported into a real lumro-backend process, read from
// storage through the real cloud plugins, and a user's own scenes, a preset override and an
// inactive mark saved to the user document and read back by a second app on the account.
#include <gtest/gtest.h>

#include <algorithm>

#include <QFile>
#include <QTemporaryDir>

#include "app/platform/cloud.h"
#include "app/platform/http_client.h"
#include "app/platform/preferences.h"
#include "app/services/backend_functions.h"
#include "app/services/scene_loader.h"
#include "app/services/scene_presets_service.h"
#include "app/services/user_document_service.h"
#include "app/services/user_scenes_service.h"
#include "tests/support/backend_process.h"
#include "tests/support/cloud_app.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// Keeps order and duplicates, so comparing two of these lists checks the sequence of scenes as
// well as their names.
QStringList namesOf(const std::vector<Scene>& scenes)
{
    QStringList out;
    for (const Scene& s : scenes) {
        out << s.name;
    }
    return out;
}

// One app's view: its clients installed as the default cloud app, its own preferences file.
struct SceneSide {
    // Members are initialised in declaration order, so http is ready before functions takes it.
    // The lambda captures this and reads app and functions when it runs, so the object must not be
    // moved or copied after construction.
    SceneSide(const QString& base, const QString& folder)
        : app(base, folder + QStringLiteral("/account")), prefs(folder + QStringLiteral("/preferences.ini")),
          functions(base, http), scenes([this]() -> Task<std::optional<QString>> {
              return ensureUserDocumentAndGetDocId(app.cloud->auth, functions);
          })
    {
    }
    // Installs process-wide pointers to this object's members. The latest call wins, and the
    // object has to outlive any use of those instances, including the free functions loadAllScenes
    // and loadActiveScenes, which take no side as an argument.
    void activate()
    {
        cloud::install(&app.cloud->auth, &app.cloud->documents, &app.cloud->storage);
        Preferences::setInstance(&prefs);
        UserScenesService::setInstance(&scenes);
        ScenePresetsService::setInstance(&presets);
    }
    test::CloudApp app;
    Preferences prefs;
    QtHttpClient http;
    BackendFunctions functions;
    UserScenesService scenes;
    ScenePresetsService presets;
};

} // namespace

TEST(Scenes, PresetsFromStorageAndUserScenesRoundTripThroughTheBackend)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QFile presetsFile(QStringLiteral(LUMRO_SOURCE_DIR "/scripts/demo/scene_presets.json"));
    ASSERT_TRUE(presetsFile.open(QIODevice::ReadOnly));
    const QByteArray presetBytes = presetsFile.readAll();
    const QString import = tmp.filePath(QStringLiteral("import"));
    // The import folder mirrors storage: a file below storage/ is placed at the path where the
    // presets service looks for it.
    test::writeFile(import + QStringLiteral("/storage/") + QString::fromLatin1(ScenePresetsService::kPresetsPath),
        presetBytes);
    const QString data = tmp.filePath(QStringLiteral("data"));
    // The import fills the data folder before the server is started on that same folder.
    ASSERT_EQ(test::runImport(import, data), 0);
    test::BackendProcess backend(data);
    ASSERT_TRUE(backend.start()) << backend.log().toStdString();

    // Parsing the same bytes locally gives the expected list, so the demo presets can change
    // without editing this test, provided more than two remain.
    const std::vector<Scene> expectedPresets = ScenePresetsService().parsePresets(presetBytes);
    ASSERT_GT(expectedPresets.size(), 2u);
    // Preset 1 gets the override and preset 2 the inactive mark, so each effect can be checked
    // apart from the other.
    const QString preset = expectedPresets[1].name;
    const QString inactive = expectedPresets[2].name;

    auto first = std::make_unique<SceneSide>(backend.base(), tmp.filePath(QStringLiteral("first")));
    first->activate();
    test::runTask(first->app.cloud->auth.createUserWithEmailAndPassword(QStringLiteral("gm@example.com"),
        QStringLiteral("secret-123")));
    EXPECT_EQ(namesOf(test::runTask(first->presets.fetchPresets())), namesOf(expectedPresets));

    UserSceneData mine = test::runTask(first->scenes.load());
    EXPECT_TRUE(mine.isEmpty());
    EXPECT_TRUE(mine.fromCloud) << "a missing document is a successful read";
    mine.customScenes.push_back(Scene(QStringLiteral("Goblin Ambush"), std::vector{GameLocation::Forest},
        std::vector{GameMood::Fighting}, 3, QStringLiteral("Arrows from the trees.")));
    // Only the moods differ from the preset. The override is stored under the preset's name, which
    // stays the same, so the lists of names below are unaffected by it.
    Scene changed = expectedPresets[1];
    changed.moods = std::vector{GameMood::Ominous};
    putOverride(mine.presetOverrides, preset, changed);
    mine.inactiveScenes << inactive;
    ASSERT_TRUE(test::runTask(first->scenes.save(mine)));

    // Custom scenes follow the presets, and the inactive preset is still listed here: only
    // loadActiveScenes leaves it out.
    QStringList all = namesOf(expectedPresets);
    all << QStringLiteral("Goblin Ambush");
    EXPECT_EQ(namesOf(test::runTask(loadAllScenes())), all);
    // The installed instances still point into the destroyed side, so the second side must be
    // activated before anything goes through them again.
    first.reset();

    // A second app on the same account, with empty local preferences: only the cloud has the data.
    SceneSide second(backend.base(), tmp.filePath(QStringLiteral("second")));
    second.activate();
    test::runTask(second.app.cloud->auth.signInWithEmailAndPassword(QStringLiteral("gm@example.com"),
        QStringLiteral("secret-123")));
    const UserSceneData back = test::runTask(second.scenes.load());
    EXPECT_TRUE(back.fromCloud);
    ASSERT_EQ(back.customScenes.size(), 1u);
    EXPECT_EQ(back.customScenes[0], mine.customScenes[0]);
    EXPECT_EQ(back.customScenes[0].moods, mine.customScenes[0].moods);
    EXPECT_EQ(back.customScenes[0].description, mine.customScenes[0].description);
    const Scene* override = findOverride(back.presetOverrides, preset);
    // Stops the test when the override was not saved, before the pointer is dereferenced.
    ASSERT_NE(override, nullptr);
    EXPECT_EQ(override->moods, changed.moods);
    EXPECT_EQ(back.inactiveScenes, QStringList{inactive});

    const std::vector<Scene> loaded = test::runTask(loadAllScenes());
    EXPECT_EQ(namesOf(loaded), all);
    // Index 1 is the overridden preset's own place: the override takes over that entry and adds
    // none.
    EXPECT_EQ(loaded[1].moods, changed.moods) << "the override replaces the preset";
    QStringList active = all;
    // With presets A, B and C, C is the inactive one, and the active list must be A, B, Goblin
    // Ambush in that order.
    active.removeAll(inactive);
    EXPECT_EQ(namesOf(test::runTask(loadActiveScenes())), active);
}
