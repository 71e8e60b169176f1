/*
 * Builds the records that pair a guess with the value that held in the end, each with a short text
 * saying why it is saved. No function here keeps state or stores anything: each works from its
 * arguments and hands the record back. A guess that was held is copied with its result. For a
 * change with no held guess, engineRecord fills the common part, and the two functions that call
 * it add reason, flag and version tag. The wrong-scene record is filled on its own, because its
 * guess counts as correct.
 */
#include "app/services/training_records.h"

namespace lumro {

LlmTrainingContext engineTrainingContext(const Scene& scene, GameMood currentMood, GameLocation currentLocation,
    std::optional<QStringList> promptQueue)
{
    LlmTrainingContext context;
    context.currentScene = scene.name;
    context.currentMood = moodName(currentMood);
    context.currentLocation = locationDisplayName(currentLocation);
    context.allowedMoods = sceneMoodNames(scene);
    context.allowedLocations = sceneLocationNames(scene);
    context.promptQueue = std::move(promptQueue);
    return context;
}

TrainingProjection resolvedGuessRecord(const LlmTrainingData& held, const QString& guessType, const QString& groundTruth,
    LlmGuessOutcome outcome)
{
    const QString general = held.generalGuess.value_or(QString());
    // The comparison overrides the outcome passed in: a guess of "Tavern" with the truth "tavern"
    // becomes correct even if the caller gave incorrect.
    if (!general.isEmpty() && !groundTruth.isEmpty()) {
        outcome =
            general.compare(groundTruth, Qt::CaseInsensitive) == 0 ? LlmGuessOutcome::correct : LlmGuessOutcome::incorrect;
    }
    return {held.copyWith(groundTruth, outcome), QStringLiteral("resolve ") + guessType + QStringLiteral(" pending")};
}

namespace {

// Takes the value before the change as the guess and the value after it as the truth, so the
// outcome is set to incorrect without comparing them. Callers still have to set reason, imperative
// and promptVersion.
LlmTrainingData engineRecord(const QString& guessValue, const QString& groundTruth, const QString& guessType,
    const QStringList& recentPrompts, LlmTrainingContext context)
{
    LlmTrainingData record;
    record.prompts = recentPrompts;
    record.generalGuess = guessValue;
    record.outcome = LlmGuessOutcome::incorrect;
    record.groundTruth = groundTruth;
    record.context = std::move(context);
    record.guessType = guessType;
    return record;
}

} // namespace

std::optional<TrainingProjection> unchangedInferenceRecord(const QString& currentValue, const QString& newValue,
    const QString& guessType, const QString& tag, const QStringList& recentPrompts, LlmTrainingContext context)
{
    if (recentPrompts.isEmpty()) {
        return std::nullopt;
    }
    LlmTrainingData record = engineRecord(currentValue, newValue, guessType, recentPrompts, std::move(context));
    record.reason = QStringLiteral("(unchanged inference)");
    record.imperative = false;
    record.promptVersion = tag;
    return TrainingProjection{std::move(record), QStringLiteral("save unchanged inference")};
}

std::optional<TrainingProjection> imperativeWithoutPendingRecord(const QString& appliedValue, const QString& guessType,
    const QString& priorValue, const QStringList& recentPrompts, LlmTrainingContext context)
{
    if (recentPrompts.isEmpty()) {
        return std::nullopt;
    }
    // The prior value goes first here although appliedValue comes first in the signature. Both are
    // QString, so a swap would compile and silently reverse guess and truth.
    LlmTrainingData record = engineRecord(priorValue, appliedValue, guessType, recentPrompts, std::move(context));
    record.reason = QStringLiteral("(imperative change without pending)");
    record.imperative = true;
    record.promptVersion = QStringLiteral("imperative_") + guessType + QStringLiteral("_no_pending");
    return TrainingProjection{std::move(record), QStringLiteral("save imperative change without pending")};
}

TrainingProjection wrongSceneRecord(const QString& appliedValue, const QString& guessType,
    const WrongSceneTrainingSuggestion& suggestion)
{
    LlmTrainingData record;
    record.prompt = suggestion.transcriptBlock;
    // Any guessType other than "mood" is handled as a location. If the suggestion lacks the
    // matching value, generalGuess is left unassigned.
    if (guessType == QLatin1String("mood")) {
        if (suggestion.adjustedMood) {
            record.generalGuess = moodName(*suggestion.adjustedMood);
        }
    } else if (suggestion.inferredLocation) {
        record.generalGuess = locationDisplayName(*suggestion.inferredLocation);
    }
    record.reason = QStringLiteral("Wrong-scene evaluation suggested change.");
    record.imperative = false;
    record.outcome = LlmGuessOutcome::correct;
    record.groundTruth = appliedValue;
    record.context = suggestion.context;
    // For "mood" this gives "wrong_scene_mood".
    record.promptVersion = QStringLiteral("wrong_scene_") + guessType;
    record.guessType = guessType;
    return {std::move(record), QStringLiteral("save wrong scene training data")};
}

} // namespace lumro
