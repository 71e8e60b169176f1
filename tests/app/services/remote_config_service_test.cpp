/*
 * Checks how the service combines the answer of an HTTP endpoint with local asset texts, and what
 * it reports about their source. PromptFixture joins the service to a scripted HTTP client, a
 * virtual clock and a loader whose texts name the asset they stand for. A test queues an answer,
 * runs initialize() and then reads prompts, label and log. A prompt that the answer lacks or
 * leaves empty falls back on its own, while an unusable answer puts them all on the assets.
 */
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "app/services/backend_functions.h"
#include "app/services/remote_config_service.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"

using namespace lumro;
using lumro::test::FakeHttpClient;
using lumro::test::LogCapture;

namespace {

struct PromptFixture {
    // Runs initialize() to its end, advancing virtual time as far as needed.
    void initialize(Millis advanceBy = Millis(0))
    {
        bool done = false;
        // The service and the flag are passed as parameters, not captured. The closure is a
        // temporary that is gone after this statement, while reference parameters are kept in the
        // coroutine's frame.
        auto task = [](RemoteConfigService& s, bool& d) -> Task<> {
            co_await s.initialize();
            d = true;
        }(service, done);
        // By default no virtual time passes, so the task has to finish on an answer that is ready
        // at once.
        clock.advance(advanceBy);
        // A fatal assertion leaves only this helper; the calling test still runs its own checks.
        ASSERT_TRUE(done);
    }

    // The order matters: functions takes http, and service takes functions and clock, so each is
    // declared after what it uses and destroyed before it.
    VirtualClock clock;
    FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    // Looked up on each load, so a test can fill it after the fixture is built, as long as it does
    // so before initialize().
    QStringList unreadable;
    RemoteConfigService service{[this](const QString& key) {
                                    if (unreadable.contains(key)) {
                                        throw Exception("no such asset");
                                    }
                                    // Only the last part of the key is kept:
                                    // "assets/prompts/mood_prompt.txt" reads as
                                    // "local:mood_prompt.txt".
                                    return QStringLiteral("local:") + key.section(u'/', -1);
                                },
        &functions, clock};
};

// The name becomes part of the test's name, so it has to be unique and free of blanks and
// punctuation.
struct LabelCase {
    const char* name;
    const char* body;
    const char* label;
    const char* moodPrompt;
    const char* scenePrompt;
};

class PromptLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PromptLabel, ReadsTheAnswer)
{
    const LabelCase& c = GetParam();
    PromptFixture f;
    f.http.enqueue(200, c.body);
    f.initialize();
    EXPECT_EQ(f.service.llmPromptVersionLabel(), QString::fromUtf8(c.label));
    EXPECT_EQ(f.service.moodPrompt(), QString::fromUtf8(c.moodPrompt));
    EXPECT_EQ(f.service.scenePrompt(), QString::fromUtf8(c.scenePrompt));
}

