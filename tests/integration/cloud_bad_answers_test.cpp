// The app's cloud clients through the real cloud plugins against a service that answers
// nonsense: every bad answer fails that one call (or closes that listener connection) with a
// clear error, and the program goes on.
#include <algorithm>

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include "tests/support/cloud_app.h"
#include "tests/support/error_code.h"
#include "tests/support/wait_until.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// One port: every HTTP request gets the same canned answer; the listener WebSocket answers
// auth, and each listen with the next of the scripted messages (one per connection).
class FakeService {
public:
    // The WebSocket server is never told to listen. It only upgrades sockets that onRequest hands
    // to it, which is how HTTP requests and listeners share the one port of _http.
    FakeService() : _sockets(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
    {
        // Port 0 lets the system choose a free port. base() reads the chosen one back, so an
        // address is only known once this call is done.
        _http.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_http, &QTcpServer::newConnection, [this] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // emptied each time.
            while (QTcpSocket* socket = _http.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onRequest(socket); });
            }
        });
        QObject::connect(&_sockets, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* ws = _sockets.nextPendingConnection()) {
                // The number is fixed when the connection is accepted and captured by value, so a
                // client that connects again moves on to the next script entry. The first
                // connection gets script[0], the second script[1].
                const std::size_t index = _listenerConnections++;
                QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [this, ws, index](const QString& text) {
                    const Value m = Value::parse(text.toStdString());
                    if (m["type"] == "auth") {
                        ws->sendTextMessage(QStringLiteral(R"({"type": "auth", "uid": null})"));
                    } else if (m["type"] == "listen" && index < script.size()) {
                        std::string reply = script[index];
                        // Scripts write TARGET without quotes because dump() gives the id as JSON:
                        // a targetId of 1 turns "targetId": TARGET into "targetId": 1. Only the
                        // first TARGET in a reply is replaced.
                        const auto at = reply.find("TARGET");
                        if (at != std::string::npos) {
                            reply.replace(at, 6, m["targetId"].dump());
                        }
                        ws->sendTextMessage(QString::fromStdString(reply));
                    }
                });
                QObject::connect(ws, &QWebSocket::disconnected, ws, [this, ws] {
                    ++_closedListenerConnections;
                    // This handler runs inside a signal of ws itself, so the deletion has to wait
                    // for the event loop.
                    ws->deleteLater();
                });
            }
        });
    }

    [[nodiscard]] QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(_http.serverPort()); }
    [[nodiscard]] std::size_t listenerConnections() const { return _listenerConnections; }
    [[nodiscard]] std::size_t closedListenerConnections() const { return _closedListenerConnections; }

    int status = 200;
    QByteArray body;
    QByteArray alternate;            // when set, every second request gets it in place of body
    std::vector<std::string> script; // "TARGET" stands for the listen's targetId

private:
    // Runs on each readyRead, so a request may arrive in pieces. Bytes gather in _pending until
    // headers and body are complete, and only then is the one answer written.
    void onRequest(QTcpSocket* socket)
    {
        // The prefix is exactly 20 bytes long. peek leaves them in the socket, because the
        // WebSocket server must still read the whole handshake itself.
        if (socket->peek(20).startsWith("GET /lumro/v1/listen")) {
            // This drops the signal connections of the socket, not the network connection. Without
            // it, later WebSocket frames would call onRequest again and readAll would take them
            // away from the WebSocket server.
            socket->disconnect();
            _sockets.handleConnection(socket);
            return;
        }
        QByteArray& got = _pending[socket];
        got += socket->readAll();
        const auto headerEnd = got.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        // Header names may come in any case, so the search runs on a lowered copy, whose offsets
        // match the original. A match past headerEnd lies in the body and counts as no length. The
        // name with its colon is 15 bytes, so "Content-Length: 12" leaves " 12", trimmed to 12.
        const auto lengthAt = got.toLower().indexOf("content-length:");
        const qsizetype length = lengthAt < 0 || lengthAt > headerEnd
            ? 0
            : got.mid(lengthAt + 15, got.indexOf("\r\n", lengthAt) - lengthAt - 15).trimmed().toLongLong();
        // The 4 is the blank line that ends the headers. With headerEnd at 100 and a length of 12,
        // nothing is answered before 116 bytes are there.
        if (got.size() < headerEnd + 4 + length) {
            return;
        }
        // The reference got dies with this entry, so nothing below may use it.
        _pending.erase(socket);
        // The count only moves while alternate is set, because the && stops before it otherwise.
        // Starting from 0, the requests get body, alternate, body, and so on.
        const QByteArray& answer = !alternate.isEmpty() && _requests++ % 2 == 1 ? alternate : body;
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
        // Qt still sends what was written before it closes. Each connection carries one request,
        // as the Connection: close header says.
        socket->disconnectFromHost();
    }

    QTcpServer _http;
    QWebSocketServer _sockets;
    std::map<QTcpSocket*, QByteArray> _pending;
    std::size_t _listenerConnections = 0;
    std::size_t _closedListenerConnections = 0;
    std::size_t _requests = 0;
};

