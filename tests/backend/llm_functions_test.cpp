/*
 * Checks how stored prompt texts combine with the built-in ones. Each test step writes through
 * storeLlmPrompts() and reads the merged result back with currentLlmPrompts(), using the document
 * store of a real Backend in a temporary directory.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "backend/backend.h"
#include "backend/llm_functions.h"

using lumro::Value;
using namespace lumro::backend;

namespace {

struct PromptStore : ::testing::Test {
    QTemporaryDir dir;
    // The configuration takes its storage path from dir, so dir has to be declared first. It is
    // also destroyed last, after the backend.
    Backend backend{[this] {
        BackendConfig c;
        c.storageDir = dir.filePath("storage");
        c.passwordCost = PasswordCost::minimal();
        return c;
    }()};
};

TEST_F(PromptStore, StoredTextsOverlayTheBuiltInDefaults)
{
    const Value defaults = currentLlmPrompts(backend.documents());
    // There is no version until a store has given one.
    EXPECT_FALSE(defaults.contains("version"));
    for (const char* key : kLlmPromptKeys) {
        EXPECT_FALSE(defaults["prompts"][key].get<std::string>().empty()) << key;
    }

    storeLlmPrompts(backend.documents(), Value{{"mood_prompt", "Stored mood"}}, "7");
    storeLlmPrompts(backend.documents(), Value{{"scene_prompt", "Stored scene"}, {"location_prompt", ""}}, "8");
    const Value current = currentLlmPrompts(backend.documents());
    EXPECT_EQ(current["version"], "8");
    EXPECT_EQ(current["prompts"]["mood_prompt"], "Stored mood") << "a later store keeps earlier texts";
    EXPECT_EQ(current["prompts"]["scene_prompt"], "Stored scene");
    EXPECT_EQ(current["prompts"]["location_prompt"], defaults["prompts"]["location_prompt"]) << "an empty text is unset";
    // Storing replaces texts under the known keys and adds no others.
    EXPECT_EQ(current["prompts"].size(), 4u);

    // An unknown key and a text that is not a string are both refused by an exception.
    EXPECT_THROW(storeLlmPrompts(backend.documents(), Value{{"other_prompt", "x"}}, std::nullopt), std::invalid_argument);
    EXPECT_THROW(storeLlmPrompts(backend.documents(), Value{{"mood_prompt", 3}}, std::nullopt), std::invalid_argument);
    EXPECT_EQ(currentLlmPrompts(backend.documents())["prompts"]["mood_prompt"], "Stored mood")
        << "a refused store changes nothing";
}

} // namespace
