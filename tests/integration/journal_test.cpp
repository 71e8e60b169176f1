// The context-change journal and the training records end to end: a run's events and records
// written through the real cloud plugins into a real lumro-backend process, read back from the
// account's documents, and refused to another account.
#include <gtest/gtest.h>

#include <algorithm>

#include <QTemporaryDir>

#include "app/platform/cloud.h"
#include "app/platform/http_client.h"
#include "app/services/backend_functions.h"
#include "app/services/context_change_handler.h"
#include "app/services/cue_journal_service.h"
#include "app/services/llm_training_data_service.h"
#include "app/services/training_records.h"
#include "app/services/user_document_service.h"
#include "tests/support/backend_process.h"
#include "tests/support/cloud_app.h"
#include "tests/support/error_code.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// One program's side: its cloud clients and the backend functions for the user document id.
struct Side {
    // The members are built in the order they are declared, not in the order written here: http
    // comes before functions, which is constructed with it. Moving functions above http would hand
    // it an object not yet constructed.
    Side(const QString& base, const QString& folder) : app(base, folder), functions(base, http) {}
    Task<std::optional<QString>> userDocId() { return ensureUserDocumentAndGetDocId(app.cloud->auth, functions); }
    test::CloudApp app;
    QtHttpClient http;
    BackendFunctions functions;
};

// Thirty events as an engine run makes them: for each kind in turn a proposal and how it ended.
std::vector<ContextChangeEvent> thirtyEvents(CorrelationIdSource& ids)
{
    // Each list has five names, one for each round; fifteen proposals over three kinds give rounds
    // 0 to 4.
    const QStringList moods{"Fighting", "Ominous", "Whimsical", "Action", "Lamenting"};
    const QStringList locations{"Cave", "Tavern", "Forest", "Magic Wild", "Dungeon"};
    const QStringList scenes{"Goblin Ambush", "Tavern Brawl", "Dungeon Crawl", "Ocean Voyage", "Fey Court"};
    std::vector<ContextChangeEvent> out;
    for (int i = 0; i < 15; ++i) {
        const int round = i / 3;
        ContextChangeDraft d;
        // The remainder picks both the entity type and the list, so enumerator values 0, 1 and 2
        // have to stand for mood, location and scene. For i = 7 the round is 2 and the remainder
        // 1: the value is "Forest" and the prior value "Tavern".
        d.entityType = static_cast<ContextEntityType>(i % 3);
        d.value = (i % 3 == 0 ? moods : i % 3 == 1 ? locations : scenes)[round];
        d.lifecycle = ContextChangeLifecycle::proposed;
        d.source = ContextChangeSource::llm;
        d.priorValue = round ? (i % 3 == 0 ? moods : i % 3 == 1 ? locations : scenes)[round - 1] : QStringLiteral("Casual");
        d.sceneContext = QStringLiteral("No Scene");
        // The dash outside ASCII and the embedded quotes make the round trip cover encoding and
        // escaping too.
        d.utterance = QStringLiteral("utterance %1: the party moves on \u2014 \"quietly\"").arg(i);
        d.reason = QStringLiteral("heard in utterance %1").arg(i);
        // Drawn once for each pass of the loop. The draft is reused for the ending, so a proposal
        // and its outcome carry the same correlation id.
        d.correlationId = ids.next();
        out.push_back(makeContextChangeEvent(d, ids));
        // Even passes end applied and odd ones dismissed, which makes eight applied and seven
        // dismissed.
        d.lifecycle = i % 2 ? ContextChangeLifecycle::dismissed : ContextChangeLifecycle::applied;
        d.source = ContextChangeSource::pendingApply;
        // The ending carries neither utterance nor reason, so events with these fields absent are
        // stored and read back as well.
        d.utterance.reset();
        d.reason.reset();
        out.push_back(makeContextChangeEvent(d, ids));
    }
    return out;
}

