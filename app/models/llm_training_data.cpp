/*
 * Turns a language-model guess and the context it was made in into JSON maps for the training log.
 * The outer map embeds the context's map and stores the outcome by name. Optional members that are
 * unset leave their key out, so a reader has to tell absence from an empty value.
 */
#include "app/models/llm_training_data.h"

namespace lumro {
namespace {
Value textList(const QStringList& list)
{
    Value out = Value::array();
    for (const QString& s : list) {
        out.push_back(s.toStdString());
    }
    return out;
}
} // namespace

QString llmGuessOutcomeName(LlmGuessOutcome outcome)
{
    switch (outcome) {
    case LlmGuessOutcome::pending:
        return QStringLiteral("pending");
    case LlmGuessOutcome::correct:
        return QStringLiteral("correct");
    case LlmGuessOutcome::incorrect:
        return QStringLiteral("incorrect");
    }
    // Reached only by a value outside the three names, such as one cast from an integer.
    return QStringLiteral("pending");
}

Value LlmTrainingContext::toMap() const
{
    Value map = Value::object();
    map["currentScene"] = currentScene.toStdString();
    map["currentMood"] = currentMood.toStdString();
    map["currentLocation"] = currentLocation.toStdString();
    // A list that is set but empty is still written, as []; only an unset one is left out.
    if (allowedMoods) {
        map["allowedMoods"] = textList(*allowedMoods);
    }
    if (allowedLocations) {
        map["allowedLocations"] = textList(*allowedLocations);
    }
    if (promptQueue) {
        map["promptQueue"] = textList(*promptQueue);
    }
    return map;
}

// Both fields are replaced whatever they held: passing nullopt clears an earlier ground truth
// instead of keeping it.
LlmTrainingData LlmTrainingData::copyWith(std::optional<QString> newGroundTruth, LlmGuessOutcome newOutcome) const
{
    LlmTrainingData copy = *this;
    copy.groundTruth = std::move(newGroundTruth);
    copy.outcome = newOutcome;
    return copy;
}

Value LlmTrainingData::toFirestore() const
{
    Value map = Value::object();
    if (prompt) {
        map["prompt"] = prompt->toStdString();
    }
    // Unlike the context's lists, an empty list is dropped here just like an unset one.
    if (prompts && !prompts->isEmpty()) {
        map["prompts"] = textList(*prompts);
    }
    if (generalGuess) {
        map["generalGuess"] = generalGuess->toStdString();
    }
    if (sceneGuess) {
        map["sceneGuess"] = sceneGuess->toStdString();
    }
    // The plain members are written even when empty or false.
    map["reason"] = reason.toStdString();
    map["imperative"] = imperative;
    map["outcome"] = llmGuessOutcomeName(outcome).toStdString();
    if (groundTruth) {
        map["groundTruth"] = groundTruth->toStdString();
    }
    map["context"] = context.toMap();
    map["promptVersion"] = promptVersion.toStdString();
    map["guessType"] = guessType.toStdString();
    if (guessConfidence) {
        map["guessConfidence"] = *guessConfidence;
    }
    return map;
}

} // namespace lumro
