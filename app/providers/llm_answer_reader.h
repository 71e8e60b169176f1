// Reading the proxy's answers to the classifier: the function the model called (or one made
// up from its text), its arguments, and the wrong-scene suggestion.
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "app/providers/llm_request_builder.h"
#include "common/value.h"

namespace lumro {

struct WrongSceneSuggestion {
    QString moodOrLocation;
    QString sceneName;
};

// One function call of an answer; args is always an object.
struct LlmCall {
    QString name;
    Value args;
};

namespace llm_answer {

// The first call of one proxy answer to a request of kind; none when the model made none.
// Throws NotRetryable on a refused or malformed answer.
[[nodiscard]] std::optional<LlmCall> read(LlmRequestKind kind, const QByteArray& answerText,
    const std::vector<Scene>& activeScenes);

// The suggestion of a wrong-scene answer; none (an API error printed) when the model refused.
// Throws on an answer that is not JSON.
[[nodiscard]] std::optional<WrongSceneSuggestion> readWrongScene(const QString& answerText);

// args[key] when it is a text.
[[nodiscard]] std::optional<QString> textArg(const Value& args, const char* key);
// A number is used directly, anything else read as the text of a number; clamped to 0..1.
[[nodiscard]] std::optional<double> confidenceOf(const Value& args);
// The first GameLocation whose display text equals text ignoring case; else the first one
// of whose names equals it, exactly or ignoring case.
[[nodiscard]] std::optional<GameLocation> resolveLocation(const QString& text);
[[nodiscard]] std::optional<GameMood> moodByName(const QString& name);

} // namespace llm_answer
} // namespace lumro
