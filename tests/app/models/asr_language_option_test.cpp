/*
 * Checks the list of language options and the lookup of a label by its code.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/models/asr_language_option.h"

namespace lumro {
namespace {

TEST(AsrLanguageOption, LabelForCode)
{
    // A code that is not in the list comes back as its own label. The match is case-sensitive, so
    // "pt" gives Portuguese but "PT" stays "PT".
    const std::pair<QString, QString> cases[] = {
        {"", "Auto-detect"},
        {"pt", "Portuguese"},
        {"en", "English"},
        {"vi", "Vietnamese"},
        {"xx", "xx"},
        {"PT", "PT"},
    };
    for (const auto& [code, label] : cases) {
        EXPECT_EQ(AsrLanguageOption::labelForCode(code), label) << code.toStdString();
    }
}

TEST(AsrLanguageOption, ListStartsWithAutoDetectAndHasDistinctCodes)
{
    const auto options = AsrLanguageOption::all();
    // Has to stop the test on failure, since the next lines index into the list. The 39 includes
    // the auto-detect entry.
    ASSERT_EQ(options.size(), 39u);
    EXPECT_EQ(options[0], (AsrLanguageOption{"", "Auto-detect"}));
    EXPECT_EQ(options[5], (AsrLanguageOption{"es", "Spanish"}));
    std::set<QString> codes;
    for (const auto& option : options) {
        // insert reports false for a code that is already in the set.
        EXPECT_TRUE(codes.insert(option.code).second) << option.code.toStdString();
    }
}

} // namespace
} // namespace lumro
