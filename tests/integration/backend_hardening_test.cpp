// lumro-backend as a real process against clients that misbehave: hostile bodies and
// messages, members and sessions that lost their right, crowds of sign-ins, idle
// connections and guesses, and what lands in the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <unistd.h>

#include "backend/account_service.h"
#include "backend/backend.h"
#include "backend/backend_server.h"
#include "backend/listener_hub.h"
#include "tests/support/backend_process.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/raw_listener.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// The prefix ends in a colon, so authPath adds nothing but the operation: "signUp" gives
// "/identitytoolkit.googleapis.com/v1/accounts:signUp".
const char* const auth = "/identitytoolkit.googleapis.com/v1/accounts:";

QString authPath(const char* operation)
{
    return QString::fromLatin1(auth) + QLatin1String(operation);
}

// Zero times gives an empty string. A negative count must not come in: the cast would turn it into
// a huge size and, for a piece that isn't empty, reserve would throw.
std::string repeated(const std::string& piece, int times)
{
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A typed map value nested `levels` deep: {"mapValue": {"fields": {"a": ...}}}.
std::string nestedMaps(int levels)
{
    // Each level opens three objects and closes three, around one innermost object. So
    // nestedMaps(1) is {"mapValue":{"fields":{"a":{"nullValue":null}}}}, four objects deep, and n
    // levels are 3n + 1 objects deep.
    return repeated(R"({"mapValue":{"fields":{"a":)", levels) + R"({"nullValue":null})" + repeated("}}}", levels);
}

// Requests sent side by side, each over a connection of its own.
class Flights {
public:
    explicit Flights(QString base) : _base(std::move(base)) {}

    // Starts the request and returns at once. The answer comes in while the event loop runs, and
    // the returned index is the one to pass to status and body.
    std::size_t post(const QString& path, const Value& body)
    {
        // A QNetworkAccessManager opens just a few connections to one host and queues the rest, so
        // a shared one would hold requests back on the client's side. With one manager for each
        // request they all reach the server together. The managers are held by pointer because
        // they must keep their address when the vector grows.
        auto& nam = _nams.emplace_back(std::make_unique<QNetworkAccessManager>());
        QNetworkRequest request(QUrl(_base + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply* reply = nam->post(request, QByteArray::fromStdString(body.dump()));
        // Taken before the two push_backs, so that it names the new entry in both _replies and
        // _done.
        const std::size_t index = _replies.size();
        _replies.push_back(reply);
        _done.push_back(false);
        // The handler keeps this and the index, so a Flights object must stay where it is until
        // its requests have finished.
        QObject::connect(reply, &QNetworkReply::finished, [this, index] { _done[index] = true; });
        return index;
    }
    [[nodiscard]] std::size_t finished() const
    {
        return static_cast<std::size_t>(std::count(_done.begin(), _done.end(), true));
    }
    // A request that failed counts too, since finished is signalled for errors as well. True here
    // says that the answers are in, not that they were good; the tests look at the status
    // afterwards.
    bool waitAll(int limitMs = 60000)
    {
        return waitUntil([this] { return finished() == _replies.size(); }, limitMs);
    }
    [[nodiscard]] int status(std::size_t i) const
    {
        // This is 0 when no HTTP answer came at all, for example after a lost connection, because
        // the attribute is then unset.
        return _replies[i]->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    // Reading takes the bytes out of the reply: a second call for the same index gives an empty
    // array.
    [[nodiscard]] QByteArray body(std::size_t i) const { return _replies[i]->readAll(); }

private:
    QString _base;
    std::vector<std::unique_ptr<QNetworkAccessManager>> _nams;
    std::vector<QNetworkReply*> _replies;
    // Runs parallel to _replies: entry i turns true when reply i has finished, and never turns
    // back.
    std::deque<bool> _done;
};

// A listener connection opened by hand from a chosen source address, that never says a word
// after the handshake.
class SilentListener {
public:
    // Connects within 5 s and queues the upgrade request, but doesn't wait for the answer. That is
    // collected by the readyRead handler once the event loop runs, so a caller has to wait for
    // answered() before it judges upgraded() or open().
    SilentListener(const QHostAddress& from, quint16 port)
    {
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _received += _socket.readAll(); });
        // Binding has to come before connecting, as it fixes the source address that the server
        // sees. Port 0 lets the system pick a free port.
        _socket.bind(from, 0);
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(5000);
        _socket.write(kListenUpgrade);
    }
    [[nodiscard]] bool upgraded() const { return _received.startsWith("HTTP/1.1 101"); }
    // Open until the server sends a close frame or drops the connection.
    [[nodiscard]] bool open() const
    {
        // The first WebSocket frame starts right after the blank line that ends the headers. With
        // the blank line at 120 its first byte is at 124, so more than 124 bytes must be there
        // before it is read. 0x88 is a final frame with opcode 8, a close. Frames after the first
        // are not looked at.
        const auto headerEnd = _received.indexOf("\r\n\r\n");
        const bool closeFrame = headerEnd >= 0 && _received.size() > headerEnd + 4
            && static_cast<unsigned char>(_received[headerEnd + 4]) == 0x88;
        return _socket.state() == QAbstractSocket::ConnectedState && !closeFrame;
    }
    // A connection that was dropped counts as answered, so that waiting for a whole flood ends
    // even when the server turns some of it away.
    [[nodiscard]] bool answered() const { return upgraded() || !open(); }

private:
    QTcpSocket _socket;
    QByteArray _received;
};

QByteArray signInBody(const std::string& email, const std::string& password)
{
    return QByteArray::fromStdString(Value{{"email", email}, {"password", password}, {"returnSecureToken", true}}.dump());
}

// Two ids for one account, not to be mixed up: uid is the localId from the sign-up, which the
// listener's auth answer and kick_player use, while docId is the one that goes into "users/..."
// document paths.
struct Account {
    std::string email;
    std::string uid;
    std::string idToken;
    std::string docId;
};

// A fresh server for each test, so that one that falls over takes no other test with it.
class Hardening : public ::testing::Test {
protected:
    // The assertion is fatal, so with a server that did not start neither the client is made nor
    // the test body run, and the server's log is in the message.
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        client = std::make_unique<BackendClient>(server.base());
    }

    Account newAccount(const std::string& name, const std::string& password = "secret-1")
    {
        Account a;
        a.email = name + std::to_string(++_accounts) + "@example.com";
        const HttpReply r = client->signUp(a.email, password);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        a.uid = r.json().value("localId", "");
        a.idToken = r.json().value("idToken", "");
        a.docId = client->userDocId(a.idToken);
        return a;
    }
    // The server answers a plain request: it is still up.
    bool serving() { return server.running() && client->lookup("not-a-token").authError() == "INVALID_ID_TOKEN"; }
    // A new reset code for the address, read from the link the server prints.
    std::string resetCode(const std::string& email)
    {
        const QByteArray marker = QByteArray::fromStdString("Password reset link for " + email + ": ");
        // Where the log ends before the request. Searching from here on skips links printed
        // earlier for the same address, so a second call returns the second code.
        const qsizetype from = server.log().size();
        EXPECT_EQ(client->post(authPath("sendOobCode"), Value{{"requestType", "PASSWORD_RESET"}, {"email", email}}).status,
            200);
        QByteArray log;
        // The server's output arrives in pieces. The wait is for the marker and for the line end
        // after it, as a link cut short would give half a code.
        waitUntil([&] {
            log = server.log();
            const auto at = log.indexOf(marker, from);
            return at >= 0 && log.indexOf('\n', at) > 0;
        });
        // The code runs from behind "oobCode=", which is 8 characters, to the line end. With
        // "oobCode=" at 40 and the line end at 51 it is the 3 characters from 48. If the marker
        // never came, the result is an empty string, which callers have to check for.
        const auto at = log.indexOf("oobCode=", log.indexOf(marker, from));
        return log.indexOf(marker, from) < 0 ? std::string()
                                             : log.mid(at + 8, log.indexOf('\n', at) - at - 8).trimmed().toStdString();
    }
    // Sends a commit of exactly one write, so that a refusal can be put down to that write.
    HttpReply commit(const Value& write, const std::string& idToken)
    {
        return client->post(BackendClient::documentsRoot() + ":commit", Value{{"writes", Value::array({write})}}, idToken);
    }
    // The full name that a write carries inside its body. The client's own calls, such as
    // getDocument, take the short path like "users/x" instead.
    std::string documentName(const std::string& path) const
    {
        return "projects/lumro-local/databases/(default)/documents/" + path;
    }

    // Must be declared before the server: the server's data path is made from it, and members are
    // destroyed in reverse order, so the folder outlasts the process that writes to it.
    QTemporaryDir dir;
    BackendProcess server{dir.filePath("data")};
    std::unique_ptr<BackendClient> client;
    int _accounts = 0;
};

// The error status of a document database answer ("INVALID_ARGUMENT").
std::string statusOf(const HttpReply& r)
{
    // The parsed answer needs a name of its own, because error points into it. An answer without
    // an error object gives an empty string, which matches none of the expected statuses.
    const Value j = r.json();
    const Value* error = value::find(j, "error");
    return error && error->is_object() ? error->value("status", std::string()) : std::string();
}

// The text beside the status, found in the same way and empty in the same cases.
std::string messageOf(const HttpReply& r)
{
    const Value j = r.json();
    const Value* error = value::find(j, "error");
    return error && error->is_object() ? error->value("message", std::string()) : std::string();
}

// The processor time a process has used, in ms, from /proc.
qint64 cpuMs(qint64 pid)
{
    // A process that has gone has no such file, and the result is -1.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses: utime and stime are 12 and 13.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Counted from 0 after the command name, the two times are at 11 and 12. They are in clock
    // ticks, and multiplying before dividing keeps the small ones: at 100 ticks a second, 5 ticks
    // are 50 ms. A field that is missing counts as 0.
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The processor time the process uses over a quiet while, in ms: far below the while unless it spins.
qint64 cpuMsOverQuietWhile(qint64 pid, int whileMs)
{
    // A condition that never holds turns waitUntil into a plain pause of the whole time, a trick
    // used all through these tests. For a process that has gone both readings are -1 and the
    // difference is 0.
    const qint64 before = cpuMs(pid);
    waitUntil([] { return false; }, whileMs);
    return cpuMs(pid) - before;
}

} // namespace

// Posts nested JSON by each route that parses a body and looks at the server after every one. Code
// that recurses once per level can use up its stack on such input, and that would end the process
// instead of giving a 400.
TEST_F(Hardening, BodiesNestedTooDeeplyAreRefusedWhereverTheyArePosted)
{
    const Account a = newAccount("deep");
    const QString doc = BackendClient::documentsRoot() + "/users/" + QString::fromStdString(a.docId) + "/sessions/s1";
    // Valid JSON, 50,000 lists inside each other in 100,000 bytes. A refusal therefore comes from
    // the depth and not from the syntax.
    const std::string brackets = repeated("[", 50000) + repeated("]", 50000);
    struct Case {
        const char* what;
        QByteArray method;
        QString path;
        std::string body;
    };
    // The cases near the limit go just a little too deep. nestedMaps(22) is 67 objects deep and
    // "fields" with its map adds two, 69 in all. In the commit nestedMaps(21) is 64 deep and the
    // five levels around it make 69 as well. The query has 71.
    const Case cases[] = {
        {"a function, without a token", "POST", QStringLiteral("/create_room"), brackets},
        {"an unknown function", "POST", QStringLiteral("/no_such_function"), brackets},
        {"sign-up", "POST", authPath("signUp"), repeated("[", 20000) + repeated("]", 20000)},
        {"a list nested in arrayValue", "PATCH", doc,
            R"({"fields":{"a":{"arrayValue":{"values":)" + repeated("[", 100000) + repeated("]", 100000) + "}}}}"},
        {"maps nested 20,000 deep", "PATCH", doc, R"({"fields":{"a":)" + nestedMaps(20000) + "}}"},
        {"maps nested just past the limit", "PATCH", doc, R"({"fields":{"a":)" + nestedMaps(22) + "}}"},
        {"a commit", "POST", BackendClient::documentsRoot() + ":commit",
            R"({"writes":[{"update":{"name":")" + documentName("users/" + a.docId + "/sessions/s2") + R"(","fields":{"a":)"
                + nestedMaps(21) + "}}}]}"},
        {"a query", "POST", BackendClient::documentsRoot() + "/users/" + QString::fromStdString(a.docId) + ":runQuery",
            R"({"structuredQuery":)" + repeated(R"({"a":)", 70) + "1" + repeated("}", 70) + "}"},
    };
    for (const Case& c : cases) {
        const HttpReply r =
            client->send(c.method, c.path, QByteArray::fromStdString(c.body), BackendClient::bearer(a.idToken));
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_EQ(statusOf(r), "INVALID_ARGUMENT") << c.what << ": " << r.body.left(200).toStdString();
        // Fatal, so that the loop stops at the case after which the server no longer answered
        // instead of blaming the cases behind it.
        ASSERT_TRUE(serving()) << c.what;
    }
    EXPECT_EQ(client->getDocument("users/" + a.docId + "/sessions/s1", a.idToken).status, 404) << "nothing was stored";
    EXPECT_EQ(client->getDocument("users/" + a.docId + "/sessions/s2", a.idToken).status, 404);

    // Within the limit a deep document is kept as it came.
    const Value fields = Value::parse(R"({"a":)" + nestedMaps(18) + "}");
    ASSERT_EQ(client->patchDocument("users/" + a.docId + "/sessions/s3", fields, a.idToken).status, 200);
    // Compares the whole value, so that levels lost on the way in or out would show.
    EXPECT_EQ(client->getDocument("users/" + a.docId + "/sessions/s3", a.idToken).json()["fields"], fields);

    // The same rule over a listener connection: the deep message is answered with an error, and
    // the connection stays open rather than being dropped.
    ListenerClient listener(server.base());
    listener.send(Value::parse(R"({"type":"auth","idToken":)" + repeated("[", 1000) + repeated("]", 1000) + "}"));
    const Value refused = listener.next();
    EXPECT_EQ(refused["type"], "error");
    EXPECT_EQ(refused["code"], "invalid-argument");
    EXPECT_TRUE(listener.connected());
}

// Sends messages that are valid JSON but have fields of the wrong type, first on a connection that
// hasn't signed in, then on one that has. The expected code is invalid-argument in both states, so
// the shape has to be judged before the sign-in is.
TEST_F(Hardening, ListenerMessagesOfTheWrongShapeAreAnsweredAndTheServerLives)
{
    const Account a = newAccount("shapes");
    // Stops in the middle of an order entry, with its object and the list still open. The two
    // messages that use it go on from there: one adds a direction that is a number, the other
    // closes the entry and adds a limit that is not one.
    const std::string orderBy = R"("from":[{"collectionId":"lumro-music"}],"orderBy":[{"field":{"fieldPath":"a"})";
    const char* const before[] = {"unauthenticated", "authenticated"};
    for (const char* state : before) {
        ListenerClient listener(server.base());
        ASSERT_TRUE(listener.connected());
        if (std::string(state) == "authenticated") {
            EXPECT_EQ(listener.auth(a.idToken)["uid"], a.uid);
        }
        const std::string messages[] = {
            R"({"type": 1})",
            R"({"type": null, "targetId": 1})",
            R"({"type": ["listen"], "targetId": 1})",
            R"({"type": "listen", "targetId": 1.5, "document": "users/x"})",
            R"({"type": "listen", "targetId": 2, "document": 7})",
            R"({"type": "listen", "targetId": 3, "query": {"parent": 5, "structuredQuery": {}}})",
            R"({"type": "listen", "targetId": 4, "query": {"parent": "", "structuredQuery": 5}})",
            R"({"type": "listen", "targetId": 5, "query": {"parent": "", "structuredQuery": {"from": [{"collectionId": "lumro-music", "allDescendants": "yes"}]}}})",
            "{\"type\": \"listen\", \"targetId\": 6, \"query\": {\"parent\": \"\", \"structuredQuery\": {" + orderBy
                + ", \"direction\": 5}]}}}",
            "{\"type\": \"listen\", \"targetId\": 7, \"query\": {\"parent\": \"\", \"structuredQuery\": {" + orderBy
                + "}], \"limit\": {\"value\": []}}}}",
            R"({"type": "listen", "targetId": 8, "query": {"parent": "", "structuredQuery": {"from": [{"collectionId": 3}]}}})",
            R"({"type": "listen", "targetId": 9, "query": {"parent": "", "structuredQuery": {"from": "lumro-music"}}})",
            R"({"type": "unlisten", "targetId": {"a": 1}})",
            R"([1, 2, 3])",
        };
        for (const std::string& m : messages) {
            // One message, one answer: next() is called after each send, so the answers can't be
            // matched with the wrong message.
            listener.send(Value::parse(m));
            const Value answer = listener.next();
            EXPECT_EQ(answer["type"], "error") << state << ": " << m;
            EXPECT_EQ(answer["code"], "invalid-argument") << state << ": " << m << " -> " << answer.dump();
            // Without a connection the remaining messages would prove nothing, so the test ends at
            // the message that broke it.
            ASSERT_TRUE(listener.connected()) << state << ": " << m;
        }
    }
    EXPECT_TRUE(serving());
}

// Breaks one field of a write at a time. The answer has to be a 400 whose message names that
// field, which shows that the right check refused it.
TEST_F(Hardening, CommitsWithValuesOfTheWrongTypeAreRefusedNamingTheField)
{
    const Account a = newAccount("commit");
    const std::string name = documentName("users/" + a.docId + "/sessions/s1");
    // The sound part that most cases share. With it in place, the field added next to it is the
    // one thing wrong with the write.
    const Value update{{"name", name}, {"fields", Value::object()}};
    struct Case {
        Value write;
        const char* field;
    };
    const Case cases[] = {
        {Value{{"update", {{"name", 5}, {"fields", Value::object()}}}}, "name"},
        {Value{{"update", 5}}, "update"},
        {Value{{"update", {{"name", name}, {"fields", 5}}}}, "fields"},
        {Value{{"update", update}, {"updateMask", {{"fieldPaths", Value::array({1, 2})}}}}, "fieldPaths"},
        {Value{{"update", update}, {"updateMask", {{"fieldPaths", "a"}}}}, "fieldPaths"},
        {Value{{"update", update}, {"updateMask", 5}}, "updateMask"},
        {Value{{"update", update},
             {"updateTransforms", Value::array({Value{{"fieldPath", 3}, {"setToServerValue", "REQUEST_TIME"}}})}},
            "fieldPath"},
        {Value{{"update", update}, {"currentDocument", {{"exists", "yes"}}}}, "exists"},
        {Value{{"update", update}, {"currentDocument", true}}, "currentDocument"},
        {Value{{"delete", 5}}, "delete"},
        {Value{{"transform", {{"document", 5}, {"fieldTransforms", Value::array()}}}}, "document"},
        {Value{{"transform", {{"document", name}, {"fieldTransforms", 5}}}}, "fieldTransforms"},
    };
    for (const Case& c : cases) {
        const HttpReply r = commit(c.write, a.idToken);
        EXPECT_EQ(r.status, 400) << c.write.dump();
        EXPECT_EQ(statusOf(r), "INVALID_ARGUMENT") << c.write.dump();
        EXPECT_NE(messageOf(r).find(c.field), std::string::npos) << c.write.dump() << " -> " << messageOf(r);
    }
    // Several of the refused writes carried a valid update of this document, so finding it would
    // mean that a write was applied before it was checked in full.
    EXPECT_EQ(client->getDocument("users/" + a.docId + "/sessions/s1", a.idToken).status, 404);

    // Queries get the same treatment: a text where a boolean belongs, and a number where the
    // direction's name belongs.
    const Value queries[] = {
        Value{{"from", Value::array({Value{{"collectionId", "sessions"}, {"allDescendants", "yes"}}})}},
        Value{{"from", Value::array({Value{{"collectionId", "sessions"}}})},
            {"orderBy", Value::array({Value{{"field", {{"fieldPath", "a"}}}, {"direction", 1}}})}},
    };
    for (const Value& q : queries) {
        const HttpReply r = client->runQuery("users/" + a.docId, q, a.idToken);
        EXPECT_EQ(r.status, 400) << q.dump();
        EXPECT_EQ(statusOf(r), "INVALID_ARGUMENT") << q.dump();
    }
}

// Tries each id by all the ways a document can be named: in the path, in the documentId parameter
// and inside a commit.
TEST_F(Hardening, DocumentIdsWithControlCharactersAreRefused)
{
    const Account a = newAccount("ids");
    const QString collection = BackendClient::documentsRoot() + "/users/" + QString::fromStdString(a.docId) + "/sessions";
    const QByteArray body = QByteArray::fromStdString(Value{{"fields", {{"n", {{"integerValue", "1"}}}}}}.dump());
    // NUL, line feed, tab, 0x1F as the last control character below the space, and 0x7F, which
    // lies apart from the others. The character stands in the middle or at the start of the id.
    const char* const ids[] = {"a%00b", "a%0Ab", "%09tab", "a%1Fb", "a%7Fb"};
    for (const char* id : ids) {
        const QString path = collection + "/" + QLatin1String(id);
        for (const char* method : {"PATCH", "GET", "DELETE"}) {
            const bool patch = std::string_view(method) == "PATCH";
            const HttpReply r = client->send(method, path, patch ? body : QByteArray(), BackendClient::bearer(a.idToken));
            EXPECT_EQ(r.status, 400) << method << " " << id;
            EXPECT_EQ(statusOf(r), "INVALID_ARGUMENT") << method << " " << id;
        }
        const HttpReply created =
            client->send("POST", collection + "?documentId=" + QLatin1String(id), body, BackendClient::bearer(a.idToken));
        EXPECT_EQ(created.status, 400) << "POST " << id;
        // A commit has its names in JSON, where percent signs mean nothing, so the id is decoded
        // first: "a%00b" becomes three characters with a NUL in the middle. std::string keeps it,
        // being stored with its length.
        const std::string decoded = QUrl::fromPercentEncoding(id).toStdString();
        const HttpReply committed =
            commit(Value{{"update",
                       {{"name", documentName("users/" + a.docId + "/sessions/" + decoded)}, {"fields", Value::object()}}}},
                a.idToken);
        EXPECT_EQ(committed.status, 400) << "commit " << id;
    }
    // Listing a collection without documents gives an empty object, so one comparison covers all
    // the ids and methods above.
    EXPECT_EQ(client->send("GET", collection, {}, BackendClient::bearer(a.idToken)).json(), Value::object())
        << "nothing was stored";
}

// The guest listens to the room and to its transcripts, is kicked, and must then get a last
// message and an end for each target, with no way back in. The third member stays, to show that
// the room itself still works.
TEST_F(Hardening, AKickedMemberReadsNothingOfTheRoomAndItsListenersEndAtTheKick)
{
    const Account host = newAccount("host");
    const Account guest = newAccount("guest");
    const Account third = newAccount("third");
    const HttpReply made = client->post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, host.idToken);
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    const std::string roomId = made.json()["roomId"];
    const std::string code = made.json()["code"];
    for (const Account* a : {&guest, &third}) {
        ASSERT_EQ(client->post(QStringLiteral("/join_room"), Value{{"displayName", "P"}, {"code", code}}, a->idToken).status,
            200);
    }
    // A fatal assertion inside a lambda leaves the lambda, not the test: a failed say is reported,
    // and the test goes on.
    auto say = [&](const std::string& line) {
        ASSERT_EQ(client
                      ->post(QStringLiteral("/add_room_transcript"), Value{{"roomId", roomId}, {"transcript", line}},
                          host.idToken)
                      .status,
            200);
    };
    say("before the kick");

    ListenerClient listener(server.base());
    listener.auth(guest.idToken);
    // Each first snapshot is taken before going on, so that what next() returns after the kick was
    // caused by the kick.
    listener.listenDocument(1, "rooms/" + roomId);
    EXPECT_EQ(listener.next()["exists"], true);
    listener.listenQuery(2, "rooms/" + roomId, lastByField("transcripts", "timestamp", 20));
    // One line has been said so far, so the query for the last 20 finds one.
    EXPECT_EQ(listener.next()["documents"].size(), 1u);

    ASSERT_EQ(client
                  ->post(QStringLiteral("/kick_player"), Value{{"roomId", roomId}, {"targetUserId", guest.uid}},
                      host.idToken)
                  .status,
        200);
    // The room target shows the member its own removal, then both targets end.
    std::map<int, std::vector<Value>> byTarget;
    // Three messages are due: a snapshot and an end for target 1, and an end for target 2. They
    // are sorted by target because the order between targets doesn't matter here, while the order
    // within target 1 does.
    for (int i = 0; i < 3; ++i) {
        const Value m = listener.next();
        ASSERT_TRUE(m.is_object()) << "message " << i;
        byTarget[m.value("targetId", 0)].push_back(m);
    }
    ASSERT_EQ(byTarget[1].size(), 2u);
    const Value farewell = byTarget[1][0];
    EXPECT_EQ(farewell["type"], "snapshot");
    // The farewell's member map must hold the guest alone, marked as booted. The host and the
    // third member are in the room too, so a size of 1 shows that their entries were left out.
    const Value members = farewell["document"]["fields"]["members"]["mapValue"]["fields"];
    EXPECT_EQ(members.size(), 1u) << farewell.dump();
    EXPECT_EQ(members[guest.uid]["mapValue"]["fields"]["booted"]["booleanValue"], true);
    EXPECT_EQ(farewell["document"]["fields"].size(), 1u) << "nothing but the member's own entry: " << farewell.dump();
    EXPECT_EQ(byTarget[1][1]["code"], "permission-denied");
    ASSERT_EQ(byTarget[2].size(), 1u);
    EXPECT_EQ(byTarget[2][0]["code"], "permission-denied");

    // Gives the room something new to send. Without it, the second of silence that follows would
    // prove nothing.
    say("after the kick");
    EXPECT_EQ(listener.next(1000), Value()) << "nothing more reaches the removed member";
    // Tries each other way to the room with the token, which is still valid: the document, the
    // list, the query, a new listen on the open connection, and joining again with the room's
    // code.
    EXPECT_EQ(client->getDocument("rooms/" + roomId, guest.idToken).status, 403);
    EXPECT_EQ(client
                  ->send("GET", BackendClient::documentsRoot() + "/rooms/" + QString::fromStdString(roomId) + "/transcripts",
                      {}, BackendClient::bearer(guest.idToken))
                  .status,
        403);
    EXPECT_EQ(client->runQuery("rooms/" + roomId, lastByField("transcripts", "timestamp", 20), guest.idToken).status, 403);
    listener.listenDocument(3, "rooms/" + roomId);
    EXPECT_EQ(listener.next()["code"], "permission-denied");
    EXPECT_EQ(client->post(QStringLiteral("/join_room"), Value{{"displayName", "P"}, {"code", code}}, guest.idToken).status,
        403);

    // Two lines, from before and after the kick, read by a member who was not removed.
    const HttpReply stays = client->runQuery("rooms/" + roomId, lastByField("transcripts", "timestamp", 20), third.idToken);
    EXPECT_EQ(stays.json().size(), 2u) << "the other members still read the room";
}

