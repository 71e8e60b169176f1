/*
 * Builds the text, function declarations and JSON body of the Gemini requests that classify
 * utterances. For each question a message function lays out scene, state, rules and finally the
 * phrase, a declarations function describes the calls the model may answer with, and requestBody()
 * joins both with the system prompt. Function and argument names form a contract: the rule texts
 * mention them, the declarations define them and the provider looks them up in the answer, so a
 * rename has to be made in all three places. The only state kept is the set of fixed "unchanged"
 * declarations.
 */
#include "app/providers/llm_request_builder.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace lumro {
namespace {

// JSON strings have to be UTF-8, which is what toStdString() produces from Qt's UTF-16 text.
std::string s(const QString& text)
{
    return text.toStdString();
}

const char* kMoodRules =
    "Combat and mood (read carefully):\n"
    "- Enter Fighting only when the party is told to roll initiative (or combat clearly begins with equivalent "
    "weight). Initiative is NOT a requirement to leave Fighting or to recognize that combat ended.\n"
    "- If current mood is Fighting\u2014or recent transcript was clearly mid-combat\u2014and the phrase describes "
    "combat ENDING (e.g. final enemy defeated or slain, \"no enemies remain\", \"the last orc falls\", fight "
    "resolved, victory, threat gone), call moodChanged to a non-combat mood: prefer Casual; Lamenting only if the "
    "outcome is tragic.\n"
    "- DM or narrator lines directed at the party (\"You slay the final orc\", \"Silence returns to the hall\") are "
    "strong evidence\u2014do not treat them as \"no state change\" just because they describe a completed action.\n"
    "- Never use moodUnchanged with a reason that boils down to \"no initiative roll\" when the text is about combat "
    "ending\u2014that logic applies only to entering Fighting, not leaving it.\n"
    "\n"
    "Based on the following phrase, did the mood change?\n"
    "- If yes: call moodChanged with moodSceneGuess (from scene list), moodGeneralGuess (from full list), imperative "
    "(true if direct command), reason, and guessConfidence (0.0 to 1.0, your confidence in the guess).\n"
    "- If no: call moodUnchanged with reason.";

// Ends in a label without a line break because locationMessage() appends the list of allowed
// locations directly. "Above" refers to the authoritative location line, which must therefore stay
// in front of this text.
const char* kLocationRulesPart1 =
    "Important rules:\n"
    "- Treat the current location above as the single source of truth.\n"
    "- Do NOT infer the current location from the scene name, scene description, or scene tags.\n"
    "- Scene information is thematic/contextual and may mention places that are not the party's current location.\n"
    "- Only say the party is \"already in\" a location if it exactly matches the authoritative current location "
    "above.\n"
    "\n"
    "Locations allowed in this scene: ";

// Kept apart from the first part so that the allowed and full location lists can stand between
// them. The phrase to judge has to come after this text.
const char* kLocationRulesPart2 =
    "Based on the following phrase, did the party change location?\n"
    "- If yes: call locationChanged with locationSceneGuess (from scene list), locationGeneralGuess (from full "
    "list), imperative (true if direct command like \"Change the location to cave\"), reason, and guessConfidence "
    "(0.0 to 1.0, your confidence in the guess).\n"
    "- If no: call locationUnchanged with reason.";

// Refers to the active scenes list "above", so sceneMessage() must write that list first and the
// phrase last.
const char* kSceneRules =
    "Based on the following phrase, did the user give a DIRECT COMMAND to change the scene (e.g. \"Lumro set scene "
    "to coastal\", \"Lumro switch to dungeon crawl\", \"Lumro set scene to [custom scene name]\")?\n"
    "- If yes: call sceneChanged with sceneName (from the active scenes list above) and reason.\n"
    "- If no: call sceneUnchanged with reason.";

// Unknown is left out so that the model cannot pick it. The same list goes into the message and
// into the enum of the general guess, which keeps the two in agreement.
QStringList allMoodNames()
{
    QStringList out;
    for (GameMood m : kAllMoods) {
        if (m != GameMood::Unknown) {
            out.push_back(moodName(m));
        }
    }
    return out;
}

// Leaves out the two placeholder values, Unspecified and Null, which name no place the party could
// move to.
QStringList allLocationNames()
{
    QStringList out;
    for (GameLocation l : allLocations()) {
        if (l != GameLocation::Unspecified && l != GameLocation::Null) {
            out.push_back(locationDisplayName(l));
        }
    }
    return out;
}

// No list means no restriction and gives the fallback text. A list that is present but empty gives
// an empty string instead, not the fallback.
QString joinedOr(const std::optional<QStringList>& list, const QString& none)
{
    return list ? list->join(QStringLiteral(", ")) : none;
}

bool hasDescription(const Scene& scene)
{
    return scene.description && !scene.description->isEmpty();
}

bool hasTags(const Scene& scene)
{
    return scene.tags && !scene.tags->isEmpty();
}

// "Scene description: ..." and "Scene tags: ..." lines, followed by a line break when any.
QString sceneInfo(const Scene& scene)
{
    QStringList lines;
    if (hasDescription(scene)) {
        lines.push_back(QStringLiteral("Scene description: ") + *scene.description);
    }
    if (hasTags(scene)) {
        lines.push_back(QStringLiteral("Scene tags: ") + scene.tags->join(QStringLiteral(", ")));
    }
    // The closing line break lets callers append the next label directly. A scene with neither
    // description nor tags adds nothing, so no blank line appears in the message.
    return lines.isEmpty() ? QString() : lines.join(u'\n') + u'\n';
}

Value textArray(const QStringList& list)
{
    Value out = Value::array();
    for (const QString& item : list) {
        out.push_back(s(item));
    }
    return out;
}

// The enum key is written only when a list is given; std::nullopt leaves the argument as free
// text, number or boolean. A QStringList converts to the optional by itself, so callers can pass
// one directly.
Value property(const char* type, const std::optional<QStringList>& enumValues, const char* description)
{
    Value p = Value::object();
    p["type"] = type;
    if (enumValues) {
        p["enum"] = textArray(*enumValues);
    }
    p["description"] = description;
    return p;
}

// Wraps the properties in an object schema, the shape Gemini expects for function parameters.
// Names in required must also be keys of properties; nothing here checks that.
Value declaration(const char* name, const char* description, Value properties, std::initializer_list<const char*> required)
{
    Value d = Value::object();
    d["name"] = name;
    d["description"] = description;
    Value parameters = Value::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    Value req = Value::array();
    for (const char* r : required) {
        req.push_back(r);
    }
    parameters["required"] = std::move(req);
    d["parameters"] = std::move(parameters);
    return d;
}

// Asks for a reason as the only argument, which the provider's handleAnswer() reads under the same
// name.
Value unchangedDeclaration(const char* name, const char* description, const char* reasonDescription)
{
    Value props = Value::object();
    props["reason"] = property("string", std::nullopt, reasonDescription);
    return declaration(name, description, std::move(props), {"reason"});
}

// Describes the "changed" function for moods or locations. The kind has to be "mood" or
// "location", since anything other than "mood" gets the location wording. It is also the prefix of
// the names: "mood" gives moodChanged, moodSceneGuess and moodGeneralGuess, which
// handleChangedGuess() reads back.
Value guessDeclaration(const char* kind, const std::optional<QStringList>& sceneValues, const QStringList& allValues)
{
    const bool mood = std::string_view(kind) == "mood";
    Value props = Value::object();
    const std::string k = kind;
    // A scene without a list offers all values here too, so both guesses then have the same
    // choices. With a list, only this guess is narrowed; a general guess that differs from it is
    // what tells the provider the scene may be wrong.
    props[k + "SceneGuess"] = property("string", sceneValues ? *sceneValues : allValues,
        mood ? "Your best guess from the current scene's allowed moods."
             : "Your best guess from the current scene's allowed locations.");
    props[k + "GeneralGuess"] = property("string", allValues,
        mood ? "Your best guess from ALL possible moods (never restricted)."
             : "Your best guess from ALL possible locations (never restricted).");
    props["imperative"] = property("boolean", std::nullopt,
        mood ? "True if the utterance is a direct command (e.g. 'Change mood to ominous', 'Lumro we're victorious')."
             : "True if the utterance is a direct command (e.g. 'Change the location to cave', 'Lumro set location to "
               "tavern').");
    props["reason"] =
        property("string", std::nullopt, mood ? "Why you think the mood changed." : "Why you think the location changed.");
    props["guessConfidence"] =
        property("number", std::nullopt, "Your confidence in the guess from 0.0 (no confidence) to 1.0 (certain).");
    Value d = Value::object();
    d["name"] = k + "Changed";
    d["description"] = mood ? "Report that the party's mood has changed. Provide both a scene-specific guess and a "
                              "general guess."
                            : "Report that the party's location has changed. Provide both a scene-specific guess and "
                              "a general guess.";
    Value parameters = Value::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(props);
    // These names are put together at run time, so they cannot go through declaration(), which
    // takes string literals. All five arguments are required because the provider compares the two
    // guesses and records the rest.
    parameters["required"] = Value::array({k + "SceneGuess", k + "GeneralGuess", "imperative", "reason", "guessConfidence"});
    d["parameters"] = std::move(parameters);
    return d;
}

} // namespace

