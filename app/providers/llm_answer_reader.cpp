/*
 * Turns the model's JSON answers into plain values: a named call with its arguments, or a scene
 * suggestion. read() checks the answer layer by layer, collects the structured calls, and falls
 * back to callFromText() when there are none. A broken answer throws there, whereas a sound answer
 * without a usable call gives none. readWrongScene() walks the same layers but is more lenient,
 * throwing only when the text is not JSON. The remaining functions interpret single arguments of a
 * call and give none for what they cannot use.
 */
#include "app/providers/llm_answer_reader.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <QRegularExpression>

#include "app/helpers/retry.h"
#include "app/platform/exception.h"
#include "app/platform/logging.h"

namespace lumro {
namespace {

std::string stdString(const QString& text)
{
    return text.toStdString();
}

QString q(const Value& v)
{
    // The value must hold a string; each caller checks is_string() first.
    return QString::fromStdString(v.get<std::string>());
}

const QRegularExpression& reasonPattern()
{
    // Captures what stands between the quotes, up to the next quote: reason: "dark cave" gives
    // dark cave. The colon must directly follow the word, so the JSON spelling "reason": "dark
    // cave" does not match.
    static const QRegularExpression pattern(QStringLiteral("reason:\\s*\"([^\"]*)\""));
    return pattern;
}

// At most one call made up from a text answer.
std::optional<Value> callFromText(LlmRequestKind kind, const QString& text, const std::vector<Scene>& activeScenes)
{
    const QRegularExpressionMatch match = reasonPattern().match(text);
    const std::optional<QString> patternReason = match.hasMatch() ? std::optional<QString>(match.captured(1)) : std::nullopt;
    const std::string k = kindLabel(kind);
    auto call = [](const std::string& name, Value args) {
        Value c = Value::object();
        c["name"] = name;
        c["args"] = std::move(args);
        return c;
    };
    // The test is case-sensitive, so the label followed by "Unchanged" does not pass as "Changed".
    // When a text holds both words, this branch decides alone.
    if (text.contains(QString::fromStdString(k + "Changed"))) {
        std::optional<std::pair<const char*, QString>> found;
        if (kind == LlmRequestKind::location) {
            // The list order decides, not the position in the text: if two locations are
            // mentioned, the one listed earlier wins. Any of its names may match, but the display
            // name is what goes into the call, and resolveLocation() tries that form first.
            for (GameLocation l : allLocations()) {
                const QStringList names = locationStringValues(l);
                if (std::any_of(names.begin(), names.end(), [&](const QString& n) { return text.contains(n); })) {
                    found = std::make_pair("location", locationDisplayName(l));
                    break;
                }
            }
        } else if (kind == LlmRequestKind::mood) {
            for (GameMood m : kAllMoods) {
                if (text.contains(moodName(m))) {
                    found = std::make_pair("mood", moodName(m));
                    break;
                }
            }
        } else {
            // Scene names are compared in lower case on both sides, unlike the location and mood
            // names above. The first matching scene in activeScenes wins.
            const QString lower = text.toLower();
            for (const Scene& scene : activeScenes) {
                if (lower.contains(scene.name.toLower())) {
                    found = std::make_pair("sceneName", scene.name);
                    break;
                }
            }
        }
        // A change without a recognisable target is no call at all, even if the text also contains
        // the "Unchanged" word.
        if (!found) {
            return std::nullopt;
        }
        Value args = Value::object();
        args[found->first] = stdString(found->second);
        // A missing reason is replaced by a fixed text here, whereas the "Unchanged" branch below
        // requires a quoted reason and otherwise yields nothing.
        args["reason"] = stdString(patternReason.value_or(QStringLiteral("(parsed from text)")));
        return call(k + "Changed", std::move(args));
    }
    if (text.contains(QString::fromStdString(k + "Unchanged")) && patternReason) {
        Value args = Value::object();
        args["reason"] = stdString(*patternReason);
        return call(k + "Unchanged", std::move(args));
    }
    return std::nullopt;
}

} // namespace

namespace llm_answer {

std::optional<LlmCall> read(LlmRequestKind kind, const QByteArray& answerText, const std::vector<Scene>& activeScenes)
{
    const std::optional<Value> data = value::parse(answerText.toStdString());
    if (!data || !data->is_object()) {
        // Only the first 200 bytes are quoted, which bounds the length of the message.
        throw NotRetryable(QStringLiteral("Answer was not a JSON object: ") + QString::fromUtf8(answerText.left(200)));
    }
    // Tested before the candidates, so a reported error is not mistaken for a missing answer. The
    // message is quoted as it is when it is a string and dumped as JSON otherwise;
    // {"error":{"code":500}} gives "API Error: null".
    if (const Value* error = value::find(*data, "error")) {
        const Value* message = value::find(*error, "message");
        throw NotRetryable(QStringLiteral("API Error: ")
            + (message && message->is_string() ? q(*message)
                                               : QString::fromStdString(message ? message->dump() : std::string("null"))));
    }
    const Value* candidates = value::find(*data, "candidates");
    // The test for an empty array also protects the [0] access below. Only the first candidate is
    // read.
    if (!candidates || !candidates->is_array() || candidates->empty()) {
        throw NotRetryable(std::string("Answer had no candidates"));
    }
    const Value* content = value::find((*candidates)[0], "content");
    const Value* parts = content ? value::find(*content, "parts") : nullptr;
    if (!parts || !parts->is_array() || parts->empty()) {
        throw NotRetryable(std::string("Answer had no content parts"));
    }

    std::vector<Value> calls;
    for (const Value& part : *parts) {
        if (const Value* call = value::find(part, "functionCall"); call && call->is_object()) {
            calls.push_back(*call);
        }
    }
    const std::string k = kindLabel(kind);
    // A function call anywhere in the answer wins; the text is read only when there is none.
    if (calls.empty()) {
        // Only the first part is searched for text, although calls were collected from all parts.
        const Value* textValue = value::find((*parts)[0], "text");
        if (textValue && textValue->is_string()) {
            const QString text = q(*textValue);
            // A code fence alone lets the text through to callFromText(), but that still needs one
            // of the two names to produce a call.
            if (text.contains(QLatin1String("```")) || text.contains(QString::fromStdString(k + "Changed"))
                || text.contains(QString::fromStdString(k + "Unchanged"))) {
                if (auto call = callFromText(kind, text, activeScenes)) {
                    calls.push_back(std::move(*call));
                }
            }
        }
    }
    if (calls.empty()) {
        // The answer was well formed but held no call, so this is a normal result and not an
        // exception.
        return std::nullopt;
    }
    const Value& call = calls.front();
    // A missing or non-string name becomes an empty string and missing arguments become an empty
    // object, so callers must be ready for a call without a name.
    const QString name = call.contains("name") && call["name"].is_string() ? q(call["name"]) : QString();
    const Value args = call.contains("args") && call["args"].is_object() ? call["args"] : Value::object();
    return LlmCall{name, args};
}

std::optional<WrongSceneSuggestion> readWrongScene(const QString& answerText)
{
    const std::optional<Value> data = value::parse(answerText.toStdString());
    if (!data) {
        throw Exception("evaluateWrongScene: answer was not valid JSON");
    }
    if (const Value* error = value::find(*data, "error")) {
        printLine(QStringLiteral("evaluateWrongScene API error: ") + QString::fromStdString(error->dump()));
        return std::nullopt;
    }
    const Value* candidates = value::find(*data, "candidates");
    if (!candidates || !candidates->is_array() || candidates->empty()) {
        return std::nullopt;
    }
    const Value* content = value::find((*candidates)[0], "content");
    const Value* parts = content ? value::find(*content, "parts") : nullptr;
    if (!parts || !parts->is_array()) {
        return std::nullopt;
    }
    for (const Value& part : *parts) {
        const Value* call = value::find(part, "functionCall");
        if (!call) {
            continue;
        }
        // Only the first call counts.
        const Value* name = value::find(*call, "name");
        const Value* args = value::find(*call, "args");
        // A first call with another name ends the search: with another function in part one and
        // suggestSceneChange in part two, the result is none.
        if (!name || !name->is_string() || name->get<std::string>() != "suggestSceneChange" || !args) {
            return std::nullopt;
        }
        const std::optional<QString> sceneName = textArg(*args, "sceneName");
        const std::optional<QString> moodOrLocation = textArg(*args, "moodOrLocation");
        if (!sceneName || !moodOrLocation) {
            return std::nullopt;
        }
        // Filled by position, moodOrLocation first. Both fields are strings, so a swapped order
        // would still compile.
        return WrongSceneSuggestion{*moodOrLocation, *sceneName};
    }
    return std::nullopt;
}

std::optional<QString> textArg(const Value& args, const char* key)
{
    const Value* v = value::find(args, key);
    // An empty string counts as present; a number or null does not.
    if (!v || !v->is_string()) {
        return std::nullopt;
    }
    return q(*v);
}

std::optional<double> confidenceOf(const Value& args)
{
    const Value* v = value::find(args, "guessConfidence");
    // None means that no confidence was given, which callers can tell apart from a confidence of
    // 0.
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    std::optional<double> number = value::asDouble(*v);
    if (!number) {
        bool ok = false;
        const QString text = v->is_string() ? q(*v) : QString::fromStdString(v->dump());
        // Accepts numbers sent as text: " 0.8 " is trimmed and gives 0.8, while "85%" does not
        // parse and gives none.
        const double parsed = text.trimmed().toDouble(&ok);
        if (ok) {
            number = parsed;
        }
    }
    // NaN has to be caught here because std::clamp would pass it through. Infinite values are
    // clamped like others, and 7 becomes 1.0.
    if (!number || std::isnan(*number)) {
        return std::nullopt;
    }
    return std::clamp(*number, 0.0, 1.0);
}

std::optional<GameLocation> resolveLocation(const QString& text)
{
    // Display names are tried for the whole list before any other name, so a location's display
    // name beats an equal alias of a location listed earlier. The whole text must match; a name
    // inside a longer sentence is not found.
    for (GameLocation l : allLocations()) {
        if (locationDisplayName(l).compare(text, Qt::CaseInsensitive) == 0) {
            return l;
        }
    }
    for (GameLocation l : allLocations()) {
        for (const QString& name : locationStringValues(l)) {
            if (name.compare(text, Qt::CaseInsensitive) == 0) {
                return l;
            }
        }
    }
    return std::nullopt;
}

std::optional<GameMood> moodByName(const QString& name)
{
    for (GameMood m : kAllMoods) {
        // Unknown is skipped, so its name gives none, just like a word that is no mood.
        if (m != GameMood::Unknown && moodName(m).compare(name, Qt::CaseInsensitive) == 0) {
            return m;
        }
    }
    return std::nullopt;
}

} // namespace llm_answer
} // namespace lumro
