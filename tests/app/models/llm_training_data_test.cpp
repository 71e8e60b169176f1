/*
 * Checks the map built from a training record, with its key order and its left-out fields, and the
 * copy that carries the resolved outcome.
 */
#include <gtest/gtest.h>

#include "app/models/llm_training_data.h"

using namespace lumro;

TEST(LlmTrainingData, DocumentMapKeepsKeyOrderAndLeavesOutWhatIsUnset)
{
    LlmTrainingData record;
    record.prompt = QStringLiteral("we enter the cave");
    // An empty list is left out of the map just like a field that was never set.
    record.prompts = QStringList{};
    record.generalGuess = QStringLiteral("Cave");
    record.reason = QStringLiteral("cave");
    record.context = {QStringLiteral("No Scene"), QStringLiteral("Casual"), QStringLiteral("No Location"), std::nullopt,
        QStringList{QStringLiteral("Cave")}, std::nullopt};
    record.promptVersion = QStringLiteral("location_prompt");
    record.guessType = QStringLiteral("location");
    // Although never set here, imperative and outcome are written with their defaults, false and
    // pending. There is no groundTruth key yet.
    EXPECT_EQ(record.toFirestore().dump(),
        R"({"prompt":"we enter the cave","generalGuess":"Cave","reason":"cave","imperative":false,"outcome":"pending",)"
        R"("context":{"currentScene":"No Scene","currentMood":"Casual","currentLocation":"No Location","allowedLocations":["Cave"]},)"
        R"("promptVersion":"location_prompt","guessType":"location"})");

    // The copy gains the ground truth and the new outcome and keeps the prompt.
    const LlmTrainingData resolved = record.copyWith(QStringLiteral("Dungeon"), LlmGuessOutcome::incorrect);
    EXPECT_EQ(resolved.toFirestore()["groundTruth"], "Dungeon");
    EXPECT_EQ(resolved.toFirestore()["outcome"], "incorrect");
    EXPECT_EQ(resolved.prompt, record.prompt);
}