// Uses two connections of one account, one with a target and one without. The first must be told
// that its target has ended; both must find that their sign-in no longer counts.
TEST_F(Hardening, APasswordResetEndsTheAccountsListenerSessions)
{
    const Account a = newAccount("reset");
    const std::string path = "users/" + a.docId + "/preferences/scenes";
    ListenerClient listening(server.base());
    EXPECT_EQ(listening.auth(a.idToken)["uid"], a.uid);
    listening.listenDocument(1, path);
    // The document doesn't exist, but the target on it is live all the same, and that is what the
    // reset has to end.
    EXPECT_EQ(listening.next()["exists"], false);
    ListenerClient idle(server.base());
    EXPECT_EQ(idle.auth(a.idToken)["uid"], a.uid);

    const std::string code = resetCode(a.email);
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(client->post(authPath("resetPassword"), Value{{"oobCode", code}, {"newPassword", "changed-1"}}).status, 200);

    const Value ended = listening.next();
    EXPECT_EQ(ended["targetId"], 1);
    EXPECT_EQ(ended["code"], "unauthenticated");
    // A session signed in before the reset gets nothing more, whatever it listens to.
    for (ListenerClient* l : {&listening, &idle}) {
        l->listenDocument(2, path);
        const Value refused = l->next();
        EXPECT_EQ(refused["type"], "error");
        EXPECT_EQ(refused["code"], "unauthenticated") << refused.dump();
        // The old token is refused as well, so a connection can't undo the reset by signing in
        // again with what it already has.
        EXPECT_EQ(l->auth(a.idToken)["code"], "unauthenticated");
    }
    const HttpReply in = client->signIn(a.email, "changed-1");
    ASSERT_EQ(in.status, 200);
    // The connection itself survives: with a token from a sign-in after the reset it can listen
    // again, under a new target number.
    EXPECT_EQ(listening.auth(in.json()["idToken"])["uid"], a.uid);
    listening.listenDocument(3, path);
    EXPECT_EQ(listening.next()["type"], "snapshot");
}

