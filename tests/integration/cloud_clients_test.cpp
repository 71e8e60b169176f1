// The app's cloud clients through the real cloud plugins and channels against the real
// lumro-backend process.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "tests/support/cloud_app.h"
#include "tests/support/error_code.h"
#include "tests/support/shared_backend_suite.h"
#include "tests/support/wait_until.h"

#include "common/value.h"

using namespace lumro;
using namespace lumro::test;

namespace {

Value json(const char* text)
{
    // The result is used without a check, so the text must be valid JSON. It is meant for literals
    // in the tests.
    return *value::parse(text);
}

std::vector<int> numbers(const QuerySnapshot& q, const char* field)
{
    std::vector<int> out;
    for (const auto& d : q.docs) {
        // A row without the field gives -1, so it shows up as a wrong number in the comparison and
        // does not throw.
        out.push_back(d.data.value(field, -1));
    }
    return out;
}

// Writes {v, at: the server's time} and counts it once stored.
Task<> writeCounted(ChannelCloudDocuments& docs, QString path, int v, std::shared_ptr<int> stored)
{
    // path and stored are taken by value because the task runs on after the caller's loop has
    // moved on. docs is a reference and must outlive the task.
    Value data = Value::object({{"v", v}, {"at", cloud::serverTimestamp()}});
    co_await docs.setDocument(path, std::move(data));
    // Reached only when the write has succeeded. If setDocument throws, the count stays behind and
    // the waiting test fails.
    ++*stored;
}

// The same bytes are imported and later compared with the download, so storage must return the
// file unchanged, down to the spacing.
const QByteArray kPresets = R"({"scenes": [{"name": "Tavern Rest", "moods": ["Casual"]}]})";

// More rows than one page of a collection read holds.
constexpr int kCatalogueRows = 2345;

QByteArray catalogue()
{
    Value rows = Value::array();
    for (int i = 0; i < kCatalogueRows; ++i) {
        // n is the row's place in the file, which lets the paging test check order as well as
        // completeness.
        rows.push_back(Value::object({{"Display Name", "Song " + std::to_string(i)}, {"n", i}}));
    }
    return QByteArray::fromStdString(rows.dump());
}

QByteArray track()
{
    // 307200 bytes, between the two limits the storage test uses: too large for 64 KiB and small
    // enough for 1 MiB. The file is built anew for each comparison, so the pattern has to be the
    // same each time.
    return patternBytes(300 * 1024);
}

// One backend serves the whole suite, so accounts and documents of earlier tests are still there.
// Tests stay apart by signing up new accounts and writing under their own user id.
class CloudClients : public SharedBackendSuite {
protected:
    static void SetUpTestSuite()
    {
        startBackend([](const QTemporaryDir& dir) {
            const QString import = dir.filePath("import");
            writeFile(import + "/storage/scenes/presets/scene_presets.json", kPresets);
            writeFile(import + "/storage/music/track.ogg", track());
            writeFile(import + "/collections/lumro-music.json", catalogue());
            // The only member is someone-else, so no account made by these tests belongs to the
            // room. The listener test counts on being refused here.
            writeFile(import + "/documents/rooms/foreign.json",
                R"({"members": {"someone-else": {"role": "host"}}, "code": "ABCD"})");
            // A failed ASSERT leaves only this lambda, not SetUpTestSuite itself.
            ASSERT_EQ(runImport(import, dir.filePath("data")), 0);
        });
    }

    // A fresh app (its own engine, plugins and kept-account folder).
    std::unique_ptr<CloudApp> app(const QString& folder = {})
    {
        // Without a folder, apps of one test share _home and therefore the kept account. A test
        // that needs two accounts at the same time must pass a folder of its own for the second.
        return std::make_unique<CloudApp>(_server->base(), folder.isEmpty() ? _home.path() : folder);
    }
    // A new account signed in on app a; its user id.
    static QString signUp(CloudApp& a, const char* name)
    {
        // The app stays signed in as the new account, so calls made on it afterwards run as that
        // user.
        return runTask(a.cloud->auth.createUserWithEmailAndPassword(email(name), QStringLiteral("secret1"))).uid;
    }
    static QString email(const char* name)
    {
        // The counter makes each address new, which the shared backend needs because a repeated
        // sign-up is refused. Two calls with the same name give different addresses, so a test
        // that signs in again must keep the string.
        return QStringLiteral("%1%2@example.com").arg(QLatin1String(name)).arg(++_accounts);
    }

