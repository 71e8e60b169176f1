// The prompted-change preferences: defaults, the reload before each flag is read, the
// overlay hint counter and a dismissal of the offer that holds.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/services/prompted_changes_service.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

namespace lumro {
namespace {

using test::runTask;

TEST(PromptedChangesService, AFreshInstallationAsksOnlyAboutScenes)
{
    test::TempPreferences prefs;
    EXPECT_FALSE(runTask(PromptedChangesService::getAskBeforeMood()));
    EXPECT_FALSE(runTask(PromptedChangesService::getAskBeforeLocation()));
    EXPECT_TRUE(runTask(PromptedChangesService::getAskBeforeScene()));
    EXPECT_TRUE(runTask(PromptedChangesService::hasAnyPromptedChangesEnabled()));
    EXPECT_FALSE(runTask(PromptedChangesService::hasDismissedPromptedChangesModal()));
}

TEST(PromptedChangesService, AnyFlagOnCountsAndFlagsAreReadAfresh)
{
    test::TempPreferences prefs;
    QTemporaryDir outsideDir;
    const struct {
        bool mood, location, scene, any;
    } rows[] = {
        {false, false, false, false},
        {true, false, false, true},
        {false, true, false, true},
        {false, false, true, true},
    };
    int round = 0;
    for (const auto& row : rows) {
        // Another process rewrites the file (each round with a size of its own).
        const QString outsidePath = outsideDir.filePath(QStringLiteral("outside%1.ini").arg(++round));
        {
            Preferences outside(outsidePath);
            outside.setBool(PromptedChangesService::askBeforeMoodKey, row.mood);
            outside.setBool(PromptedChangesService::askBeforeLocationKey, row.location);
            outside.setBool(PromptedChangesService::askBeforeSceneKey, row.scene);
            outside.setString(QStringLiteral("round"), QString(round, u'x'));
        }
        ASSERT_TRUE(QFile::remove(prefs.store().filePath()) || round == 1);
        ASSERT_TRUE(QFile::copy(outsidePath, prefs.store().filePath()));

        EXPECT_EQ(runTask(PromptedChangesService::getAskBeforeMood()), row.mood) << round;
        EXPECT_EQ(runTask(PromptedChangesService::getAskBeforeLocation()), row.location) << round;
        EXPECT_EQ(runTask(PromptedChangesService::getAskBeforeScene()), row.scene) << round;
        EXPECT_EQ(runTask(PromptedChangesService::hasAnyPromptedChangesEnabled()), row.any) << round;
    }
}

TEST(PromptedChangesService, TheHintShowsForTheFirstThreeOverlays)
{
    test::TempPreferences prefs;
    std::vector<bool> hints;
    for (int i = 0; i < 5; ++i) {
        hints.push_back(runTask(PromptedChangesService::incrementPendingChangeOverlayViewAndShouldShowHint()));
    }
    EXPECT_EQ(hints, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(prefs.store().getInt(PromptedChangesService::overlayViewCountKey), 5);
}

// The flag is read afresh (another part of the app may have written it a moment before),
// and the one setter, which every engine start-up calls, writes false.
TEST(PromptedChangesService, TheDismissedFlagIsReadAfreshAndEveryStartClearsIt)
{
    test::TempPreferences prefs;
    EXPECT_FALSE(runTask(PromptedChangesService::hasDismissedPromptedChangesModal()));
    Preferences elsewhere(prefs.store().filePath());
    elsewhere.setBool(PromptedChangesService::modalDismissedKey, true);
    EXPECT_TRUE(runTask(PromptedChangesService::hasDismissedPromptedChangesModal()));

    runTask(PromptedChangesService::setPromptedChangesModalDismissed());
    EXPECT_FALSE(runTask(PromptedChangesService::hasDismissedPromptedChangesModal()));
    EXPECT_EQ(prefs.store().getBool(PromptedChangesService::modalDismissedKey), false);
}

} // namespace
} // namespace lumro