// Asks for two codes, uses one and then tries the other, in both orders. An older code stays good
// while a newer one exists; what ends them both is a reset that succeeds.
TEST_F(Hardening, ASuccessfulResetInvalidatesEveryOutstandingCode)
{
    struct Case {
        const char* what;
        bool newerFirst;
    };
    for (const Case c : {Case{"newer code used first", true}, Case{"older code used first", false}}) {
        // A new account for each order, so that the second round starts without the first one's
        // codes and password.
        const Account a = newAccount("codes");
        const std::string older = resetCode(a.email);
        const std::string newer = resetCode(a.email);
        ASSERT_FALSE(older.empty());
        ASSERT_NE(older, newer);
        const std::string first = c.newerFirst ? newer : older;
        const std::string second = c.newerFirst ? older : newer;
        EXPECT_EQ(client->post(authPath("resetPassword"), Value{{"oobCode", first}, {"newPassword", "first-pass"}}).status,
            200)
            << c.what;
        EXPECT_EQ(client->post(authPath("resetPassword"), Value{{"oobCode", second}, {"newPassword", "second-pass"}})
                      .authError(),
            "INVALID_OOB_CODE")
            << c.what;
        EXPECT_EQ(client->signIn(a.email, "first-pass").status, 200) << c.what;
        // Looks at the effect and not just the answer: the password sent with the dead code must
        // not have been set.
        EXPECT_EQ(client->signIn(a.email, "second-pass").authError(), "INVALID_LOGIN_CREDENTIALS") << c.what;
    }
}