    QTemporaryDir _home;
};

} // namespace

TEST_F(CloudClients, SignUpRefusalsSignInAndTokenRefresh)
{
    auto a = app();
    ChannelCloudAuth& auth = a->cloud->auth;
    EXPECT_FALSE(auth.currentUser());
    std::vector<std::optional<CloudUser>> states;
    // Subscribed before any sign-up, so the first state recorded is the signed-out one.
    Subscription sub = auth.authStateChanges([&](const std::optional<CloudUser>& u) { states.push_back(u); });

    const QString ann = email("ann");
    const CloudUser made = runTask(auth.createUserWithEmailAndPassword(ann, QStringLiteral("secret1")));
    EXPECT_FALSE(made.uid.isEmpty());
    EXPECT_EQ(made.email, ann);
    EXPECT_FALSE(made.displayName) << "an account that never set a display name has none, not an empty one";
    EXPECT_EQ(auth.currentUser(), made);

    struct Case {
        const char* what;
        std::function<Task<CloudUser>()> call;
        const char* code;
    };
    // A wrong password and an unknown address must give the same code, so a caller cannot tell
    // from it whether an account exists. The weak password has 5 characters, while the accepted
    // secret1 has 7.
    const Case cases[] = {
        {"duplicate sign-up", [&] { return auth.createUserWithEmailAndPassword(ann, QStringLiteral("other-secret")); },
            "email-already-in-use"},
        {"wrong password", [&] { return auth.signInWithEmailAndPassword(ann, QStringLiteral("wrong-one")); },
            "invalid-credential"},
        {"unknown address", [&] { return auth.signInWithEmailAndPassword(email("nobody"), QStringLiteral("secret1")); },
            "invalid-credential"},
        {"weak password", [&] { return auth.createUserWithEmailAndPassword(email("weak"), QStringLiteral("12345")); },
            "weak-password"},
        {"bad address",
            [&] { return auth.createUserWithEmailAndPassword(QStringLiteral("not-an-address"), QStringLiteral("secret1")); },
            "invalid-email"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { runTask(c.call()); }), c.code) << c.what;
    }
    EXPECT_EQ(auth.currentUser(), made) << "a refused attempt keeps the signed-in account";

    runTask(auth.signOut());
    EXPECT_FALSE(auth.currentUser());
    // Signed out, there is no account to give a token for, so the call fails and does not return
    // an empty text.
    EXPECT_EQ(codeOf([&] { runTask(auth.getIdToken()); }), "unauthenticated");

    const CloudUser back = runTask(auth.signInWithEmailAndPassword(ann, QStringLiteral("secret1")));
    EXPECT_EQ(back.uid, made.uid);
    const QString token = runTask(auth.getIdToken());
    const QString refreshed = runTask(auth.getIdToken(true));
    EXPECT_FALSE(token.isEmpty());
    EXPECT_FALSE(refreshed.isEmpty());
    // The refreshed token is accepted by the other services.
    const DocumentSnapshot own = runTask(a->cloud->documents.getDocument("users/" + made.uid + "/preferences/scenes"));
    // A missing document is an answer and not an error, while a refused token would have thrown
    // above.
    EXPECT_FALSE(own.exists);

    // The four states are signed out at the start, signed up, signed out and signed in again. The
    // refused attempts and the token refresh must not add any.
    ASSERT_TRUE(waitUntil([&] { return states.size() >= 4; }));
    const std::vector<std::optional<CloudUser>> expected{std::nullopt, made, std::nullopt, made};
    EXPECT_EQ(states, expected);
}

TEST_F(CloudClients, StaysSignedInAcrossRestartsInAnOwnerOnlyFile)
{
    const QString bob = email("bob");
    CloudUser made;
    {
        // The block destroys the first app, so the second can only know the account from what was
        // left in the folder.
        auto first = app();
        made = runTask(first->cloud->auth.createUserWithEmailAndPassword(bob, QStringLiteral("secret1")));
    }
    const QDir folder(_home.path());
    const QStringList kept = folder.entryList(QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    const QFileInfo file(folder.filePath(kept.front()));
    // Checks that group and others can neither read nor write the file. The owner's own bits are
    // not looked at.
    EXPECT_EQ(file.permissions()
            & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
        0);
    QFile raw(file.filePath());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("secret1")) << "the password is never kept";

    auto second = app();
    // The account is there as soon as the app is built, with no sign-in call and no wait.
    EXPECT_EQ(second->cloud->auth.currentUser(), made);
    EXPECT_FALSE(runTask(second->cloud->auth.getIdToken()).isEmpty());
    // A write to the account's own document shows that the restored sign-in is accepted by the
    // backend, not just shown locally.
    runTask(second->cloud->documents.setDocument("users/" + made.uid + "/preferences/scenes", Value::object({{"a", 1}})));

    runTask(second->cloud->auth.signOut());
    EXPECT_TRUE(folder.entryList(QDir::Files).isEmpty()) << "signing out forgets the account";
    auto third = app();
    EXPECT_FALSE(third->cloud->auth.currentUser());
}

