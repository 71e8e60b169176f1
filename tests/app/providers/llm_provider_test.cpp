/*
 * Checks what the classifier keeps between utterances and how an update behaves as a whole. The
 * tests send utterances through the shared fixture and read the requests, events and console lines
 * it recorded. They cover the limits of the queue and the history, the age limits on virtual time,
 * the context stored with a guess, the initiative shortcut, and time-outs, retries and a missing
 * user. The order of classify calls matters, since queue and history carry over from one to the
 * next within a test.
 */
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "tests/app/providers/llm_fixture.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// ---- queue, timed list, history ----

TEST(LlmRequests, QueueKeepsFiveAndHistoryEleven)
{
    LlmFixture f;
    for (int i = 1; i <= 12; ++i) {
        f.classify(QStringLiteral("line %1").arg(i));
    }
    EXPECT_EQ(*f.llm.promptQueueSnapshot(), (QStringList{"line 8", "line 9", "line 10", "line 11", "line 12"}));
    // The mood request is the last but one of an update; the assertion below confirms this before
    // its text is read.
    const HttpRequest& lastMood = f.http.requests[f.http.requests.size() - 2];
    ASSERT_EQ(kindOf(lastMood), "mood");
    const std::string mood = bodyOf(lastMood)["contents"][0]["parts"][0]["text"];
    EXPECT_EQ(mood.substr(0, mood.find("\n\nCurrent scene")),
        "Recent transcript history:\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline "
        "11\nline 12");
    // History lines are joined by one newline and queued ones by a blank line, so this text can
    // match only the queue section of the prompt.
    EXPECT_NE(mood.find("reason.\n\nline 8\n\nline 9\n\nline 10\n\nline 11\n\nline 12\n"), std::string::npos);
    EXPECT_TRUE(f.printed(QStringLiteral("  Prompt queue (5): line 8\n\nline 9\n\nline 10\n\nline 11\n\nline 12")));
    EXPECT_TRUE(f.printed(QStringLiteral("Current location: GameLocation.Unspecified")));
}

TEST(LlmRequests, PromptsFromPastMinuteAndRecentGuessesFollowVirtualTime)
{
    LlmFixture f;
    f.answer("mood",
        callAnswer("moodChanged",
            {{"moodSceneGuess", "Ominous"}, {"moodGeneralGuess", "Ominous"}, {"imperative", false}, {"reason", "dark"}}));
    f.classify(QStringLiteral("first"));
    EXPECT_TRUE(f.llm.hasRecentMoodGuess());
    EXPECT_FALSE(f.llm.hasRecentLocationGuess());
    f.clock.advance(Millis(59050)); // the guess (at 50 ms, with the mood request) is 60 s old now
    // The first classify call ran 1,000 ms, so the clock stands at 60,050 ms. An age of exactly
    // 60,000 ms still counts as recent, and one more millisecond ends it.
    EXPECT_TRUE(f.llm.hasRecentMoodGuess());
    f.clock.advance(Millis(1));
    EXPECT_FALSE(f.llm.hasRecentMoodGuess());
    // Brings the clock to 90,050 ms, which puts "first", spoken at 0 ms, well beyond the minute,
    // so only "second" may remain.
    f.clock.advance(Millis(29999));
    f.classify(QStringLiteral("second"));
    EXPECT_EQ(f.llm.promptsFromPastMinute(), QStringList{QStringLiteral("second")});
}

// ---- applying answers ----

TEST(LlmAnswers, TrainingRecordCarriesTheGuessAndItsContext)
{
    LlmFixture f;
    f.answer("mood",
        callAnswer("moodChanged",
            {{"moodSceneGuess", "Casual"}, {"moodGeneralGuess", "Fighting"}, {"imperative", false}, {"reason", "swords"},
                {"guessConfidence", "0.25"}}));
    // The tavern allows both Casual and Fighting, so it is their disagreement alone that stops the
    // change and produces the record and the indicator.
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
    // The utterance being judged is already in the queue when the context is recorded.
    EXPECT_EQ(r.context.promptQueue, QStringList{QStringLiteral("they draw swords")});
    ASSERT_EQ(f.indicators.size(), 1u);
    EXPECT_EQ(f.indicators[0].prompt, QStringLiteral("they draw swords"));
    EXPECT_EQ(f.indicators[0].generalGuess, QStringLiteral("Fighting"));
    // A guess counts as recent even though it was not applied.
    EXPECT_TRUE(f.llm.hasRecentMoodGuess());
}