// Measures waiting by counting instead of by time: how many password checks finish while one read
// is under way. That depends far less on the speed of the machine than milliseconds would.
TEST_F(Hardening, ReadsAreServedWhileManySignInsAreHashed)
{
    const Account reader = newAccount("reader");
    const QString catalogue = BackendClient::documentsRoot() + "/lumro-music";
    Flights signIns(server.base());
    for (int i = 0; i < 32; ++i) {
        signIns.post(authPath("signInWithPassword"),
            Value{{"email", "crowd" + std::to_string(i) + "@example.com"}, {"password", "secret-1"}});
    }
    // Starts measuring when the first check is done, as by then the server is busy with the crowd.
    ASSERT_TRUE(waitUntil([&] { return signIns.finished() > 0; }));
    const std::size_t before = signIns.finished();
    const HttpReply read = client->send("GET", catalogue, {}, BackendClient::bearer(reader.idToken));
    // With 3 finished before the read and 5 after it, this is 2. A read that queued behind the
    // whole crowd would give a number near 31. It can't go below zero, as finished() never
    // shrinks.
    const std::size_t during = signIns.finished() - before;
    EXPECT_EQ(read.status, 200);
    EXPECT_LT(during, 10u) << "the read waited for " << during << " of 32 password checks";
    ASSERT_TRUE(signIns.waitAll());
    for (std::size_t i = 0; i < 32; ++i) {
        // The crowd's addresses have no accounts, so each sign-in ends in a 400, and none may be
        // lost or answered with another status.
        EXPECT_EQ(signIns.status(i), 400);
    }
}

// Both connections are opened together and one of them signs in. That it is still open when the
// silent one has been closed shows that the deadline is for signing in and not for the life of a
// connection.
TEST_F(Hardening, ListenerConnectionsThatDoNotAuthenticateAreClosed)
{
    const Account a = newAccount("listen");
    ListenerClient silent(server.base());
    ListenerClient signedIn(server.base());
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(signedIn.auth(a.idToken)["uid"], a.uid);
    EXPECT_TRUE(waitUntil([&] { return !silent.connected(); }, 20000)) << "closed after 10 s";
    EXPECT_TRUE(signedIn.connected());
    signedIn.listenDocument(1, "users/" + a.docId);
    EXPECT_EQ(signedIn.next()["type"], "snapshot");
}

TEST_F(Hardening, AFloodOfSilentConnectionsFromOneAddressLeavesOthersServed)
{
    const Account a = newAccount("served");
    // Taken from the server's own constant, so the flood grows with the cap when that is changed.
    constexpr std::size_t cap = backend::BackendServer::maxUnauthenticatedPerPeer;
    // In two waves, each answered before the next: handshakes finished in one loop round are
    // taken in any order, so only the waves have an order the server must keep.
    std::vector<std::unique_ptr<SilentListener>> flood;
    const auto wave = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            flood.push_back(std::make_unique<SilentListener>(QHostAddress(QStringLiteral("127.0.0.2")), server.port()));
        }
        return waitUntil([&] {
            return std::all_of(flood.begin(), flood.end(), [](const auto& s) { return s->answered(); });
        });
    };
    ASSERT_TRUE(wave(cap));
    ASSERT_TRUE(wave(16));
    const auto openCount = [&] {
        return std::count_if(flood.begin(), flood.end(), [](const auto& s) { return s->open(); });
    };
    // cap + 16 connections were made, so at least 16 have to close. The closing may come a little
    // after the handshakes, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return openCount() <= static_cast<long>(cap); }, 5000)) << openCount() << " are open";
    // The last 16 are the second wave. If the server turned newcomers away instead of dropping its
    // oldest, the count above would still be right and this check would fail.
    EXPECT_TRUE(std::all_of(flood.end() - 16, flood.end(), [](const auto& s) { return s->open(); }))
        << "the oldest ones give way to the newest";

    ListenerClient listener(server.base());
    ASSERT_TRUE(listener.connected());
    EXPECT_EQ(listener.auth(a.idToken)["uid"], a.uid);
    listener.listenDocument(1, "users/" + a.docId);
    EXPECT_EQ(listener.next()["type"], "snapshot");
}

