#include <gtest/gtest.h>

#include <QFile>

#include "app/platform/event_loop.h"
#include "app/providers/llm_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/remote_config_service.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"

using namespace lumro;
using lumro::test::FakeCloudAuth;
using lumro::test::FakeHttpClient;
using lumro::test::LogCapture;

namespace {

QByteArray answerWithParts(Value parts)
{
    Value answer = {{"candidates", Value::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}}})}};
    return QByteArray::fromStdString(answer.dump());
}

QByteArray callAnswer(const std::string& name, Value args)
{
    return answerWithParts(Value::array({{{"functionCall", {{"name", name}, {"args", std::move(args)}}}}}));
}

QByteArray textAnswer(const std::string& text)
{
    return answerWithParts(Value::array({{{"text", text}}}));
}

Value bodyOf(const HttpRequest& request)
{
    return Value::parse(request.body.toStdString());
}

// The first allowed function name tells the kind of a request.
std::string kindOf(const HttpRequest& request)
{
    const std::string first = bodyOf(request)["tool_config"]["function_calling_config"]["allowed_function_names"][0];
    return first.substr(0, first.find("Changed") == std::string::npos ? first.size() : first.find("Changed"));
}

Scene tavernScene()
{
    return Scene(QStringLiteral("Tavern Night"), std::vector<GameLocation>{GameLocation::Tavern, GameLocation::City},
        std::vector<GameMood>{GameMood::Casual, GameMood::Ominous, GameMood::Fighting}, std::nullopt,
        QStringLiteral("Drinks, songs and the odd brawl"), QStringList{QStringLiteral("social"), QStringLiteral("indoor")});
}

Scene dungeonScene()
{
    return Scene(QStringLiteral("Dungeon Crawl"), std::vector<GameLocation>{GameLocation::Dungeon, GameLocation::Cave},
        std::nullopt);
}

struct LlmFixture {
    LlmFixture()
    {
        // Local prompt texts only: the prompt fetch finds none, and is not counted below.
        http.enqueue(404, "{}");
        bool loaded = false;
        auto init = [](RemoteConfigService& c, bool& d) -> Task<> {
            co_await c.initialize();
            d = true;
        }(config, loaded);
        EXPECT_TRUE(loaded);
        http.requests.clear();
        auth.signInAs(CloudUser{QStringLiteral("u1"), {}, {}});
        http.setHandler([this](const HttpRequest& request) {
            const std::string kind = kindOf(request);
            if (auto it = answers.find(kind); it != answers.end()) {
                return HttpResponse{it->second.first, it->second.second, QStringLiteral("application/json; charset=utf-8")};
            }
            return HttpResponse{200, callAnswer(kind + "Unchanged", {{"reason", "nothing new"}}),
                QStringLiteral("application/json")};
        });
        subscriptions.push_back(llm.onMoodChange().subscribe([this](const MoodChange& c) { moods.push_back(c); }));
        subscriptions.push_back(
            llm.onLocationChange().subscribe([this](const LocationChange& c) { locations.push_back(c); }));
        subscriptions.push_back(llm.onSceneChange().subscribe([this](const SceneChange& c) { scenes.push_back(c); }));
        subscriptions.push_back(
            llm.onWrongSceneIndicator().subscribe([this](const WrongSceneIndicatorEvent& e) { indicators.push_back(e); }));
        subscriptions.push_back(llm.onLlmTrainingData().subscribe([this](const LlmTrainingData& d) { training.push_back(d); }));
    }

    void answer(const std::string& kind, QByteArray body, int status = 200) { answers[kind] = {status, std::move(body)}; }

    // Classifies one utterance and lets virtual time run until the update has finished.
    void classify(const QString& utterance, const Scene& scene = Scene::noScene(), std::vector<Scene> active = {},
        GameLocation location = GameLocation::Unspecified, GameMood mood = GameMood::Casual, Millis run = Millis(1000))
    {
        bool done = false;
        auto task = [](Task<> t, bool& d) -> Task<> {
            co_await t;
            d = true;
        }(llm.update(utterance, location, mood, scene, std::move(active)), done);
        clock.advance(run);
        ASSERT_TRUE(done);
    }

