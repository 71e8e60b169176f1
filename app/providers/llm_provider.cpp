#include "app/providers/llm_provider.h"

#include <algorithm>
#include <cmath>

#include <QRegularExpression>

#include "app/helpers/retry.h"
#include "app/platform/cloud.h"
#include "app/platform/logging.h"
#include "app/services/backend_functions.h"
#include "app/services/remote_config_service.h"

namespace lumro {
namespace {

std::string s(const QString& text)
{
    return text.toStdString();
}

QString q(const Value& v)
{
    return QString::fromStdString(v.get<std::string>());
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

const char* kLocationRulesPart1 =
    "Important rules:\n"
    "- Treat the current location above as the single source of truth.\n"
    "- Do NOT infer the current location from the scene name, scene description, or scene tags.\n"
    "- Scene information is thematic/contextual and may mention places that are not the party's current location.\n"
    "- Only say the party is \"already in\" a location if it exactly matches the authoritative current location "
    "above.\n"
    "\n"
    "Locations allowed in this scene: ";

const char* kLocationRulesPart2 =
    "Based on the following phrase, did the party change location?\n"
    "- If yes: call locationChanged with locationSceneGuess (from scene list), locationGeneralGuess (from full "
    "list), imperative (true if direct command like \"Change the location to cave\"), reason, and guessConfidence "
    "(0.0 to 1.0, your confidence in the guess).\n"
    "- If no: call locationUnchanged with reason.";

const char* kSceneRules =
    "Based on the following phrase, did the user give a DIRECT COMMAND to change the scene (e.g. \"Lumro set scene "
    "to coastal\", \"Lumro switch to dungeon crawl\", \"Lumro set scene to [custom scene name]\")?\n"
    "- If yes: call sceneChanged with sceneName (from the active scenes list above) and reason.\n"
    "- If no: call sceneUnchanged with reason.";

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

Value unchangedDeclaration(const char* name, const char* description, const char* reasonDescription)
{
    Value props = Value::object();
    props["reason"] = property("string", std::nullopt, reasonDescription);
    return declaration(name, description, std::move(props), {"reason"});
}

Value guessDeclaration(const char* kind, const std::optional<QStringList>& sceneValues, const QStringList& allValues)
{
    const bool mood = std::string_view(kind) == "mood";
    Value props = Value::object();
    const std::string k = kind;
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
    props["reason"] = property("string", std::nullopt, mood ? "Why you think the mood changed." : "Why you think the location changed.");
    props["guessConfidence"] = property("number", std::nullopt,
        "Your confidence in the guess from 0.0 (no confidence) to 1.0 (certain).");
    Value d = Value::object();
    d["name"] = k + "Changed";
    d["description"] = mood ? "Report that the party's mood has changed. Provide both a scene-specific guess and a "
                              "general guess."
                            : "Report that the party's location has changed. Provide both a scene-specific guess and "
                              "a general guess.";
    Value parameters = Value::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(props);
    parameters["required"] = Value::array({k + "SceneGuess", k + "GeneralGuess", "imperative", "reason", "guessConfidence"});
    d["parameters"] = std::move(parameters);
    return d;
}

const char* kindLabel(LLMProvider::Kind kind)
{
    switch (kind) {
    case LLMProvider::Kind::location:
        return "location";
    case LLMProvider::Kind::mood:
        return "mood";
    case LLMProvider::Kind::scene:
        return "scene";
    }
    return "scene";
}

// The first GameLocation whose display text equals text ignoring case; else the first one
// of whose names equals it, exactly or ignoring case.
std::optional<GameLocation> resolveLocation(const QString& text)
{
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
        if (m != GameMood::Unknown && moodName(m).compare(name, Qt::CaseInsensitive) == 0) {
            return m;
        }
    }
    return std::nullopt;
}

std::optional<QString> textArg(const Value& args, const char* key)
{
    const Value* v = value::find(args, key);
    if (!v || !v->is_string()) {
        return std::nullopt;
    }
    return q(*v);
}

// A number is used directly, anything else read as the text of a number; clamped to 0..1.
std::optional<double> confidenceOf(const Value& args)
{
    const Value* v = value::find(args, "guessConfidence");
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    std::optional<double> number = value::asDouble(*v);
    if (!number) {
        bool ok = false;
        const QString text = v->is_string() ? q(*v) : QString::fromStdString(v->dump());
        const double parsed = text.trimmed().toDouble(&ok);
        if (ok) {
            number = parsed;
        }
    }
    if (!number || std::isnan(*number)) {
        return std::nullopt;
    }
    return std::clamp(*number, 0.0, 1.0);
}

const QRegularExpression& reasonPattern()
{
    static const QRegularExpression pattern(QStringLiteral("reason:\\s*\"([^\"]*)\""));
    return pattern;
}

// At most one call made up from a text answer.
std::optional<Value> callFromText(LLMProvider::Kind kind, const QString& text, const std::vector<Scene>& activeScenes)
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
    if (text.contains(QString::fromStdString(k + "Changed"))) {
        std::optional<std::pair<const char*, QString>> found;
        if (kind == LLMProvider::Kind::location) {
            for (GameLocation l : allLocations()) {
                const QStringList names = locationStringValues(l);
                if (std::any_of(names.begin(), names.end(), [&](const QString& n) { return text.contains(n); })) {
                    found = std::make_pair("location", locationDisplayName(l));
                    break;
                }
            }
        } else if (kind == LLMProvider::Kind::mood) {
            for (GameMood m : kAllMoods) {
                if (text.contains(moodName(m))) {
                    found = std::make_pair("mood", moodName(m));
                    break;
                }
            }
        } else {
            const QString lower = text.toLower();
            for (const Scene& scene : activeScenes) {
                if (lower.contains(scene.name.toLower())) {
                    found = std::make_pair("sceneName", scene.name);
                    break;
                }
            }
        }
        if (!found) {
            return std::nullopt;
        }
        Value args = Value::object();
        args[found->first] = s(found->second);
        args["reason"] = s(patternReason.value_or(QStringLiteral("(parsed from text)")));
        return call(k + "Changed", std::move(args));
    }
    if (text.contains(QString::fromStdString(k + "Unchanged")) && patternReason) {
        Value args = Value::object();
        args["reason"] = s(*patternReason);
        return call(k + "Unchanged", std::move(args));
    }
    return std::nullopt;
}

} // namespace