// One resolved guess, one unchanged inference, one imperative without a pending guess, and two
// wrong-scene records. Each projection pairs a record with the reason that is later passed to the
// handler.
std::vector<TrainingProjection> fiveRecords()
{
    const Scene scene(QStringLiteral("Goblin Ambush"), std::vector{GameLocation::Forest}, std::vector{GameMood::Fighting});
    const LlmTrainingContext context =
        engineTrainingContext(scene, GameMood::Casual, GameLocation::Unspecified, QStringList{QStringLiteral("arrows!")});
    const QStringList recent{QStringLiteral("an arrow"), QStringLiteral("arrows!")};

    LlmTrainingData guess;
    guess.prompt = QStringLiteral("arrows!");
    guess.generalGuess = QStringLiteral("Fighting");
    guess.sceneGuess = QStringLiteral("Fighting");
    guess.reason = QStringLiteral("an ambush");
    guess.context = context;
    guess.promptVersion = QStringLiteral("mood_prompt");
    guess.guessType = QStringLiteral("mood");
    guess.guessConfidence = 0.75;

    // One suggestion feeds both wrong-scene records: its adjusted mood matches "Fighting" and its
    // inferred location matches "Cave".
    WrongSceneTrainingSuggestion suggestion;
    suggestion.inferredLocation = GameLocation::Cave;
    suggestion.adjustedMood = GameMood::Fighting;
    suggestion.transcriptBlock = QStringLiteral("[12:00] an arrow\n[12:01] arrows!");
    suggestion.context = context;

    return {resolvedGuessRecord(guess, QStringLiteral("mood"), QStringLiteral("Fighting"), LlmGuessOutcome::incorrect),
        *unchangedInferenceRecord(QStringLiteral("No Location"), QStringLiteral("Forest"), QStringLiteral("location"),
            QStringLiteral("unchanged_location"), recent, context),
        *imperativeWithoutPendingRecord(QStringLiteral("Ominous"), QStringLiteral("mood"), QStringLiteral("Casual"), recent,
            context),
        wrongSceneRecord(QStringLiteral("Fighting"), QStringLiteral("mood"), suggestion),
        wrongSceneRecord(QStringLiteral("Cave"), QStringLiteral("location"), suggestion)};
}

} // namespace