// An empty scene_prompt counts as not given, which makes the label "Mixed". With all four prompts
// the label is "Firestore", followed by the version if there is one, number or text. A version
// that comes without any prompt is not shown: version 3 with empty prompts reads "Local".
INSTANTIATE_TEST_SUITE_P(Cases, PromptLabel,
    ::testing::Values(LabelCase{"SomeRemote", R"({"prompts":{"mood_prompt":"remote mood","scene_prompt":""},"version":7})",
                          "Mixed (Firestore-7 + Local)", "remote mood", "local:scene_prompt.txt"},
        LabelCase{"AllRemoteNoVersion",
            R"({"prompts":{"location_prompt":"l","mood_prompt":"m","scene_prompt":"s","wrong_scene_evaluation_prompt":"w"}})",
            "Firestore", "m", "s"},
        LabelCase{"AllRemoteTextVersion",
            R"({"prompts":{"location_prompt":"l","mood_prompt":"m","scene_prompt":"s","wrong_scene_evaluation_prompt":"w"},"version":"v2"})",
            "Firestore-v2", "m", "s"},
        LabelCase{"EmptyPrompts", R"({"prompts":{},"version":3})", "Local", "local:mood_prompt.txt",
            "local:scene_prompt.txt"},
        LabelCase{"NoPromptsObject", R"({"prompts":"x"})", "Local", "local:mood_prompt.txt", "local:scene_prompt.txt"},
        LabelCase{"NotAnObject", R"([1,2])", "Local", "local:mood_prompt.txt", "local:scene_prompt.txt"},
        LabelCase{"NotJson", "<html>", "Local", "local:mood_prompt.txt", "local:scene_prompt.txt"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RemoteConfigService, FailureTextsReachTheLog)
{
    struct Case {
        int status;
        QByteArray body;
        QString error;
    };
    // The body of an HTTP error is shortened for the log: 1000 characters go in and 200 come out.
    const std::vector<Case> cases{
        {200, R"({"prompts":{}})", "Exception: Prompt response did not include any prompt values"},
        {200, R"({"prompts":[]})", "Exception: Prompt response did not include a prompts object"},
        {200, R"("text")", "Exception: Prompt response was not a JSON object"},
        {500, QByteArray(1000, 'x'), "Exception: HTTP 500: " + QString(200, u'x')},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that a record from one case can't satisfy the check of the
        // next.
        PromptFixture f;
        LogCapture log;
        f.http.enqueue(c.status, c.body);
        f.initialize();
        EXPECT_TRUE(log.hasRecord(QStringLiteral("RemoteConfigService WARNING Firebase LLM prompt endpoint unavailable, "
                                                 "using fallback prompts: ")
            + c.error))
            << log.records.join(u'\n').toStdString();
        EXPECT_TRUE(log.hasRecord(QStringLiteral("RemoteConfigService INFO LLM prompt source: local asset files because "
                                                 "Firebase prompts are unavailable. Remote Config: Firebase Remote Config "
                                                 "is not supported on this platform; HTTPS endpoint: ")
            + c.error));
    }
}

// The launch loads the prompts before anyone signs in (here no cloud client exists at all):
// the request carries no credential.
TEST(RemoteConfigService, AsksWithoutCredential)
{
    PromptFixture f;
    f.http.enqueue(200, R"({"prompts":{"mood_prompt":"m"}})");
    f.initialize();
    // Fatal, because the first request is read right after it.
    ASSERT_EQ(f.http.requests.size(), 1u);
    EXPECT_EQ(f.http.requests[0].method, QStringLiteral("GET"));
    EXPECT_EQ(f.http.requests[0].url, QStringLiteral("http://backend/get_llm_prompts"));
    EXPECT_TRUE(f.http.requests[0].headers.empty());
    EXPECT_EQ(f.service.moodPrompt(), QStringLiteral("m"));
}

TEST(RemoteConfigService, SlowAnswerFallsBackAfterTenSeconds)
{
    PromptFixture f;
    LogCapture log;
    // The answer is queued but held back, so initialize() has to end without it once the clock has
    // moved by 10000 ms.
    f.http.holdRequests(true);
    f.http.enqueue(200, R"({"prompts":{"mood_prompt":"late"}})");
    f.initialize(Millis(10000));
    EXPECT_EQ(f.service.moodPrompt(), QStringLiteral("local:mood_prompt.txt"));
    EXPECT_EQ(f.service.llmPromptVersionLabel(), QStringLiteral("Local"));
    f.http.release(); // the late answer changes nothing
    // Gives the late answer its chance to arrive; without this the last check would prove nothing.
    drainEventLoop();
    EXPECT_EQ(f.service.moodPrompt(), QStringLiteral("local:mood_prompt.txt"));
}

TEST(RemoteConfigService, ReinitializeForgetsEarlierRemotePromptsAndKeepsUnreadableAssetsEmpty)
{
    PromptFixture f;
    LogCapture log;
    f.unreadable = {QStringLiteral("assets/prompts/scene_prompt.txt")};
    // Two of the four prompts come from the answer. Of the others, scene_prompt can't be read and
    // stays empty, and wrong_scene_evaluation_prompt comes from its asset.
    f.http.enqueue(200, R"({"prompts":{"mood_prompt":"m","location_prompt":"l"},"version":1})");
    f.initialize();
    EXPECT_EQ(f.service.locationPrompt(), QStringLiteral("l"));
    EXPECT_EQ(f.service.scenePrompt(), QString());
    EXPECT_TRUE(log.hasRecord(
        QStringLiteral("RemoteConfigService WARNING Failed to load local prompt asset \"assets/prompts/scene_prompt.txt\": "
                       "Exception: no such asset")));
    EXPECT_TRUE(log.hasRecord(QStringLiteral("RemoteConfigService INFO LLM prompt source: Firebase HTTPS prompt endpoint "
                                             "for location_prompt, mood_prompt; local asset fallback for scene_prompt, "
                                             "wrong_scene_evaluation_prompt.")));

    // The same service is started again. Its location prompt was "l" and has to become the asset
    // text, not stay as it was.
    f.http.enqueue(503, "down");
    f.initialize();
    EXPECT_EQ(f.service.locationPrompt(), QStringLiteral("local:location_prompt.txt"));
    EXPECT_EQ(f.service.llmPromptVersionLabel(), QStringLiteral("Local"));
}

TEST(RemoteConfigService, BuiltInPromptAssetsAreReadable)
{
    // Goes through the real asset loader instead of the fixture's. Trimming makes a file that
    // holds only white space fail too.
    for (const auto& key : RemoteConfigService::promptKeys()) {
        EXPECT_FALSE(loadAssetText(QString::fromLatin1(key.assetKey)).trimmed().isEmpty()) << key.assetKey;
    }
}

} // namespace
