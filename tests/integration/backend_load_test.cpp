// lumro-backend as a real process against clients that ask for much work: bursts of listens
// on large documents, large collections, and the start and request checks that keep a
// mistaken or hostile input from turning into other work. Attackers come from 127.0.0.2 to
// 127.0.0.9, the client that must stay served from 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "backend/document_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/raw_listener.h"

using namespace lumro;
using namespace lumro::test;

namespace {

QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// One HTTP request with a raw request line from a chosen source address.
class RawRequest {
public:
    // The whole request goes out from the constructor, and status() then waits for the answer. The
    // request line is passed on as plain bytes, so no URL class can re-encode or reject what a
    // test puts in it.
    RawRequest(const QHostAddress& from, quint16 port, const QByteArray& requestLine, const std::string& idToken,
        const QByteArray& body)
    {
        // Connected before the socket opens, so bytes that arrive during any later wait are
        // collected for status().
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _received += _socket.readAll(); });
        // The source address must be set before connecting; port 0 lets the system choose the
        // local port.
        _socket.bind(from, 0);
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(5000);
        // Content-Length counts the bytes of the body, and "Connection: close" asks the server to
        // hang up after its answer, which gives status() a second way to stop waiting.
        _socket.write(requestLine + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
            + QByteArray::fromStdString(idToken) + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    int status()
    {
        // The end of the headers is enough, as only the status line is read. A connection that
        // failed or was closed ends the wait too.
        waitUntil([this] { return _received.contains("\r\n\r\n") || _socket.state() != QAbstractSocket::ConnectedState; });
        // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 400 Bad Request" gives 400. No answer
        // or another start gives 0, which equals no status that a test expects.
        return _received.startsWith("HTTP/1.1 ") ? _received.mid(9, 3).toInt() : 0;
    }

private:
    QTcpSocket _socket;
    QByteArray _received;
};

// Paths under users/ are built with docId, the id the server assigns to the user document, and not
// with uid from the sign-up.
struct Account {
    std::string uid;
    std::string idToken;
    std::string docId;
};

// A field of a room snapshot's "state", typed.
Value fromStateField(const Value& snapshot, const char* key)
{
    // The pointer stays null from the first missing or non-object step on, so an error message or
    // a snapshot without a state gives a null Value instead of an exception.
    const Value* state = snapshot.is_object() ? value::find(snapshot, "document") : nullptr;
    for (const char* step : {"fields", "state", "mapValue", "fields", key}) {
        state = state && state->is_object() ? value::find(*state, step) : nullptr;
    }
    return state ? *state : Value();
}

// Gives an empty string for a reply without an error object, so a comparison with an expected
// status name fails plainly.
std::string statusOf(const HttpReply& r)
{
    const Value j = r.json();
    const Value* error = value::find(j, "error");
    return error && error->is_object() ? error->value("status", std::string()) : std::string();
}

// GoogleTest builds a new fixture for each test, so each one gets its own process and empty data
// folder. A quota filled or a budget spent in one test cannot reach the next.
class Load : public ::testing::Test {
protected:
    // A failed assertion here skips the test body. The client is made only after the start,
    // because base() needs the port that the process reports.
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        client = std::make_unique<BackendClient>(server.base());
    }
    // The running number keeps addresses apart when a test asks for the same name again, as the
    // loop over "member" does. Failures use EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    Account newAccount(const std::string& name)
    {
        Account a;
        const HttpReply r = client->signUp(name + std::to_string(++_accounts) + "@example.com", "secret-1");
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        a.uid = r.json().value("localId", "");
        a.idToken = r.json().value("idToken", "");
        a.docId = client->userDocId(a.idToken);
        return a;
    }
    HttpReply commit(const Value& writes, const std::string& idToken)
    {
        return client->post(BackendClient::documentsRoot() + ":commit", Value{{"writes", writes}}, idToken);
    }
    static std::string name(const std::string& path) { return "projects/lumro-local/databases/(default)/documents/" + path; }

