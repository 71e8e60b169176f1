/*
 * Follows a classifier's guess from the building of its training record to the stored document.
 * Functions such as resolvedGuessRecord return a projection, which is a record plus a reason;
 * ContextChangeHandler logs the reason and counts the record by guess type and outcome, and
 * LlmTrainingDataService refuses it or writes it under the current user. The Training fixture
 * joins handler and service over a fake cloud, from which the tests read back what was stored.
 * Documents are compared as whole JSON strings, so a moved, added or dropped key fails a test.
 */
#include <gtest/gtest.h>

#include "app/services/context_change_handler.h"
#include "app/services/llm_training_data_service.h"
#include "app/services/training_records.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// The base record that the cases alter. It has no ground truth and its outcome is still pending,
// so it cannot be saved until a case or copyWith fills in both. The three unset context fields
// leave no keys in the stored document.
LlmTrainingData classifierGuess()
{
    LlmTrainingData r;
    r.prompt = QStringLiteral("we draw swords");
    r.generalGuess = QStringLiteral("Fighting");
    r.sceneGuess = QStringLiteral("Action");
    r.reason = QStringLiteral("swords");
    r.context = {QStringLiteral("No Scene"), QStringLiteral("Casual"), QStringLiteral("No Location"), std::nullopt,
        std::nullopt, std::nullopt};
    r.promptVersion = QStringLiteral("mood_prompt");
    r.guessType = QStringLiteral("mood");
    r.guessConfidence = 0.8;
    return r;
}

// Member order matters: service points at cloud and handler points at service, and members are
// built in declaration order and destroyed in reverse. The lambda captures this, so a copied or
// moved Training would keep reading the first object's docId.
struct Training {
    std::optional<QString> docId = QStringLiteral("d1");
    test::FakeCloud cloud;
    // docId is read when the service asks for it, not at construction, so a case can sign the user
    // out by resetting it afterwards.
    LlmTrainingDataService service{
        LlmTrainingDataService::Options{&cloud.documents, [this]() -> Task<std::optional<QString>> { co_return docId; }}};
    ContextChangeHandler handler{nullptr, &service, {}};

    // Reads d1's collection whatever docId holds, so the signed-out case can still show that
    // nothing was written there.
    std::vector<DocumentSnapshot> stored()
    {
        return test::runTask(cloud.documents.getCollection(LlmTrainingDataService::collectionPath(QStringLiteral("d1"))))
            .docs;
    }
};

// The timestamp that the fake cloud's documents are expected to carry, as their last key. The
// storedDocument dumps in the last test end without it, so it is added during the save.
const char* kStamp = R"("timestamp":{"$timestamp":"2026-01-01T12:00:00.000000Z"})";

} // namespace