// Three clients share one backend: the first writes as the account, the second signs in to the
// same account and reads back, and the third belongs to another account and must be refused.
TEST(Journal, ARunsEventsAndTrainingRecordsLandInTheAccountsDocumentsOnly)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    test::BackendProcess backend(tmp.filePath(QStringLiteral("data")));
    ASSERT_TRUE(backend.start()) << backend.log().toStdString();

    Side gm(backend.base(), tmp.filePath(QStringLiteral("gm")));
    test::runTask(gm.app.cloud->auth.createUserWithEmailAndPassword(QStringLiteral("gm@example.com"),
        QStringLiteral("secret-123")));
    const QString docId = *test::runTask(gm.userDocId());
    ASSERT_NE(docId, gm.app.cloud->auth.currentUser()->uid) << "the backend names the user document";

    // A small session limit, so that the run spreads over several session documents.
    const std::size_t limit = 4096;
    // The services receive a lookup rather than the id itself, so they ask for the user document
    // through the same path as the test did above.
    auto lookup = [&gm] { return gm.userDocId(); };
    CueJournalService journal(CueJournalService::Options{&gm.app.cloud->documents, lookup, limit});
    LlmTrainingDataService training(LlmTrainingDataService::Options{&gm.app.cloud->documents, lookup});
    ContextChangeHandler handler(&journal, &training, {});

    VirtualClock clock;
    CorrelationIdSource ids(clock);
    std::vector<ContextChangeEvent> events = thirtyEvents(ids);
    // Copied before pop_back, so the final event can be awaited on its own after the other 29 have
    // been started.
    const ContextChangeEvent last = events.back();
    events.pop_back();
    // Capture begins before the first write, so warnings from the detached writes are counted too.
    test::LogCapture logs(LogLevel::Info);
    for (ContextChangeEvent& e : events) {
        // Moving empties the local events, so later comparisons use the handler's own list
        // instead.
        startDetached(handler.handleEvent(std::move(e))); // as the engine records: nobody waits
    }
    test::runTask(handler.handleEvent(last)); // completes after every earlier write
    ASSERT_EQ(handler.events().size(), 30u) << "proposals and their endings are all kept";

    std::vector<TrainingProjection> records = fiveRecords();
    // A pending copy of the first record is offered before the real ones. It must leave exactly
    // one warning and no document, which the count of five below confirms.
    LlmTrainingData refused = records[0].record.copyWith(QStringLiteral("Fighting"), LlmGuessOutcome::pending);
    test::runTask(handler.handleTrainingData(refused, QStringLiteral("resolve mood pending")));
    for (const TrainingProjection& p : records) {
        test::runTask(handler.handleTrainingData(p.record, p.reason));
    }
    EXPECT_EQ(logs.records.filter("WARNING").join('\n'),
        "LlmTrainingDataService WARNING Refusing to save training data with pending outcome");
    EXPECT_EQ(logs.records.filter("SEVERE").size(), 0);

    // Read back by a second program on the same account, in the order the documents were written.
    Side reader(backend.base(), tmp.filePath(QStringLiteral("reader")));
    test::runTask(reader.app.cloud->auth.signInWithEmailAndPassword(QStringLiteral("gm@example.com"),
        QStringLiteral("secret-123")));
    ChannelCloudDocuments& docs = reader.app.cloud->documents;
    const QString sessions = CueJournalService::sessionsPath(docId);
    // Ordering by timestamp lets the cues of successive session documents be joined into one list
    // and compared with the handler's events by index.
    const QuerySnapshot written = test::runTask(docs.runQuery(DocumentQuery{sessions, QStringLiteral("timestamp"), false,
        std::nullopt, std::nullopt}));
    // At least three documents must exist, which shows that the limit really split the run.
    EXPECT_GT(written.docs.size(), 2u);
    Value cues = Value::array();
    for (const DocumentSnapshot& d : written.docs) {
        // The limit is measured on the serialized cues array, not on the whole document.
        EXPECT_LE(d.data["cues"].dump().size(), limit);
        ASSERT_TRUE(cloud::asTimestamp(d.data["timestamp"])) << "the server time of the last write";
        for (const Value& cue : d.data["cues"]) {
            cues.push_back(cue);
        }
    }
    // This has to stop the test on a mismatch, because the loop below uses the same index for the
    // handler's thirty events.
    ASSERT_EQ(cues.size(), 30u);
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // Checked in both directions: the stored map equals the event's own map, and parsing it
        // gives back an equal event.
        EXPECT_EQ(cues[i], handler.events()[i].toMap()) << "event " << i;
        EXPECT_EQ(ContextChangeEvent::fromMap(cues[i]), handler.events()[i]) << "event " << i;
    }

    const QString trainingPath = LlmTrainingDataService::collectionPath(docId);
    std::vector<DocumentSnapshot> stored = test::runTask(docs.getCollection(trainingPath)).docs;
    ASSERT_EQ(stored.size(), 5u);
    QStringList storedDocs;
    for (DocumentSnapshot& d : stored) {
        ASSERT_TRUE(cloud::asTimestamp(d.data["timestamp"]));
        // The stored time is not part of what storedDocument produces, so it is checked first and
        // then removed before the comparison.
        d.data.erase("timestamp");
        storedDocs << QString::fromStdString(d.data.dump());
    }
    QStringList expectedDocs;
    for (const TrainingProjection& p : records) {
        expectedDocs << QString::fromStdString(LlmTrainingDataService::storedDocument(p.record).dump());
    }
    // The collection is read without a requested order, so both sides are sorted as text.
    // Comparing whole lists still notices a duplicate or a missing record.
    storedDocs.sort();
    expectedDocs.sort();
    EXPECT_EQ(storedDocs, expectedDocs);

    // Another account reads none of it, and cannot write there either.
    Side other(backend.base(), tmp.filePath(QStringLiteral("other")));
    test::runTask(other.app.cloud->auth.createUserWithEmailAndPassword(QStringLiteral("player@example.com"),
        QStringLiteral("secret-456")));
    ChannelCloudDocuments& foreign = other.app.cloud->documents;
    // The paths are built from the first account's document id, so these calls aim at data known
    // to exist. A collection read, a single document, a query and a write are each tried, since
    // passing one says nothing about the others.
    EXPECT_EQ(test::codeOf([&] { test::runTask(foreign.getCollection(sessions)); }), "permission-denied");
    EXPECT_EQ(test::codeOf([&] { test::runTask(foreign.getCollection(trainingPath)); }), "permission-denied");
    EXPECT_EQ(test::codeOf([&] { test::runTask(foreign.getDocument(written.docs[0].path)); }), "permission-denied");
    EXPECT_EQ(test::codeOf([&] {
        test::runTask(foreign.runQuery(DocumentQuery{sessions, QStringLiteral("timestamp"), false, std::nullopt,
            std::nullopt}));
    }),
        "permission-denied");
    EXPECT_EQ(test::codeOf([&] {
        test::runTask(foreign.addDocument(sessions, Value::object({{"cues", Value::array()}})));
    }),
        "permission-denied");
}