    // Declared before the server, which takes its path from it. Destruction runs in reverse, so
    // the process is stopped before its folder is removed.
    QTemporaryDir dir;
    BackendProcess server{dir.filePath("data")};
    std::unique_ptr<BackendClient> client;
    int _accounts = 0;
};

} // namespace

TEST_F(Load, ListenBurstsOnALargeDocumentLeaveAnotherAddressServed)
{
    const Account attacker = newAccount("burst");
    // About 1,000 KiB, in two masked halves since a body stops at 1 MiB.
    const std::string big = "users/" + attacker.docId + "/big/d";
    // The mask confines each patch to its own field, so the second puts 512,000 bytes of "b"
    // beside the 512,000 bytes of "a" and does not replace them.
    for (const char* field : {"a", "b"}) {
        const Value fields{{field, {{"stringValue", std::string(500 * 1024, field[0])}}}};
        ASSERT_EQ(client->patchDocument(big, fields, attacker.idToken, QStringLiteral("?updateMask.fieldPaths=") + field)
                      .status,
            200);
    }
    const Account host = newAccount("host");
    const HttpReply room = client->post(QStringLiteral("/create_room"), Value{{"displayName", "Host"}}, host.idToken);
    ASSERT_EQ(room.status, 200) << room.body.toStdString();
    const std::string roomId = room.json().value("roomId", "");
    // The watcher takes its first snapshot before the burst begins, so the next message it reads
    // at the end of the test must be the room update.
    ListenerClient watcher(server.base());
    ASSERT_EQ(watcher.auth(host.idToken)["type"], "auth");
    watcher.listenDocument(1, "rooms/" + roomId);
    ASSERT_EQ(watcher.next()["exists"], true);

    // Each attacking connection signs in and asks for the document 256 times in one go.
    std::vector<std::unique_ptr<RawListener>> attackers;
    for (int i = 0; i < 2; ++i) {
        attackers.push_back(std::make_unique<RawListener>(loopback(2 + i), server.port()));
        ASSERT_TRUE(waitUntil([&] { return attackers.back()->upgraded(); }));
    }
    for (auto& a : attackers) {
        // The sign-in has to lead the burst, since the listens behind it need the account's right
        // to read the document.
        std::vector<Value> burst{Value{{"type", "auth"}, {"idToken", attacker.idToken}}};
        for (int t = 0; t < 256; ++t) {
            burst.push_back(Value{{"type", "listen"}, {"targetId", t}, {"document", big}});
        }
        a->send(burst);
    }
    // Reads from 127.0.0.1 while the burst is answered.
    const std::string own = "users/" + host.docId;
    // The slowest of twenty reads counts, as an average would hide a single long stall.
    qint64 longest = 0;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer timer;
        timer.start();
        ASSERT_EQ(client->getDocument(own, host.idToken).status, 200);
        longest = std::max(longest, timer.elapsed());
    }
    // Unbounded, the burst held a read for 16 s; the margin is for a slow or loaded machine.
    EXPECT_LT(longest, 5000) << "a read waited " << longest << " ms for the burst";
    // Each connection is answered what it asked for until its account has made the server send
    // its share (8 MiB in 10 s, across the account's connections); then both are dropped.
    ASSERT_TRUE(waitUntil(
        [&] { return std::none_of(attackers.begin(), attackers.end(), [](const auto& a) { return a->connected(); }); },
        60000))
        << "the burst is cut at its account's budget (" << attackers[0]->received() << " and "
        << attackers[1]->received() << " bytes)";
    qint64 sent = 0;
    for (const auto& a : attackers) {
        // One snapshot carries about 1,000 KiB of field text, so more than 1 MiB means that each
        // connection got beyond its first answer.
        EXPECT_GT(a->received(), 1024 * 1024) << "each connection's own targets are answered";
        sent += a->received();
    }
    // The 2 MiB above the budget leave room for about two further snapshots of this document.
    // Unbounded, 512 targets would ask for roughly 500 MiB.
    EXPECT_LT(sent, 10 * 1024 * 1024) << "the account's budget bounds what its connections make the server send";

    // The room's players are served as before.
    ASSERT_EQ(client
                  ->post(QStringLiteral("/update_room_state"), Value{{"roomId", roomId}, {"updates", {{"mood", 3}}}},
                      host.idToken)
                  .status,
        200);
    const Value update = watcher.next(5000);
    // Typed values carry integers as text, so the number 3 sent in the update comes back as the
    // string "3".
    const Value three{{"integerValue", "3"}};
    EXPECT_EQ(fromStateField(update, "mood"), three) << update.dump().substr(0, 200);
    EXPECT_TRUE(server.running());
}

