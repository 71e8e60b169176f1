// The classifier and the prompts against the real lumro-backend process with its offline
// language model: utterances become location, mood and scene changes end to end, the
// prompts load without a sign-in, and proxy calls without a valid ID token are refused.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "app/platform/assets.h"

#include "app/platform/cloud.h"
#include "app/platform/http_client.h"
#include "app/providers/llm_provider.h"
#include "app/providers/llm_request_builder.h"
#include "app/services/backend_functions.h"
#include "app/services/context_change_handler.h"
#include "app/services/engine_inference.h"
#include "app/services/remote_config_service.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/shared_backend_suite.h"
#include "tests/support/temp_preferences.h"
#include "tests/support/wait_until.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// A signed-in account whose ID token came from the backend.
class TokenAuth final : public CloudAuth {
public:
    // The uid fills the first field of CloudUser and the other two stay empty. Nothing resets
    // _user afterwards, so the methods below dereference it without a check.
    TokenAuth(QString uid, QString token) : _user(CloudUser{std::move(uid), {}, {}}), _token(std::move(token)) {}
    [[nodiscard]] std::optional<CloudUser> currentUser() const override { return _user; }
    // The callback is dropped and an empty Subscription comes back: a listener on this account
    // hears nothing, and the user has to be read through currentUser().
    [[nodiscard]] Subscription authStateChanges(std::function<void(const std::optional<CloudUser>&)>) override { return {}; }
    Task<CloudUser> createUserWithEmailAndPassword(QString, QString) override { co_return *_user; }
    Task<CloudUser> signInWithEmailAndPassword(QString, QString) override { co_return *_user; }
    Task<> sendPasswordResetEmail(QString) override { co_return; }
    // Leaves _user as it is, so currentUser() still returns the account after a sign-out.
    Task<> signOut() override { co_return; }
    // A copy: g++ 12 moves a member named in co_return.
    Task<QString> getIdToken(bool) override { co_return QString(_token); }

private:
    std::optional<CloudUser> _user;
    QString _token;
};

// What one utterance caused, each list in order of delivery. An empty list means that no change of
// that kind arrived, which the tests check as well as the values.
struct Changes {
    std::vector<MoodChange> moods;
    std::vector<LocationChange> locations;
    std::vector<SceneChange> scenes;
};

// One backend process serves the whole suite, while each test signs up an account and builds a
// classifier of its own. The member initializers already read _server->base(), so the server must
// run before a fixture object is constructed; SetUpTestSuite sees to that.
class LlmBackendTest : public SharedBackendSuite {
protected:
    static void SetUpTestSuite()
    {
        // The administration command stores a prompt and a version before the server starts.
        startBackend([](const QTemporaryDir& dir) {
            // QFile::open creates no folders, so this one has to exist first.
            QDir().mkpath(dir.filePath("prompts"));
            // The mood prompt is the only one written. The location prompt therefore keeps the
            // backend's default, which the first test compares with the app's asset.
            QFile mood(dir.filePath("prompts/mood_prompt.txt"));
            ASSERT_TRUE(mood.open(QIODevice::WriteOnly));
            mood.write("Stored mood prompt");
            // Closing flushes the text to disk before the other process reads the folder.
            mood.close();
            // Blocks until the command has ended. A command that cannot start or crashes gives a
            // negative result, so the comparison with 0 catches that too.
            ASSERT_EQ(QProcess::execute(QStringLiteral(LUMRO_BACKEND_EXE),
                          {QStringLiteral("set-prompts"), dir.filePath("prompts"), QStringLiteral("--version"),
                              QStringLiteral("7"), QStringLiteral("--data-dir"), dir.filePath("data")}),
                0);
        });
    }

    void SetUp() override
    {
        // The sign-up has to come first, since its reply carries the uid and ID token that
        // TokenAuth is built from.
        const HttpReply r = client.signUp("player" + std::to_string(++_accounts) + "@example.com", "secret-player");
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        const Value j = r.json();
        auth = std::make_unique<TokenAuth>(QString::fromStdString(j.value("localId", "")),
            QString::fromStdString(j.value("idToken", "")));
        // The provider gets plain pointers to functions, auth and config. These members are
        // declared before llm and so are destroyed after it; keep that order.
        llm = std::make_unique<LLMProvider>(LLMProvider::Options{&functions, auth.get(), &config, nullptr});
        subscriptions.push_back(llm->onMoodChange().subscribe([this](const MoodChange& c) { changes.moods.push_back(c); }));
        subscriptions.push_back(llm->onLocationChange().subscribe([this](const LocationChange& c) {
            changes.locations.push_back(c);
        }));
        subscriptions.push_back(llm->onSceneChange().subscribe([this](const SceneChange& c) {
            changes.scenes.push_back(c);
        }));
    }

    // Classifies one utterance and waits until its changes have been delivered.
    Changes classify(const QString& utterance, const Scene& scene, const std::vector<Scene>& active,
        GameLocation location = GameLocation::Unspecified, GameMood mood = GameMood::Casual)
    {
        // Drops the changes of the previous utterance. Without this a second call that brings one
        // mood would return two, and the size checks would fail.
        changes = {};
        runTask(llm->update(utterance, location, mood, scene, active));
        // Delivers what is still queued on the event loop, so that the copy returned below is
        // complete.
        QCoreApplication::processEvents();
        return changes;
    }