TEST_F(CloudClients, DocumentsRoundTripEveryKindAndWriteEachWay)
{
    auto a = app();
    const QString uid = signUp(*a, "dora");
    ChannelCloudDocuments& docs = a->cloud->documents;
    const QString path = "users/" + uid + "/preferences/kinds";

    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would return ...992. wholeFraction is there to catch a 3.0 that comes back as the integer 3.
    Value data = json(R"({"whole": 42, "big": 9007199254740993, "negative": -7, "fraction": 2.5, "wholeFraction": 3.0,
        "yes": true, "no": false, "nothing": null, "text": "h\u00e9llo \ud83c\udfb2", "list": [1, "two", 3.5, {"flags": [false, null]}],
        "map": {"inner": {"deep": -1, "Display Name": "x.y"}}, "empty": {}})");
    data["when"] = cloud::timestamp(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC));
    data["stamp"] = cloud::serverTimestamp();
    // Five seconds of slack keep rounding or a small clock difference from failing the comparison
    // with the server's time.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);
    runTask(docs.setDocument(path, data));

    DocumentSnapshot got = runTask(docs.getDocument(path));
    ASSERT_TRUE(got.exists);
    EXPECT_EQ(got.id, "kinds");
    EXPECT_EQ(got.path, path);
    const auto stamped = cloud::asTimestamp(got.data.value("stamp", Value()));
    ASSERT_TRUE(stamped) << got.data.dump();
    EXPECT_GE(*stamped, before);
    Value expected = data;
    // What was sent is a marker and what came back is a time, so stamp can never match. It is
    // checked above and removed from both sides before the rest is compared.
    expected.erase("stamp");
    got.data.erase("stamp");
    EXPECT_EQ(got.data, expected);
    // The kind is checked separately because a comparison of values may treat 3 and 3.0 as equal.
    EXPECT_TRUE(got.data["wholeFraction"].is_number_float());
    EXPECT_TRUE(got.data["whole"].is_number_integer());

    // The third argument asks for a merge: whole is replaced, added is new, and the remaining
    // fields stay. The update after it touches only yes.
    runTask(docs.setDocument(path, json(R"({"whole": 1, "added": "x"})"), true));
    runTask(docs.updateDocument(path, json(R"({"yes": false})")));
    got = runTask(docs.getDocument(path));
    EXPECT_EQ(got.data["whole"], 1);
    EXPECT_EQ(got.data["added"], "x");
    EXPECT_EQ(got.data["yes"], false);
    EXPECT_EQ(got.data["fraction"], 2.5) << "a merge keeps the other fields";

    runTask(docs.setDocument(path, json(R"({"only": true})")));
    EXPECT_EQ(runTask(docs.getDocument(path)).data, json(R"({"only": true})")) << "a set without merge replaces";

    const QString added = runTask(docs.addDocument("users/" + uid + "/sessions", json(R"({"n": 1})")));
    // addDocument gives the new document an id of 20 characters and returns it. The collection
    // read below must list the document under the same id.
    EXPECT_EQ(added.size(), 20);
    const QuerySnapshot sessions = runTask(docs.getCollection("users/" + uid + "/sessions"));
    ASSERT_EQ(sessions.docs.size(), 1u);
    EXPECT_EQ(sessions.docs[0].id, added);

    // Also prepares the first refusal below, which needs path to be missing.
    runTask(docs.deleteDocument(path));
    EXPECT_FALSE(runTask(docs.getDocument(path)).exists);

    struct Case {
        const char* what;
        std::function<Task<>()> call;
        const char* code;
    };
    // A document path has an even number of parts, as in users/<uid>/preferences/kinds. Leaving
    // off the last part names a collection, which cannot be written as a document.
    const Case cases[] = {
        {"update of a missing document", [&] { return docs.updateDocument(path, json(R"({"a": 1})")); }, "not-found"},
        {"another account's document", [&] { return docs.setDocument("users/someone-else/preferences/scenes", json("{}")); },
            "permission-denied"},
        {"a collection path for a document", [&] { return docs.setDocument("users/" + uid + "/preferences", json("{}")); },
            "invalid-argument"},
        {"a server time inside a list",
            [&] {
                return docs.setDocument(path, Value::object({{"l", Value::array({cloud::serverTimestamp()})}}));
            },
            "invalid-argument"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { runTask(c.call()); }), c.code) << c.what;
    }
    // Reading another account's document is refused as well as writing it. It stands apart from
    // the table because its task returns a snapshot, while the table holds tasks without a result.
    EXPECT_EQ(codeOf([&] { runTask(docs.getDocument("users/someone-else/preferences/scenes")); }), "permission-denied");
}

