// The classifier's own cost per utterance (building the three requests, reading the three
// answers, emitting the changes), without any model time: the proxy answers at once. And the
// backend's offline responder: answers per second for the classifier's requests.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "app/platform/cloud.h"
#include "app/platform/logging.h"
#include "app/providers/llm_provider.h"
#include "app/providers/llm_request_builder.h"
#include "app/services/backend_functions.h"
#include "app/services/remote_config_service.h"
#include "backend/offline_responder.h"

using namespace lumro;

namespace {

// Two benchmarks that share one scene list. The first runs a whole LLMProvider update per
// iteration against an in-process HTTP client, a fixed signed-in user and a virtual clock, so
// neither network nor real waiting is counted. The second leaves the provider out and hands
// prepared request bodies straight to the offline responder. The canned model answers are built
// once per proxy, each as one candidate whose single part is a functionCall with a name and
// arguments.
QByteArray call(const std::string& name, Value args)
{
    Value answer = {{"candidates",
        Value::array({{{"content",
            {{"role", "model"},
                {"parts", Value::array({{{"functionCall", {{"name", name}, {"args", std::move(args)}}}}})}}}}})}};
    return QByteArray::fromStdString(answer.dump());
}

// Answers location, mood and scene requests in the order the classifier sends them.
class InstantProxy final : public HttpClient {
public:
    Task<HttpResponse> send(HttpRequest request) override
    {
        // The running count picks the answer, not the request's content: calls 0, 1 and 2 get
        // location, mood and scene, call 3 location again. An update that sent more or fewer than
        // three requests would shift the answers of every later one.
        const int kind = _count++ % 3;
        benchmark::DoNotOptimize(request.body.size());
        co_return HttpResponse{200, kind == 0 ? _location : kind == 1 ? _mood : _scene, QStringLiteral("application/json")};
    }

private:
    int _count = 0;
    // Cave differs from the Tavern that the benchmark passes as the current location.
    QByteArray _location = call("locationChanged",
        {{"locationSceneGuess", "Cave"}, {"locationGeneralGuess", "Cave"}, {"imperative", false},
            {"reason", "they enter a cave"}, {"guessConfidence", 0.9}});
    // The scene guess equals the current mood passed in, Casual; only the general guess, Ominous,
    // differs from it.
    QByteArray _mood = call("moodChanged",
        {{"moodSceneGuess", "Casual"}, {"moodGeneralGuess", "Ominous"}, {"imperative", false}, {"reason", "dark"},
            {"guessConfidence", 0.7}});
    QByteArray _scene = call("sceneUnchanged", {{"reason", "no command"}});
};

// Reports the same user on every call and yields a fixed token without awaiting anything, so
// sign-in adds no wait to an update. The handler given to authStateChanges is dropped and never
// called.
class SignedIn final : public CloudAuth {
public:
    [[nodiscard]] std::optional<CloudUser> currentUser() const override
    {
        return CloudUser{QStringLiteral("bench"), {}, {}};
    }
    [[nodiscard]] Subscription authStateChanges(std::function<void(const std::optional<CloudUser>&)>) override { return {}; }
    Task<CloudUser> createUserWithEmailAndPassword(QString, QString) override { co_return CloudUser{}; }
    Task<CloudUser> signInWithEmailAndPassword(QString, QString) override { co_return CloudUser{}; }
    Task<> sendPasswordResetEmail(QString) override { co_return; }
    Task<> signOut() override { co_return; }
    Task<QString> getIdToken(bool) override { co_return QStringLiteral("token"); }
};

// Returns 13 scenes: index 0 is Scene::noScene(), indexes 1 to 12 are "Scene 0" to "Scene 11".
// Both benchmarks take scenes[1] as the current scene, so the placeholder has to stay first.
std::vector<Scene> activeScenes()
{
    std::vector<Scene> scenes{Scene::noScene()};
    for (int i = 0; i < 12; ++i) {
        scenes.emplace_back(QStringLiteral("Scene %1").arg(i),
            std::vector<GameLocation>{GameLocation::Cave, GameLocation::Tavern},
            std::vector<GameMood>{GameMood::Casual, GameMood::Ominous}, std::nullopt,
            QStringLiteral("A description of the scene"), QStringList{QStringLiteral("tag"), QStringLiteral("other")});
    }
    return scenes;
}

void BM_ClassifierOverheadPerUtterance(benchmark::State& state)
{
    // Discards printed lines while measuring, so output does not count as classifier cost; the
    // empty handler set after the loop removes this one.
    setPrintHandler([](const QString&) {});
    VirtualClock clock;
    InstantProxy proxy;
    BackendFunctions functions(QStringLiteral("http://backend"), proxy);
    SignedIn auth;
    RemoteConfigService config([](const QString& key) { return QStringLiteral("System instruction for ") + key; },
        &functions, clock);
    // The options carry addresses of the locals above. Those are declared first and so destroyed
    // after the provider; keep that order.
    LLMProvider llm(LLMProvider::Options{&functions, &auth, &config, &clock});
    // One counter for both kinds of change, summed over all iterations of a run rather than per
    // utterance.
    std::size_t changes = 0;
    Subscription moods = llm.onMoodChange().subscribe([&](const MoodChange&) { ++changes; });
    Subscription locations = llm.onLocationChange().subscribe([&](const LocationChange&) { ++changes; });
    const std::vector<Scene> scenes = activeScenes();
    const Scene scene = scenes[1];
    int n = 0;
    for (auto _ : state) {
        // The growing number makes each utterance a different text. The task stays in a local so
        // that it is still alive when the clock moves on.
        Task<> update = llm.update(QStringLiteral("we step into the dark cave number %1").arg(++n), GameLocation::Tavern,
            GameMood::Casual, scene, scenes);
        clock.advance(LLMProvider::kMoodRequestDelay); // the fixed pause is not the classifier's cost
        benchmark::DoNotOptimize(update.isReady());
    }
    state.counters["changes"] = static_cast<double>(changes);
    setPrintHandler({});
}
BENCHMARK(BM_ClassifierOverheadPerUtterance)->Unit(benchmark::kMicrosecond);

void BM_OfflineResponderAnswers(benchmark::State& state)
{
    const LlmRequestBuilder builder;
    const std::vector<Scene> scenes = activeScenes();
    LlmRequestContext context{QStringLiteral("we leave the town\n\nthe tavern erupts into a brawl"), GameLocation::City,
        GameMood::Casual, scenes[1], scenes};
    // All three bodies are built before the loop, so the time is the responder's alone and not the
    // request builder's.
    const std::vector<Value> requests{
        LlmRequestBuilder::requestBody(QStringLiteral("prompt"), LlmRequestBuilder::locationMessage(context),
            builder.locationDeclarations(context.scene)),
        LlmRequestBuilder::requestBody(QStringLiteral("prompt"), LlmRequestBuilder::moodMessage(context, {}),
            builder.moodDeclarations(context.scene)),
        LlmRequestBuilder::requestBody(QStringLiteral("prompt"), LlmRequestBuilder::sceneMessage(context),
            builder.sceneDeclarations(context.activeScenes)),
    };
    std::size_t i = 0;
    for (auto _ : state) {
        // The index goes 0, 1, 2, 0 and so on, so the reported time is an average over location,
        // mood and scene requests.
        auto answer = backend::answerOffline(requests[i++ % requests.size()]);
        benchmark::DoNotOptimize(answer.status);
    }
    // One answer per iteration, which makes the library's items per second the answers per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_OfflineResponderAnswers)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Takes the library's own flags, such as --benchmark_filter, out of argc and argv, so it has
    // to come before the run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
