// The preferred microphone and the transcription language in the preferences store.
#include <gtest/gtest.h>

#include "app/services/asr_language_service.h"
#include "app/services/microphone_service.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

namespace lumro {
namespace {

TEST(MicrophoneService, RoundTripsAndNoneRemovesBothKeys)
{
    test::TempPreferences prefs;
    EXPECT_EQ(test::runTask(MicrophoneService::get()), std::nullopt);

    const PreferredMicrophone mic{"usb-1", "Desk mic"};
    test::runTask(MicrophoneService::set(mic));
    EXPECT_EQ(test::runTask(MicrophoneService::get()), mic);

    test::runTask(MicrophoneService::set(std::nullopt));
    // Both keys are checked in the store itself, because a nullopt from get() would not prove
    // their removal: an empty id is read as none too, even with a label left behind.
    EXPECT_FALSE(prefs.store().containsKey("preferred_microphone_id"));
    EXPECT_FALSE(prefs.store().containsKey("preferred_microphone_label"));
    EXPECT_EQ(test::runTask(MicrophoneService::get()), std::nullopt);
}

TEST(MicrophoneService, ReadsAnEmptyIdAsNoneAndAMissingLabelAsEmpty)
{
    test::TempPreferences prefs;
    prefs.store().setString("preferred_microphone_id", "");
    prefs.store().setString("preferred_microphone_label", "Desk mic");
    // An empty id outweighs a stored label, so "Desk mic" alone is no preferred microphone. The
    // reverse case below keeps the id and reads the label as empty.
    EXPECT_EQ(test::runTask(MicrophoneService::get()), std::nullopt);

    prefs.store().setString("preferred_microphone_id", "usb-1");
    prefs.store().remove("preferred_microphone_label");
    EXPECT_EQ(test::runTask(MicrophoneService::get()), (PreferredMicrophone{"usb-1", ""}));
}

TEST(AsrLanguageService, DefaultsToEnglishAndKeepsEveryStoredCode)
{
    test::TempPreferences prefs;
    EXPECT_EQ(test::runTask(AsrLanguageService::getLanguage()), "en");
    // The empty code is a choice of its own, so it must come back as stored and not turn into
    // "en". That default belongs to an unwritten key, so it is checked before the loop stores
    // anything.
    for (const QString& code : {QString("pt"), QString()}) {
        test::runTask(AsrLanguageService::setLanguage(code));
        EXPECT_EQ(prefs.store().getString("asr_language"), code);
        EXPECT_EQ(test::runTask(AsrLanguageService::getLanguage()), code) << "automatic detection survives a restart";
    }
}

} // namespace
} // namespace lumro
