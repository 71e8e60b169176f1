/*
 * Sends context changes through the handler into the cue journal and compares what the fake cloud
 * stores with the handler's own event list. The handler drops repeats, counts and reports what it
 * keeps, and passes it to the journal, which looks up the user's document id and writes a session
 * document. Writes run one after another, and a write carries the events not stored so far, so a
 * failure delays events and does not lose them. A new document is begun for another user, after a
 * dispose, when the old one is gone or when it would grow past its limit. Most tests wait for each
 * write through record(); one holds the lookup to let events pile up.
 */
#include <gtest/gtest.h>

#include "app/services/context_change_handler.h"
#include "app/services/cue_journal_service.h"
#include "tests/support/call_gate.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// The user document id lookup: a test may change the answer, hold it or make it fail.
struct UserDocs {
    std::optional<QString> docId = QStringLiteral("d1");
    test::CallGate gate;
    Task<std::optional<QString>> next()
    {
        // The answer is read after the gate opens, so a change of docId made while the lookup is
        // held still counts.
        co_await gate.pass(QStringLiteral("lookup"));
        const std::optional<QString> id = docId;
        co_return id;
    }
};

// Wires a handler to a real journal on a fake cloud. The journal's lookup and the handler's
// listener capture this, so an instance must stay where it was made and must not be copied or
// moved.
struct Journal {
    explicit Journal(std::size_t maxSessionBytes = CueJournalService::kDefaultMaxSessionBytes)
        : journal(CueJournalService::Options{&cloud.documents, [this] { return users.next(); }, maxSessionBytes})
    {
    }

    // Prior value and scene are the same for all events, so tests tell events apart by kind,
    // lifecycle and value.
    ContextChangeEvent event(ContextEntityType type, ContextChangeLifecycle lifecycle, const QString& value)
    {
        ContextChangeDraft d;
        d.entityType = type;
        d.lifecycle = lifecycle;
        d.source = ContextChangeSource::llm;
        d.value = value;
        d.priorValue = QStringLiteral("Casual");
        d.sceneContext = QStringLiteral("No Scene");
        return makeContextChangeEvent(d, ids);
    }
    ContextChangeEvent mood(const QString& value, ContextChangeLifecycle lifecycle = ContextChangeLifecycle::applied)
    {
        return event(ContextEntityType::mood, lifecycle, value);
    }
    // Records one event and waits for its write (and every earlier one).
    void record(ContextChangeEvent e) { test::runTask(handler.handleEvent(std::move(e))); }

    // The user's session documents in the order they were made (the fake's ids count up).
    std::vector<DocumentSnapshot> sessions(const QString& docId)
    {
        return test::runTask(cloud.documents.getCollection(CueJournalService::sessionsPath(docId))).docs;
    }
    // Joins the cues of all documents in the given order. Comparing the result with journalMaps()
    // finds lost, doubled and misplaced events alike, even when they are spread over several
    // documents.
    static Value cuesOf(const std::vector<DocumentSnapshot>& docs)
    {
        Value all = Value::array();
        for (const DocumentSnapshot& d : docs) {
            for (const Value& cue : d.data["cues"]) {
                all.push_back(cue);
            }
        }
        return all;
    }
    // Leaves out the first events, for documents that begin in the middle of the journal:
    // journalMaps(2) starts with the third event.
    Value journalMaps(std::size_t from = 0) const
    {
        Value all = Value::array();
        for (std::size_t i = from; i < handler.events().size(); ++i) {
            all.push_back(handler.events()[i].toMap());
        }
        return all;
    }

    // The order matters: the journal points to the cloud and the lookup, and the handler to the
    // journal. Each is built after what it uses and destroyed before it.
    VirtualClock clock;
    CorrelationIdSource ids{clock};
    test::FakeCloud cloud;
    UserDocs users;
    CueJournalService journal;
    // Gets the whole list again with each report, so its size is the number of reports and its
    // last entry the current journal.
    std::vector<Value> histories;
    ContextChangeHandler handler{&journal, nullptr, [this](const Value& maps) { histories.push_back(maps); }};
};

using L = ContextChangeLifecycle;
using K = ContextEntityType;

} // namespace