TEST_F(Load, LargeCollectionsArePagedQueriesBoundedAndAUserFolderHasAQuota)
{
    const Account a = newAccount("many");
    // Filled right up to the quota, so that the next new document is the first one too many.
    const std::string collection = "users/" + a.docId + "/many";
    // The folder holds the user document and, with these, its quota.
    const int stored = static_cast<int>(backend::kMaxDocumentsPerUserFolder) - 1;
    // Each commit carries up to 500 writes and the last one takes the rest: 1,200 documents would
    // go as 0 to 499, 500 to 999 and 1000 to 1199.
    for (int from = 0; from < stored; from += 500) {
        Value writes = Value::array();
        for (int i = from; i < std::min(stored, from + 500); ++i) {
            char id[16];
            // The zero padding makes the order of names the order of numbers, d00002 before
            // d00010. The paging loop below relies on it when it expects n to count up.
            std::snprintf(id, sizeof id, "d%05d", i);
            const Value fields{{"n", {{"integerValue", std::to_string(i)}}}};
            writes.push_back(Value{{"update", {{"name", name(collection + "/" + id)}, {"fields", fields}}}});
        }
        ASSERT_EQ(commit(writes, a.idToken).status, 200) << from;
    }
    // A create without an id would add a new document to the full folder, so it is refused.
    const HttpReply over = client->send("POST", BackendClient::documentsRoot() + "/" + QString::fromStdString(collection),
        R"({"fields": {}})", BackendClient::bearer(a.idToken));
    EXPECT_EQ(over.status, 429) << over.body.toStdString();
    EXPECT_EQ(statusOf(over), "RESOURCE_EXHAUSTED");
    // Overwriting adds nothing to the folder's count. The value stays 7, because the paging loop
    // still expects each document to hold its own number.
    EXPECT_EQ(client->patchDocument(collection + "/d00007", Value{{"n", {{"integerValue", "7"}}}}, a.idToken).status, 200)
        << "a document that is there is written as before";
    const Account other = newAccount("other");
    EXPECT_EQ(client->patchDocument("users/" + other.docId + "/many/x", Value::object(), other.idToken).status, 200)
        << "another user's folder is its own";

    // Read page by page, each document once and in order.
    const QString path = BackendClient::documentsRoot() + "/" + QString::fromStdString(collection);
    std::string token;
    int seen = 0;
    int pages = 0;
    // The first request has no token and each later one passes on the token of the page before. An
    // empty token ends the loop, and the limit of 100 pages ends it if the server never stops
    // handing them out.
    do {
        const HttpReply page =
            client->send("GET", path + (token.empty() ? QString() : "?pageToken=" + QString::fromStdString(token)), {},
                BackendClient::bearer(a.idToken));
        ASSERT_EQ(page.status, 200);
        const Value body = page.json();
        ASSERT_LE(body["documents"].size(), backend::kMaxPageSize);
        for (const auto& d : body["documents"]) {
            // Comparing with a counter that advances by one catches a repeated, missing or
            // misplaced document at the first place where it occurs.
            ASSERT_EQ(d["fields"]["n"]["integerValue"], std::to_string(seen++));
        }
        token = body.value("nextPageToken", "");
        ++pages;
    } while (!token.empty() && pages < 100);
    EXPECT_EQ(seen, stored);
    // The number follows from the folder quota and the server's page size, so a change to either
    // needs a new value here.
    EXPECT_EQ(pages, 10);
    const HttpReply small = client->send("GET", path + "?pageSize=3", {}, BackendClient::bearer(a.idToken));
    EXPECT_EQ(small.json()["documents"].size(), 3u);
    EXPECT_FALSE(small.json().value("nextPageToken", "").empty());
    // A token that does not belong to this listing is an error and not a silent return to the
    // first page; a negative page size is refused in the same way.
    for (const char* bad : {"?pageToken=%%%", "?pageToken=dXNlcnMvb3RoZXI", "?pageSize=-1"}) {
        EXPECT_EQ(client->send("GET", path + bad, {}, BackendClient::bearer(a.idToken)).status, 400) << bad;
    }

    // A query returns at most one page: with a limit, or refused.
    const HttpReply whole = client->runQuery("users/" + a.docId,
        Value{{"from", Value::array({Value{{"collectionId", "many"}}})},
            {"orderBy", Value::array({Value{{"field", {{"fieldPath", "n"}}}}})}},
        a.idToken);
    EXPECT_EQ(whole.status, 400);
    EXPECT_EQ(statusOf(whole), "INVALID_ARGUMENT");
    // The last twenty come in ascending order, so index 19 holds the highest number stored, which
    // is stored - 1.
    const HttpReply last = client->runQuery("users/" + a.docId, lastByField("many", "n", 20), a.idToken);
    ASSERT_EQ(last.status, 200);
    ASSERT_EQ(last.json().size(), 20u);
    EXPECT_EQ(last.json()[19]["document"]["fields"]["n"]["integerValue"], std::to_string(stored - 1));

    // A listener of the last 20 follows writes to the collection.
    ListenerClient listener(server.base());
    ASSERT_EQ(listener.auth(a.idToken)["type"], "auth");
    listener.listenQuery(1, "users/" + a.docId, lastByField("many", "n", 20));
    ASSERT_EQ(listener.next()["documents"].size(), 20u);
    // The first write lifts d00000 from the lowest n to the highest, so it enters the window and
    // pushes out the document with n = stored - 20. The later writes only raise it further, and
    // the window stays at twenty.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(client
                      ->patchDocument(collection + "/d00000", Value{{"n", {{"integerValue", std::to_string(stored + i)}}}},
                          a.idToken)
                      .status,
            200);
        // Reading one snapshot after each write pairs them, so a skipped or doubled message shows
        // up as a wrong number.
        const Value snapshot = listener.next();
        ASSERT_EQ(snapshot["documents"].size(), 20u);
        EXPECT_EQ(snapshot["documents"][19]["fields"]["n"]["integerValue"], std::to_string(stored + i));
    }
}