// Thirty accounts guess ten codes each. The limit must hold for each guesser and tighten under the
// load, and yet let a new account in that has the right code at the first try.
TEST_F(Hardening, GuessingJoinCodesFromManyAccountsDoesNotLockOutTheRightfulPlayer)
{
    const Account host = newAccount("host");
    const HttpReply made = client->post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, host.idToken);
    ASSERT_EQ(made.status, 200);
    const std::string code = made.json()["code"];
    int next = 0;
    // Counts upwards in base 26 with A as zero: 0 is AAAA, 1 is AAAB and 27 is AABB. The counter
    // is shared by all guessers, so no guess comes twice, and the room's real code is skipped.
    auto wrongCode = [&] {
        std::string c;
        do {
            const int n = next++;
            c = {static_cast<char>('A' + n / 17576 % 26), static_cast<char>('A' + n / 676 % 26),
                static_cast<char>('A' + n / 26 % 26), static_cast<char>('A' + n % 26)};
        } while (c == code);
        return c;
    };
    auto join = [&](const Account& who, const std::string& c) {
        return client->post(QStringLiteral("/join_room"), Value{{"displayName", "P"}, {"code", c}}, who.idToken).status;
    };
    for (int guesser = 0; guesser < 30; ++guesser) {
        const Account g = newAccount("guesser");
        for (int i = 0; i < 10; ++i) {
            // A wrong code must give 404 up to the tenth try. An earlier 429 would mean that the
            // guesses of other accounts count against this one too soon.
            ASSERT_EQ(join(g, wrongCode()), 404);
        }
        EXPECT_EQ(join(g, code), 429) << "a guessing account is held back, even with the right code";
    }
    // Under this much guessing one more guesser is held back sooner.
    const Account late = newAccount("late");
    int refusedAfter = 0;
    // Stops at the first answer that isn't 404, or after ten guesses. Ten would be the allowance
    // the earlier guessers had, so fewer must get through now.
    while (refusedAfter < 10 && join(late, wrongCode()) == 404) {
        ++refusedAfter;
    }
    EXPECT_LT(refusedAfter, 10);

    const Account rightful = newAccount("rightful");
    EXPECT_EQ(join(rightful, code), 200);
}

// Keeps a steady flood of wrong passwords on one account from four other addresses while the owner
// signs in three times. The slow-down has to fall on the flooding addresses and not on the account
// as a whole.
TEST_F(Hardening, TheOwnerSignsInWhileOtherAddressesFloodWrongPasswords)
{
    const Account owner = newAccount("owner", "right-pass");
    const QString path = authPath("signInWithPassword");
    // Four addresses keep four wrong passwords each in flight for the owner's account.
    std::map<int, std::vector<std::unique_ptr<SourcedRequest>>> flood; // by the last byte of the address
    std::vector<std::string> floodAnswers;
    // Collects the answers that have come and fills each address up to four requests again. Four
    // is one more than an address may have in progress, so some have to be refused. It must be
    // called over and over, or the flood dries up.
    auto topUp = [&] {
        for (int from = 2; from <= 5; ++from) {
            auto& inFlight = flood[from];
            for (auto it = inFlight.begin(); it != inFlight.end();) {
                if ((*it)->done()) {
                    floodAnswers.push_back((*it)->authError());
                    // erase returns the entry that follows, so the iterator is moved on by hand
                    // only when nothing was removed.
                    it = inFlight.erase(it);
                } else {
                    ++it;
                }
            }
            while (inFlight.size() < 4) {
                inFlight.push_back(std::make_unique<SourcedRequest>(loopback(from), server.port(), "POST", path,
                    signInBody(owner.email, "wrong-pass")));
            }
        }
    };
    QElapsedTimer flooding;
    flooding.start();
    // Until each flooding address is slowed down, then a little longer.
    while (flooding.elapsed() < 20000
        && std::count(floodAnswers.begin(), floodAnswers.end(), "INVALID_LOGIN_CREDENTIALS") < 12) {
        topUp();
        waitUntil([] { return false; }, 20);
    }
    // The flood is topped up before each attempt, so the owner always signs in against a full one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        topUp();
        const HttpReply in = client->signIn(owner.email, "right-pass");
        EXPECT_EQ(in.status, 200) << "attempt " << attempt << ": " << in.body.toStdString();
    }
    // An attempt of the flood may be checked or held off; any other answer, or none, counts as a
    // failure. Requests still under way at the end are not looked at.
    for (const std::string& answer : floodAnswers) {
        EXPECT_TRUE(answer == "INVALID_LOGIN_CREDENTIALS" || answer == "TOO_MANY_ATTEMPTS_TRY_LATER") << answer;
    }
    EXPECT_NE(std::find(floodAnswers.begin(), floodAnswers.end(), "TOO_MANY_ATTEMPTS_TRY_LATER"), floodAnswers.end())
        << "each flooding address is held to three attempts at once";
}

// Fills all the places an address has with sign-ins that are waiting, drops those connections, and
// fills the places again. If a dropped request kept its place, the second round would be told
// TOO_MANY_ATTEMPTS_TRY_LATER.
TEST_F(Hardening, AnAbandonedSignInFreesItsPlace)
{
    const Account a = newAccount("abandon", "right-pass");
    const QString path = authPath("signInWithPassword");
    auto signInFrom = [&](int from) {
        return std::make_unique<SourcedRequest>(loopback(from), server.port(), "POST", path,
            signInBody(a.email, "wrong-pass"));
    };
    // Four failures from one address: its next attempts wait two seconds.
    for (int i = 0; i < 4; ++i) {
        const auto r = signInFrom(2);
        // One after another: each failure is known before the next attempt starts, so the four add
        // up.
        ASSERT_TRUE(waitUntil([&] { return r->done(); }, 20000));
        ASSERT_EQ(r->authError(), "INVALID_LOGIN_CREDENTIALS");
    }
    std::vector<std::unique_ptr<SourcedRequest>> gone;
    for (int i = 0; i < backend::AccountService::maxConcurrentSignIns; ++i) {
        gone.push_back(signInFrom(2));
    }
    // Gives the server time to take the requests in. Dropped earlier, they might never have held a
    // place.
    waitUntil([] { return false; }, 100);
    for (auto& r : gone) {
        r->abandon();
    }
    // Time for the server to notice the closed connections. With the 100 ms before it this makes
    // 700 ms, well within the two seconds of waiting, so the places can't have come free because
    // the attempts were simply finished.
    waitUntil([] { return false; }, 600);
    std::vector<std::unique_ptr<SourcedRequest>> again;
    for (int i = 0; i < backend::AccountService::maxConcurrentSignIns; ++i) {
        again.push_back(signInFrom(2));
    }
    ASSERT_TRUE(waitUntil([&] { return std::all_of(again.begin(), again.end(), [](const auto& r) { return r->done(); }); },
        30000));
    for (const auto& r : again) {
        EXPECT_EQ(r->authError(), "INVALID_LOGIN_CREDENTIALS") << "the abandoned attempts gave their places up";
    }
}

// Puts 150 sign-ins in front of one from another address and counts how many of them finish before
// it does. Served strictly in order of arrival, it would have to wait for nearly all of them.
TEST_F(Hardening, AFloodOfSignInsFromManyAddressesDelaysAnotherAddressByOneStep)
{
    const Account reader = newAccount("unrelated", "right-pass");
    // Fifty addresses, three sign-ins each, to addresses without accounts (checked all the same).
    std::vector<std::unique_ptr<SourcedRequest>> flood;
    // The outer loop is the round, so every address has sent one before any sends its second. The
    // mail addresses all differ, which keeps the slow-down for a single account out of the
    // picture.
    for (int round = 0; round < 3; ++round) {
        for (int from = 2; from < 52; ++from) {
            flood.push_back(std::make_unique<SourcedRequest>(loopback(from), server.port(), "POST",
                authPath("signInWithPassword"),
                signInBody("flood" + std::to_string(from) + "-" + std::to_string(round) + "@example.com", "wrong-pass")));
        }
    }
    const auto finished = [&] { return std::count_if(flood.begin(), flood.end(), [](const auto& r) { return r->done(); }); };
    ASSERT_TRUE(waitUntil([&] { return finished() > 0; }, 30000));
    const auto before = finished();
    EXPECT_EQ(client->signIn(reader.email, "right-pass").status, 200);
    const auto during = finished() - before;
    // The pool checks about four at once: the sign-in waits for one of them, not for the crowd.
    EXPECT_LT(during, 16) << "the sign-in waited for " << during << " of the flood's password checks";
    // The test doesn't wait for the flood to end, so just the finished requests are judged. Three
    // at once are within an address's share, and none of them may be refused for their number.
    for (const auto& r : flood) {
        EXPECT_TRUE(!r->done() || r->authError() == "INVALID_LOGIN_CREDENTIALS") << r->authError();
    }
}

