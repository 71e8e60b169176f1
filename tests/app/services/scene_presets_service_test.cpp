/*
 * Checks how a JSON document of scene presets turns into a list of scenes, and what is logged when
 * it can't. Two tests put raw bytes in a fresh store, run fetchPresets to its end and compare the
 * scene names and the captured log records. The last one skips the store and hands a demo file on
 * disk straight to parsePresets. In each of them the placeholder "No Scene" comes first, so scene
 * i of the file is expected at index i + 1.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "app/services/scene_presets_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scene_stores.h"

using namespace lumro;

TEST(ScenePresetsService, ReadsNamedScenesInFileOrderAfterTheirPlaceholder)
{
    test::SceneStores stores;
    // Entries that aren't objects, and objects with a blank or absent name, drop out without a
    // warning. Names are trimmed, so six entries leave two scenes behind the placeholder.
    stores.putPresets(R"({"scenes": [5, "text", {"name": " Tavern Brawl ", "moods": ["Fighting", 3], "iconIndex": 4},
        {"name": "   "}, {"moods": ["Casual"]}, {"name": "Ocean Voyage", "locations": ["ocean", "castle"]}]})");
    test::LogCapture logs;
    const auto presets = test::runTask(stores.presets.fetchPresets());
    EXPECT_EQ(test::sceneNames(presets), (QStringList{"No Scene", "Tavern Brawl", "Ocean Voyage"}));
    // The number 3 among the moods is not dropped: it reads as Action.
    EXPECT_EQ(presets[1].moods, (std::vector{GameMood::Fighting, GameMood::Action}));
    EXPECT_EQ(presets[1].iconIndex, 4);
    EXPECT_EQ(presets[2].locations, (std::vector{GameLocation::Ocean, GameLocation::Dungeon}));
    EXPECT_TRUE(logs.records.isEmpty()) << logs.records.join('\n').toStdString();
}

TEST(ScenePresetsService, EveryFailureGivesThePlaceholderAloneWithItsWarning)
{
    const QString failed =
        QStringLiteral("ScenePresetsService WARNING Failed to fetch scene presets from Firebase Storage: ");
    // A failure costs the whole list, not just the bad entry: the scene "A" with a number in its
    // tags is lost along with the rest.
    struct Case {
        const char* label;
        std::optional<QByteArray> file; // nullopt: no such object
        QString log;                    // the warning, or its start when it ends with ": "
    } cases[] = {
        {"missing file", std::nullopt, failed + "Exception: [object-not-found]"},
        {"over 1 MiB", QByteArray(ScenePresetsService::kMaxPresetsBytes + 1, ' '),
            failed + "Exception: [resource-exhausted]"},
        {"not JSON", QByteArray(R"({"scenes": [)"), failed},
        {"malformed UTF-8", QByteArray("{\"scenes\": [{\"name\": \"\xff\xfe\"}]}"), failed},
        {"wrong type inside a scene", QByteArray(R"({"scenes": [{"name": "A", "tags": [1]}]})"), failed + "TypeError: "},
        {"empty", QByteArray(), "ScenePresetsService WARNING Preset JSON at scenes/presets/scene_presets.json was empty."},
        {"root is a list", QByteArray(R"([{"name": "A"}])"),
            "ScenePresetsService WARNING Unexpected preset JSON root type: array"},
        {"no scenes", QByteArray(R"({"presets": []})"), "ScenePresetsService WARNING Preset JSON missing \"scenes\" array."},
        {"scenes not a list", QByteArray(R"({"scenes": {"name": "A"}})"),
            "ScenePresetsService WARNING Preset JSON missing \"scenes\" array."},
        {"no named scene", QByteArray(R"({"scenes": [{"name": " "}, {}]})"), QString()},
    };
    for (const Case& c : cases) {
        test::SceneStores stores;
        // An empty file is still stored and gets its own warning; only nullopt leaves the object
        // missing.
        if (c.file) {
            stores.putPresets(*c.file);
        }
        test::LogCapture logs;
        const auto presets = test::runTask(stores.presets.fetchPresets());
        EXPECT_EQ(test::sceneNames(presets), QStringList{"No Scene"}) << c.label;
        // An empty log means silence is expected: a well-formed list with no named scene is not a
        // failure.
        if (c.log.isEmpty()) {
            EXPECT_TRUE(logs.records.isEmpty()) << c.label;
        } else {
            // Stops the test here unless there is exactly one record, since the next line reads
            // records[0].
            ASSERT_EQ(logs.records.size(), 1) << c.label;
            EXPECT_TRUE(logs.records[0].startsWith(c.log)) << c.label << ": " << logs.records[0].toStdString();
        }
    }
}

// The demo data's presets: every scene and every mood and location name in it reads back.
TEST(ScenePresetsService, DemoPresetsFileReadsWhole)
{
    QFile file(QStringLiteral(QT_TESTCASE_SOURCEDIR "/../scripts/demo/scene_presets.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const Value raw = Value::parse(bytes.begin(), bytes.end());
    test::LogCapture logs;
    const auto presets = ScenePresetsService().parsePresets(bytes);
    // One more than the file's scenes, for the placeholder; this also keeps presets[i + 1] in
    // range below.
    ASSERT_EQ(presets.size(), raw["scenes"].size() + 1);
    for (size_t i = 0; i < raw["scenes"].size(); ++i) {
        const Value& scene = raw["scenes"][i];
        const Scene& read = presets[i + 1];
        // An unset list counts as 0, matching a scene whose moods are not an array.
        EXPECT_EQ(read.moods ? read.moods->size() : 0, scene["moods"].is_array() ? scene["moods"].size() : 0) << i;
        EXPECT_EQ(read.locations ? read.locations->size() : 0, scene["locations"].is_array() ? scene["locations"].size() : 0)
            << i;
    }
    EXPECT_TRUE(logs.records.isEmpty());
}
