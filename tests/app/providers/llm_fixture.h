// A classifier over fake HTTP and cloud on virtual time, with helpers that make answers.
#pragma once

#include <gtest/gtest.h>

#include "app/providers/llm_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/remote_config_service.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"

namespace lumro::test {

// Wraps the parts in the envelope of a model answer, with one candidate whose content has the role
// "model". The parts must already be an array, as callAnswer and textAnswer pass it, and their
// order is kept.
inline QByteArray answerWithParts(Value parts)
{
    Value answer = {{"candidates", Value::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}}})}};
    return QByteArray::fromStdString(answer.dump());
}

inline QByteArray callAnswer(const std::string& name, Value args)
{
    return answerWithParts(Value::array({{{"functionCall", {{"name", name}, {"args", std::move(args)}}}}}));
}

inline QByteArray textAnswer(const std::string& text)
{
    return answerWithParts(Value::array({{{"text", text}}}));
}

inline Value bodyOf(const HttpRequest& request)
{
    return Value::parse(request.body.toStdString());
}

// The first allowed function name tells the kind of a request.
inline std::string kindOf(const HttpRequest& request)
{
    // The parsed body is a temporary, so the name is copied into a string before the statement
    // ends.
    const std::string first = bodyOf(request)["tool_config"]["function_calling_config"]["allowed_function_names"][0];
    // Cuts the name at "Changed", so "moodChanged" gives "mood". A name without it, such as
    // "suggestSceneChange", is kept whole and is then the key to pass to answer().
    return first.substr(0, first.find("Changed") == std::string::npos ? first.size() : first.find("Changed"));
}

// Tests depend on these lists: Fighting is an allowed mood, and Cave is not an allowed location.
inline Scene tavernScene()
{
    return Scene(QStringLiteral("Tavern Night"), std::vector<GameLocation>{GameLocation::Tavern, GameLocation::City},
        std::vector<GameMood>{GameMood::Casual, GameMood::Ominous, GameMood::Fighting}, std::nullopt,
        QStringLiteral("Drinks, songs and the odd brawl"), QStringList{QStringLiteral("social"), QStringLiteral("indoor")});
}

inline Scene dungeonScene()
{
    return Scene(QStringLiteral("Dungeon Crawl"), std::vector<GameLocation>{GameLocation::Dungeon, GameLocation::Cave},
        std::nullopt);
}

// Wires the classifier to its fakes and records each event it publishes. Program answers with
// answer(), run an utterance with classify(), then read the vectors. The callbacks set up in the
// constructor hold this, so a fixture must stay where it was built.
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
        // Without a signed-in user the classifier fails before it sends a request.
        auth.signInAs(CloudUser{QStringLiteral("u1"), {}, {}});
        // Looks the answer up when a request arrives, so a test can replace it between two
        // classify calls.
        http.setHandler([this](const HttpRequest& request) {
            const std::string kind = kindOf(request);
            if (auto it = answers.find(kind); it != answers.end()) {
                return HttpResponse{it->second.first, it->second.second, QStringLiteral("application/json; charset=utf-8")};
            }
            // Kinds without a stored answer report "Unchanged", for example "moodUnchanged", so a
            // test programs only the kinds it cares about.
            return HttpResponse{200, callAnswer(kind + "Unchanged", {{"reason", "nothing new"}}),
                QStringLiteral("application/json")};
        });
        subscriptions.push_back(llm.onMoodChange().subscribe([this](const MoodChange& c) { moods.push_back(c); }));
        subscriptions.push_back(llm.onLocationChange().subscribe([this](const LocationChange& c) {
            locations.push_back(c);
        }));
        subscriptions.push_back(llm.onSceneChange().subscribe([this](const SceneChange& c) { scenes.push_back(c); }));
        subscriptions.push_back(llm.onWrongSceneIndicator().subscribe([this](const WrongSceneIndicatorEvent& e) {
            indicators.push_back(e);
        }));
        subscriptions.push_back(llm.onLlmTrainingData().subscribe([this](const LlmTrainingData& d) {
            training.push_back(d);
        }));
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
        // Fails if the update needs more virtual time than run or ends by throwing. A failed
        // ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(done);
    }

    [[nodiscard]] std::size_t requestsOf(const std::string& kind) const
    {
        // Counts recorded requests, so a retry of the same request adds to the number.
        return std::count_if(http.requests.begin(), http.requests.end(),
            [&](const HttpRequest& r) { return kindOf(r) == kind; });
    }

    [[nodiscard]] bool printed(const QString& line) const { return log.lines.contains(line); }

    // Order matters from here to llm: functions is built from http, config from functions and
    // clock, and llm takes pointers to functions, auth, config and clock. Each must come after
    // what it uses.
    LogCapture log;
    VirtualClock clock;
    FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    FakeCloudAuth auth;
    // Stands in for the prompt files: the text is "PROMPT " and the last part of the key, so a key
    // ending in "/mood_prompt" gives "PROMPT mood_prompt".
    RemoteConfigService config{[](const QString& key) { return QStringLiteral("PROMPT ") + key.section(u'/', -1); },
        &functions, clock};
    LLMProvider llm{LLMProvider::Options{&functions, &auth, &config, &clock}};
    // Maps a request kind to its status and body; storing a kind again replaces the earlier pair.
    std::map<std::string, std::pair<int, QByteArray>> answers;
    std::vector<Subscription> subscriptions;
    std::vector<MoodChange> moods;
    std::vector<LocationChange> locations;
    std::vector<SceneChange> scenes;
    std::vector<WrongSceneIndicatorEvent> indicators;
    std::vector<LlmTrainingData> training;
};

} // namespace lumro::test