// The full name as the service writes it. The clients ask for the part after "documents/",
// users/u1/notes/n1.
const char* const docName = "projects/lumro-local/databases/(default)/documents/users/u1/notes/n1";

} // namespace

TEST(CloudBadAnswers, AnAnswerThatCannotBeReadFailsThatCallAndTheNextOneWorks)
{
    QTemporaryDir home;
    FakeService service;
    CloudApp app(service.base(), home.path());
    ChannelCloudDocuments& docs = app.cloud->documents;
    // The calls drop their results, since the cases below compare only the code of the error
    // thrown.
    auto getDocument = [&] { runTask(docs.getDocument(QStringLiteral("users/u1/notes/n1"))); };
    auto getCollection = [&] { runTask(docs.getCollection(QStringLiteral("users/u1/notes"))); };
    auto runQuery = [&] {
        runTask(docs.runQuery(DocumentQuery{QStringLiteral("users/u1/notes"), std::nullopt, false, std::nullopt, 5}));
    };
    struct Case {
        const char* what;
        int status;
        QByteArray body;
        std::function<void()> call;
        const char* code;
    };
    // Two kinds of case need a second look. The repeated page works because the canned body gives
    // the token "p" to every request. The last two have an error body that cannot be read, so the
    // code must come from the HTTP status: 400 gives invalid-argument and 403 gives
    // permission-denied.
    const Case cases[] = {
        {"a collection that is not JSON", 200, "<html>busy</html>", getCollection, "internal"},
        {"documents that are not a list", 200, R"({"documents": 5})", getCollection, "internal"},
        {"a document that is not an object", 200, R"({"documents": [5]})", getCollection, "internal"},
        {"a document name that is not a text", 200, R"({"documents": [{"name": 5, "fields": {}}]})", getCollection,
            "internal"},
        {"a page token that is not a text", 200, R"({"documents": [], "nextPageToken": 5})", getCollection, "internal"},
        {"the same page again and again", 200, R"({"documents": [], "nextPageToken": "p"})", getCollection, "internal"},
        {"a document that is a list", 200, "[]", getDocument, "internal"},
        {"a document that is not JSON", 200, "{", getDocument, "internal"},
        {"a map value that is not a map", 200, R"({"fields": {"a": {"mapValue": 5}}})", getDocument, "internal"},
        {"a list value that is not a list", 200, R"({"fields": {"a": {"arrayValue": {"values": 5}}}})", getDocument,
            "internal"},
        {"a point that is not a number", 200, R"({"fields": {"g": {"geoPointValue": {"latitude": "north"}}}})", getDocument,
            "internal"},
        {"a query row that is not a document", 200, R"([{"document": 5}])", runQuery, "internal"},
        {"an error that is a list", 400, R"({"error": [1, 2]})", getDocument, "invalid-argument"},
        {"an error whose status is a number", 403, R"({"error": {"status": 7, "message": 8}})", getDocument,
            "permission-denied"},
    };
    // All cases share one service and one app, so each also runs on a client that has just failed
    // the case before it.
    for (const Case& c : cases) {
        service.status = c.status;
        service.body = c.body;
        EXPECT_EQ(codeOf(c.call), c.code) << c.what;
    }
    // Pages whose tokens come round again (A, B, A, ...) would be read for ever.
    service.status = 200;
    // Here each token differs from the one just before it, so comparing with the previous token
    // alone would not end the read.
    service.body = R"({"documents": [], "nextPageToken": "A"})";
    service.alternate = R"({"documents": [], "nextPageToken": "B"})";
    EXPECT_EQ(codeOf(getCollection), "internal") << "tokens that come round again";
    // Must be cleared before the good answer, or every second request would still get the page
    // with token B.
    service.alternate.clear();
    service.status = 200;
    service.body = QByteArray("{\"name\": \"") + docName + R"(", "fields": {"v": {"integerValue": "3"}}})";
    const DocumentSnapshot good = runTask(docs.getDocument(QStringLiteral("users/u1/notes/n1")));
    // The same client reads a good document after all the failures. The service sends integerValue
    // as the text "3", and it has to arrive as the number 3.
    EXPECT_TRUE(good.exists);
    EXPECT_EQ(good.data["v"], 3);
}