    [[nodiscard]] std::size_t requestsOf(const std::string& kind) const
    {
        return std::count_if(http.requests.begin(), http.requests.end(),
            [&](const HttpRequest& r) { return kindOf(r) == kind; });
    }

    [[nodiscard]] bool printed(const QString& line) const { return log.lines.contains(line); }

    LogCapture log;
    VirtualClock clock;
    FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    FakeCloudAuth auth;
    RemoteConfigService config{[](const QString& key) { return QStringLiteral("PROMPT ") + key.section(u'/', -1); },
        &functions, clock};
    LLMProvider llm{LLMProvider::Options{&functions, &auth, &config, &clock}};
    std::map<std::string, std::pair<int, QByteArray>> answers;
    std::vector<Subscription> subscriptions;
    std::vector<MoodChange> moods;
    std::vector<LocationChange> locations;
    std::vector<SceneChange> scenes;
    std::vector<WrongSceneIndicatorEvent> indicators;
    std::vector<LlmTrainingData> training;
};

// ---- request bodies ----

void expectGolden(const QString& name, const QByteArray& actual)
{
    const QString path = QStringLiteral(LUMRO_GOLDEN_DIR "/") + name + QStringLiteral(".json");
    QFile file(path);
    if (qEnvironmentVariableIsSet("LUMRO_UPDATE_GOLDEN")) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(actual);
        return;
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_EQ(file.readAll().toStdString(), actual.toStdString()) << name.toStdString();
}