    BackendClient client{_server->base()};
    // Declared before functions, which is constructed with it.
    QtHttpClient http;
    BackendFunctions functions{_server->base(), http};
    std::unique_ptr<TokenAuth> auth;
    RemoteConfigService config{loadAssetText, &functions}; // never initialized: the classifier's prompts stay empty
    std::unique_ptr<LLMProvider> llm;
    std::vector<Subscription> subscriptions;
    Changes changes;
    LogCapture log;
};

// Allows two locations and names no moods. Cave is in the list, so this scene fits the cave
// utterance in the wrong-scene test.
const Scene kDungeonCrawl(QStringLiteral("Dungeon Crawl"),
    std::vector<GameLocation>{GameLocation::Dungeon, GameLocation::Cave});

// A launch loads the prompts before anyone signs in: the texts the administration command
// stored are the ones in use.
TEST_F(LlmBackendTest, StoredPromptsAreUsedAfterALaunchWithNobodySignedIn)
{
    // A second service, because initializing the fixture's own would fill the prompts that the
    // classifier needs empty. SetUp has made an account, but neither this service nor functions is
    // given it.
    RemoteConfigService prompts(loadAssetText, &functions);
    runTask(prompts.initialize());
    // The 7 is the version passed to set-prompts in SetUpTestSuite; the label puts "Firestore-" in
    // front of it.
    EXPECT_EQ(prompts.llmPromptVersionLabel(), QStringLiteral("Firestore-7"));
    EXPECT_EQ(prompts.moodPrompt(), QStringLiteral("Stored mood prompt"));
    EXPECT_EQ(prompts.locationPrompt(), loadAssetText(QStringLiteral("assets/prompts/location_prompt.txt")))
        << "the backend's defaults are the app's prompt files";
    EXPECT_EQ(client.send("GET", QStringLiteral("/get_llm_prompts"), {}, {{"Authorization", "Bearer forged"}}).status, 200)
        << "a credential plays no part";
}

TEST_F(LlmBackendTest, UtterancesBecomeChanges)
{
    const std::vector<Scene> active{Scene::noScene(), kDungeonCrawl};
    // No location or mood is passed, so the call starts from Unspecified and Casual. Fighting
    // differs from Casual and arrives as a change, while the words name no place and the location
    // list stays empty.
    Changes c = classify(QStringLiteral("Alright everyone, roll for initiative!"), Scene::noScene(), active);
    ASSERT_EQ(c.moods.size(), 1u);
    EXPECT_EQ(c.moods[0].mood, GameMood::Fighting);
    EXPECT_TRUE(c.locations.empty());

    // Starts from Unspecified and Casual again, although the first call gave Fighting: classify()
    // carries no context from one call to the next. One utterance can bring both a location and a
    // mood.
    c = classify(QStringLiteral("we enter the dark cave"), Scene::noScene(), active);
    ASSERT_EQ(c.locations.size(), 1u) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(c.locations[0].location, GameLocation::Cave);
    ASSERT_EQ(c.moods.size(), 1u);
    EXPECT_EQ(c.moods[0].mood, GameMood::Ominous);
    EXPECT_TRUE(c.scenes.empty());

    // The context is now passed by hand, as the previous utterance left it. Tavern differs from
    // Cave and Fighting from Ominous, so both kinds of change are expected.
    c = classify(QStringLiteral("the tavern erupts into a brawl"), Scene::noScene(), active, GameLocation::Cave,
        GameMood::Ominous);
    ASSERT_EQ(c.locations.size(), 1u);
    EXPECT_EQ(c.locations[0].location, GameLocation::Tavern);
    ASSERT_EQ(c.moods.size(), 1u);
    EXPECT_EQ(c.moods[0].mood, GameMood::Fighting);
    EXPECT_TRUE(c.scenes.empty());

    // Asks for a scene by name. Only the scene list is checked, so moods or locations that come
    // along do not matter here.
    c = classify(QStringLiteral("Lumro, switch to dungeon crawl"), Scene::noScene(), active, GameLocation::Tavern,
        GameMood::Fighting);
    ASSERT_EQ(c.scenes.size(), 1u);
    EXPECT_EQ(c.scenes[0].scene.name, QStringLiteral("Dungeon Crawl"));
}

TEST_F(LlmBackendTest, WrongSceneEvaluationSuggestsAScene)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The current scene allows only Tavern while the talk is of a cave. Of the scenes offered,
    // Dungeon Crawl is the one that lists Cave, so it is the expected suggestion.
    const auto suggestion = runTask(llm->evaluateWrongScene({Scene::noScene(), kDungeonCrawl},
        Scene(QStringLiteral("Tavern Night"), std::vector<GameLocation>{GameLocation::Tavern}),
        {{QStringLiteral("Cave"), QStringLiteral("we climb down into the cave"), now}},
        {{now, QStringLiteral("we climb down into the cave")}}));
    ASSERT_TRUE(suggestion);

    EXPECT_EQ(suggestion->sceneName, QStringLiteral("Dungeon Crawl"));
    // The same word as the first field of the indicator passed in above.
    EXPECT_EQ(suggestion->moodOrLocation, QStringLiteral("Cave"));
}