// Both kinds change in one update, with the location applied first. That empties the queue, so the
// mood event has to take its utterance from the prompt text and its context has no queue left to
// record.
TEST(LlmAnswers, LocationChangeFirstLeavesThePromptTextAsTheMoodUtterance)
{
    LlmFixture f;
    f.answer("location",
        callAnswer("locationChanged",
            {{"locationSceneGuess", "Cave"}, {"locationGeneralGuess", "Cave"}, {"imperative", false}, {"reason", "cave"}}));
    f.answer("mood",
        callAnswer("moodChanged",
            {{"moodSceneGuess", "Ominous"}, {"moodGeneralGuess", "Ominous"}, {"imperative", false}, {"reason", "dark"}}));
    // An earlier update with other words would show up below if the second one's events still
    // carried old text.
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
    // The lower-case name still finds "Dungeon Crawl", so names are matched without regard to
    // case.
    f.answer("scene", callAnswer("sceneChanged", {{"sceneName", "dungeon crawl"}, {"reason", "asked"}}));
    f.classify(QStringLiteral("Lumro switch to dungeon crawl"), tavernScene(), active);
    // No active scene has this name, so the answer is dropped and the count below stays at one.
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
    // Lists moods without Fighting, which turns the shortcut off; the two other scenes in the loop
    // permit it.
    const Scene calm(QStringLiteral("Calm"), std::nullopt, std::vector<GameMood>{GameMood::Casual});
    for (const Scene& scene : {Scene::noScene(), tavernScene(), calm}) {
        LlmFixture f;
        f.classify(QStringLiteral("earlier words"), scene);
        const std::size_t before = f.http.requests.size();
        // The phrase is recognised in mixed case and in the middle of a sentence.
        f.classify(QStringLiteral("OK everyone, Roll for INITIATIVE"), scene);
        const bool allowed = !(scene == calm);
        // With the shortcut no request is sent; otherwise the update sends its usual three.
        EXPECT_EQ(f.http.requests.size() - before, allowed ? 0u : 3u) << scene.name.toStdString();
        if (allowed) {
            ASSERT_EQ(f.moods.size(), 1u);
            EXPECT_EQ(f.moods[0].mood, GameMood::Fighting);
            // No model guess lies behind this change, so there is no training data to attach.
            EXPECT_FALSE(f.moods[0].trainingData);
            EXPECT_FALSE(f.llm.promptQueueSnapshot());
            // The shortcut empties the queue but leaves the history alone, and its own phrase is
            // not added there.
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
    // The default run of 1,000 ms would end before the 30 s time-out. The extra 100 ms covers
    // requests sent slightly later, such as the mood request at 50 ms, which times out at 30,050
    // ms.
    f.classify(QStringLiteral("into the void"), Scene::noScene(), {}, GameLocation::Unspecified, GameMood::Casual,
        Millis(30100));
    EXPECT_TRUE(f.printed(QStringLiteral("LLMProvider: location request failed: TimeoutException: Language-model "
                                         "request timed out after 30 s")));
    EXPECT_EQ(f.http.requests.size(), 3u) << "a time-out is not retried";
    f.http.holdRequests(false);
    // This answer carries a single "location" in place of the scene and general guesses, and it is
    // applied as well.
    f.answer("location", callAnswer("locationChanged", {{"location", "Void"}}));
    f.classify(QStringLiteral("the void again"));
    EXPECT_EQ(f.locations.size(), 1u);
    f.http.release(); // the late answers of the first update are dropped
    // Lets the released answers run through the event loop first; otherwise the count below could
    // pass before they had arrived.
    drainEventLoop();
    EXPECT_EQ(f.locations.size(), 1u);
}

TEST(LlmUpdate, ServerFailuresAndLostConnectionsAreRetried)
{
    LlmFixture f;
    int locationCalls = 0;
    // Replaces the fixture's own handler, so answers stored with answer() are not used in this
    // test.
    f.http.setHandler([&](const HttpRequest& request) {
        if (kindOf(request) != "location") {
            return HttpResponse{200, callAnswer(kindOf(request) + "Unchanged", {{"reason", "-"}}), {}};
        }
        ++locationCalls;
        // The first location call loses its connection and the second gets a 503; only the third
        // brings an answer, hence the three requests expected below.
        if (locationCalls == 1) {
            throw Exception("connection reset");
        }
        if (locationCalls == 2) {
            return HttpResponse{503, "busy", {}};
        }
        return HttpResponse{200,
            callAnswer("locationChanged",
                {{"locationSceneGuess", "Beach"}, {"locationGeneralGuess", "Beach"}, {"imperative", false},
                    {"reason", "sand"}}),
            {}};
    });
    // Both retries must fit into the default 1,000 ms of virtual time, or classify itself fails.
    f.classify(QStringLiteral("the sand is warm"));
    EXPECT_EQ(f.requestsOf("location"), 3u);
    ASSERT_EQ(f.locations.size(), 1u);
    EXPECT_EQ(f.locations[0].location, GameLocation::Beach);
}

TEST(LlmUpdate, NoRequestWithoutASignedInUser)
{
    LlmFixture f;
    startDetached(f.auth.signOut());
    // The update must still finish normally: the missing user is reported on the console and does
    // not reach the caller as an exception.
    f.classify(QStringLiteral("anything"));
    EXPECT_TRUE(f.http.requests.empty());
    EXPECT_TRUE(f.printed(QStringLiteral("LLMProvider: mood request failed: Exception: User not authenticated")));
}

} // namespace