// Goes through two limits of one account, first its connections and then its targets over all
// connections, while a second account listens throughout.
TEST_F(Hardening, AnAccountOverItsListenerLimitIsRefusedWhileOthersListen)
{
    const Account crowd = newAccount("crowd");
    const Account other = newAccount("other");
    std::vector<std::unique_ptr<ListenerClient>> held;
    for (std::size_t i = 0; i < backend::ListenerHub::maxConnectionsPerAccount; ++i) {
        held.push_back(std::make_unique<ListenerClient>(server.base()));
        ASSERT_EQ(held.back()->auth(crowd.idToken)["uid"], crowd.uid) << i;
    }
    ListenerClient extra(server.base());
    const Value refused = extra.auth(crowd.idToken);
    EXPECT_EQ(refused["code"], "resource-exhausted") << refused.dump();
    // The refused connection is closed as well, but the answer comes first, so the client can
    // learn the reason.
    EXPECT_TRUE(waitUntil([&] { return !extra.connected(); }, 5000)) << "closed with 1008";

    ListenerClient listener(server.base());
    EXPECT_EQ(listener.auth(other.idToken)["uid"], other.uid);
    listener.listenDocument(1, "users/" + other.docId);
    EXPECT_EQ(listener.next()["type"], "snapshot");

    // The account's targets together are bounded too, across its connections. They are asked
    // for at the pace the account's message budget allows (512 in 10 s): a connection's worth,
    // then the next budget window.
    const std::size_t perConnection = backend::ListenerHub::maxTargetsPerConnection;
    std::size_t listened = 0;
    // c is the connection and listened the total over all of them. Target numbers start again at 0
    // on each connection, since they need to be unique within one connection only.
    for (std::size_t c = 0; listened < backend::ListenerHub::maxTargetsPerAccount; ++c) {
        if (c > 0) {
            waitUntil([] { return false; }, 10500);
        }
        for (std::size_t t = 0; t < perConnection && listened < backend::ListenerHub::maxTargetsPerAccount;
             ++t, ++listened) {
            // Waits for each snapshot before asking for the next target, so the total is exact
            // when the limit is reached.
            held[c]->listenDocument(static_cast<int>(t), "users/" + crowd.docId + "/sessions/s" + std::to_string(t));
            ASSERT_EQ(held[c]->next()["type"], "snapshot") << listened;
        }
    }
    // The first connection that isn't full. Limits of 300 for the account and 100 for a
    // connection, say, would give index 3, the fourth one, which has no targets yet. Its refusal
    // therefore comes from the account's limit and not from its own. The limits must leave such a
    // connection within held.
    const std::size_t last = backend::ListenerHub::maxTargetsPerAccount / perConnection;
    held[last]->listenDocument(1, "users/" + crowd.docId);
    EXPECT_EQ(held[last]->next()["code"], "resource-exhausted");
    listener.listenDocument(2, "users/" + other.docId + "/preferences/scenes");
    EXPECT_EQ(listener.next()["type"], "snapshot") << "another account still listens";
}

TEST_F(Hardening, UnfinishedBodiesAreBoundedPerAddress)
{
    // Each connection sends most of a large body and never finishes it.
    const backend::ConnectionLimits limits;
    const QByteArray part(1000 * 1000, 'a');
    const QString doc = BackendClient::documentsRoot() + "/users/x/sessions/s1";
    std::vector<std::unique_ptr<SourcedRequest>> hanging;
    // Four more connections than whole parts fit under the limit. A limit of 8,000,000 bytes would
    // give 12 connections, of which at least 4 have to be closed.
    const qint64 connections = limits.unfinishedPerPeer / part.size() + 4;
    for (qint64 i = 0; i < connections; ++i) {
        hanging.push_back(std::make_unique<SourcedRequest>(loopback(2), server.port(), "PATCH", doc, part, 1040000));
        // One after another, so that the server has each one's bytes before the next comes.
        waitUntil([] { return false; }, 30);
    }
    const auto closed = [&] {
        return std::count_if(hanging.begin(), hanging.end(), [](const auto& r) { return r->closed(); });
    };
    // What the connections still open have sent must fit under the limit. Which of them are closed
    // is left to the server.
    EXPECT_TRUE(waitUntil([&] { return (connections - closed()) * part.size() <= limits.unfinishedPerPeer; }, 10000))
        << closed() << " of " << connections << " were closed";
    // Another address is served meanwhile.
    SourcedRequest other(loopback(3), server.port(), "POST", authPath("lookup"), R"({"idToken":"x"})");
    ASSERT_TRUE(waitUntil([&] { return other.done(); }));
    EXPECT_EQ(other.authError(), "INVALID_ID_TOKEN");
    EXPECT_TRUE(serving());
}

TEST_F(Hardening, DocumentIdsThatAreNotUtf8AreRefused)
{
    const Account a = newAccount("utf8");
    const QString collection = BackendClient::documentsRoot() + "/users/" + QString::fromStdString(a.docId) + "/sessions";
    const QByteArray body = QByteArray::fromStdString(Value{{"fields", {{"n", {{"integerValue", "1"}}}}}}.dump());
    // A lone byte, a cut sequence, an overlong "/" and a surrogate.
    const char* const ids[] = {"a%FFb", "a%C3", "%C0%AF", "%ED%A0%80"};
    for (const char* id : ids) {
        for (const char* method : {"PATCH", "GET", "DELETE"}) {
            const bool patch = std::string_view(method) == "PATCH";
            const HttpReply r = client->send(method, collection + "/" + QLatin1String(id), patch ? body : QByteArray(),
                BackendClient::bearer(a.idToken));
            EXPECT_EQ(r.status, 400) << method << " " << id;
            EXPECT_EQ(statusOf(r), "INVALID_ARGUMENT") << method << " " << id;
        }
        const HttpReply created =
            client->send("POST", collection + "?documentId=" + QLatin1String(id), body, BackendClient::bearer(a.idToken));
        EXPECT_EQ(created.status, 400) << "POST " << id;
    }
    EXPECT_EQ(client->send("GET", collection, {}, BackendClient::bearer(a.idToken)).json(), Value::object())
        << "nothing was stored";
    EXPECT_EQ(client->send("PATCH", collection + "/caf%C3%A9", body, BackendClient::bearer(a.idToken)).status, 200)
        << "UTF-8 text is an id like any other";
}

// Checks the slow-down from three sides: another account isn't touched by it, attempts sent
// together end in one of two known answers, and the right password is let in after a bounded wait.
TEST_F(Hardening, SignInSlowDownIsPerAccountAndBounded)
{
    const Account a = newAccount("slow", "right-pass");
    const Account b = newAccount("other", "right-pass");
    // Failures one after another start the slow-down; the ten that follow are then sent into it
    // together.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client->signIn(a.email, "wrong-pass").authError(), "INVALID_LOGIN_CREDENTIALS");
    }
    Flights wrong(server.base());
    for (int i = 0; i < 10; ++i) {
        wrong.post(authPath("signInWithPassword"), Value{{"email", a.email}, {"password", "wrong-pass"}});
    }
    // Signs in while the ten wrong attempts for the first account are still on their way.
    EXPECT_EQ(client->signIn(b.email, "right-pass").status, 200) << "another account is not slowed";
    ASSERT_TRUE(wrong.waitAll());
    for (std::size_t i = 0; i < 10; ++i) {
        // Wraps the raw status and body in an HttpReply just to read the error the same way as
        // elsewhere. body(i) empties the reply, so it is called once.
        const std::string error = HttpReply{wrong.status(i), wrong.body(i), {}, {}}.authError();
        EXPECT_TRUE(error == "INVALID_LOGIN_CREDENTIALS" || error == "TOO_MANY_ATTEMPTS_TRY_LATER") << error;
    }
    // One step of the slow-down is at most 4 s here; had the ten wrong ones made a step each, the
    // account would be closed for the longest step (30 s). The hash's own time grows with the
    // machine's load, hence the margin.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(client->signIn(a.email, "right-pass").status, 200);
    EXPECT_LT(timer.elapsed(), 20000) << "the right password waits one step of the slow-down, not the queue of wrong ones";
}

// Uses all that writes to the data folder, first an import and then a server with a sign-up, and
// afterwards looks at the permissions of what they left there.
TEST(HardenedFiles, EveryFileInTheDataFolderIsItsOwnersOnly)
{
    QTemporaryDir dir;
    const QString data = dir.filePath("data");
    ASSERT_TRUE(QDir().mkpath(data));
    // The folder itself is open for reading by everyone (0755), so what lies in it is protected by
    // its own permissions alone. The walk below covers the contents and not the folder.
    const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
        | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(data, open));
    const QString import = dir.filePath("import");
    writeFile(import + "/storage/music/a.ogg", patternBytes(100));
    writeFile(import + "/collections/lumro-music.json", R"([{"Display Name": "A"}])");
    ASSERT_EQ(runImport(import, data), 0);
    BackendProcess server(data);
    ASSERT_TRUE(server.start());
    BackendClient client(server.base());
    const HttpReply up = client.signUp("files@example.com", "secret-1");
    ASSERT_EQ(up.status, 200);
    ASSERT_FALSE(client.userDocId(up.json()["idToken"]).empty());

    // Hidden entries and folders are walked too, as a file can be left in either.
    QDirIterator it(data, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::WriteOther | QFileDevice::ExeOther;
        EXPECT_EQ(QFile::permissions(path) & others, QFileDevice::Permissions()) << path.toStdString();
        files += it.fileInfo().isFile() ? 1 : 0;
    }
    // Without a lower bound the test would pass on an empty folder.
    EXPECT_GE(files, 4) << "the database, its log, the signing key and the stored file";
    server.stop();
}