TEST_F(Load, RawPathBytesThatAreNotUtf8NameNoDocument)
{
    const Account a = newAccount("bytes");
    // Built as bytes for RawRequest, because the ids below must reach the server exactly as they
    // are written here.
    const QByteArray collection =
        "/v1/projects/lumro-local/databases/(default)/documents/users/" + QByteArray::fromStdString(a.docId) + "/t";
    const QByteArray body = R"({"fields": {"n": {"integerValue": "1"}}})";
    // The bytes ff and fe never occur in UTF-8, and 80 is a continuation byte without a start. The
    // last two spell U+FFFD, the character that lenient decoders put in place of bad bytes; if it
    // were accepted, different broken ids could end up as one document.
    for (const QByteArray& id :
        {QByteArray("\xff"), QByteArray("\xfe"), QByteArray("\x80"), QByteArray("%EF%BF%BD"), QByteArray("\xef\xbf\xbd")}) {
        // The id is tried both as part of the path and as the documentId parameter, the two ways
        // in which a client can name a document.
        RawRequest patch(loopback(2), server.port(), "PATCH " + collection + "/a" + id, a.idToken, body);
        EXPECT_EQ(patch.status(), 400) << id.toHex().toStdString();
        RawRequest create(loopback(2), server.port(), "POST " + collection + "?documentId=" + id, a.idToken, body);
        EXPECT_EQ(create.status(), 400) << id.toHex().toStdString();
    }
    // An empty collection is listed as an empty object, so this also catches a document stored
    // under some replaced name.
    EXPECT_EQ(client->send("GET", QString::fromLatin1(collection), {}, BackendClient::bearer(a.idToken)).json(),
        Value::object())
        << "nothing was stored";
}