// Counting does not depend on the save: the counter key is "training.", the guess type and the
// outcome, and it reaches 1 even when the record is refused.
TEST(LlmTrainingDataService, RefusedRecordsAreLoggedNotStoredAndStillCounted)
{
    // The change function also gets the fixture, because two cases break the surroundings (no
    // user, a failing path) rather than the record.
    struct Case {
        const char* what;
        std::function<void(LlmTrainingData&, Training&)> change;
        const char* counterKey;
        const char* logLine;
        bool stored;
    };
    const Case cases[] = {
        {"pending outcome", [](LlmTrainingData& r, Training&) { r.groundTruth = QStringLiteral("Fighting"); },
            "training.mood.pending", "LlmTrainingDataService WARNING Refusing to save training data with pending outcome",
            false},
        {"no ground truth", [](LlmTrainingData& r, Training&) { r.outcome = LlmGuessOutcome::correct; },
            "training.mood.correct", "LlmTrainingDataService WARNING Refusing to save training data without ground truth",
            false},
        {"empty ground truth", [](LlmTrainingData& r, Training&) { r = r.copyWith(QString(), LlmGuessOutcome::incorrect); },
            "training.mood.incorrect", "LlmTrainingDataService WARNING Refusing to save training data without ground truth",
            false},
        {"nobody signed in",
            [](LlmTrainingData& r, Training& t) {
                r = r.copyWith(QStringLiteral("Fighting"), LlmGuessOutcome::correct);
                t.docId.reset();
            },
            "training.mood.correct", "LlmTrainingDataService SEVERE No current user for training data", false},
        {"a refused write",
            [](LlmTrainingData& r, Training& t) {
                r = r.copyWith(QStringLiteral("Fighting"), LlmGuessOutcome::correct);
                // The failure is set on users/d1 and takes effect on the collection below it, as
                // the path in the expected log line shows.
                t.cloud.documents.failPath(QStringLiteral("users/d1"), QStringLiteral("permission-denied"));
            },
            "training.mood.correct",
            "LlmTrainingDataService WARNING Failed to save training data: Exception: [permission-denied] simulated failure "
            "on "
            "users/d1/llm_training_data",
            false},
        {"stored",
            [](LlmTrainingData& r, Training&) {
                r = r.copyWith(QStringLiteral("Fighting"), LlmGuessOutcome::correct);
                // Moves the counter to training.location.correct, while the log line still shows
                // mood_prompt: the counter follows guessType and the log follows promptVersion.
                r.guessType = QStringLiteral("location");
            },
            "training.location.correct", "LlmTrainingDataService FINE Saved training data: mood_prompt outcome=correct",
            true},
    };
    for (const Case& c : cases) {
        Training t;
        LlmTrainingData record = classifierGuess();
        c.change(record, t);
        // Capture starts after the change and before the handler runs, so the list holds just what
        // handling logged.
        test::LogCapture logs;
        test::runTask(t.handler.handleTrainingData(record, QStringLiteral("resolve mood pending")));
        EXPECT_EQ(t.handler.counter(QString::fromLatin1(c.counterKey)), 1) << c.what;
        // Compares the entire list, so the reason must come first and the service must add exactly
        // one line, whether it refuses, fails or saves.
        EXPECT_EQ(logs.records,
            (QStringList{"ContextChangeHandler FINE Training projection reason: resolve mood pending",
                QString::fromLatin1(c.logLine)}))
            << c.what;
        // stored() reads under the same users/d1 path that one case made fail, so the failure is
        // lifted before looking.
        t.cloud.documents.clearFailures();
        EXPECT_EQ(t.stored().size(), c.stored ? 1u : 0u) << c.what;
    }

    Training t;
    test::LogCapture logs;
    test::runTask(t.handler.handleTrainingData(classifierGuess(), QString()));
    // Filters for the reason line instead of expecting an empty log, because this unfinished
    // record is still refused and the refusal is logged.
    EXPECT_EQ(logs.records.filter("Training projection reason").size(), 0) << "an empty reason is not logged";
}

// The confidence rule has three outcomes: a given 0.8 is kept, a general guess without one gets
// 0.5, and a record with no general guess and no confidence gets no key.
TEST(LlmTrainingDataService, StoredDocumentKeepsKeyOrderAndTakesAConfidenceOnlyWithAGeneralGuess)
{
    struct Case {
        const char* what;
        std::function<void(LlmTrainingData&)> change;
        std::string document;
    };
    // Shared by the three documents; the allowed lists and the prompt queue are unset in the base
    // record and therefore absent.
    const std::string context =
        R"("context":{"currentScene":"No Scene","currentMood":"Casual","currentLocation":"No Location"})";
    const Case cases[] = {
        {"the classifier's confidence", [](LlmTrainingData&) {},
            R"({"prompt":"we draw swords","generalGuess":"Fighting","sceneGuess":"Action","reason":"swords","imperative":false,)"
            R"("outcome":"correct","groundTruth":"Ominous",)"
                + context + R"(,"promptVersion":"mood_prompt","guessType":"mood","guessConfidence":0.8,)" + kStamp + "}"},
        {"a general guess without confidence",
            [](LlmTrainingData& r) {
                r.guessConfidence.reset();
                // An empty list is treated like an unset one and leaves no "prompts" key, whereas
                // imperative is written even when false.
                r.prompts = QStringList{};
                r.sceneGuess.reset();
            },
            R"({"prompt":"we draw swords","generalGuess":"Fighting","reason":"swords","imperative":false,)"
            R"("outcome":"correct","groundTruth":"Ominous",)"
                + context + R"(,"promptVersion":"mood_prompt","guessType":"mood","guessConfidence":0.5,)" + kStamp + "}"},
        {"no general guess",
            [](LlmTrainingData& r) {
                r.guessConfidence.reset();
                r.generalGuess.reset();
                // With prompt unset, the prompts list takes its place at the front of the
                // document.
                r.prompt.reset();
                r.prompts = QStringList{QStringLiteral("one"), QStringLiteral("two")};
                r.imperative = true;
            },
            R"({"prompts":["one","two"],"sceneGuess":"Action","reason":"swords","imperative":true,)"
            R"("outcome":"correct","groundTruth":"Ominous",)"
                + context + R"(,"promptVersion":"mood_prompt","guessType":"mood",)" + kStamp + "}"},
    };
    for (const Case& c : cases) {
        Training t;
        // Completed before the change runs, since save refuses a pending record or one without
        // ground truth. The truth "Ominous" differs from the guess "Fighting", yet the stored
        // outcome stays correct: save writes the outcome it is given and does not compare.
        LlmTrainingData record = classifierGuess().copyWith(QStringLiteral("Ominous"), LlmGuessOutcome::correct);
        c.change(record);
        test::runTask(t.service.save(record));
        const auto docs = t.stored();
        // Ends the test here if nothing was stored, before docs[0] is read.
        ASSERT_EQ(docs.size(), 1u) << c.what;
        EXPECT_EQ(docs[0].data.dump(), c.document) << c.what;
    }
}