// Puts links in two places: into the storage folder after an import, where they must not be
// served, and into folders to be imported, where they must make the import fail.
TEST(HardenedFiles, SymbolicLinksAreNeitherServedNorImported)
{
    QTemporaryDir dir;
    const QString data = dir.filePath("data");
    const QString import = dir.filePath("import");
    writeFile(import + "/storage/music/a.ogg", patternBytes(100));
    writeFile(import + "/storage/scenes/presets/scene_presets.json", R"({"scenes": []})");
    ASSERT_EQ(runImport(import, data), 0);
    const QString storage = data + "/storage";
    // A relative link is resolved from the folder it lies in, so this one leads to a file that is
    // stored and may be served under its own name. The 404 is for the link, not for where it
    // leads. The next two are a link to a folder and one with an absolute path.
    ASSERT_TRUE(QFile::link(QStringLiteral("../scenes/presets/scene_presets.json"), storage + "/music/presets.ogg"));
    ASSERT_TRUE(QFile::link(QStringLiteral("../scenes"), storage + "/music/scenes"));
    ASSERT_TRUE(QFile::link(storage + "/music/a.ogg", storage + "/music/absolute.ogg"));

    // Outside the import folder, linked from inside it.
    writeFile(dir.filePath("private.txt"), "not for the import");
    const QString linked = dir.filePath("linked");
    writeFile(linked + "/storage/music/b.ogg", patternBytes(10));
    ASSERT_TRUE(QFile::link(dir.filePath("private.txt"), linked + "/storage/music/private.txt"));
    // One link fails the whole import: b.ogg, an ordinary file beside it, must not be served later
    // either.
    EXPECT_NE(runImport(linked, data), 0);
    const QString linkedDocs = dir.filePath("linked-docs");
    writeFile(dir.filePath("private.json"), R"({"secret": 1})");
    writeFile(linkedDocs + "/documents/notes/n1.json", R"({"a": 1})");
    ASSERT_TRUE(QFile::link(dir.filePath("private.json"), linkedDocs + "/documents/notes/n2.json"));
    EXPECT_NE(runImport(linkedDocs, data), 0);

    BackendProcess server(data);
    ASSERT_TRUE(server.start());
    BackendClient client(server.base());
    // %2F keeps the slash inside the object's name, which is a single path segment. Because the
    // name contains "%2", it has to go in by the last arg() call: another call would take that for
    // a place marker.
    for (const char* name : {"music%2Fpresets.ogg", "music%2Fscenes%2Fpresets%2Fscene_presets.json", "music%2Fabsolute.ogg",
             "music%2Fprivate.txt", "music%2Fb.ogg"}) {
        EXPECT_EQ(client.send("GET", QStringLiteral("/v0/b/bucket/o/%1?alt=media").arg(QLatin1String(name))).status, 404)
            << name;
        // Without alt=media the request is for the object's description, which must not give the
        // link away either.
        EXPECT_EQ(client.send("GET", QStringLiteral("/v0/b/bucket/o/%1").arg(QLatin1String(name))).status, 404) << name;
    }
    // The ordinary file beside the links is still served whole.
    EXPECT_EQ(client.send("GET", QStringLiteral("/v0/b/bucket/o/music%2Fa.ogg?alt=media")).body, patternBytes(100));
    server.stop();
}

// Runs the same flood against a plain server and one with TLS. Each address must be cut down to
// its share, a client from elsewhere must get through, and the deadline must clear what is left
// without the server using much processor time.
TEST(HostileClients, AConnectionFloodIsHeldPerAddressAndEndsAtTheRequestLineDeadline)
{
    const backend::ConnectionLimits limits;
    struct Case {
        const char* what;
        QStringList options;
    };
    // Each connection sends one byte and no more: without TLS the start of a request line,
    // with it the start of a handshake.
    for (const Case& c : {Case{"plain", {}}, Case{"TLS", {QStringLiteral("--tls-self-signed")}}}) {
        QTemporaryDir dir;
        BackendProcess server(dir.filePath("data"), QStringLiteral("127.0.0.1"), c.options);
        ASSERT_TRUE(server.start()) << c.what << server.log().toStdString();
        const double before = residentMb(server.pid());
        // Three addresses, each past its share.
        const int perAddress = limits.connectionsPerPeer + 60;
        std::map<int, std::vector<std::unique_ptr<QTcpSocket>>> flood;
        for (int from = 2; from <= 4; ++from) {
            for (int i = 0; i < perAddress; ++i) {
                auto& s = flood[from].emplace_back(std::make_unique<QTcpSocket>());
                s->bind(loopback(from), 0);
                s->connectToHost(QHostAddress::LocalHost, server.port());
                // The byte is written before the connection is made; the socket keeps it until
                // then. 0x16 is the type of a TLS handshake record, so the server has to wait for
                // the rest of it.
                s->write(c.options.isEmpty() ? "G" : "\x16");
            }
        }
        const auto open = [&](int from) {
            return std::count_if(flood[from].begin(), flood[from].end(),
                [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
        };
        const auto heldPerAddress = [&] {
            return open(2) <= limits.connectionsPerPeer && open(3) <= limits.connectionsPerPeer
                && open(4) <= limits.connectionsPerPeer;
        };
        // Once every connection has been made, those past each address's share are closed at once.
        ASSERT_TRUE(waitUntil(
            [&] {
                // A socket that is still connecting doesn't count as open. Without this wait the
                // check of the shares could pass before the flood has arrived.
                return std::all_of(flood.begin(), flood.end(), [](const auto& from) {
                    return std::none_of(from.second.begin(), from.second.end(),
                        [](const auto& s) { return s->state() == QAbstractSocket::ConnectingState; });
                });
            },
            10000))
            << c.what;
        EXPECT_TRUE(waitUntil(heldPerAddress, 3000)) << c.what << ": " << open(2) << " open from one address";
        EXPECT_LT(residentMb(server.pid()), before + 200) << c.what;
        if (c.options.isEmpty()) {
            expectServed(server.base(), c.what);
        } else {
            QSslSocket secure;
            // The certificate is self-signed, so checking it would fail the handshake for a reason
            // that has nothing to do with the flood.
            secure.setPeerVerifyMode(QSslSocket::VerifyNone);
            secure.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
            EXPECT_TRUE(secure.waitForEncrypted(10000)) << "a handshake from another address goes through";
        }
        // No request line within the deadline: each goes, long before the idle time.
        EXPECT_TRUE(waitUntil([&] { return open(2) + open(3) + open(4) == 0; }, limits.requestLineMs + 5000))
            << c.what << ": " << open(2) + open(3) + open(4) << " still open";
        EXPECT_LT(cpuMsOverQuietWhile(server.pid(), 2000), 1000) << c.what << ": the server does not spin";
        EXPECT_TRUE(server.running()) << c.what;
    }
}

// Holds more connections open than the server may have files. It must stay quiet, still serve a
// newcomer, and carry on once the flood has gone.
TEST(HostileClients, AtTheOpenFileLimitTheServerNeitherSpinsNorShutsOthersOut)
{
    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    // Has to be set before start, as the limit is for the process that is about to be made. Eight
    // addresses with 40 connections each are 320, more than the 256 files.
    server.limitOpenFiles(256);
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    // Eight addresses, more connections together than the process may open files.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int from = 2; from <= 9; ++from) {
        for (int i = 0; i < 40; ++i) {
            auto& s = flood.emplace_back(std::make_unique<QTcpSocket>());
            s->bind(loopback(from), 0);
            s->connectToHost(QHostAddress::LocalHost, server.port());
        }
    }
    waitUntil([] { return false; }, 1000);
    // A connection that can't be accepted stays in the queue and keeps the listening socket ready.
    // A loop that simply tried again would use a whole processor, about 2000 ms in this time.
    EXPECT_LT(cpuMsOverQuietWhile(server.pid(), 2000), 1000) << "the server does not spin on failed accepts";
    expectServed(server.base(), "while the flood holds its connections");
    for (auto& s : flood) {
        // abort drops the connection at once, without the orderly close that close() would begin.
        s->abort();
    }
    waitUntil([] { return false; }, 500);
    expectServed(server.base(), "after the flood closed");
    EXPECT_TRUE(server.running());
}

TEST_F(Hardening, SignUpsAndListenerConnectionsAreBoundedPerAddress)
{
    // One address makes accounts side by side up to its share; one more is refused.
    const QString signUp = authPath("signUp");
    std::vector<std::unique_ptr<SourcedRequest>> made;
    // Runs one past the share on purpose: the last request is the one to be refused.
    for (std::size_t i = 0; i <= backend::Backend::maxSignUpsPerPeer; ++i) {
        made.push_back(std::make_unique<SourcedRequest>(loopback(2), server.port(), "POST", signUp,
            signInBody("maker" + std::to_string(i) + "@example.com", "secret-1")));
        // Waits for the full share to be answered before the extra one is sent. Sent together with
        // the others, any of them might have been the one refused.
        if (i + 1 == backend::Backend::maxSignUpsPerPeer) {
            ASSERT_TRUE(waitUntil(
                [&] { return std::all_of(made.begin(), made.end(), [](const auto& r) { return r->done(); }); }, 60000));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return made.back()->done(); }, 20000));
    for (std::size_t i = 0; i + 1 < made.size(); ++i) {
        ASSERT_EQ(made[i]->status(), 200) << i;
    }
    EXPECT_EQ(made.back()->authError(), "TOO_MANY_ATTEMPTS_TRY_LATER");
    const Account own = newAccount("elsewhere");
    EXPECT_FALSE(own.idToken.empty()) << "another address still signs up";

    // Signed in to two accounts, one address holds only its share of listener connections.
    const Account first = newAccount("first");
    const Account second = newAccount("second");
    const backend::ConnectionLimits limits;
    std::vector<std::unique_ptr<FramedListener>> held;
    // 24 more than the share, so the limit is passed even if a few are refused for another reason.
    for (std::size_t i = 0; i < limits.listenersPerPeer + 24; ++i) {
        // Each signs in before the next comes, as connections without an account have a share of their own.
        FramedListener& l = *held.emplace_back(std::make_unique<FramedListener>(loopback(3), server.port()));
        ASSERT_TRUE(waitUntil([&] { return l.upgraded() || l.refused(); })) << i;
        // Takes the two accounts in turn, so that each carries half of the connections. With a
        // single account its own limit on connections could be reached before that of the address.
        l.auth(i % 2 ? first.idToken : second.idToken);
        ASSERT_TRUE(waitUntil([&] { return l.signedIn() || l.refused(); })) << i;
    }
    const auto signedIn = std::count_if(held.begin(), held.end(), [](const auto& l) { return l->signedIn(); });
    EXPECT_LE(signedIn, static_cast<long>(limits.listenersPerPeer));
    // A lower bound as well, or a server that refused nearly everyone would pass. Up to 8 below
    // the share is accepted.
    EXPECT_GE(signedIn, static_cast<long>(limits.listenersPerPeer) - 8) << "up to its share, an address listens";
    expectServed(server.base(), "beside the address's listeners");
}