TEST_F(Load, AKeyThatIsNotTheCertificatesStopsTheStart)
{
    QTemporaryDir one;
    QTemporaryDir other;
    // Each folder gets a complete pair of a self-signed certificate and its unencrypted key, so
    // both files used below are valid in themselves and only their combination is wrong.
    for (QTemporaryDir* d : {&one, &other}) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                "/CN=127.0.0.1", "-keyout", d->filePath("key.pem"), "-out", d->filePath("cert.pem")});
        // If openssl is not installed, waitForFinished returns false and the test fails here; it
        // is not skipped.
        ASSERT_TRUE(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        ASSERT_TRUE(QFile::setPermissions(d->filePath("key.pem"), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    QProcess backend;
    // Standard error is merged in, so the checks below see everything the process printed.
    backend.setProcessChannelMode(QProcess::MergedChannels);
    // A data folder of its own keeps this process away from the one the fixture's server is using.
    backend.start(QStringLiteral(LUMRO_BACKEND_EXE),
        {"--port", "0", "--data-dir", dir.filePath("tls-data"), "--tls-cert", one.filePath("cert.pem"), "--tls-key",
            other.filePath("key.pem")});
    // A server that did start would keep running, so the wait would time out and fail here.
    ASSERT_TRUE(backend.waitForFinished(20000)) << "the server must not start";
    const QByteArray log = backend.readAll();
    EXPECT_NE(backend.exitCode(), 0);
    EXPECT_TRUE(log.contains("is not the key of the certificate")) << log.toStdString();
    EXPECT_FALSE(log.contains("listening on")) << log.toStdString();
    EXPECT_FALSE(log.contains("PRIVATE KEY")) << "the key is never shown";
}

TEST_F(Load, ManyTargetsOfOneRoomFromSeveralAccountsCostAFewMessagesAnUpdate)
{
    const Account host = newAccount("host");
    const HttpReply room = client->post(QStringLiteral("/create_room"), Value{{"displayName", "Host"}}, host.idToken);
    ASSERT_EQ(room.status, 200) << room.body.toStdString();
    const std::string roomId = room.json().value("roomId", "");
    const std::string code = room.json().value("code", "");
    std::vector<std::unique_ptr<RawListener>> attackers;
    for (int a = 0; a < 4; ++a) {
        const Account member = newAccount("member");
        ASSERT_EQ(client->post(QStringLiteral("/join_room"), Value{{"displayName", "M"}, {"code", code}}, member.idToken)
                      .status,
            200);
        for (int c = 0; c < 2; ++c) {
            attackers.push_back(std::make_unique<RawListener>(loopback(2 + a * 2 + c), server.port()));
            ASSERT_TRUE(waitUntil([&] { return attackers.back()->upgraded(); }));
            std::vector<Value> burst{Value{{"type", "auth"}, {"idToken", member.idToken}}};
            for (int t = 0; t < 256; ++t) {
                burst.push_back(Value{{"type", "listen"}, {"targetId", t}, {"document", "rooms/" + roomId}});
            }
            attackers.back()->send(burst);
        }
    }
    ListenerClient watcher(server.base());
    ASSERT_EQ(watcher.auth(host.idToken)["type"], "auth");
    watcher.listenDocument(1, "rooms/" + roomId);
    ASSERT_EQ(watcher.next()["exists"], true);
    // Until every attacker's listens are answered: nothing new for a while.
    const auto settle = [&] {
        // No byte count equals -1, so the first round never matches and at least one pause is made
        // before the counts are taken as final.
        std::vector<qint64> last(attackers.size(), -1);
        for (int round = 0; round < 100; ++round) {
            std::vector<qint64> now;
            for (const auto& a : attackers) {
                now.push_back(a->received());
            }
            if (now == last) {
                return now;
            }
            last = now;
            // A condition that is never true turns waitUntil into a pause of 300 ms. A hundred
            // rounds cap the wait at about 30 seconds, after which the latest counts are returned
            // even if they still grow.
            waitUntil([] { return false; }, 300);
        }
        return last;
    };
    // Taken once the first snapshots are through, so the difference from the later counts is the
    // cost of the update alone.
    const std::vector<qint64> before = settle();

    ASSERT_EQ(client
                  ->post(QStringLiteral("/update_room_state"), Value{{"roomId", roomId}, {"updates", {{"mood", 5}}}},
                      host.idToken)
                  .status,
        200);
    const Value update = watcher.next(5000);
    ASSERT_EQ(update["type"], "snapshot");
    // The watcher has a single target on the same room, so its message serves as the measure for
    // one update.
    const auto size = static_cast<qint64>(update.dump().size());
    const std::vector<qint64> after = settle();
    // The 256 targets of a connection must cost between 15 and 16 messages, not 256. If a message
    // has 1,000 bytes, that allows 15,000 to 17,024 bytes; the extra 64 per message leave room for
    // text that the watcher's message lacks.
    for (std::size_t i = 0; i < attackers.size(); ++i) {
        const qint64 sent = after[i] - before[i];
        EXPECT_GE(sent, 15 * size) << "connection " << i << ": its targets get the update";
        EXPECT_LE(sent, 16 * (size + 64)) << "connection " << i << ": " << sent / size << " messages for one update";
    }
    EXPECT_TRUE(server.running());
}

TEST_F(Load, ImportTakesARelativeFolderFromWhereItIsRun)
{
    QTemporaryDir work;
    writeFile(work.filePath("import/storage/music/a.bin"), "bytes");
    writeFile(work.filePath("import/collections/lumro-music.json"), R"([{"Display Name": "A"}])");
    QDir().mkpath(work.filePath("elsewhere"));
    // The current directory belongs to the whole test process, so it is put back before the exit
    // codes are checked.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    const int relative = runImport(QStringLiteral("import"), work.filePath("data"));
    ASSERT_TRUE(QDir::setCurrent(work.filePath("elsewhere")));
    // From "elsewhere" this path leads to the same import folder, so the second run brings the
    // same files into the same data folder again.
    const int up = runImport(QStringLiteral("../import"), work.filePath("data"));
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_EQ(relative, 0);
    EXPECT_EQ(up, 0);
    BackendProcess imported(work.filePath("data"));
    ASSERT_TRUE(imported.start());
    BackendClient reader(imported.base());
    // The stored name starts below the storage folder. The 404 further down shows that no part of
    // the path to the import folder got into it.
    const HttpReply media = reader.send("GET", QStringLiteral("/v0/b/lumro-local/o/music%2Fa.bin?alt=media"));
    EXPECT_EQ(media.status, 200);
    EXPECT_EQ(media.body, "bytes");
    EXPECT_EQ(reader.send("GET", QStringLiteral("/v0/b/lumro-local/o/import%2Fstorage%2Fmusic%2Fa.bin?alt=media")).status,
        404);
}
