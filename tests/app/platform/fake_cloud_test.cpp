// The in-memory cloud behaves as the real clients promise (other tests rely on it).
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/run_task.h"

using namespace lumro;

TEST(FakeCloud, QueryLastNByTimestampAndListenerOrder)
{
    test::FakeCloud cloud;
    auto& docs = cloud.documents;
    for (int i = 0; i < 25; ++i) {
        docs.serverTime = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC).addSecs(25 - i);
        Value line = Value::object();
        line["transcript"] = "line " + std::to_string(i);
        line["timestamp"] = cloud::serverTimestamp();
        test::runTask(docs.addDocument(QStringLiteral("rooms/r/transcripts"), line));
    }
    DocumentQuery q{QStringLiteral("rooms/r/transcripts"), QStringLiteral("timestamp"), false, std::nullopt, 20};
    const QuerySnapshot snap = test::runTask(docs.runQuery(q));
    ASSERT_EQ(snap.docs.size(), 20u);
    EXPECT_EQ(snap.docs.front().data["transcript"], "line 19"); // the newest 20, oldest first
    EXPECT_EQ(snap.docs.back().data["transcript"], "line 0");

    std::vector<Value> seen;
    auto sub = docs.listenDocument(QStringLiteral("rooms/r"),
        [&](const DocumentSnapshot& s) { seen.push_back(s.exists ? s.data : Value("missing")); });
    EXPECT_TRUE(seen.empty()) << "first snapshot comes on the event loop";
    // Delivers the snapshot of the still absent room before anything is written, which is why
    // seen[0] is "missing".
    drainEventLoop();
    test::runTask(docs.setDocument(QStringLiteral("rooms/r"), Value::parse(R"({"n":1})")));
    test::runTask(docs.updateDocument(QStringLiteral("rooms/r"), Value::parse(R"({"n":2})")));
    drainEventLoop();
    // Cancelled before the delete, so the deletion adds no fourth entry to "missing", n = 1 and n
    // = 2.
    sub.cancel();
    test::runTask(docs.deleteDocument(QStringLiteral("rooms/r")));
    drainEventLoop();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], Value("missing"));
    EXPECT_EQ(seen[2]["n"], 2);
}

TEST(FakeCloud, FailuresCarryTheServiceCode)
{
    test::FakeCloud cloud;
    cloud.documents.failPath(QStringLiteral("users/"), QStringLiteral("permission-denied"));
    try {
        test::runTask(cloud.documents.getDocument(QStringLiteral("users/x")));
        // Reached only when getDocument returns without throwing; the catch alone would let that
        // pass.
        FAIL();
    } catch (const ServiceException& e) {
        EXPECT_EQ(e.code(), "permission-denied");
    }
    cloud.storage.objects["a"] = QByteArray(10, 'x');
    // The size limit is inclusive: the 10-byte object is refused at 9 and returned at 10.
    EXPECT_THROW(test::runTask(cloud.storage.getData(QStringLiteral("a"), 9)), ServiceException);
    EXPECT_EQ(test::runTask(cloud.storage.getData(QStringLiteral("a"), 10)).size(), 10);
    EXPECT_EQ(test::runTask(cloud.storage.getData(QStringLiteral("a"), 10)).size(), 10) << "a second download too";
    EXPECT_THROW(test::runTask(cloud.auth.getIdToken()), ServiceException);
}