// Asks for far more than a client will take and watches the server's memory. Eight connections
// with eight requests for 4 MiB are 256 MiB of answers, while the server may grow by less than 60
// MB.
TEST(HostileClients, ClientsThatNeverReadAStoredFileDoNotMakeTheServerHoldIt)
{
    QTemporaryDir dir;
    const QByteArray big = patternBytes(4 * 1024 * 1024);
    writeFile(dir.filePath("import") + "/storage/music/big.bin", big);
    // With TLS the bytes a client does not take wait encrypted: they are bounded all the same.
    for (const bool tls : {false, true}) {
        const char* what = tls ? "TLS" : "plain";
        // Each round has its own data folder, so the second server starts from an import and not
        // from what the first one left.
        const QString data = dir.filePath(tls ? "tls-data" : "data");
        ASSERT_EQ(runImport(dir.filePath("import"), data), 0);
        BackendProcess server(data, QStringLiteral("127.0.0.1"), tls ? QStringList{"--tls-self-signed"} : QStringList{});
        ASSERT_TRUE(server.start()) << what;
        const double before = residentMb(server.pid());
        // Eight connections from four addresses, each asking for the file eight times in one go
        // and reading nothing of the answers.
        QByteArray requests;
        for (int i = 0; i < 8; ++i) {
            requests += "GET /v0/b/lumro-local/o/music%2Fbig.bin?alt=media HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        }
        std::vector<std::unique_ptr<QSslSocket>> readers;
        for (int i = 0; i < 8; ++i) {
            auto& s = readers.emplace_back(std::make_unique<QSslSocket>());
            // Once Qt holds 4096 bytes it stops taking more from the system. The connection's
            // buffers then fill up, and the server can't send any further.
            s->setReadBufferSize(4096);
            s->bind(loopback(2 + i % 4), 0);
            if (tls) {
                s->setPeerVerifyMode(QSslSocket::VerifyNone);
                s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
                ASSERT_TRUE(s->waitForEncrypted(10000)) << what;
            } else {
                s->connectToHost(QHostAddress::LocalHost, server.port());
                ASSERT_TRUE(s->waitForConnected(5000)) << what;
            }
            s->write(requests);
        }
        // Time for the server to read and queue as much as it ever will before its memory is
        // measured.
        waitUntil([] { return false; }, 3000);
        EXPECT_LT(residentMb(server.pid()), before + 60) << what << ": the answers are read from the file as they go out";
        if (!tls) {
            BackendClient client(server.base());
            EXPECT_EQ(client.send("GET", QStringLiteral("/v0/b/lumro-local/o/music%2Fbig.bin?alt=media")).body, big)
                << "another client gets the whole file";
            expectServed(server.base(), "beside clients that never read");
        }
        EXPECT_LT(cpuMsOverQuietWhile(server.pid(), 1000), 500) << what;
        // Measured again a little later, as memory that grows slowly would have passed the first
        // check.
        EXPECT_LT(residentMb(server.pid()), before + 60) << what;
    }
}

// Here the answers are documents and not files. Four clients each ask for 8 times 900 KiB, about 7
// MiB, and take next to nothing, so the server has to drop them once their answers have stopped
// moving.
TEST_F(Hardening, ClientsThatNeverReadTheirAnswersAreDropped)
{
    const Account a = newAccount("pipeline");
    const std::string path = "users/" + a.docId + "/sessions/large";
    ASSERT_EQ(client->patchDocument(path, Value{{"text", {{"stringValue", std::string(900 * 1024, 'l')}}}}, a.idToken)
                  .status,
        200);
    // Each asks for the document eight times in one go and reads none of the answers.
    const QByteArray get = "GET " + (BackendClient::documentsRoot() + "/" + QString::fromStdString(path)).toUtf8()
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + QByteArray::fromStdString(a.idToken) + "\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> readers;
    for (int i = 0; i < 4; ++i) {
        auto& s = readers.emplace_back(std::make_unique<QTcpSocket>());
        s->setReadBufferSize(4096);
        s->bind(loopback(2 + i), 0);
        s->connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(s->waitForConnected(5000));
        s->write(get.repeated(8));
    }
    // Long enough for a connection whose answers do not move to be dropped; reading again then
    // shows which are still open (a client that stops reading cannot see that it was dropped).
    waitUntil([] { return false; }, backend::ConnectionLimits{}.stalledMs + 3000);
    for (auto& s : readers) {
        // 0 means no bound: the socket takes everything that is waiting, and with it the end of
        // the connection, which it couldn't see before.
        s->setReadBufferSize(0);
        QObject::connect(s.get(), &QTcpSocket::readyRead, s.get(), [socket = s.get()] { socket->readAll(); });
        // Takes what was already buffered, for which no new readyRead need come.
        s->readAll();
    }
    const auto open = [&] {
        return std::count_if(readers.begin(), readers.end(),
            [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    };
    EXPECT_TRUE(waitUntil([&] { return open() == 0; }, 3000)) << open() << " connections that took nothing are still open";
    expectServed(server.base(), "after clients that never read");
}

// Three listeners have 100 targets each on one document of 100 KiB, which is then written ten
// times. One round of snapshots is about 29 MiB, so keeping all ten updates would take some 290
// MiB, against the 120 MB allowed.
TEST_F(Hardening, ListenersThatNeverReadAreDroppedWithoutHoldingEveryUpdate)
{
    const Account a = newAccount("slow");
    const std::string path = "users/" + a.docId + "/sessions/big";
    // Fills the text with another letter for every write, so each one really changes the document
    // and is due to the listeners.
    const auto write = [&](char fill) {
        return client->patchDocument(path, Value{{"text", {{"stringValue", std::string(100 * 1024, fill)}}}}, a.idToken)
            .status;
    };
    ASSERT_EQ(write('a'), 200);
    const double before = residentMb(server.pid());
    std::vector<std::unique_ptr<FramedListener>> readers;
    for (int i = 0; i < 3; ++i) {
        auto& l = readers.emplace_back(std::make_unique<FramedListener>(loopback(2 + i), server.port(), false));
        ASSERT_TRUE(waitUntil([&] { return l->upgraded(); }));
        l->auth(a.idToken);
        // All the targets are on the same document, so one write makes a snapshot due for each of
        // them.
        for (int t = 0; t < 100; ++t) {
            l->send(Value{{"type", "listen"}, {"targetId", t}, {"document", path}});
        }
    }
    double most = 0;
    for (int update = 0; update < 10; ++update) {
        ASSERT_EQ(write(static_cast<char>('b' + update)), 200);
        // Keeps the peak and not the last value, as memory freed between two updates would hide
        // the growth.
        most = std::max(most, residentMb(server.pid()));
    }
    EXPECT_LT(most, before + 120) << "one snapshot per target waits, not one per update";
    expectServed(server.base(), "beside listeners that never read");
    waitUntil([] { return false; }, backend::ConnectionLimits{}.stalledMs + 3000);
    // Reading starts again only after the time allowed for a stalled connection has passed. Before
    // that it would get the answers moving and save the connection from being dropped.
    for (auto& l : readers) {
        l->startReading();
    }
    EXPECT_TRUE(waitUntil(
        [&] { return std::none_of(readers.begin(), readers.end(), [](const auto& l) { return l->connected(); }); }, 3000))
        << "a listener that takes nothing is dropped";
    EXPECT_LT(cpuMsOverQuietWhile(server.pid(), 1000), 500);
}