// The engine's inference over the real classifier: three utterances in a row that the scene
// refuses make the wrong-scene evaluation propose a scene, with a mood and a location that
// scene allows.
TEST_F(LlmBackendTest, OutOfSceneTalkLeadsToAProposedSceneItsListsAllow)
{
    TempPreferences prefs; // ask-before-scene never written: on
    FakeAudioPlayerFactory players;
    AudioCoordinationProvider audio(players);
    EngineState state(audio);
    std::vector<Value> sent;
    state.sendToUi = [&](Value m) { sent.push_back(std::move(m)); };
    // Fighting is missing from the moods, so the battle talk below is refused by this scene,
    // whereas Dungeon Crawl lists it.
    const Scene tavern(QStringLiteral("Tavern Night"), std::vector<GameLocation>{GameLocation::Tavern},
        std::vector<GameMood>{GameMood::Casual, GameMood::Whimsical});
    const Scene crawl(QStringLiteral("Dungeon Crawl"), std::vector<GameLocation>{GameLocation::Dungeon, GameLocation::Cave},
        std::vector<GameMood>{GameMood::Fighting, GameMood::Ominous});
    const std::vector<Scene> active{Scene::noScene(), tavern, crawl};
    state.scenes = active;
    state.currentScene = tavern;

    // A classifier apart from the fixture's llm, so these utterances do not reach the
    // subscriptions that fill changes.
    LLMProvider classifier(LLMProvider::Options{&functions, auth.get(), &config, nullptr});
    ContextChangeHandler handler(nullptr, nullptr, {});
    EngineJournal journal(state, classifier);
    journal.handler = &handler;
    WrongSceneIndicatorService indicators;
    EngineInference inference(state, classifier, journal, indicators,
        EngineInference::Options{[active]() -> Task<std::vector<Scene>> { co_return active; }});
    // Has to come before the first utterance, or its changes would find no listener.
    inference.subscribe();

    for (const char* said :
        {"We attack the guards at the gate!", "The battle rages on and on.", "Draw your weapons, everyone, and strike!"}) {
        const QString text = QString::fromLatin1(said);
        // Added before the classification, so the text is already recorded when a refused change
        // is looked at.
        indicators.addTranscription(text);
        // Location and mood are read from the engine state on each pass, so each utterance is
        // judged against the context in force at that moment.
        runTask(classifier.update(text, state.sceneState.location.value(), state.sceneState.mood.value(), state.currentScene,
            active));
    }
    // The proposal may come after the last update has returned, so the test waits for its message
    // instead of checking at once.
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(sent.begin(), sent.end(), [](const Value& m) { return m.contains("pendingChange"); });
    })) << log.lines.join(u'\n').toStdString();

    ASSERT_TRUE(inference.pendingScene());
    EXPECT_EQ(inference.pendingScene()->name, QStringLiteral("Dungeon Crawl"));
    EXPECT_EQ(state.currentScene.name, QStringLiteral("Tavern Night")) << "proposed, not applied";
    // Both lists can be dereferenced because crawl was constructed with both.
    const auto& moods = *crawl.moods;
    const auto& locations = *crawl.locations;
    ASSERT_TRUE(inference.pendingMood());
    ASSERT_TRUE(inference.pendingLocation());
    EXPECT_EQ(*inference.pendingMood(), GameMood::Fighting);
    EXPECT_NE(std::find(moods.begin(), moods.end(), *inference.pendingMood()), moods.end());
    EXPECT_NE(std::find(locations.begin(), locations.end(), *inference.pendingLocation()), locations.end());
    // The result is dereferenced without a comparison with end(), since the wait above has already
    // found such a message.
    const Value pending = std::find_if(sent.begin(), sent.end(), [](const Value& m) {
        return m.contains("pendingChange");
    })->at("pendingChange");
    // Compares the whole object, so a missing or an additional field fails as well as a wrong
    // value.
    EXPECT_EQ(pending, Value::parse(R"({"moodName":"Fighting","locationName":"Dungeon","sceneName":"Dungeon Crawl"})"));
    EXPECT_TRUE(indicators.getRecentIndicators().empty());
    inference.dispose();
}

TEST_F(LlmBackendTest, CallsWithoutAValidTokenAreRefused)
{
    // A complete request body, so that the 401 below comes from the token and not from a malformed
    // request.
    const QByteArray body = LlmRequestBuilder::encodeBody(LlmRequestBuilder::requestBody(QStringLiteral("p"),
        QStringLiteral("m"), LlmRequestBuilder::wrongSceneDeclarations()));
    EXPECT_EQ(client.send("POST", QStringLiteral("/proxy_gemini"), body).status, 401);
    EXPECT_EQ(client.send("POST", QStringLiteral("/proxy_gemini"), body, {{"Authorization", "Bearer forged"}}).status, 401);
}

} // namespace