QString localTimestampText(const QDateTime& time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

LLMProvider::LLMProvider() : LLMProvider(Options{}) {}

LLMProvider::LLMProvider(Options options)
    : _options(options), _clock(options.clock ? *options.clock : Clock::system()),
      _locationUnchangedDeclaration(unchangedDeclaration("locationUnchanged",
          "Indicate that the party's location has not changed", "The reason why the location was not updated")),
      _moodUnchangedDeclaration(unchangedDeclaration("moodUnchanged", "Indicate that the party's mood has not changed",
          "The reason why the mood was not updated")),
      _sceneUnchangedDeclaration(unchangedDeclaration("sceneUnchanged",
          "Indicate that the utterance was not a scene change command", "The reason why the scene was not updated"))
{
}

LLMProvider::~LLMProvider()
{
    _alive.end();
}

void LLMProvider::dispose()
{
    _moodChanges.close();
    _locationChanges.close();
    _trainingData.close();
    _sceneChanges.close();
    _wrongSceneIndicators.close();
}

QString LLMProvider::moodPrompt() const
{
    return (_options.config ? *_options.config : RemoteConfigService::instance()).moodPrompt();
}

QString LLMProvider::locationPrompt() const
{
    return (_options.config ? *_options.config : RemoteConfigService::instance()).locationPrompt();
}

QString LLMProvider::scenePrompt() const
{
    return (_options.config ? *_options.config : RemoteConfigService::instance()).scenePrompt();
}

QString LLMProvider::wrongSceneEvaluationPrompt() const
{
    return (_options.config ? *_options.config : RemoteConfigService::instance()).wrongSceneEvaluationPrompt();
}

// ---- queue, timed list, history ----

void LLMProvider::clearPromptQueue()
{
    if (_promptQueue.empty()) {
        return;
    }
    printLine(QStringLiteral("LLMProvider: clearing prompt queue (was %1 items)").arg(_promptQueue.size()));
    _promptQueue.clear();
}

std::optional<QStringList> LLMProvider::promptQueueSnapshot() const
{
    if (_promptQueue.empty()) {
        return std::nullopt;
    }
    return QStringList(_promptQueue.begin(), _promptQueue.end());
}

QStringList LLMProvider::promptsFromPastMinute() const
{
    const Millis now = _clock.monotonic();
    QStringList out;
    for (const auto& [utterance, added] : _timedPrompts) {
        if (now - added <= kRecentWindow) {
            out.push_back(utterance);
        }
    }
    return out;
}

QStringList LLMProvider::transcriptHistory() const
{
    return QStringList(_history.begin(), _history.end());
}

bool LLMProvider::hasRecentMoodGuess() const
{
    return _lastMoodGuess && _clock.monotonic() - *_lastMoodGuess <= kRecentWindow;
}

bool LLMProvider::hasRecentLocationGuess() const
{
    return _lastLocationGuess && _clock.monotonic() - *_lastLocationGuess <= kRecentWindow;
}

void LLMProvider::addToQueue(const QString& utterance)
{
    if (_promptQueue.size() >= kPromptQueueLimit) {
        _promptQueue.pop_front();
    }
    _promptQueue.push_back(utterance);
    const Millis now = _clock.monotonic();
    _timedPrompts.emplace_back(utterance, now);
    while (!_timedPrompts.empty() && now - _timedPrompts.front().second > kRecentWindow) {
        _timedPrompts.pop_front();
    }
}

QString LLMProvider::promptText() const
{
    return QStringList(_promptQueue.begin(), _promptQueue.end()).join(QStringLiteral("\n\n"));
}

// ---- update ----

Task<> LLMProvider::update(QString utterance, GameLocation location, GameMood mood, Scene scene,
    std::vector<Scene> activeScenes)
{
    auto alive = _alive.guard();
    const auto waitFor = _runningUpdates;
    for (const auto& running : waitFor) {
        co_await *running; // never fails: completed in every outcome
    }
    if (!alive) {
        co_return;
    }
    auto mine = std::make_shared<Completer<void>>();
    _runningUpdates.push_back(mine);
    auto finish = [this, alive, mine] {
        if (alive) {
            std::erase(_runningUpdates, mine);
        }
        mine->complete();
    };

    try {
        const bool fightingAllowed = !scene.moods ||
            std::find(scene.moods->begin(), scene.moods->end(), GameMood::Fighting) != scene.moods->end();
        const QString lower = utterance.toLower();
        if (lower.contains(QLatin1String("roll")) && lower.contains(QLatin1String("initiative")) && fightingAllowed) {
            clearPromptQueue();
            moodChanged(QStringLiteral("Fighting"), utterance, QStringLiteral("manual"));
            finish();
            co_return;
        }

        addToQueue(utterance);
        RequestContext context{promptText(), location, mood, std::move(scene), std::move(activeScenes)};
        printLine(QStringLiteral("Current location: ") + locationToString(location));
        printLine(QStringLiteral("  Current mood: ") + moodToString(mood));
        printLine(QStringLiteral("  Prompt queue (%1): ").arg(_promptQueue.size()) + context.promptText);
        while (_history.size() > kHistoryLimit - 1) {
            _history.pop_front();
        }
        _history.push_back(utterance);

        Task<> locationRequest = runKind(Kind::location, context);
        co_await delay(kMoodRequestDelay, _clock);
        if (!alive) {
            co_await locationRequest;
            mine->complete();
            co_return;
        }
        Task<> moodRequest = runKind(Kind::mood, context);
        Task<> sceneRequest = runKind(Kind::scene, context);
        co_await locationRequest;
        co_await moodRequest;
        co_await sceneRequest;
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

Task<> LLMProvider::runKind(Kind kind, RequestContext context)
{
    auto alive = _alive.guard();
    Clock& clock = _clock;
    auto attempt = [this, alive, kind, context]() -> Task<> {
        if (!alive) {
            return []() -> Task<> { co_return; }();
        }
        return requestOnce(kind, context);
    };
    co_await runRequestSafely(withRetry<void>(attempt, RetryConfiguration{3, Millis(250), false}, clock),
        QString::fromLatin1(kindLabel(kind)));
}

Task<> LLMProvider::runRequestSafely(Task<> request, QString label)
{
    try {
        co_await request;
    } catch (...) {
        const QString error = describeException(std::current_exception());
        if (error.contains(QLatin1String("RESOURCE_EXHAUSTED")) || error.contains(QLatin1String("\"code\": 429"))) {
            printLine(QStringLiteral("LLMProvider: ") + label +
                QStringLiteral(" request skipped due to Gemini quota/rate limit (429 RESOURCE_EXHAUSTED)."));
        } else {
            printLine(QStringLiteral("LLMProvider: ") + label + QStringLiteral(" request failed: ") + error);
        }
    }
}

Task<> LLMProvider::requestOnce(Kind kind, RequestContext context)
{
    auto alive = _alive.guard();
    Value body;
    switch (kind) {
    case Kind::location:
        body = requestBody(locationPrompt(), locationMessage(context), locationDeclarations(context.scene));
        break;
    case Kind::mood:
        body = requestBody(moodPrompt(), moodMessage(context), moodDeclarations(context.scene));
        break;
    case Kind::scene:
        body = requestBody(scenePrompt(), sceneMessage(context), sceneDeclarations(context.activeScenes));
        break;
    }
    printLine(QString::fromLatin1(kindLabel(kind)) + QStringLiteral(" url: ") + proxyAddress());
    const HttpResponse response = co_await postToProxy(std::move(body));
    if (!alive) {
        co_return;
    }
    if (response.status != 200) {
        // Another attempt helps only when the server failed; a refusal stays a refusal.
        const QString message = QStringLiteral("Failed to get response: ") + response.text();
        if (response.status >= 500) {
            throw Exception(message);
        }
        throw NotRetryable(message);
    }
    handleAnswer(kind, response.text().toUtf8(), context);
}

QString LLMProvider::proxyAddress() const
{
    return functions().baseUrl() + QStringLiteral("/proxy_gemini");
}

BackendFunctions& LLMProvider::functions() const
{
    return _options.functions ? *_options.functions : BackendFunctions::instance();
}

Task<HttpResponse> LLMProvider::postToProxy(Value body)
{
    auto alive = _alive.guard();
    CloudAuth& auth = _options.auth ? *_options.auth : cloud::auth();
    const QString bearer = co_await BackendFunctions::bearerToken(auth);
    if (!alive) {
        throw Exception("LLMProvider was disposed");
    }
    const Millis limit = _options.requestTimeout;
    HttpHeaders headers;
    headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8"));
    headers.emplace_back(QStringLiteral("Authorization"), bearer);
    co_return co_await withTimeout(functions().post(QStringLiteral("/proxy_gemini"), std::move(headers), std::move(body), limit),
        limit, "Language-model request timed out after " + std::to_string(limit.count() / 1000) + " s", _clock);
}

// ---- messages ----

QString LLMProvider::moodMessage(const RequestContext& c) const
{
    QString m = QStringLiteral("Recent transcript history:\n");
    m += QStringList(_history.begin(), _history.end()).join(u'\n');
    m += QStringLiteral("\n\nCurrent scene: ") + c.scene.name + u'\n' + sceneInfo(c.scene);
    m += QStringLiteral("Current location: ") + locationDisplayName(c.location) + QStringLiteral("\nCurrent mood: ") +
        moodName(c.mood);
    m += QStringLiteral("\nMoods allowed in this scene: ") +
        joinedOr(sceneMoodNames(c.scene), QStringLiteral("All moods (no scene restriction)"));
    m += QStringLiteral("\nAll possible moods (full list, never restricted): ") + allMoodNames().join(QStringLiteral(", "));
    m += QStringLiteral("\n\n") + QString::fromUtf8(kMoodRules) + QStringLiteral("\n\n");
    m += c.promptText + u'\n';
    return m;
}

QString LLMProvider::locationMessage(const RequestContext& c)
{
    QString m = QStringLiteral("Current location (authoritative): ") + locationDisplayName(c.location) +
        QStringLiteral("\nCurrent scene: ") + c.scene.name + u'\n' + sceneInfo(c.scene);
    m += QString::fromUtf8(kLocationRulesPart1) +
        joinedOr(sceneLocationNames(c.scene), QStringLiteral("All locations (no scene restriction)"));
    m += QStringLiteral("\nAll possible locations (full list, never restricted): ") +
        allLocationNames().join(QStringLiteral(", "));
    m += QStringLiteral("\n\n") + QString::fromUtf8(kLocationRulesPart2) + QStringLiteral("\n\n");
    m += c.promptText + u'\n';
    return m;
}

QString LLMProvider::sceneMessage(const RequestContext& c)
{
    QString m = QStringLiteral("Current scene: ") + c.scene.name +
        QStringLiteral("\n\nActive scenes (use these for sceneChanged):\n");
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
        lines.push_back(parts.join(QStringLiteral(" | ")));
    }
    m += lines.join(u'\n');
    m += QStringLiteral("\n\n") + QString::fromUtf8(kSceneRules) + QStringLiteral("\n\n");
    m += c.promptText + u'\n';
    return m;
}

QString LLMProvider::wrongSceneMessage(const std::vector<Scene>& activeScenes, const Scene& currentScene,
    const std::vector<WrongSceneIndicatorRecord>& indicators, const std::vector<TranscriptionRecord>& transcriptions)
{
    QString m = QStringLiteral("Current scene: ") + currentScene.name +
        QStringLiteral("\n\nRecent transcriptions (last 30 min):\n");
    QStringList lines;
    for (const TranscriptionRecord& t : transcriptions) {
        lines.push_back(u'[' + localTimestampText(t.timestamp) + QStringLiteral("] ") + t.transcript);
    }
    m += lines.isEmpty() ? QStringLiteral("(no transcriptions)") : lines.join(u'\n');
    m += QStringLiteral("\n\nOut-of-scene guesses and manual changes:\n");
    lines.clear();
    for (const WrongSceneIndicatorRecord& i : indicators) {
        QString line = QStringLiteral("- ");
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
        QStringList parts{scene.name + QStringLiteral(": moods=") + joinedOr(sceneMoodNames(scene), QStringLiteral("all")) +
            QStringLiteral(", locations=") + joinedOr(sceneLocationNames(scene), QStringLiteral("all"))};
        if (hasDescription(scene)) {
            parts.push_back(QStringLiteral("description: ") + *scene.description);
        }
        if (hasTags(scene)) {
            parts.push_back(QStringLiteral("tags: ") + scene.tags->join(QStringLiteral(", ")));
        }
        lines.push_back(parts.join(QStringLiteral(" | ")));
    }
    m += lines.join(u'\n');
    m += QStringLiteral("\n\nDetermine which scene best fits. Call suggestSceneChange with sceneName, moodOrLocation "
                        "(from the most recent indicator), and reason.\n");
    return m;
}

// ---- declarations and body ----

Value LLMProvider::moodDeclarations(const Scene& scene) const
{
    return Value::array({guessDeclaration("mood", sceneMoodNames(scene), allMoodNames()), _moodUnchangedDeclaration});
}

Value LLMProvider::locationDeclarations(const Scene& scene) const
{
    return Value::array({guessDeclaration("location", sceneLocationNames(scene), allLocationNames()),
        _locationUnchangedDeclaration});
}

Value LLMProvider::sceneDeclarations(const std::vector<Scene>& activeScenes) const
{
    QStringList names;
    for (const Scene& scene : activeScenes) {
        names.push_back(scene.name);
    }
    Value props = Value::object();
    props["sceneName"] = property("string", names, "The scene name from the active scenes list that matches the user's command.");
    props["reason"] = property("string", std::nullopt, "Why you think the user wants this scene.");
    return Value::array({declaration("sceneChanged", "Report that the user gave a direct command to change the scene.",
                             std::move(props), {"sceneName", "reason"}),
        _sceneUnchangedDeclaration});
}

Value LLMProvider::wrongSceneDeclarations()
{
    Value props = Value::object();
    props["sceneName"] = property("string", std::nullopt, "Scene name from the available scenes list");
    props["moodOrLocation"] = property("string", std::nullopt,
        "The most recent mood or location the user indicated (from indicators)");
    props["reason"] = property("string", std::nullopt, "Brief explanation of why this scene fits");
    return Value::array({declaration("suggestSceneChange",
        "Suggest a scene change and mood/location based on transcript and indicators.", std::move(props),
        {"sceneName", "moodOrLocation", "reason"})});
}

Value LLMProvider::requestBody(const QString& prompt, const QString& message, Value declarations)
{
    Value names = Value::array();
    for (const Value& d : declarations) {
        names.push_back(d["name"]);
    }
    Value body = Value::object();
    body["system_instruction"] = {{"parts", Value::array({{{"text", s(prompt)}}})}};
    body["contents"] = Value::array({{{"role", "user"}, {"parts", Value::array({{{"text", s(message)}}})}}});
    body["tools"] = Value::array({{{"functionDeclarations", std::move(declarations)}}});
    body["tool_config"] = {{"function_calling_config", {{"mode", "ANY"}, {"allowed_function_names", std::move(names)}}}};
    body["safetySettings"] =
        Value::array({{{"category", "HARM_CATEGORY_DANGEROUS_CONTENT"}, {"threshold", "BLOCK_NONE"}}});
    return body;
}

QByteArray LLMProvider::encodeBody(const Value& body)
{
    return QByteArray::fromStdString(body.dump(-1, ' ', false, Value::error_handler_t::replace));
}

// ---- answers ----

void LLMProvider::handleAnswer(Kind kind, const QByteArray& answerText, const RequestContext& context)
{
    const std::optional<Value> data = value::parse(answerText.toStdString());
    if (!data || !data->is_object()) {
        throw NotRetryable(QStringLiteral("Answer was not a JSON object: ") + QString::fromUtf8(answerText.left(200)));
    }
    if (const Value* error = value::find(*data, "error")) {
        const Value* message = value::find(*error, "message");
        throw NotRetryable(QStringLiteral("API Error: ") +
            (message && message->is_string() ? q(*message)
                                             : QString::fromStdString(message ? message->dump() : std::string("null"))));
    }
    const Value* candidates = value::find(*data, "candidates");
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
        const Value* textValue = value::find((*parts)[0], "text");
        if (textValue && textValue->is_string()) {
            const QString text = q(*textValue);
            if (text.contains(QLatin1String("```")) || text.contains(QString::fromStdString(k + "Changed")) ||
                text.contains(QString::fromStdString(k + "Unchanged"))) {
                if (auto call = callFromText(kind, text, context.activeScenes)) {
                    calls.push_back(std::move(*call));
                }
            }
        }
    }
    if (calls.empty()) {
        return;
    }
    const Value& call = calls.front();
    const QString name = call.contains("name") && call["name"].is_string() ? q(call["name"]) : QString();
    const Value args = call.contains("args") && call["args"].is_object() ? call["args"] : Value::object();
    const QString reason = textArg(args, "reason").value_or(QStringLiteral("(missing)"));
    if (name == QString::fromStdString(k + "Unchanged")) {
        if (kind == Kind::location) {
            locationUnchanged(reason);
        } else if (kind == Kind::mood) {
            moodUnchanged(reason);
        } else {
            sceneUnchanged(reason);
        }
        return;
    }
    if (name == QString::fromStdString(k + "Changed")) {
        if (kind == Kind::scene) {
            handleSceneChanged(args, context);
        } else {
            handleChangedGuess(kind, args, context);
        }
        return;
    }
    throw NotRetryable(QStringLiteral("Function not implemented: ") + name);
}

LlmTrainingData LLMProvider::trainingRecord(Kind kind, const RequestContext& context, const Value& args,
    const std::optional<QString>& generalGuess, const std::optional<QString>& sceneGuess, const QString& chosen,
    const QString& reason, bool imperative) const
{
    LlmTrainingData record;
    record.prompt = context.promptText;
    record.generalGuess = generalGuess ? generalGuess : std::optional<QString>(chosen);
    record.sceneGuess = sceneGuess;
    record.reason = reason;
    record.imperative = imperative;
    record.outcome = LlmGuessOutcome::pending;
    record.context.currentScene = context.scene.name;
    record.context.currentMood = moodName(context.mood);
    record.context.currentLocation = locationDisplayName(context.location);
    record.context.allowedMoods = sceneMoodNames(context.scene);
    record.context.allowedLocations = sceneLocationNames(context.scene);
    record.context.promptQueue = promptQueueSnapshot();
    record.promptVersion = kind == Kind::mood ? QStringLiteral("mood_prompt") : QStringLiteral("location_prompt");
    record.guessType = QString::fromLatin1(kindLabel(kind));
    record.guessConfidence = confidenceOf(args);
    return record;
}

void LLMProvider::handleChangedGuess(Kind kind, const Value& args, const RequestContext& context)
{
    const bool isMood = kind == Kind::mood;
    const std::string k = kindLabel(kind);
    const QString reason = textArg(args, "reason").value_or(QStringLiteral("(missing)"));
    auto markGuess = [&] { (isMood ? _lastMoodGuess : _lastLocationGuess) = _clock.monotonic(); };

    std::optional<QString> chosen;
    std::optional<QString> sceneGuess;
    std::optional<QString> generalGuess;
    bool imperative = false;
    if (args.contains(k + "GeneralGuess")) {
        sceneGuess = textArg(args, (k + "SceneGuess").c_str());
        generalGuess = textArg(args, (k + "GeneralGuess").c_str());
        imperative = args.contains("imperative") && args["imperative"].is_boolean() && args["imperative"].get<bool>();
        if (imperative) {
            chosen = generalGuess;
        } else if (sceneGuess && generalGuess) {
            if (sceneGuess->compare(*generalGuess, Qt::CaseInsensitive) == 0) {
                chosen = generalGuess;
            } else {
                printLine((isMood ? QStringLiteral("Mood") : QStringLiteral("Location")) +
                    QStringLiteral(" not applied: scene guess '") + *sceneGuess + QStringLiteral("' != general guess '") +
                    *generalGuess + QStringLiteral("' (may be wrong scene)"));
                _wrongSceneIndicators.send(WrongSceneIndicatorEvent{context.promptText, *generalGuess});
                markGuess();
                _trainingData.send(
                    trainingRecord(kind, context, args, generalGuess, sceneGuess, *generalGuess, reason, imperative));
                return;
            }
        }
    } else if (auto direct = textArg(args, k.c_str())) {
        chosen = direct;
        imperative = true;
    }
    if (!chosen) {
        return;
    }

    bool allowed = false;
    QString resolvedName;
    if (isMood) {
        const std::optional<GameMood> mood = parseMood(*chosen);
        if (!mood) {
            return;
        }
        const GameMood asAllowed = *mood == GameMood::InitiativeCheck ? GameMood::Fighting : *mood;
        allowed = !context.scene.moods || std::any_of(context.scene.moods->begin(), context.scene.moods->end(),
            [&](GameMood m) { return (m == GameMood::InitiativeCheck ? GameMood::Fighting : m) == asAllowed; });
        resolvedName = moodName(*mood);
    } else {
        const std::optional<GameLocation> location = resolveLocation(*chosen);
        if (!location) {
            return;
        }
        allowed = !context.scene.locations ||
            std::find(context.scene.locations->begin(), context.scene.locations->end(), *location) !=
                context.scene.locations->end();
        resolvedName = locationDisplayName(*location);
    }

    markGuess();
    LlmTrainingData record = trainingRecord(kind, context, args, generalGuess, sceneGuess, *chosen, reason, imperative);
    if (!imperative && !allowed) {
        _trainingData.send(std::move(record));
        return;
    }
    const QString utterance = _promptQueue.empty() ? context.promptText : _promptQueue.back();
    clearPromptQueue();
    if (isMood) {
        moodChanged(resolvedName, utterance, reason, std::move(record));
    } else {
        locationChanged(resolvedName, utterance, reason, std::move(record));
    }
}

void LLMProvider::handleSceneChanged(const Value& args, const RequestContext& context)
{
    const std::optional<QString> name = textArg(args, "sceneName");
    if (!name) {
        return;
    }
    for (const Scene& scene : context.activeScenes) {
        if (scene.name.compare(*name, Qt::CaseInsensitive) == 0) {
            sceneChanged(scene, textArg(args, "reason").value_or(QStringLiteral("(missing)")));
            return;
        }
    }
}

void LLMProvider::moodChanged(const QString& moodName, const QString& utterance, const QString& reason,
    std::optional<LlmTrainingData> trainingData)
{
    printLine(QStringLiteral("Mood changed to ") + moodName);
    printLine(QStringLiteral("Source : ") + utterance);
    printLine(QStringLiteral("Reason: ") + reason);
    printLine(QString());
    const std::optional<GameMood> mood = moodByName(moodName);
    if (!mood) {
        return;
    }
    clearPromptQueue();
    _moodChanges.send(MoodChange{*mood == GameMood::InitiativeCheck ? GameMood::Fighting : *mood, utterance,
        std::move(trainingData)});
}

void LLMProvider::locationChanged(const QString& locationName, const QString& utterance, const QString& reason,
    std::optional<LlmTrainingData> trainingData)
{
    printLine(QStringLiteral("Location changed to ") + locationName);
    printLine(QStringLiteral("Source : ") + utterance);
    printLine(QStringLiteral("Reason: ") + reason);
    printLine(QString());
    const std::optional<GameLocation> location = resolveLocation(locationName);
    if (!location) {
        return;
    }
    clearPromptQueue();
    _locationChanges.send(LocationChange{*location, utterance, std::move(trainingData)});
}

void LLMProvider::sceneChanged(const Scene& scene, const QString& reason)
{
    printLine(QStringLiteral("Scene changed to ") + scene.name);
    printLine(QStringLiteral("Reason: ") + reason);
    printLine(QString());
    _sceneChanges.send(SceneChange{scene, reason});
}

void LLMProvider::moodUnchanged(const QString& reason)
{
    printLine(QStringLiteral("Mood unchanged: ") + reason);
}

void LLMProvider::locationUnchanged(const QString&)
{
    printLine(QStringLiteral("Location unchanged"));
}

void LLMProvider::sceneUnchanged(const QString&)
{
    printLine(QStringLiteral("Scene unchanged"));
}

// ---- wrong scene ----

Task<std::optional<WrongSceneSuggestion>> LLMProvider::evaluateWrongScene(std::vector<Scene> activeScenes,
    Scene currentScene, std::vector<WrongSceneIndicatorRecord> indicators, std::vector<TranscriptionRecord> transcriptions)
{
    const Value body = requestBody(wrongSceneEvaluationPrompt(),
        wrongSceneMessage(activeScenes, currentScene, indicators, transcriptions), wrongSceneDeclarations());
    auto alive = _alive.guard();
    const HttpResponse response = co_await postToProxy(body);
    if (!alive) {
        co_return std::nullopt;
    }
    if (response.status != 200) {
        printLine(QStringLiteral("evaluateWrongScene failed: ") + response.text());
        co_return std::nullopt;
    }
    const std::optional<Value> data = value::parse(response.text().toStdString());
    if (!data) {
        throw Exception("evaluateWrongScene: answer was not valid JSON");
    }
    if (const Value* error = value::find(*data, "error")) {
        printLine(QStringLiteral("evaluateWrongScene API error: ") + QString::fromStdString(error->dump()));
        co_return std::nullopt;
    }
    const Value* candidates = value::find(*data, "candidates");
    if (!candidates || !candidates->is_array() || candidates->empty()) {
        co_return std::nullopt;
    }
    const Value* content = value::find((*candidates)[0], "content");
    const Value* parts = content ? value::find(*content, "parts") : nullptr;
    if (!parts || !parts->is_array()) {
        co_return std::nullopt;
    }
    for (const Value& part : *parts) {
        const Value* call = value::find(part, "functionCall");
        if (!call) {
            continue;
        }
        // Only the first call counts.
        const Value* name = value::find(*call, "name");
        const Value* args = value::find(*call, "args");
        if (!name || !name->is_string() || name->get<std::string>() != "suggestSceneChange" || !args) {
            co_return std::nullopt;
        }
        const std::optional<QString> sceneName = textArg(*args, "sceneName");
        const std::optional<QString> moodOrLocation = textArg(*args, "moodOrLocation");
        if (!sceneName || !moodOrLocation) {
            co_return std::nullopt;
        }
        co_return WrongSceneSuggestion{*moodOrLocation, *sceneName};
    }
    co_return std::nullopt;
}

} // namespace lumro