TEST(ContextChangeHandler, ADuplicateRepeatsTheNewestOfItsKindInTheSameLifecycle)
{
    struct Step {
        K kind;
        L lifecycle;
        const char* value;
        bool kept;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // A repeat must match the newest event of its kind in both value and lifecycle. In the last
    // case the location between the two moods does not count, so the second Fighting is dropped;
    // after Casual the third is kept, since the newest mood is now another.
    const Case cases[] = {
        {"a proposal and its application are both journaled",
            {{K::mood, L::proposed, "Fighting", true}, {K::mood, L::applied, "Fighting", true}}},
        {"a proposal and its dismissal, then the same proposal again",
            {{K::mood, L::proposed, "Fighting", true}, {K::mood, L::dismissed, "Fighting", true},
                {K::mood, L::proposed, "Fighting", true}}},
        {"the same proposal twice in a row",
            {{K::location, L::proposed, "Cave", true}, {K::location, L::proposed, "Cave", false}}},
        {"the same application twice in a row",
            {{K::scene, L::applied, "Heist", true}, {K::scene, L::applied, "Heist", false}}},
        {"only the newest event of the same kind counts",
            {{K::mood, L::applied, "Fighting", true}, {K::location, L::applied, "Fighting", true},
                {K::mood, L::applied, "Fighting", false}, {K::mood, L::applied, "Casual", true},
                {K::mood, L::applied, "Fighting", true}}},
    };
    for (const Case& c : cases) {
        // A new journal for each case, since the events of an earlier one would count as the
        // newest of their kind.
        Journal j;
        test::LogCapture logs;
        QStringList expectedValues;
        for (const Step& s : c.steps) {
            j.record(j.event(s.kind, s.lifecycle, QString::fromLatin1(s.value)));
            if (s.kept) {
                expectedValues << QString::fromLatin1(s.value);
            }
        }
        QStringList values;
        for (const ContextChangeEvent& e : j.handler.events()) {
            values << e.value;
        }
        EXPECT_EQ(values, expectedValues) << c.what;
        // A dropped event sends no report, so the reports are as many as the events kept.
        EXPECT_EQ(j.histories.size(), static_cast<std::size_t>(expectedValues.size())) << c.what;
        EXPECT_EQ(Journal::cuesOf(j.sessions(QStringLiteral("d1"))), j.journalMaps()) << c.what;
    }

    Journal j;
    test::LogCapture logs;
    j.record(j.mood(QStringLiteral("Fighting"), L::proposed));
    j.record(j.mood(QStringLiteral("Fighting"), L::proposed));
    EXPECT_TRUE(logs.hasRecord("ContextChangeHandler FINE Skipping duplicate context event mood.proposed: Fighting"));
    // The dropped repeat is not counted either.
    EXPECT_EQ(j.handler.counter(QStringLiteral("cue.mood.proposed")), 1);
}

TEST(ContextChangeHandler, CountsEachKindAndLifecycleAndReportsTheWholeList)
{
    VirtualClock clock;
    CorrelationIdSource ids(clock);
    std::vector<Value> histories;
    // Runs without a journal: events are still kept, counted and reported when there is nowhere to
    // store them.
    ContextChangeHandler reporting(nullptr, nullptr, [&](const Value& maps) { histories.push_back(maps); });
    test::LogCapture logs(LogLevel::Info);
    for (int i = 0; i < 50; ++i) {
        ContextChangeDraft d;
        // The values alternate because two equal moods in a row would be dropped and the count
        // would fall short of 50. Kind and lifecycle stay at the draft's defaults, which the
        // counter name shows to be mood and applied.
        d.value = i % 2 ? QStringLiteral("Casual") : QStringLiteral("Fighting");
        test::runTask(reporting.handleEvent(makeContextChangeEvent(d, ids)));
    }
    // The counter is logged at every 25th event, so 50 events give two lines.
    EXPECT_EQ(logs.records,
        (QStringList{"ContextChangeHandler INFO Context-change parity counter [cue.mood.applied]=25",
            "ContextChangeHandler INFO Context-change parity counter [cue.mood.applied]=50"}));
    EXPECT_EQ(reporting.counter(QStringLiteral("cue.mood.applied")), 50);
    EXPECT_EQ(reporting.counter(QStringLiteral("cue.mood.proposed")), 0);
    ASSERT_EQ(histories.size(), 50u);
    // The list grows by one with each report: the first holds one event and the fiftieth holds all
    // 50.
    EXPECT_EQ(histories.back().size(), 50u);
    EXPECT_EQ(histories.back()[49], reporting.events()[49].toMap());
    EXPECT_EQ(ContextChangeHandler::historyMessage(histories[0]).dump(),
        R"({"contextHistory":[)" + histories[0][0].dump() + "]}");
}

TEST(CueJournalService, FirstWriteAddsTheDocumentLaterWritesUpdateItInJournalOrder)
{
    Journal j;
    test::LogCapture logs;
    // Three events recorded before any write has run: the first write carries all three.
    j.users.gate.hold(QStringLiteral("lookup"));
    for (const char* value : {"Fighting", "Casual", "Ominous"}) {
        // Started without waiting: with the lookup held, waiting for the first event would never
        // end.
        startDetached(j.handler.handleEvent(j.mood(QString::fromLatin1(value))));
    }
    EXPECT_EQ(j.cloud.documents.writes, 0);
    j.users.gate.release(QStringLiteral("lookup"));
    // Waits for its own write and the earlier ones, so after this line all four events are stored.
    j.record(j.event(K::location, L::applied, QStringLiteral("Cave")));

    const auto docs = j.sessions(QStringLiteral("d1"));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].data["cues"], j.journalMaps());
    // The stamp is the server's time, not that of the local clock.
    EXPECT_EQ(docs[0].data["timestamp"], cloud::timestamp(j.cloud.documents.serverTime));
    EXPECT_EQ(j.journal.sessionId(), docs[0].id);
    EXPECT_EQ(logs.records.filter("Created new session ID").size(), 1);

    j.record(j.mood(QStringLiteral("Whimsical")));
    const auto after = j.sessions(QStringLiteral("d1"));
    ASSERT_EQ(after.size(), 1u) << "an update of the same document";
    EXPECT_EQ(after[0].data["cues"], j.journalMaps());
    // Fighting, Casual and Ominous from the first write, then Cave and Whimsical. The update holds
    // the whole list and not just the newest cue.
    EXPECT_EQ(after[0].data["cues"].size(), 5u);
}

