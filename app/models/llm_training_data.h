// One language-model guess with what the user finally kept, for the training log.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "common/value.h"

namespace lumro {

enum class LlmGuessOutcome { pending, correct, incorrect };

[[nodiscard]] QString llmGuessOutcomeName(LlmGuessOutcome outcome); // "pending"

// What the classifier was shown when it guessed.
struct LlmTrainingContext {
    QString currentScene;
    QString currentMood;                         // the mood's value name before the change
    QString currentLocation;                     // the location's display text before the change
    std::optional<QStringList> allowedMoods;     // none: the scene allows every mood
    std::optional<QStringList> allowedLocations; // none: the scene allows every location
    std::optional<QStringList> promptQueue;      // none: the queue was empty

    // "currentScene", "currentMood", "currentLocation", then the lists that are set.
    [[nodiscard]] Value toMap() const;
};

struct LlmTrainingData {
    std::optional<QString> prompt;
    std::optional<QStringList> prompts;
    std::optional<QString> generalGuess;
    std::optional<QString> sceneGuess;
    QString reason;
    bool imperative = false;
    LlmGuessOutcome outcome = LlmGuessOutcome::pending;
    std::optional<QString> groundTruth;
    LlmTrainingContext context;
    QString promptVersion;
    QString guessType;                     // "mood" or "location"
    std::optional<double> guessConfidence; // 0..1

    // A copy with a new ground truth and outcome.
    [[nodiscard]] LlmTrainingData copyWith(std::optional<QString> newGroundTruth, LlmGuessOutcome newOutcome) const;

    // The document map, keys in a fixed order; optional members only when set.
    [[nodiscard]] Value toFirestore() const;
};

} // namespace lumro