// When both names are non-empty, the comparison overrides the given outcome; otherwise the given
// one stands.
TEST(TrainingRecords, AResolvedGuessComparesTheGroundTruthWithTheGeneralGuess)
{
    struct Case {
        std::optional<QString> generalGuess;
        QString groundTruth;
        LlmGuessOutcome given;
        LlmGuessOutcome expected;
    };
    using O = LlmGuessOutcome;
    // Case is ignored: "Fighting" against "fighting" turns a given incorrect into correct, and
    // against "Ominous" a given correct into incorrect. With an empty or missing guess, or an
    // empty truth, there is nothing to compare.
    const Case cases[] = {
        {QStringLiteral("Fighting"), QStringLiteral("fighting"), O::incorrect, O::correct},
        {QStringLiteral("Fighting"), QStringLiteral("Ominous"), O::correct, O::incorrect},
        {QString(), QStringLiteral("Ominous"), O::correct, O::correct},
        {std::nullopt, QStringLiteral("Ominous"), O::incorrect, O::incorrect},
        {QStringLiteral("Fighting"), QString(), O::correct, O::correct},
    };
    for (const Case& c : cases) {
        LlmTrainingData held = classifierGuess();
        held.generalGuess = c.generalGuess;
        const TrainingProjection p = resolvedGuessRecord(held, QStringLiteral("location"), c.groundTruth, c.given);
        EXPECT_EQ(p.record.outcome, c.expected)
            << c.generalGuess.value_or("(none)").toStdString() << " / " << c.groundTruth.toStdString();
        // The truth keeps its own spelling, so "fighting" is stored in lower case even though it
        // matched "Fighting".
        EXPECT_EQ(p.record.groundTruth, c.groundTruth);
        EXPECT_EQ(p.record.prompt, held.prompt);
        // The type in the reason comes from the argument; the held record itself still says mood.
        EXPECT_EQ(p.reason, "resolve location pending");
    }
}