TEST(CueJournalService, FailuresLeaveTheEventsForTheNextWriteAndTheChainGoesOn)
{
    Journal j;
    test::LogCapture logs;

    // Without a document id there is nowhere to write. The event stays in the handler's list and
    // waits for a later write.
    j.users.docId.reset();
    j.record(j.mood(QStringLiteral("Fighting")));
    EXPECT_TRUE(logs.hasRecord("CueJournalService SEVERE No current user for session"));

    j.users.docId = QStringLiteral("d1");
    j.users.gate.failNext(QStringLiteral("lookup"), QStringLiteral("lookup broke"));
    j.record(j.mood(QStringLiteral("Casual")));
    EXPECT_TRUE(logs.hasRecord("CueJournalService WARNING Error saving session context changes: Exception: lookup broke"));

    // This time the lookup succeeds and the adding of the document is refused. No session id may
    // be kept, or the next write would try to update a document that was never made.
    j.cloud.documents.failPath(QStringLiteral("users/d1/sessions"), QStringLiteral("unavailable"));
    j.record(j.mood(QStringLiteral("Ominous")));
    EXPECT_TRUE(logs.records.last()
                    .startsWith("CueJournalService WARNING Error saving session context changes: Exception: [unavailable]"));
    EXPECT_FALSE(j.journal.sessionId());

    j.cloud.documents.clearFailures();
    EXPECT_TRUE(j.sessions(QStringLiteral("d1")).empty());
    // The first write to succeed carries four events: its own and those of the three failures.
    j.record(j.mood(QStringLiteral("Action")));
    auto docs = j.sessions(QStringLiteral("d1"));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].data["cues"], j.journalMaps()) << "nothing recorded during the failures was lost";

    // A refused update keeps the document; the next update carries what it missed.
    j.cloud.documents.failPath(QStringLiteral("users/d1/sessions"), QStringLiteral("unavailable"));
    j.record(j.mood(QStringLiteral("Lamenting")));
    j.cloud.documents.clearFailures();
    j.record(j.mood(QStringLiteral("Whimsical")));
    docs = j.sessions(QStringLiteral("d1"));
    ASSERT_EQ(docs.size(), 1u);
    // Four events from before, the one whose update was refused and the one just recorded.
    EXPECT_EQ(docs[0].data["cues"].size(), 6u);
    EXPECT_EQ(docs[0].data["cues"], j.journalMaps());

    // A document deleted under the journal: the next write adds a new one.
    test::runTask(j.cloud.documents.deleteDocument(docs[0].path));
    // This write still tries to update the deleted document and ends in not-found. That makes the
    // journal let go of the document, and the Action write after it adds a new one.
    j.record(j.mood(QStringLiteral("Casual")));
    EXPECT_TRUE(logs.records.last().contains("[not-found]"));
    j.record(j.mood(QStringLiteral("Action")));
    docs = j.sessions(QStringLiteral("d1"));
    ASSERT_EQ(docs.size(), 1u);
    // The new document starts at the seventh event, with Casual and Action. The first six were
    // stored once already and are not written again, although their document is gone.
    EXPECT_EQ(docs[0].data["cues"], j.journalMaps(6));
}

