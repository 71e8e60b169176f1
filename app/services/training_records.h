// The training records the engine makes, each with the reason text it hands to
// ContextChangeHandler::handleTrainingData: a resolved classifier guess, a manual change the
// classifier did not foresee, an imperative command with no guess to correct, and a
// confirmed wrong-scene suggestion.
#pragma once

#include <optional>

#include <QStringList>

#include "app/models/llm_training_data.h"
#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"

namespace lumro {

struct TrainingProjection {
    LlmTrainingData record;
    QString reason; // for the handler's log
};

// What the wrong-scene evaluation keeps from its proposal for the training record. The mood
// is the evaluation's after InitiativeCheck was turned into Fighting.
struct WrongSceneTrainingSuggestion {
    std::optional<GameLocation> inferredLocation;
    std::optional<GameMood> adjustedMood;
    QString transcriptBlock;
    LlmTrainingContext context;
};

// The engine's context for its own records: the scene's name and lists (none when it allows
// all), the mood and location before the change, the classifier's prompt queue copy.
[[nodiscard]] LlmTrainingContext engineTrainingContext(const Scene& scene, GameMood currentMood,
    GameLocation currentLocation, std::optional<QStringList> promptQueue);

// A held classifier guess with the value the user kept. When both the general guess and the
// ground truth are non-empty, the outcome is correct when they match ignoring case, else
// incorrect; otherwise it is the given one. guessType: "mood" or "location".
[[nodiscard]] TrainingProjection resolvedGuessRecord(const LlmTrainingData& held, const QString& guessType,
    const QString& groundTruth, LlmGuessOutcome outcome);

// A manual change with no guess held or made of that kind in the last minute: the value
// before it as the guess, marked incorrect. None when the classifier heard nothing in the
// last minute (recentPrompts empty). tag: "unchanged_mood" or "unchanged_location".
[[nodiscard]] std::optional<TrainingProjection> unchangedInferenceRecord(const QString& currentValue,
    const QString& newValue, const QString& guessType, const QString& tag, const QStringList& recentPrompts,
    LlmTrainingContext context);

// An imperative change applied at once with no guess held: the prior value as the guess,
// marked incorrect. None when recentPrompts is empty.
[[nodiscard]] std::optional<TrainingProjection> imperativeWithoutPendingRecord(const QString& appliedValue,
    const QString& guessType, const QString& priorValue, const QStringList& recentPrompts, LlmTrainingContext context);

// A pending mood or location of the wrong-scene evaluation that was applied, marked correct.
// appliedValue: a mood's name or a location's display text.
[[nodiscard]] TrainingProjection wrongSceneRecord(const QString& appliedValue, const QString& guessType,
    const WrongSceneTrainingSuggestion& suggestion);

} // namespace lumro