TEST_F(CloudClients, ACollectionOfSeveralPagesIsReadWholeInOrder)
{
    auto a = app();
    signUp(*a, "pages");
    const QuerySnapshot rows = runTask(a->cloud->documents.getCollection(QStringLiteral("lumro-music")));
    // Must come before the loop, which indexes up to kCatalogueRows without looking at the size.
    ASSERT_EQ(rows.docs.size(), static_cast<std::size_t>(kCatalogueRows));
    for (int i = 0; i < kCatalogueRows; ++i) {
        // ASSERT stops at the first wrong row, where EXPECT could report thousands of them.
        ASSERT_EQ(rows.docs[static_cast<std::size_t>(i)].data["n"], i) << "each row once, in the file's order";
    }
}

TEST_F(CloudClients, QueryGivesTheLastTwentyByTimestampInOrder)
{
    auto a = app();
    const QString uid = signUp(*a, "quinn");
    ChannelCloudDocuments& docs = a->cloud->documents;
    const QString collection = "users/" + uid + "/llm_training_data";
    const QDateTime start(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
    // The numbers 0 to 24 in mixed order, so the order of insertion cannot pass for the order of
    // the timestamps, which are start plus i seconds.
    for (int i : {7, 3, 24, 0, 11, 19, 5, 22, 1, 14, 9, 17, 2, 23, 12, 6, 20, 4, 15, 8, 21, 10, 18, 13, 16}) {
        Value row = Value::object({{"n", i}, {"timestamp", cloud::timestamp(start.addSecs(i))}});
        runTask(docs.addDocument(collection, row));
    }
    runTask(docs.addDocument(collection, json(R"({"n": 99})"))); // no timestamp: not in the order

    // Ascending with a limit on the last rows: of the 25 rows with a timestamp, n 5 to 24 remain,
    // still oldest first. The row with n 99 must not take one of the places.
    DocumentQuery last20{collection, QStringLiteral("timestamp"), false, std::nullopt, 20};
    std::vector<int> expected;
    for (int i = 5; i < 25; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(numbers(runTask(docs.runQuery(last20)), "n"), expected);

    // Descending with a limit on the first rows, so the newest three come newest first.
    DocumentQuery newest3{collection, QStringLiteral("timestamp"), true, 3, std::nullopt};
    EXPECT_EQ(numbers(runTask(docs.runQuery(newest3)), "n"), (std::vector<int>{24, 23, 22}));

    // Declared before the subscription, so it is still alive whenever the callback can run.
    std::optional<QuerySnapshot> live;
    Subscription sub = docs.listenQuery(last20, [&](const QuerySnapshot& q) { live = q; });
    ASSERT_TRUE(waitUntil([&] { return live.has_value(); }));
    EXPECT_EQ(numbers(*live, "n"), expected);
    runTask(docs.addDocument(collection, Value::object({{"n", 25}, {"timestamp", cloud::timestamp(start.addSecs(25))}})));
    // The new row 25 pushes the oldest out of the window, which moves from 5..24 to 6..25. The
    // listener must deliver the removal along with the addition.
    expected.erase(expected.begin());
    expected.push_back(25);
    EXPECT_TRUE(waitUntil([&] { return numbers(*live, "n") == expected; }));
}

TEST_F(CloudClients, ListenersGetTheStateFirstThenEachChangeUntilCancelled)
{
    auto a = app();
    const QString uid = signUp(*a, "lena");
    ChannelCloudDocuments& docs = a->cloud->documents;
    const QString path = "users/" + uid + "/preferences/live";

    std::vector<DocumentSnapshot> seen;
    Subscription sub = docs.listenDocument(path, [&](const DocumentSnapshot& s) { seen.push_back(s); });
    // A second listener on the same path stays active after the first is cancelled. It later shows
    // that a change has reached the app.
    std::vector<int> watcherSeen;
    Subscription watcher =
        docs.listenDocument(path, [&](const DocumentSnapshot& s) { watcherSeen.push_back(s.data.value("v", 0)); });
    // The first state has to arrive before any write starts. Otherwise seen[0] could already hold
    // a value and the checks that count from index 1 would be off.
    ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
    EXPECT_FALSE(seen[0].exists) << "a missing document says so";
    EXPECT_EQ(seen[0].id, "live");

    // Writes sent side by side go out on connections of their own, so they may be stored in
    // any order: the listener gets each change once, in the order they were stored (their
    // server times never go back), and ends on what is stored.
    auto written = std::make_shared<int>(0);
    // The tasks run at the same time and nobody awaits them. They share the counter through a
    // shared_ptr, so it survives even if the test ends early.
    for (int v = 1; v <= 5; ++v) {
        startDetached(writeCounted(docs, path, v, written));
    }
    ASSERT_TRUE(waitUntil([&] { return *written == 5; }));
    const DocumentSnapshot stored = runTask(docs.getDocument(path));
    // back() is valid because seen already holds the first state. The stored document is read
    // after all five writes, so it is the final one.
    ASSERT_TRUE(waitUntil([&] { return seen.back().data == stored.data; }))
        << "the listener ends on the stored state, v " << stored.data.value("v", 0);
    std::vector<int> values;
    // Starts at 1 because seen[0] is the missing document. That one has no server time either, so
    // times are compared from index 2 on.
    for (size_t i = 1; i < seen.size(); ++i) {
        values.push_back(seen[i].data.value("v", 0));
        if (i > 1) {
            EXPECT_LE(cloud::asTimestamp(seen[i - 1].data["at"]), cloud::asTimestamp(seen[i].data["at"]))
                << "snapshot " << i << " is older than the one before it";
        }
    }
    // Arrival order is free, so the values are sorted first. A repeated snapshot would then leave
    // more than five entries and a lost one fewer.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4, 5})) << "one snapshot per change";

    sub.cancel();
    const size_t before = seen.size();
    runTask(docs.setDocument(path, Value::object({{"v", 6}})));
    // Waiting for the watcher is what gives the next check its meaning: the change has been
    // delivered in this app, so an unchanged seen is due to the cancel and not to a slow message.
    ASSERT_TRUE(waitUntil([&] { return !watcherSeen.empty() && watcherSeen.back() == 6; }));
    EXPECT_EQ(seen.size(), before) << "nothing arrives after cancel";

    // Another account's documents and a room the account is not in are refused, on listen.
    auto b = app(_home.filePath("b"));
    // App b exists only to make a second account. The listens below go through docs of app a,
    // which is still signed in as the first one.
    const QString other = signUp(*b, "mark");
    for (const QString& foreign : {"users/" + other + "/preferences/scenes", QStringLiteral("rooms/foreign")}) {
        std::optional<std::string> refused;
        bool delivered = false;
        Subscription s = docs.listenDocument(
            foreign, [&](const DocumentSnapshot&) { delivered = true; },
            [&](const ServiceException& e) { refused = e.code(); });
        // The refusal must reach the error callback of this one target, with no snapshot before
        // it.
        ASSERT_TRUE(waitUntil([&] { return refused.has_value(); })) << foreign.toStdString();
        EXPECT_EQ(*refused, "permission-denied") << foreign.toStdString();
        EXPECT_FALSE(delivered) << foreign.toStdString();
    }
}

TEST_F(CloudClients, ListenersResumeAfterTheBackendRestartsWithNoChangeLost)
{
    QTemporaryDir dir;
    // Uses a backend of its own, because stopping the shared one would break the other tests.
    auto server = std::make_unique<BackendProcess>(dir.filePath("data"));
    ASSERT_TRUE(server->start());
    // The apps keep the address they were built with, so the restarted backend has to come back on
    // this port.
    const quint16 port = server->port();
    auto a = std::make_unique<CloudApp>(server->base(), _home.filePath("a"));
    auto writer = std::make_unique<CloudApp>(server->base(), _home.filePath("w"));
    const QString em = email("rita");
    const QString uid = runTask(a->cloud->auth.createUserWithEmailAndPassword(em, QStringLiteral("secret1"))).uid;
    // The writer signs in to the same account, because the listened document is open only to its
    // owner. As a separate app, its writes reach the listener through the backend alone.
    runTask(writer->cloud->auth.signInWithEmailAndPassword(em, QStringLiteral("secret1")));
    const QString path = "users/" + uid + "/preferences/live";

    std::vector<int> seen;
    Subscription sub =
        a->cloud->documents.listenDocument(path, [&](const DocumentSnapshot& s) { seen.push_back(s.data.value("v", 0)); });
    // The document does not exist yet, so the first state is recorded as 0, the default for a
    // missing v.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));
    runTask(writer->cloud->documents.setDocument(path, Value::object({{"v", 1}})));
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));

    server->stop();
    // The same data folder carries over the account and the document, so both apps stay signed in
    // to something the new process knows.
    server = std::make_unique<BackendProcess>(dir.filePath("data"));
    ASSERT_TRUE(server->start(port)) << server->log().toStdString();
    // Written at once, most likely before the listener is back: it comes with the state.
    runTask(writer->cloud->documents.setDocument(path, Value::object({{"v", 2}})));
    ASSERT_TRUE(waitUntil([&] { return seen.back() == 2; }));
    // Written after the listener has shown 2, so it tests that the resumed target gets live
    // changes and not just the state at the moment of resuming.
    runTask(writer->cloud->documents.setDocument(path, Value::object({{"v", 3}})));
    ASSERT_TRUE(waitUntil([&] { return seen.back() == 3; }));

    // A new ID token goes to the open connection without ending its targets.
    runTask(a->cloud->auth.getIdToken(true));
    runTask(writer->cloud->documents.setDocument(path, Value::object({{"v", 4}})));
    ASSERT_TRUE(waitUntil([&] { return seen.back() == 4; }));
    // The exact list rules out both gaps and repeats. A state that comes again on resuming with
    // nothing changed, such as a second 1, must not be delivered.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(CloudClients, StorageDownloadsWithinALimitAndGivesAPlayerARangeAddress)
{
    auto a = app();
    ChannelCloudStorage& storage = a->cloud->storage;
    const QString presets = QStringLiteral("scenes/presets/scene_presets.json");
    // Has to run before the sign-up below. Storage uses the code unauthorized here, where the
    // document service says permission-denied.
    EXPECT_EQ(codeOf([&] { runTask(storage.getData(presets, 1 << 20)); }), "unauthorized") << "the presets need an account";
    signUp(*a, "sam");
    EXPECT_EQ(runTask(storage.getData(presets, 1 << 20)), kPresets);

    struct Case {
        QString path;
        qint64 limit;
        const char* code;
    };
    // The first two files exist but exceed their limits, by a little and by a lot. The last path
    // climbs out of the storage folder and is refused as an invalid argument, not reported as a
    // missing file.
    const Case cases[] = {
        {presets, 10, "resource-exhausted"},
        {QStringLiteral("music/track.ogg"), 64 * 1024, "resource-exhausted"},
        {QStringLiteral("scenes/presets/none.json"), 1 << 20, "object-not-found"},
        {QStringLiteral("../signing.key"), 1 << 20, "invalid-argument"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { runTask(storage.getData(c.path, c.limit)); }), c.code) << c.path.toStdString();
    }
    EXPECT_EQ(runTask(storage.getData(QStringLiteral("music/track.ogg"), 1 << 20)), track());

    // The address serves byte ranges without an account, as the audio player asks for them.
    const QString url = runTask(storage.getDownloadURL(QStringLiteral("music/track.ogg")));
    // A missing file fails when the address is asked for, so a player is never given an address
    // that leads nowhere.
    EXPECT_EQ(codeOf([&] { runTask(storage.getDownloadURL(QStringLiteral("music/none.ogg"))); }), "object-not-found");
    // A plain network manager that knows nothing of the app's sign-in, so the request carries no
    // token.
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    // Both ends of a byte range are included, so this asks for 1000 bytes, the same part as
    // mid(1000, 1000) below.
    request.setRawHeader("Range", "bytes=1000-1999");
    QNetworkReply* reply = network.get(request);
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 206);
    // The number after the slash is the size of the whole file, giving bytes 1000-1999/307200.
    EXPECT_EQ(reply->rawHeader("Content-Range"), QByteArray("bytes 1000-1999/") + QByteArray::number(track().size()));
    EXPECT_EQ(reply->readAll(), track().mid(1000, 1000));
    reply->deleteLater();
}