// The label is more than log text: the provider builds function and argument names from it and
// stores it as the guess type. Changing one would make matching answers fail as not implemented.
const char* kindLabel(LlmRequestKind kind)
{
    switch (kind) {
    case LlmRequestKind::location:
        return "location";
    case LlmRequestKind::mood:
        return "mood";
    case LlmRequestKind::scene:
        return "scene";
    }
    // Reached only by a value outside the enumerators. Leaving default out of the switch lets
    // compilers warn when a new kind is added.
    return "scene";
}

QString localTimestampText(const QDateTime& time)
{
    // Converts to the machine's time zone and keeps milliseconds: 12:00 UTC reads 14:00:00.000 in
    // a UTC+2 zone. The text carries no offset, so it suits comparison only within one message.
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// These three declarations depend on neither scene nor utterance, so they are built once and
// copied into each request. The "changed" ones are built per request because their enums follow
// the scenes.
LlmRequestBuilder::LlmRequestBuilder()
    : _locationUnchangedDeclaration(unchangedDeclaration("locationUnchanged",
        "Indicate that the party's location has not changed", "The reason why the location was not updated")),
      _moodUnchangedDeclaration(unchangedDeclaration("moodUnchanged", "Indicate that the party's mood has not changed",
          "The reason why the mood was not updated")),
      _sceneUnchangedDeclaration(unchangedDeclaration("sceneUnchanged",
          "Indicate that the utterance was not a scene change command", "The reason why the scene was not updated"))
{
}

// ---- messages ----

QString LlmRequestBuilder::moodMessage(const LlmRequestContext& c, const QStringList& history)
{
    // The history gives wider context than the phrase at the end: the provider keeps up to eleven
    // utterances there but queues at most five for the phrase. Since a change empties only the
    // queue, the history still shows what led up to it, such as a fight in progress.
    QString m = QStringLiteral("Recent transcript history:\n");
    m += history.join(u'\n');
    m += QStringLiteral("\n\nCurrent scene: ") + c.scene.name + u'\n' + sceneInfo(c.scene);
    m += QStringLiteral("Current location: ") + locationDisplayName(c.location) + QStringLiteral("\nCurrent mood: ")
        + moodName(c.mood);
    // Both lists are spelled out although the declarations carry them as enums, because the rules
    // speak of a "scene list" and a "full list".
    m += QStringLiteral("\nMoods allowed in this scene: ")
        + joinedOr(sceneMoodNames(c.scene), QStringLiteral("All moods (no scene restriction)"));
    m += QStringLiteral("\nAll possible moods (full list, never restricted): ") + allMoodNames().join(QStringLiteral(", "));
    m += QStringLiteral("\n\n") + QString::fromUtf8(kMoodRules) + QStringLiteral("\n\n");
    m += c.promptText + u'\n';
    return m;
}

QString LlmRequestBuilder::locationMessage(const LlmRequestContext& c)
{
    // The current location comes first and is marked authoritative, since the rules that follow
    // tell the model to trust it over places mentioned in the scene's description or tags.
    QString m = QStringLiteral("Current location (authoritative): ") + locationDisplayName(c.location)
        + QStringLiteral("\nCurrent scene: ") + c.scene.name + u'\n' + sceneInfo(c.scene);
    m += QString::fromUtf8(kLocationRulesPart1)
        + joinedOr(sceneLocationNames(c.scene), QStringLiteral("All locations (no scene restriction)"));
    m += QStringLiteral("\nAll possible locations (full list, never restricted): ")
        + allLocationNames().join(QStringLiteral(", "));
    m += QStringLiteral("\n\n") + QString::fromUtf8(kLocationRulesPart2) + QStringLiteral("\n\n");
    m += c.promptText + u'\n';
    return m;
}

QString LlmRequestBuilder::sceneMessage(const LlmRequestContext& c)
{
    // Leaves out current mood and location, because only a direct command counts here and neither
    // has a bearing on that.
    QString m = QStringLiteral("Current scene: ") + c.scene.name
        + QStringLiteral("\n\nActive scenes (use these for sceneChanged):\n");
    QStringList lines;
    for (const Scene& scene : c.activeScenes) {
        QStringList parts{scene.name};
        if (hasDescription(scene)) {
            parts.push_back(QStringLiteral("description: ") + *scene.description);
        }
        if (hasTags(scene)) {
            parts.push_back(QStringLiteral("tags: ") + scene.tags->join(QStringLiteral(", ")));
        }
        parts.push_back(QStringLiteral("moods: ") + joinedOr(sceneMoodNames(scene), QStringLiteral("all")));
        parts.push_back(QStringLiteral("locations: ") + joinedOr(sceneLocationNames(scene), QStringLiteral("all")));
        // Gives one line per scene, for instance "Dungeon | tags: dark | moods: all | locations:
        // all". Description and tags are skipped when empty, while moods and locations are present
        // for each scene, with "all" standing for no restriction.
        lines.push_back(parts.join(QStringLiteral(" | ")));
    }
    m += lines.join(u'\n');
    m += QStringLiteral("\n\n") + QString::fromUtf8(kSceneRules) + QStringLiteral("\n\n");
    m += c.promptText + u'\n';
    return m;
}

QString LlmRequestBuilder::wrongSceneMessage(const std::vector<Scene>& activeScenes, const Scene& currentScene,
    const std::vector<WrongSceneIndicatorRecord>& indicators, const std::vector<TranscriptionRecord>& transcriptions)
{
    // The "last 30 min" is only a label: nothing is filtered by time here, so the caller has to
    // pass transcriptions from that span.
    QString m =
        QStringLiteral("Current scene: ") + currentScene.name + QStringLiteral("\n\nRecent transcriptions (last 30 min):\n");
    QStringList lines;
    for (const TranscriptionRecord& t : transcriptions) {
        lines.push_back(u'[' + localTimestampText(t.timestamp) + QStringLiteral("] ") + t.transcript);
    }
    // An explicit placeholder tells the model that the section is empty, so the next heading is
    // not mistaken for its content.
    m += lines.isEmpty() ? QStringLiteral("(no transcriptions)") : lines.join(u'\n');
    m += QStringLiteral("\n\nOut-of-scene guesses and manual changes:\n");
    // The same list collects the lines of all three sections and must be emptied between them, or
    // earlier lines would show up again under the next heading.
    lines.clear();
    for (const WrongSceneIndicatorRecord& i : indicators) {
        QString line = QStringLiteral("- ");
        // With a prompt the entry takes two lines, "- Prompt: we enter the inn" and then an
        // indented "Guess: ..."; without one the guess follows the dash directly.
        if (i.prompt) {
            line += QStringLiteral("Prompt: ") + *i.prompt + QStringLiteral("\n  ");
        }
        line += QStringLiteral("Guess: ") + i.moodOrLocation + QStringLiteral(" at ") + localTimestampText(i.timestamp);
        lines.push_back(line);
    }
    m += lines.isEmpty() ? QStringLiteral("(none)") : lines.join(u'\n');
    m += QStringLiteral("\n\nAvailable scenes:\n");
    lines.clear();
    for (const Scene& scene : activeScenes) {
        QStringList parts{scene.name + QStringLiteral(": moods=") + joinedOr(sceneMoodNames(scene), QStringLiteral("all"))
            + QStringLiteral(", locations=") + joinedOr(sceneLocationNames(scene), QStringLiteral("all"))};
        if (hasDescription(scene)) {
            parts.push_back(QStringLiteral("description: ") + *scene.description);
        }
        if (hasTags(scene)) {
            parts.push_back(QStringLiteral("tags: ") + scene.tags->join(QStringLiteral(", ")));
        }
        lines.push_back(parts.join(QStringLiteral(" | ")));
    }
    m += lines.join(u'\n');
    // Indicators keep the order the caller gave them, and each line shows its time, which is how
    // the model can tell which one is the most recent.
    m += QStringLiteral("\n\nDetermine which scene best fits. Call suggestSceneChange with sceneName, moodOrLocation "
                        "(from the most recent indicator), and reason.\n");
    return m;
}

// ---- declarations and body ----

Value LlmRequestBuilder::moodDeclarations(const Scene& scene) const
{
    // Offers one "changed" and one "unchanged" function. The second is needed because
    // requestBody() forces a function call, so "no change" must be expressible as one.
    return Value::array({guessDeclaration("mood", sceneMoodNames(scene), allMoodNames()), _moodUnchangedDeclaration});
}

Value LlmRequestBuilder::locationDeclarations(const Scene& scene) const
{
    return Value::array({guessDeclaration("location", sceneLocationNames(scene), allLocationNames()),
        _locationUnchangedDeclaration});
}

Value LlmRequestBuilder::sceneDeclarations(const std::vector<Scene>& activeScenes) const
{
    QStringList names;
    for (const Scene& scene : activeScenes) {
        names.push_back(scene.name);
    }
    Value props = Value::object();
    // The enum holds exactly the names of the active scenes. The provider's handleSceneChanged()
    // looks the answer up in the same list, so a name chosen from the enum can be found again.
    props["sceneName"] =
        property("string", names, "The scene name from the active scenes list that matches the user's command.");
    props["reason"] = property("string", std::nullopt, "Why you think the user wants this scene.");
    return Value::array({declaration("sceneChanged", "Report that the user gave a direct command to change the scene.",
                             std::move(props), {"sceneName", "reason"}),
        _sceneUnchangedDeclaration});
}

// Declares a single function, so under forced calling the model has no way to decline through a
// call. The scene name is free text here, without an enum, and the available names appear only in
// the message.
Value LlmRequestBuilder::wrongSceneDeclarations()
{
    Value props = Value::object();
    props["sceneName"] = property("string", std::nullopt, "Scene name from the available scenes list");
    props["moodOrLocation"] =
        property("string", std::nullopt, "The most recent mood or location the user indicated (from indicators)");
    props["reason"] = property("string", std::nullopt, "Brief explanation of why this scene fits");
    return Value::array({declaration("suggestSceneChange",
        "Suggest a scene change and mood/location based on transcript and indicators.", std::move(props),
        {"sceneName", "moodOrLocation", "reason"})});
}

Value LlmRequestBuilder::requestBody(const QString& prompt, const QString& message, Value declarations)
{
    Value names = Value::array();
    // The names must be collected before the declarations are moved into the body below;
    // afterwards the array would no longer hold them.
    for (const Value& d : declarations) {
        names.push_back(d["name"]);
    }
    Value body = Value::object();
    // In a braced list, pairs that start with a string become a JSON object. Lists that must stay
    // arrays, such as parts and contents, are therefore spelled out with Value::array.
    body["system_instruction"] = {{"parts", Value::array({{{"text", s(prompt)}}})}};
    body["contents"] = Value::array({{{"role", "user"}, {"parts", Value::array({{{"text", s(message)}}})}}});
    body["tools"] = Value::array({{{"functionDeclarations", std::move(declarations)}}});
    // Mode ANY makes the model answer with a function call instead of prose, limited to the names
    // listed. For a mood request that list is ["moodChanged", "moodUnchanged"].
    body["tool_config"] = {{"function_calling_config", {{"mode", "ANY"}, {"allowed_function_names", std::move(names)}}}};
    // Turns off blocking for this one category, under which descriptions of fights could otherwise
    // be held back. Other categories keep the service's defaults.
    body["safetySettings"] = Value::array({{{"category", "HARM_CATEGORY_DANGEROUS_CONTENT"}, {"threshold", "BLOCK_NONE"}}});
    return body;
}

QByteArray LlmRequestBuilder::encodeBody(const Value& body)
{
    // Writes compact JSON and leaves non-ASCII characters unescaped. With the replace handler,
    // invalid UTF-8 becomes U+FFFD, where the default handler would throw and lose the whole
    // request.
    return QByteArray::fromStdString(body.dump(-1, ' ', false, Value::error_handler_t::replace));
}

} // namespace lumro