TEST(LlmRequests, BodiesMatchTheGoldenFilesByteForByte)
{
    struct Case {
        QString name;
        Scene scene;
        std::vector<Scene> active;
    };
    const std::vector<Case> cases{
        {QStringLiteral("no_scene"), Scene::noScene(), {}},
        {QStringLiteral("restricted_scene"), tavernScene(), {tavernScene(), dungeonScene()}},
    };
    for (const Case& c : cases) {
        LlmFixture f;
        f.classify(QStringLiteral("We walk into the Inn \u2014 \"finally\""), Scene::noScene(), {});
        f.classify(QStringLiteral("the bard starts to sing"), c.scene, c.active, GameLocation::MagicWild,
            GameMood::Whimsical);
        ASSERT_EQ(f.http.requests.size(), 6u);
        for (std::size_t i = 3; i < 6; ++i) {
            const HttpRequest& r = f.http.requests[i];
            EXPECT_EQ(r.method, QStringLiteral("POST"));
            EXPECT_EQ(r.url, QStringLiteral("http://backend/proxy_gemini"));
            EXPECT_EQ(r.headers, (HttpHeaders{{QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")},
                                     {QStringLiteral("Authorization"), QStringLiteral("Bearer token-u1")}}));
            EXPECT_EQ(r.timeout, Millis(30000));
            expectGolden(QString::fromStdString(kindOf(r)) + u'_' + c.name, r.body);
        }
        EXPECT_EQ(kindOf(f.http.requests[3]), "location") << "location is asked first";

        const QDateTime at(QDate(2026, 3, 4), QTime(20, 15, 7, 42), Qt::LocalTime);
        std::vector<WrongSceneIndicatorRecord> indicators;
        std::vector<TranscriptionRecord> transcriptions;
        if (!c.active.empty()) {
            indicators = {{QStringLiteral("Cave"), QStringLiteral("we climb down\n\ninto the cave"), at},
                {QStringLiteral("Fighting"), std::nullopt, at.addSecs(5)}};
            transcriptions = {{at, QStringLiteral("we climb down")}, {at.addSecs(2), QStringLiteral("into the cave")}};
        }
        auto evaluation = f.llm.evaluateWrongScene(c.active, c.scene, indicators, transcriptions);
        ASSERT_EQ(f.http.requests.size(), 7u);
        expectGolden(QStringLiteral("wrong_scene_") + c.name, f.http.requests[6].body);
    }
}

TEST(LlmRequests, SceneWithoutListsOffersEverything)
{
    LlmFixture f;
    f.classify(QStringLiteral("hello"), Scene(QStringLiteral("Open"), std::nullopt, std::nullopt, std::nullopt, QString()));
    const Value mood = bodyOf(f.http.requests[1]);
    const Value location = bodyOf(f.http.requests[0]);
    const std::string moodText = mood["contents"][0]["parts"][0]["text"];
    const std::string locationText = location["contents"][0]["parts"][0]["text"];
    EXPECT_NE(moodText.find("\nCurrent scene: Open\nCurrent location: No Location"), std::string::npos)
        << "an empty description adds no scene info";
    EXPECT_NE(moodText.find("Moods allowed in this scene: All moods (no scene restriction)"), std::string::npos);
    EXPECT_NE(locationText.find("Locations allowed in this scene: All locations (no scene restriction)"), std::string::npos);
    const Value& moodProps = mood["tools"][0]["functionDeclarations"][0]["parameters"]["properties"];
    const Value& locationProps = location["tools"][0]["functionDeclarations"][0]["parameters"]["properties"];
    EXPECT_EQ(moodProps["moodSceneGuess"]["enum"], moodProps["moodGeneralGuess"]["enum"]);
    EXPECT_EQ(moodProps["moodGeneralGuess"]["enum"].size(), 7u);
    EXPECT_EQ(locationProps["locationSceneGuess"]["enum"], locationProps["locationGeneralGuess"]["enum"]);
    EXPECT_EQ(locationProps["locationGeneralGuess"]["enum"].size(), 22u);
}

TEST(LlmRequests, QueueKeepsFiveAndHistoryEleven)
{
    LlmFixture f;
    for (int i = 1; i <= 12; ++i) {
        f.classify(QStringLiteral("line %1").arg(i));
    }
    EXPECT_EQ(*f.llm.promptQueueSnapshot(),
        (QStringList{"line 8", "line 9", "line 10", "line 11", "line 12"}));
    const HttpRequest& lastMood = f.http.requests[f.http.requests.size() - 2];
    ASSERT_EQ(kindOf(lastMood), "mood");
    const std::string mood = bodyOf(lastMood)["contents"][0]["parts"][0]["text"];
    EXPECT_EQ(mood.substr(0, mood.find("\n\nCurrent scene")),
        "Recent transcript history:\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline "
        "11\nline 12");
    EXPECT_NE(mood.find("reason.\n\nline 8\n\nline 9\n\nline 10\n\nline 11\n\nline 12\n"), std::string::npos);
    EXPECT_TRUE(f.printed(QStringLiteral("  Prompt queue (5): line 8\n\nline 9\n\nline 10\n\nline 11\n\nline 12")));
    EXPECT_TRUE(f.printed(QStringLiteral("Current location: GameLocation.Unspecified")));
}

TEST(LlmRequests, PromptsFromPastMinuteAndRecentGuessesFollowVirtualTime)
{
    LlmFixture f;
    f.answer("mood", callAnswer("moodChanged", {{"moodSceneGuess", "Ominous"}, {"moodGeneralGuess", "Ominous"},
                                                   {"imperative", false}, {"reason", "dark"}}));
    f.classify(QStringLiteral("first"));
    EXPECT_TRUE(f.llm.hasRecentMoodGuess());
    EXPECT_FALSE(f.llm.hasRecentLocationGuess());
    f.clock.advance(Millis(59050)); // the guess (at 50 ms, with the mood request) is 60 s old now
    EXPECT_TRUE(f.llm.hasRecentMoodGuess());
    f.clock.advance(Millis(1));
    EXPECT_FALSE(f.llm.hasRecentMoodGuess());
    f.clock.advance(Millis(29999));
    f.classify(QStringLiteral("second"));
    EXPECT_EQ(f.llm.promptsFromPastMinute(), QStringList{QStringLiteral("second")});
}

// ---- answers ----

struct AnswerCase {
    const char* name;
    Scene scene;
    const char* kind;
    QByteArray answer;
    int status;
    std::vector<GameMood> moods;
    std::vector<GameLocation> locations;
    std::size_t indicators;
    std::size_t training; // records on the training stream
    const char* line;     // a console line that must appear ("" for none)
};

std::vector<AnswerCase> answerCases()
{
    const Scene ominousScene(QStringLiteral("Crypt"), std::nullopt, std::vector<GameMood>{GameMood::Ominous, GameMood::Fighting});
    return {
        {"Agreement", ominousScene, "mood",
            callAnswer("moodChanged", {{"moodSceneGuess", "Ominous"}, {"moodGeneralGuess", "ominous"},
                                          {"imperative", false}, {"reason", "eerie"}, {"guessConfidence", 0.8}}),
            200, {GameMood::Ominous}, {}, 0, 0, "Mood changed to Ominous"},
        {"Disagreement", Scene::noScene(), "mood",
            callAnswer("moodChanged", {{"moodSceneGuess", "Casual"}, {"moodGeneralGuess", "Fighting"},
                                          {"imperative", false}, {"reason", "swords"}}),
            200, {}, {}, 1, 1,
            "Mood not applied: scene guess 'Casual' != general guess 'Fighting' (may be wrong scene)"},
        {"CommandOutsideTheScene", ominousScene, "mood",
            callAnswer("moodChanged", {{"moodSceneGuess", "Ominous"}, {"moodGeneralGuess", "Whimsical"},
                                          {"imperative", true}, {"reason", "asked"}}),
            200, {GameMood::Whimsical}, {}, 0, 0, "Reason: asked"},
        {"InitiativeCheckIsFighting", ominousScene, "mood",
            callAnswer("moodChanged", {{"moodSceneGuess", "InitiativeCheck"}, {"moodGeneralGuess", "InitiativeCheck"},
                                          {"imperative", false}, {"reason", "dice"}}),
            200, {GameMood::Fighting}, {}, 0, 0, "Mood changed to InitiativeCheck"},
        {"AgreementOutsideTheScene", tavernScene(), "location",
            callAnswer("locationChanged", {{"locationSceneGuess", "Cave"}, {"locationGeneralGuess", "cave"},
                                              {"imperative", false}, {"reason", "dark"}}),
            200, {}, {}, 0, 1, ""},
        {"LocationByAlias", Scene::noScene(), "location",
            callAnswer("locationChanged", {{"locationSceneGuess", "Inn"}, {"locationGeneralGuess", "inn"},
                                              {"imperative", false}, {"reason", "ale"}}),
            200, {}, {GameLocation::Tavern}, 0, 0, "Location changed to Tavern"},
        {"MissingGuessDoesNothing", Scene::noScene(), "mood",
            callAnswer("moodChanged", {{"moodGeneralGuess", "Action"}, {"imperative", false}}), 200, {}, {}, 0, 0, ""},
        {"TextFallbackPicksFirstInIndexOrder", ominousScene, "mood",
            textAnswer("```\nmoodChanged(mood: \"Fighting\" or \"Casual\", reason: \"battle\")\n```"), 200,
            {GameMood::Casual}, {}, 0, 0, "Reason: battle"},
        {"TextFallbackUnchanged", Scene::noScene(), "location", textAnswer("locationUnchanged(reason: \"same\")"), 200,
            {}, {}, 0, 0, "Location unchanged"},
        {"CallAfterTextWins", Scene::noScene(), "mood",
            answerWithParts(Value::array({{{"text", "I will call moodChanged with Casual"}},
                {{"functionCall", {{"name", "moodChanged"}, {"args", {{"moodSceneGuess", "Action"},
                                                                         {"moodGeneralGuess", "Action"},
                                                                         {"imperative", false}}}}}}})),
            200, {GameMood::Action}, {}, 0, 0, "Reason: (missing)"},
        {"Unchanged", Scene::noScene(), "mood", callAnswer("moodUnchanged", {{"reason", "calm"}}), 200, {}, {}, 0, 0,
            "Mood unchanged: calm"},
        {"QuotaLine", Scene::noScene(), "mood",
            R"({"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}})", 429, {}, {}, 0, 0,
            "LLMProvider: mood request skipped due to Gemini quota/rate limit (429 RESOURCE_EXHAUSTED)."},
        {"UnknownFunction", Scene::noScene(), "mood", callAnswer("setMood", {{"mood", "Casual"}}), 200, {}, {}, 0, 0,
            "LLMProvider: mood request failed: Exception: Function not implemented: setMood"},
        {"ApiError", Scene::noScene(), "location", R"({"error":{"message":"bad key"}})", 200, {}, {}, 0, 0,
            "LLMProvider: location request failed: Exception: API Error: bad key"},
        {"Refused", Scene::noScene(), "location", "nope", 401, {}, {}, 0, 0,
            "LLMProvider: location request failed: Exception: Failed to get response: nope"},
    };
}

class LlmAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LlmAnswers, BecomeTheirEffects)
{
    const AnswerCase& c = GetParam();
    LlmFixture f;
    f.answer(c.kind, c.answer, c.status);
    f.classify(QStringLiteral("something happens"), c.scene);
    std::vector<GameMood> moods;
    for (const auto& m : f.moods) {
        moods.push_back(m.mood);
        EXPECT_EQ(m.utterance, QStringLiteral("something happens"));
        ASSERT_TRUE(m.trainingData);
        EXPECT_EQ(m.trainingData->outcome, LlmGuessOutcome::pending);
    }
    std::vector<GameLocation> locations;
    for (const auto& l : f.locations) {
        locations.push_back(l.location);
    }
    EXPECT_EQ(moods, c.moods);
    EXPECT_EQ(locations, c.locations);
    EXPECT_EQ(f.indicators.size(), c.indicators);
    EXPECT_EQ(f.training.size(), c.training);
    if (*c.line) {
        EXPECT_TRUE(f.printed(QString::fromUtf8(c.line))) << f.log.lines.join(u'\n').toStdString();
    }
    const bool applied = !c.moods.empty() || !c.locations.empty();
    EXPECT_EQ(f.llm.promptQueueSnapshot().has_value(), !applied) << "an applied change empties the queue";
    EXPECT_EQ(f.requestsOf(c.kind), 1u) << "a refused or malformed answer is not asked again";
}

