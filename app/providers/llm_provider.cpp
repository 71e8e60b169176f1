/*
 * Turns final utterances into mood, location and scene changes by asking a Gemini model through a
 * backend proxy. update() queues the utterance and makes one runKind() task per question;
 * requestOnce() posts it and hands the reply to handleAnswer(), whose handlers log the result and
 * send it on a stream. The prompt queue is shared state: an applied mood or location change
 * empties it, while a guess that is not applied leaves it to give the next prompt more context.
 * Coroutines that use members after a wait hold a guard from _alive and test it first, because the
 * provider can be destroyed meanwhile.
 */
#include "app/providers/llm_provider.h"

#include <algorithm>

#include "app/helpers/retry.h"
#include "app/platform/cloud.h"
#include "app/platform/logging.h"
#include "app/services/backend_functions.h"
#include "app/services/remote_config_service.h"

namespace lumro {

LLMProvider::LLMProvider() : LLMProvider(Options{}) {}

// The clock is bound as a reference, so one passed in must outlive the provider. It drives the
// timestamps, the delay, the retries and the timeout alike.
LLMProvider::LLMProvider(Options options) : _options(options), _clock(options.clock ? *options.clock : Clock::system()) {}

LLMProvider::~LLMProvider()
{
    // Ends the token while the members still exist, so that guards held by suspended coroutines
    // test false. Otherwise a reply arriving later would write to destroyed queues and streams.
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
    // The service is asked again on each call, so a retried request picks up the prompt text
    // current at that attempt. The three getters below work the same way.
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
    // One change often clears twice, first in update() or handleChangedGuess() and then in
    // moodChanged() or locationChanged(). Returning here keeps the second pass out of the log.
    if (_promptQueue.empty()) {
        return;
    }
    printLine(QStringLiteral("LLMProvider: clearing prompt queue (was %1 items)").arg(_promptQueue.size()));
    _promptQueue.clear();
}

std::optional<QStringList> LLMProvider::promptQueueSnapshot() const
{
    // An empty queue is reported as no value rather than as an empty list, and trainingRecord()
    // stores it that way.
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
        // The age test is needed although addToQueue() prunes, because pruning happens only when
        // an utterance arrives. After 70 s of silence the old entries are still stored but left
        // out here; an age of exactly 60000 ms still counts.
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
    // Guesses that were not applied count too, since handleChangedGuess() stamps the time for them
    // as well. The initiative shortcut leaves the stamp alone, and before the first guess the
    // result is false.
    return _lastMoodGuess && _clock.monotonic() - *_lastMoodGuess <= kRecentWindow;
}

bool LLMProvider::hasRecentLocationGuess() const
{
    return _lastLocationGuess && _clock.monotonic() - *_lastLocationGuess <= kRecentWindow;
}

// Feeds two containers with different limits: _promptQueue is bounded by count, _timedPrompts by
// age. With five utterances queued, a sixth pushes out the oldest. Clearing the queue after a
// change does not touch the timed list.
void LLMProvider::addToQueue(const QString& utterance)
{
    if (_promptQueue.size() >= kPromptQueueLimit) {
        _promptQueue.pop_front();
    }
    _promptQueue.push_back(utterance);
    const Millis now = _clock.monotonic();
    _timedPrompts.emplace_back(utterance, now);
    // Entries are appended in monotonic time order, so the loop can stop at the first one still
    // inside the window.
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
    // A copy, because finishing updates erase themselves from _runningUpdates while this loop is
    // suspended. The shared pointers also keep the completers valid if the provider goes away
    // during the wait.
    const auto waitFor = _runningUpdates;
    for (const auto& running : waitFor) {
        co_await *running; // never fails: completed in every outcome
    }
    if (!alive) {
        co_return;
    }
    auto mine = std::make_shared<Completer<void>>();
    _runningUpdates.push_back(mine);
    // Must run on each way out of the code below, or later updates waiting on this completer would
    // never resume. The lambda owns its guard and completer, so completing works even when the
    // provider is gone.
    auto finish = [this, alive, mine] {
        if (alive) {
            std::erase(_runningUpdates, mine);
        }
        mine->complete();
    };

    try {
        // Has to be worked out before scene is moved into the context further down. A scene
        // without a mood list allows fighting.
        const bool fightingAllowed =
            !scene.moods || std::find(scene.moods->begin(), scene.moods->end(), GameMood::Fighting) != scene.moods->end();
        const QString lower = utterance.toLower();
        // "Everyone, roll for initiative!" matches after lower-casing and switches to Fighting
        // without a request. The two words may stand anywhere in the text. Such an utterance
        // enters neither the queue nor the history.
        if (lower.contains(QLatin1String("roll")) && lower.contains(QLatin1String("initiative")) && fightingAllowed) {
            clearPromptQueue();
            moodChanged(QStringLiteral("Fighting"), utterance, QStringLiteral("manual"));
            finish();
            co_return;
        }

        addToQueue(utterance);
        // promptText() has to follow addToQueue() so that the new utterance is the last part of
        // the prompt. The context is a snapshot: clearing the queue later does not change what the
        // requests carry.
        RequestContext context{promptText(), location, mood, std::move(scene), std::move(activeScenes)};
        printLine(QStringLiteral("Current location: ") + locationToString(location));
        printLine(QStringLiteral("  Current mood: ") + moodToString(mood));
        printLine(QStringLiteral("  Prompt queue (%1): ").arg(_promptQueue.size()) + context.promptText);
        // Trims to 10 entries before the push, so the history holds at most 11, the newest being
        // the current utterance.
        while (_history.size() > kHistoryLimit - 1) {
            _history.pop_front();
        }
        _history.push_back(utterance);

        Task<> locationRequest = runKind(Kind::location, context);
        // The mood and scene requests are made only 50 ms after the location request. The provider
        // may be destroyed during this pause, so the guard is tested before runKind() is called on
        // it again.
        co_await delay(kMoodRequestDelay, _clock);
        if (!alive) {
            // The location task is awaited even now, so that it has ended before this frame is
            // released. The completer is then completed directly, as there is no list left to
            // erase it from.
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
    // A plain lambda rather than a coroutine: it only calls requestOnce(), which copies its
    // arguments into its own frame, so no running task depends on the lambda's captures. Once the
    // provider is gone, a further attempt gets an empty task that succeeds, which ends the
    // retrying.
    auto attempt = [this, alive, kind, context]() -> Task<> {
        if (!alive) {
            return []() -> Task<> { co_return; }();
        }
        return requestOnce(kind, context);
    };
    co_await runRequestSafely(withRetry<void>(attempt, RetryConfiguration{3, Millis(250), false}, clock),
        QString::fromLatin1(kindLabel(kind)));
}

// Absorbs the failure of one request so that update() still awaits the other two. Errors thrown
// while an answer is applied end up here as well.
Task<> LLMProvider::runRequestSafely(Task<> request, QString label)
{
    try {
        co_await request;
    } catch (...) {
        const QString error = describeException(std::current_exception());
        if (error.contains(QLatin1String("RESOURCE_EXHAUSTED")) || error.contains(QLatin1String("\"code\": 429"))) {
            printLine(QStringLiteral("LLMProvider: ") + label
                + QStringLiteral(" request skipped due to Gemini quota/rate limit (429 RESOURCE_EXHAUSTED)."));
        } else {
            printLine(QStringLiteral("LLMProvider: ") + label + QStringLiteral(" request failed: ") + error);
        }
    }
}

// Each retry runs this from the start, so prompt, message and declarations are rebuilt while the
// context stays fixed. The context is taken by value because it is read after the wait.
Task<> LLMProvider::requestOnce(Kind kind, RequestContext context)
{
    auto alive = _alive.guard();
    Value body;
    switch (kind) {
    case Kind::location:
        body = LlmRequestBuilder::requestBody(locationPrompt(), LlmRequestBuilder::locationMessage(context),
            _requests.locationDeclarations(context.scene));
        break;
    case Kind::mood:
        body = LlmRequestBuilder::requestBody(moodPrompt(), LlmRequestBuilder::moodMessage(context, transcriptHistory()),
            _requests.moodDeclarations(context.scene));
        break;
    case Kind::scene:
        body = LlmRequestBuilder::requestBody(scenePrompt(), LlmRequestBuilder::sceneMessage(context),
            _requests.sceneDeclarations(context.activeScenes));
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
        // A 503 takes the first throw and a 429 the second. The response body is part of the
        // message, which gives runRequestSafely() the quota text to look for.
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
    // Fetching the token can outlast the provider. A response has to be returned, so this path
    // throws instead of returning early.
    if (!alive) {
        throw Exception("LLMProvider was disposed");
    }
    const Millis limit = _options.requestTimeout;
    HttpHeaders headers;
    headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8"));
    headers.emplace_back(QStringLiteral("Authorization"), bearer);
    // The same limit goes to the HTTP call and to the surrounding timeout. With the default of
    // 30000 ms the message reads "30 s"; the division drops fractions of a second.
    co_return co_await withTimeout(functions().post(QStringLiteral("/proxy_gemini"), std::move(headers), std::move(body),
                                       limit),
        limit, "Language-model request timed out after " + std::to_string(limit.count() / 1000) + " s", _clock);
}

// ---- answers ----

void LLMProvider::handleAnswer(Kind kind, const QByteArray& answerText, const RequestContext& context)
{
    const std::optional<LlmCall> call = llm_answer::read(kind, answerText, context.activeScenes);
    if (!call) {
        return;
    }
    // The function names are built from the label: a mood request accepts "moodUnchanged" and
    // "moodChanged", and another name is refused. The labels must therefore match the names
    // declared in the request builder.
    const std::string k = kindLabel(kind);
    const QString& name = call->name;
    const Value& args = call->args;
    const QString reason = llm_answer::textArg(args, "reason").value_or(QStringLiteral("(missing)"));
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

// Describes a guess against the context it was made in, except for the prompt queue, which is read
// live. Callers must therefore build the record before clearing the queue. Scene requests do not
// come through here, so a kind other than mood means location.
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
    record.guessConfidence = llm_answer::confidenceOf(args);
    return record;
}

// Settles on one name, checks it against the scene, then either applies it or only records it. An
// answer without a usable name returns early and leaves the guess time, queue and streams
// untouched.
void LLMProvider::handleChangedGuess(Kind kind, const Value& args, const RequestContext& context)
{
    const bool isMood = kind == Kind::mood;
    const std::string k = kindLabel(kind);
    const QString reason = llm_answer::textArg(args, "reason").value_or(QStringLiteral("(missing)"));
    auto markGuess = [&] { (isMood ? _lastMoodGuess : _lastLocationGuess) = _clock.monotonic(); };

    std::optional<QString> chosen;
    std::optional<QString> sceneGuess;
    std::optional<QString> generalGuess;
    bool imperative = false;
    if (args.contains(k + "GeneralGuess")) {
        sceneGuess = llm_answer::textArg(args, (k + "SceneGuess").c_str());
        generalGuess = llm_answer::textArg(args, (k + "GeneralGuess").c_str());
        // The type is tested before get<bool>(), which would throw on a value such as the string
        // "true". Anything but a real boolean counts as not imperative.
        imperative = args.contains("imperative") && args["imperative"].is_boolean() && args["imperative"].get<bool>();
        if (imperative) {
            chosen = generalGuess;
        } else if (sceneGuess && generalGuess) {
            // Guesses differing only in case agree. With scene guess "Casual" and general guess
            // "Fighting" nothing is applied: the general guess goes out as a wrong-scene indicator
            // and in a training record, and the queue is kept.
            if (sceneGuess->compare(*generalGuess, Qt::CaseInsensitive) == 0) {
                chosen = generalGuess;
            } else {
                printLine((isMood ? QStringLiteral("Mood") : QStringLiteral("Location"))
                    + QStringLiteral(" not applied: scene guess '") + *sceneGuess + QStringLiteral("' != general guess '")
                    + *generalGuess + QStringLiteral("' (may be wrong scene)"));
                _wrongSceneIndicators.send(WrongSceneIndicatorEvent{context.promptText, *generalGuess});
                markGuess();
                _trainingData.send(trainingRecord(kind, context, args, generalGuess, sceneGuess, *generalGuess, reason,
                    imperative));
                return;
            }
        }
    } else if (auto direct = llm_answer::textArg(args, k.c_str())) {
        // An answer with a single argument named after the kind, such as {"mood": "Casual"}, is
        // treated as a command, so the scene's list cannot refuse it.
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
        // InitiativeCheck and Fighting count as one mood on both sides of the comparison. A scene
        // listing only InitiativeCheck therefore allows a Fighting guess.
        const GameMood asAllowed = *mood == GameMood::InitiativeCheck ? GameMood::Fighting : *mood;
        allowed = !context.scene.moods
            || std::any_of(context.scene.moods->begin(), context.scene.moods->end(),
                [&](GameMood m) { return (m == GameMood::InitiativeCheck ? GameMood::Fighting : m) == asAllowed; });
        resolvedName = moodName(*mood);
    } else {
        const std::optional<GameLocation> location = llm_answer::resolveLocation(*chosen);
        if (!location) {
            return;
        }
        allowed = !context.scene.locations
            || std::find(context.scene.locations->begin(), context.scene.locations->end(), *location)
                != context.scene.locations->end();
        resolvedName = locationDisplayName(*location);
    }

    markGuess();
    // Built before clearPromptQueue() below, because it takes a snapshot of the queue.
    LlmTrainingData record = trainingRecord(kind, context, args, generalGuess, sceneGuess, *chosen, reason, imperative);
    // Only guesses are bound by the scene's list; a direct command is applied even when the scene
    // does not allow it. A refused guess leaves the queue in place.
    if (!imperative && !allowed) {
        _trainingData.send(std::move(record));
        return;
    }
    // The newest queued utterance is reported as the source. If another answer has already emptied
    // the queue, the whole prompt text stands in for it.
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
    const std::optional<QString> name = llm_answer::textArg(args, "sceneName");
    if (!name) {
        return;
    }
    // Names are matched, ignoring case, against the scenes sent with the request, and the first
    // match wins. A name outside that list is dropped without a change.
    for (const Scene& scene : context.activeScenes) {
        if (scene.name.compare(*name, Qt::CaseInsensitive) == 0) {
            sceneChanged(scene, llm_answer::textArg(args, "reason").value_or(QStringLiteral("(missing)")));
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
    const std::optional<GameMood> mood = llm_answer::moodByName(moodName);
    if (!mood) {
        return;
    }
    // Clears here too, since this method is public and can be called without handleChangedGuess().
    // An unknown name has already returned and leaves the queue as it was.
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
    const std::optional<GameLocation> location = llm_answer::resolveLocation(locationName);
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
    // The body is complete before the first wait, so nothing of the provider is needed for it
    // afterwards. This request bypasses runKind(), so it is neither retried nor shielded from
    // exceptions.
    const Value body = LlmRequestBuilder::requestBody(wrongSceneEvaluationPrompt(),
        LlmRequestBuilder::wrongSceneMessage(activeScenes, currentScene, indicators, transcriptions),
        LlmRequestBuilder::wrongSceneDeclarations());
    auto alive = _alive.guard();
    const HttpResponse response = co_await postToProxy(body);
    if (!alive) {
        co_return std::nullopt;
    }
    if (response.status != 200) {
        printLine(QStringLiteral("evaluateWrongScene failed: ") + response.text());
        co_return std::nullopt;
    }
    co_return llm_answer::readWrongScene(response.text());
}

} // namespace lumro
