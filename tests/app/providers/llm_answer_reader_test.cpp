/*
 * Feeds canned model answers to the classifier through a fake HTTP client and checks what comes of
 * them: change events, training records, wrong-scene indicators, console lines and the prompt
 * queue. Most cases are rows of one table, each run by a parameterised test with a fixture of its
 * own. Separate tests cover how the confidence value is read and the wrong-scene evaluation, which
 * returns its result to the caller instead of publishing an event.
 */
#include <gtest/gtest.h>

#include "tests/app/providers/llm_fixture.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// One row of the table: the scene and answer that go in, then the effects expected to come out.
// Empty vectors and zero counts are checked too, so they state that nothing may happen.
struct AnswerCase {
    const char* name;
    Scene scene;
    // Serves both as the key under which the fixture stores the answer and as the kind whose
    // requests are counted, so it must equal what kindOf returns, such as "mood".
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
    // Allows two moods and sets no location list, so Whimsical and Casual are outside this scene
    // while Fighting is inside it.
    const Scene ominousScene(QStringLiteral("Crypt"), std::nullopt,
        std::vector<GameMood>{GameMood::Ominous, GameMood::Fighting});
    // Equal guesses, compared without regard to case, are applied if the scene allows them. Casual
    // against Fighting changes nothing but gives one indicator and one training record; Cave,
    // agreed on but not allowed in the tavern, gives only the record. An imperative answer skips
    // both checks, so Whimsical is applied although the scene guess was Ominous. In the text
    // fallback Casual wins over Fighting, which stands first in the text, because index order
    // decides.
    return {
        {"Agreement", ominousScene, "mood",
            callAnswer("moodChanged",
                {{"moodSceneGuess", "Ominous"}, {"moodGeneralGuess", "ominous"}, {"imperative", false}, {"reason", "eerie"},
                    {"guessConfidence", 0.8}}),
            200, {GameMood::Ominous}, {}, 0, 0, "Mood changed to Ominous"},
        {"Disagreement", Scene::noScene(), "mood",
            callAnswer("moodChanged",
                {{"moodSceneGuess", "Casual"}, {"moodGeneralGuess", "Fighting"}, {"imperative", false},
                    {"reason", "swords"}}),
            200, {}, {}, 1, 1, "Mood not applied: scene guess 'Casual' != general guess 'Fighting' (may be wrong scene)"},
        {"CommandOutsideTheScene", ominousScene, "mood",
            callAnswer("moodChanged",
                {{"moodSceneGuess", "Ominous"}, {"moodGeneralGuess", "Whimsical"}, {"imperative", true},
                    {"reason", "asked"}}),
            200, {GameMood::Whimsical}, {}, 0, 0, "Reason: asked"},
        {"InitiativeCheckIsFighting", ominousScene, "mood",
            callAnswer("moodChanged",
                {{"moodSceneGuess", "InitiativeCheck"}, {"moodGeneralGuess", "InitiativeCheck"}, {"imperative", false},
                    {"reason", "dice"}}),
            200, {GameMood::Fighting}, {}, 0, 0, "Mood changed to InitiativeCheck"},
        {"AgreementOutsideTheScene", tavernScene(), "location",
            callAnswer("locationChanged",
                {{"locationSceneGuess", "Cave"}, {"locationGeneralGuess", "cave"}, {"imperative", false},
                    {"reason", "dark"}}),
            200, {}, {}, 0, 1, ""},
        {"LocationByAlias", Scene::noScene(), "location",
            callAnswer("locationChanged",
                {{"locationSceneGuess", "Inn"}, {"locationGeneralGuess", "inn"}, {"imperative", false}, {"reason", "ale"}}),
            200, {}, {GameLocation::Tavern}, 0, 0, "Location changed to Tavern"},
        {"MissingGuessDoesNothing", Scene::noScene(), "mood",
            callAnswer("moodChanged", {{"moodGeneralGuess", "Action"}, {"imperative", false}}), 200, {}, {}, 0, 0, ""},
        {"TextFallbackPicksFirstInIndexOrder", ominousScene, "mood",
            textAnswer("```\nmoodChanged(mood: \"Fighting\" or \"Casual\", reason: \"battle\")\n```"), 200,
            {GameMood::Casual}, {}, 0, 0, "Reason: battle"},
        {"TextFallbackUnchanged", Scene::noScene(), "location", textAnswer("locationUnchanged(reason: \"same\")"), 200, {},
            {}, 0, 0, "Location unchanged"},
        {"CallAfterTextWins", Scene::noScene(), "mood",
            answerWithParts(Value::array({{{"text", "I will call moodChanged with Casual"}},
                {{"functionCall",
                    {{"name", "moodChanged"},
                        {"args",
                            {{"moodSceneGuess", "Action"}, {"moodGeneralGuess", "Action"}, {"imperative", false}}}}}}})),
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

// Empty because each test builds its own LlmFixture. The instantiation below registers it as
// Cases/LlmAnswers, which keeps it apart from the plain LlmAnswers tests.
class LlmAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LlmAnswers, BecomeTheirEffects)
{
    const AnswerCase& c = GetParam();
    LlmFixture f;
    // Only this kind gets the canned answer; the fixture answers the others with "Unchanged", so
    // every effect seen comes from the row under test.
    f.answer(c.kind, c.answer, c.status);
    f.classify(QStringLiteral("something happens"), c.scene);
    std::vector<GameMood> moods;
    for (const auto& m : f.moods) {
        moods.push_back(m.mood);
        EXPECT_EQ(m.utterance, QStringLiteral("something happens"));
        // Stops the test here, since the next line reads through trainingData.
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

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LlmAnswers, ::testing::ValuesIn(answerCases()),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LlmAnswers, ConfidenceIsClampedOrDropped)
{
    // Numbers are limited to 0 to 1, so 1.7 becomes 1.0 and -2 becomes 0.0. Text that reads as a
    // number is accepted, while "abc" and null leave the confidence empty.
    const std::vector<std::pair<Value, std::optional<double>>> cases{{1.7, 1.0}, {-2, 0.0}, {"0.25", 0.25},
        {"abc", std::nullopt}, {nullptr, std::nullopt}};
    for (const auto& [given, expected] : cases) {
        LlmFixture f;
        f.answer("mood",
            callAnswer("moodChanged",
                {{"moodSceneGuess", "Action"}, {"moodGeneralGuess", "Action"}, {"imperative", false}, {"reason", "run"},
                    {"guessConfidence", given}}));
        f.classify(QStringLiteral("run!"));
        // The mood is applied in all the cases, so an unusable confidence costs the value but not
        // the change.
        ASSERT_EQ(f.moods.size(), 1u);
        EXPECT_EQ(f.moods[0].trainingData->guessConfidence, expected) << given.dump();
    }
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
    // Only a suggestSceneChange call with a sceneName yields a suggestion. A missing name, another
    // function or an empty candidate list gives an empty result with no line expected, while a
    // status of 500 or an error body gives an empty result and a console line.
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
        // The outer optional tells whether the coroutine has finished, the inner one whether it
        // made a suggestion; a single optional could not tell "not done" from "no suggestion".
        std::optional<std::optional<WrongSceneSuggestion>> result;
        // Captures nothing and takes all it needs as parameters, which are kept in the coroutine
        // frame. Captures would live in the lambda object, a temporary that is gone after this
        // statement.
        auto task = [](Task<std::optional<WrongSceneSuggestion>> t, auto& out) -> Task<> {
            out = co_await t;
        }(f.llm.evaluateWrongScene({dungeonScene()}, tavernScene(), {}, {}), result);
        // The clock is not advanced before this, so the evaluation has to finish without waiting
        // on virtual time, even after a status of 500.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->has_value(), c.sceneName.has_value()) << c.answer.toStdString();
        // The check above does not stop the test on a mismatch, so both optionals are tested
        // before they are read.
        if (c.sceneName && *result) {
            EXPECT_EQ((*result)->sceneName, *c.sceneName);
            EXPECT_EQ((*result)->moodOrLocation, QStringLiteral("Cave"));
        }
        if (*c.line) {
            EXPECT_TRUE(f.printed(QString::fromUtf8(c.line))) << f.log.lines.join(u'\n').toStdString();
        }
    }
}

// A body that is not JSON at all is thrown to the caller, whereas the HTTP and API errors in the
// test above end as an empty result.
TEST(LlmWrongScene, UndecodableAnswerReachesTheCaller)
{
    LlmFixture f;
    f.answer("suggestSceneChange", "not json");
    bool failed = false;
    auto task = [](Task<std::optional<WrongSceneSuggestion>> t, bool& out) -> Task<> {
        // The exception comes out at co_await, so it has to be caught inside the coroutine and
        // reported through the flag.
        try {
            co_await t;
        } catch (const Exception&) {
            out = true;
        }
    }(f.llm.evaluateWrongScene({}, Scene::noScene(), {}, {}), failed);
    EXPECT_TRUE(failed);
}

} // namespace