TEST(CueJournalService, AnotherUserOrADisposeStartsANewDocumentWithTheEventsNotStoredYet)
{
    Journal j;
    j.record(j.mood(QStringLiteral("Fighting")));
    j.record(j.mood(QStringLiteral("Casual")));
    const Value firstUser = j.journalMaps();

    // The user is looked up again for each write, so the change is noticed at the next event
    // without the journal being told.
    j.users.docId = QStringLiteral("d2");
    j.record(j.mood(QStringLiteral("Ominous")));
    j.record(j.mood(QStringLiteral("Action")));
    EXPECT_EQ(Journal::cuesOf(j.sessions(QStringLiteral("d1"))), firstUser) << "left as it was";
    auto second = j.sessions(QStringLiteral("d2"));
    ASSERT_EQ(second.size(), 1u);
    // The second user's document begins with the third event; what was stored for the first user
    // must not be copied into it.
    EXPECT_EQ(second[0].data["cues"], j.journalMaps(2));

    // Forgets the session but not what was stored: the same journal can go on, and the next write
    // adds a second document for d2 with just the fifth event.
    j.journal.dispose();
    EXPECT_FALSE(j.journal.sessionId());
    j.record(j.mood(QStringLiteral("Whimsical")));
    second = j.sessions(QStringLiteral("d2"));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].data["cues"], j.journalMaps(4));
}

TEST(CueJournalService, ASessionDocumentNearItsLimitGivesWayToANewOne)
{
    const std::size_t limit = 1500;
    struct Case {
        const char* what;
        bool backlog; // recorded while nobody was signed in, then written at once
    };
    for (const Case c : {Case{"one write per event", false}, Case{"a backlog written at once", true}}) {
        Journal j(limit);
        test::LogCapture logs;
        // The small limit forces several documents from a few dozen short events.
        if (c.backlog) {
            j.users.docId.reset();
        }
        for (int i = 0; i < 24; ++i) {
            // Alternating values keep the handler from dropping events as repeats. In the backlog
            // case each of these writes finds no user and leaves its event waiting.
            j.record(j.mood(i % 2 ? QStringLiteral("Casual") : QStringLiteral("Fighting")));
        }
        j.users.docId = QStringLiteral("d1");
        // In the backlog case this one write has to store all 25 events and split them over
        // several documents by itself; in the other case it is just the next event.
        j.record(j.mood(QStringLiteral("Ominous")));

        const auto docs = j.sessions(QStringLiteral("d1"));
        EXPECT_GT(docs.size(), 3u) << c.what;
        EXPECT_EQ(Journal::cuesOf(docs), j.journalMaps()) << c.what << ": every event once, in order";
        for (const DocumentSnapshot& d : docs) {
            // The limit is held against the text length of the whole cue list, brackets and commas
            // included, not against the sum of the single events.
            EXPECT_LE(d.data["cues"].dump().size(), limit) << c.what;
        }
        EXPECT_EQ(logs.records.filter("Created new session ID").size(), static_cast<int>(docs.size())) << c.what;
    }

    // An event larger than the limit on its own still gets a document of its own.
    Journal j(200);
    j.record(j.mood(QStringLiteral("Fighting")));
    // The value alone is twice the limit, so no split could make it fit. It must neither be
    // dropped nor block the Casual event after it.
    j.record(j.mood(QString(400, u'x')));
    j.record(j.mood(QStringLiteral("Casual")));
    const auto docs = j.sessions(QStringLiteral("d1"));
    // One document for each event: nothing is added to the oversized one, and it is not added to
    // the one before.
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(Journal::cuesOf(docs), j.journalMaps());
}