INSTANTIATE_TEST_SUITE_P(Cases, LlmAnswers, ::testing::ValuesIn(answerCases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LlmAnswers, TrainingRecordCarriesTheGuessAndItsContext)
{
    LlmFixture f;
    f.answer("mood", callAnswer("moodChanged", {{"moodSceneGuess", "Casual"}, {"moodGeneralGuess", "Fighting"},
                                                   {"imperative", false}, {"reason", "swords"}, {"guessConfidence", "0.25"}}));
    f.classify(QStringLiteral("they draw swords"), tavernScene(), {}, GameLocation::Tavern, GameMood::Casual);
    ASSERT_EQ(f.training.size(), 1u);
    const LlmTrainingData& r = f.training[0];
    EXPECT_EQ(r.prompt, QStringLiteral("they draw swords"));
    EXPECT_EQ(r.generalGuess, QStringLiteral("Fighting"));
    EXPECT_EQ(r.sceneGuess, QStringLiteral("Casual"));
    EXPECT_EQ(r.guessConfidence, 0.25);
    EXPECT_EQ(r.promptVersion, QStringLiteral("mood_prompt"));
    EXPECT_EQ(r.guessType, QStringLiteral("mood"));
    EXPECT_EQ(r.context.currentScene, QStringLiteral("Tavern Night"));
    EXPECT_EQ(r.context.currentLocation, QStringLiteral("Tavern"));
    EXPECT_EQ(r.context.allowedMoods, (QStringList{"Casual", "Ominous", "Fighting"}));
    EXPECT_EQ(r.context.allowedLocations, (QStringList{"Tavern", "City"}));
    EXPECT_EQ(r.context.promptQueue, QStringList{QStringLiteral("they draw swords")});
    ASSERT_EQ(f.indicators.size(), 1u);
    EXPECT_EQ(f.indicators[0].prompt, QStringLiteral("they draw swords"));
    EXPECT_EQ(f.indicators[0].generalGuess, QStringLiteral("Fighting"));
    EXPECT_TRUE(f.llm.hasRecentMoodGuess());
}

TEST(LlmAnswers, ConfidenceIsClampedOrDropped)
{
    const std::vector<std::pair<Value, std::optional<double>>> cases{
        {1.7, 1.0}, {-2, 0.0}, {"0.25", 0.25}, {"abc", std::nullopt}, {nullptr, std::nullopt}};
    for (const auto& [given, expected] : cases) {
        LlmFixture f;
        f.answer("mood", callAnswer("moodChanged", {{"moodSceneGuess", "Action"}, {"moodGeneralGuess", "Action"},
                                                       {"imperative", false}, {"reason", "run"}, {"guessConfidence", given}}));
        f.classify(QStringLiteral("run!"));
        ASSERT_EQ(f.moods.size(), 1u);
        EXPECT_EQ(f.moods[0].trainingData->guessConfidence, expected) << given.dump();
    }
}

TEST(LlmAnswers, LocationChangeFirstLeavesThePromptTextAsTheMoodUtterance)
{
    LlmFixture f;
    f.answer("location", callAnswer("locationChanged", {{"locationSceneGuess", "Cave"}, {"locationGeneralGuess", "Cave"},
                                                           {"imperative", false}, {"reason", "cave"}}));
    f.answer("mood", callAnswer("moodChanged", {{"moodSceneGuess", "Ominous"}, {"moodGeneralGuess", "Ominous"},
                                                   {"imperative", false}, {"reason", "dark"}}));
    f.classify(QStringLiteral("hello"), Scene::noScene());
    f.classify(QStringLiteral("we enter the dark cave"), Scene::noScene());
    ASSERT_EQ(f.locations.size(), 2u);
    EXPECT_EQ(f.locations[1].utterance, QStringLiteral("we enter the dark cave"));
    ASSERT_EQ(f.moods.size(), 2u);
    EXPECT_EQ(f.moods[1].utterance, QStringLiteral("we enter the dark cave"));
    EXPECT_EQ(f.moods[1].trainingData->context.promptQueue, std::nullopt) << "the location change emptied the queue";
}

TEST(LlmAnswers, SceneCommandsPickAnActiveSceneByName)
{
    LlmFixture f;
    const std::vector<Scene> active{tavernScene(), dungeonScene()};
    f.answer("scene", callAnswer("sceneChanged", {{"sceneName", "dungeon crawl"}, {"reason", "asked"}}));
    f.classify(QStringLiteral("Lumro switch to dungeon crawl"), tavernScene(), active);
    f.answer("scene", callAnswer("sceneChanged", {{"sceneName", "Nowhere"}, {"reason", "asked"}}));
    f.classify(QStringLiteral("Lumro switch to nowhere"), tavernScene(), active);
    ASSERT_EQ(f.scenes.size(), 1u);
    EXPECT_EQ(f.scenes[0].scene.name, QStringLiteral("Dungeon Crawl"));
    EXPECT_EQ(f.scenes[0].reason, QStringLiteral("asked"));
    EXPECT_TRUE(f.llm.promptQueueSnapshot().has_value()) << "scene answers leave the queue";
    EXPECT_FALSE(f.llm.hasRecentMoodGuess());
}

// ---- the initiative shortcut ----

TEST(LlmUpdate, RollForInitiativeSkipsTheModelWhenFightingIsAllowed)
{
    const Scene calm(QStringLiteral("Calm"), std::nullopt, std::vector<GameMood>{GameMood::Casual});
    for (const Scene& scene : {Scene::noScene(), tavernScene(), calm}) {
        LlmFixture f;
        f.classify(QStringLiteral("earlier words"), scene);
        const std::size_t before = f.http.requests.size();
        f.classify(QStringLiteral("OK everyone, Roll for INITIATIVE"), scene);
        const bool allowed = !(scene == calm);
        EXPECT_EQ(f.http.requests.size() - before, allowed ? 0u : 3u) << scene.name.toStdString();
        if (allowed) {
            ASSERT_EQ(f.moods.size(), 1u);
            EXPECT_EQ(f.moods[0].mood, GameMood::Fighting);
            EXPECT_FALSE(f.moods[0].trainingData);
            EXPECT_FALSE(f.llm.promptQueueSnapshot());
            EXPECT_EQ(f.llm.transcriptHistory(), QStringList{QStringLiteral("earlier words")});
            EXPECT_TRUE(f.printed(QStringLiteral("Reason: manual")));
        } else {
            EXPECT_TRUE(f.moods.empty());
        }
    }
}

// ---- failures of the proxy call ----

TEST(LlmUpdate, HungRequestsTimeOutAloneAndLaterUpdatesGoOn)
{
    LlmFixture f;
    f.http.holdRequests(true);
    f.classify(QStringLiteral("into the void"), Scene::noScene(), {}, GameLocation::Unspecified, GameMood::Casual,
        Millis(30100));
    EXPECT_TRUE(f.printed(QStringLiteral("LLMProvider: location request failed: TimeoutException: Language-model "
                                         "request timed out after 30 s")));
    EXPECT_EQ(f.http.requests.size(), 3u) << "a time-out is not retried";
    f.http.holdRequests(false);
    f.answer("location", callAnswer("locationChanged", {{"location", "Void"}}));
    f.classify(QStringLiteral("the void again"));
    EXPECT_EQ(f.locations.size(), 1u);
    f.http.release(); // the late answers of the first update are dropped
    drainEventLoop();
    EXPECT_EQ(f.locations.size(), 1u);
}

TEST(LlmUpdate, ServerFailuresAndLostConnectionsAreRetried)
{
    LlmFixture f;
    int locationCalls = 0;
    f.http.setHandler([&](const HttpRequest& request) {
        if (kindOf(request) != "location") {
            return HttpResponse{200, callAnswer(kindOf(request) + "Unchanged", {{"reason", "-"}}), {}};
        }
        ++locationCalls;
        if (locationCalls == 1) {
            throw Exception("connection reset");
        }
        if (locationCalls == 2) {
            return HttpResponse{503, "busy", {}};
        }
        return HttpResponse{200, callAnswer("locationChanged", {{"locationSceneGuess", "Beach"},
                                     {"locationGeneralGuess", "Beach"}, {"imperative", false}, {"reason", "sand"}}), {}};
    });
    f.classify(QStringLiteral("the sand is warm"));
    EXPECT_EQ(f.requestsOf("location"), 3u);
    ASSERT_EQ(f.locations.size(), 1u);
    EXPECT_EQ(f.locations[0].location, GameLocation::Beach);
}

TEST(LlmUpdate, NoRequestWithoutASignedInUser)
{
    LlmFixture f;
    startDetached(f.auth.signOut());
    f.classify(QStringLiteral("anything"));
    EXPECT_TRUE(f.http.requests.empty());
    EXPECT_TRUE(f.printed(QStringLiteral("LLMProvider: mood request failed: Exception: User not authenticated")));
}

// ---- the wrong-scene evaluation ----

TEST(LlmWrongScene, ReadsTheSuggestion)
{
    struct Case {
        QByteArray answer;
        int status;
        std::optional<QString> sceneName;
        const char* line;
    };
    const std::vector<Case> cases{
        {callAnswer("suggestSceneChange", {{"sceneName", "Dungeon Crawl"}, {"moodOrLocation", "Cave"}}), 200,
            QStringLiteral("Dungeon Crawl"), ""},
        {callAnswer("suggestSceneChange", {{"moodOrLocation", "Cave"}}), 200, std::nullopt, ""},
        {callAnswer("sceneChanged", {{"sceneName", "Dungeon Crawl"}, {"moodOrLocation", "Cave"}}), 200, std::nullopt, ""},
        {R"({"candidates":[]})", 200, std::nullopt, ""},
        {"overloaded", 500, std::nullopt, "evaluateWrongScene failed: overloaded"},
        {R"({"error":{"message":"bad"}})", 200, std::nullopt, R"(evaluateWrongScene API error: {"message":"bad"})"},
    };
    for (const Case& c : cases) {
        LlmFixture f;
        f.answer("suggestSceneChange", c.answer, c.status);
        std::optional<std::optional<WrongSceneSuggestion>> result;
        auto task = [](Task<std::optional<WrongSceneSuggestion>> t, auto& out) -> Task<> { out = co_await t; }(
            f.llm.evaluateWrongScene({dungeonScene()}, tavernScene(), {}, {}), result);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->has_value(), c.sceneName.has_value()) << c.answer.toStdString();
        if (c.sceneName && *result) {
            EXPECT_EQ((*result)->sceneName, *c.sceneName);
            EXPECT_EQ((*result)->moodOrLocation, QStringLiteral("Cave"));
        }
        if (*c.line) {
            EXPECT_TRUE(f.printed(QString::fromUtf8(c.line))) << f.log.lines.join(u'\n').toStdString();
        }
    }
}

TEST(LlmWrongScene, UndecodableAnswerReachesTheCaller)
{
    LlmFixture f;
    f.answer("suggestSceneChange", "not json");
    bool failed = false;
    auto task = [](Task<std::optional<WrongSceneSuggestion>> t, bool& out) -> Task<> {
        try {
            co_await t;
        } catch (const Exception&) {
            out = true;
        }
    }(f.llm.evaluateWrongScene({}, Scene::noScene(), {}, {}), failed);
    EXPECT_TRUE(failed);
}

} // namespace