TEST(CloudBadAnswers, AListenerMessageThatCannotBeReadClosesThatConnectionAndTheTargetResumes)
{
    const std::string good =
        std::string(R"({"type": "snapshot", "targetId": TARGET, "exists": true, "document": {"name": ")") + docName
        + R"(", "fields": {"v": {"integerValue": "2"}}}})";
    const std::string goodQuery = std::string(R"({"type": "snapshot", "targetId": TARGET, "documents": [{"name": ")")
        + docName + R"(", "fields": {"v": {"integerValue": "2"}}}]})";
    struct Case {
        const char* what;
        // Chooses between listenQuery and listenDocument, and with it the form of the good reply
        // that follows the bad one.
        bool query;
        std::string bad;
    };
    const Case cases[] = {
        {"exists that is not true or false", false, R"({"type": "snapshot", "targetId": TARGET, "exists": "yes"})"},
        {"a document that is not an object", false,
            R"({"type": "snapshot", "targetId": TARGET, "exists": true, "document": 5})"},
        {"fields that hold a broken value", false,
            R"({"type": "snapshot", "targetId": TARGET, "exists": true, "document": {"name": "x", "fields": {"a": {"mapValue": []}}}})"},
        {"documents that are not a list", true, R"({"type": "snapshot", "targetId": TARGET, "documents": 5})"},
        {"a listed document that is not an object", true, R"({"type": "snapshot", "targetId": TARGET, "documents": [5]})"},
    };
    for (const Case& c : cases) {
        QTemporaryDir home;
        FakeService service;
        // The bad message goes to the first connection and the good one to the second, so the
        // value 2 can only arrive if the client connects and listens again.
        service.script = {c.bad, c.query ? goodQuery : good};
        CloudApp app(service.base(), home.path());
        std::vector<int> values;
        // An error reported to the listener also ends the wait below, so a target that gives up
        // shows its code at once and does not run into the time limit.
        std::optional<std::string> failure;
        auto onError = [&](const ServiceException& e) { failure = e.code(); };
        Subscription sub = c.query
            ? app.cloud->documents.listenQuery(
                DocumentQuery{QStringLiteral("users/u1/notes"), std::nullopt, false, std::nullopt, std::nullopt},
                [&](const QuerySnapshot& q) { values.push_back(q.docs.empty() ? -1 : q.docs[0].data.value("v", -1)); },
                onError)
            : app.cloud->documents.listenDocument(
                QStringLiteral("users/u1/notes/n1"),
                [&](const DocumentSnapshot& s) { values.push_back(s.data.value("v", -1)); }, onError);
        EXPECT_TRUE(waitUntil([&] { return !values.empty() || failure; })) << c.what;
        // Exactly one value is allowed. A bad message passed on as a snapshot without v would have
        // added -1 in front, giving {-1, 2}.
        EXPECT_EQ(values, std::vector<int>{2}) << c.what << (failure ? ": failed with " + *failure : std::string());
        EXPECT_GE(service.listenerConnections(), 2u) << c.what;
        EXPECT_GE(service.closedListenerConnections(), 1u) << c.what << ": the connection of the bad message is closed";
    }
}

TEST(CloudBadAnswers, AListenerWhoseConnectionNeverOpensGivesUpOnItAndTriesAgain)
{
    // A service that takes every connection and never says a word.
    QTcpServer mute;
    // The system accepts the TCP connection, but the WebSocket handshake is never answered, so the
    // client sees a connection that is neither open nor refused.
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> taken;
    QObject::connect(&mute, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = mute.nextPendingConnection()) {
            // The sockets are kept so that attempts can be counted and their states read at the
            // end. They belong to the server, which deletes them.
            taken.push_back(socket);
        }
    });
    QTemporaryDir home;
    CloudApp app(QStringLiteral("http://127.0.0.1:%1").arg(mute.serverPort()), home.path());
    std::vector<bool> told;
    Subscription connection = app.cloud->documents.listenConnection([&](bool connected) { told.push_back(connected); });
    Subscription sub =
        app.cloud->documents.listenDocument(QStringLiteral("users/u1/notes/n1"), [](const DocumentSnapshot&) {});
    // A second connection means that the client stopped waiting for the first. The longer limit
    // leaves room for the time it gives an attempt.
    EXPECT_TRUE(waitUntil([&] { return taken.size() >= 2; }, 15000)) << "still waiting on the first connection";
    // Two attempts have failed to open by now or are still waiting, yet the loss is reported once
    // and not once per attempt.
    EXPECT_EQ(told, std::vector<bool>{false}) << "told lost once";
    // Of the connections taken, only the newest may still be connected. An abandoned attempt left
    // open would make the count 2.
    const auto open = std::count_if(
        taken.begin(), taken.end(), [](QTcpSocket* s) { return s->state() == QAbstractSocket::ConnectedState; });
    EXPECT_EQ(open, 1) << "the attempt given up on is closed";
}