TEST(TrainingRecords, TheEngineRecordsCarryTheirFields)
{
    // Locations are passed before moods here, but the stored context lists allowedMoods before
    // allowedLocations.
    const Scene scene(QStringLiteral("Goblin Ambush"), std::vector{GameLocation::Forest, GameLocation::Cave},
        std::vector{GameMood::Fighting, GameMood::Ominous});
    // An unspecified location is written as "No Location" rather than left out.
    const LlmTrainingContext context = engineTrainingContext(scene, GameMood::Casual, GameLocation::Unspecified,
        QStringList{QStringLiteral("they draw bows")});
    const std::string contextMap = R"("context":{"currentScene":"Goblin Ambush","currentMood":"Casual",)"
                                   R"("currentLocation":"No Location","allowedMoods":["Fighting","Ominous"],)"
                                   R"("allowedLocations":["Forest","Cave"],"promptQueue":["they draw bows"]})";
    const QStringList recent{QStringLiteral("an arrow"), QStringLiteral("they draw bows")};

    // Only a mood is suggested, so the same suggestion serves both a case with an inferred value
    // and one without.
    WrongSceneTrainingSuggestion suggestion;
    suggestion.adjustedMood = GameMood::Fighting;
    suggestion.transcriptBlock = QStringLiteral("[12:00] an arrow\n[12:01] they draw bows");
    // The "no scene" scene contributes its name but no allowed lists, and a missing prompt queue
    // leaves no key.
    suggestion.context = engineTrainingContext(Scene::noScene(), GameMood::Casual, GameLocation::Tavern, std::nullopt);

    struct Case {
        const char* what;
        std::optional<TrainingProjection> projection;
        const char* reason;
        std::string document;
    };
    // The two builders take their strings in different orders: unchangedInferenceRecord has the
    // guess first and then the truth, imperativeWithoutPendingRecord the truth first and the guess
    // third. Swapped arguments would still compile, and only the documents here would show it. The
    // x delimiter is needed where the text itself contains a parenthesis followed by a quote,
    // which would end a plain raw string.
    const Case cases[] = {
        {"unchanged inference",
            unchangedInferenceRecord(QStringLiteral("Casual"), QStringLiteral("Ominous"), QStringLiteral("mood"),
                QStringLiteral("unchanged_mood"), recent, context),
            "save unchanged inference",
            R"x({"prompts":["an arrow","they draw bows"],"generalGuess":"Casual","reason":"(unchanged inference)",)x"
            R"("imperative":false,"outcome":"incorrect","groundTruth":"Ominous",)"
                + contextMap + R"(,"promptVersion":"unchanged_mood","guessType":"mood","guessConfidence":0.5})"},
        {"imperative without pending",
            imperativeWithoutPendingRecord(QStringLiteral("Cave"), QStringLiteral("location"), QStringLiteral("No Location"),
                recent, context),
            "save imperative change without pending",
            R"({"prompts":["an arrow","they draw bows"],"generalGuess":"No Location",)"
            R"x("reason":"(imperative change without pending)","imperative":true,"outcome":"incorrect","groundTruth":"Cave",)x"
                + contextMap
                + R"(,"promptVersion":"imperative_location_no_pending","guessType":"location","guessConfidence":0.5})"},
        {"wrong scene, mood", wrongSceneRecord(QStringLiteral("Fighting"), QStringLiteral("mood"), suggestion),
            "save wrong scene training data",
            R"({"prompt":"[12:00] an arrow\n[12:01] they draw bows","generalGuess":"Fighting",)"
            R"("reason":"Wrong-scene evaluation suggested change.","imperative":false,"outcome":"correct","groundTruth":"Fighting",)"
            R"("context":{"currentScene":"No Scene","currentMood":"Casual","currentLocation":"Tavern"},)"
            R"("promptVersion":"wrong_scene_mood","guessType":"mood","guessConfidence":0.5})"},
        {"wrong scene, location without an inferred one",
            wrongSceneRecord(QStringLiteral("Forest"), QStringLiteral("location"), suggestion),
            "save wrong scene training data",
            R"({"prompt":"[12:00] an arrow\n[12:01] they draw bows",)"
            R"("reason":"Wrong-scene evaluation suggested change.","imperative":false,"outcome":"correct","groundTruth":"Forest",)"
            R"("context":{"currentScene":"No Scene","currentMood":"Casual","currentLocation":"Tavern"},)"
            R"("promptVersion":"wrong_scene_location","guessType":"location"})"},
    };
    for (const Case& c : cases) {
        // The builders may return no projection, so this has to hold before the two dereferences
        // below.
        ASSERT_TRUE(c.projection) << c.what;
        EXPECT_EQ(c.projection->reason, c.reason) << c.what;
        // Builds the document without a cloud or a user. For the location case the missing general
        // guess also removes guessConfidence, while the other three fall back to 0.5.
        EXPECT_EQ(LlmTrainingDataService::storedDocument(c.projection->record).dump(), c.document) << c.what;
    }

    // Without recent prompts there is no input to learn from, so no record is made even though the
    // guess and truth differ.
    EXPECT_FALSE(unchangedInferenceRecord(QStringLiteral("Casual"), QStringLiteral("Ominous"), QStringLiteral("mood"),
        QStringLiteral("unchanged_mood"), {}, context))
        << "nothing heard in the last minute";
    // The same holds for an imperative change, even with a known earlier location and a different
    // new one.
    EXPECT_FALSE(imperativeWithoutPendingRecord(QStringLiteral("Cave"), QStringLiteral("location"), QStringLiteral("Forest"),
        {}, context));
}
