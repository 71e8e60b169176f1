// The server in-process on 127.0.0.1 with an in-memory database.
#include <gtest/gtest.h>

#include <chrono>

#include <QTcpSocket>
#include <QTemporaryDir>

#include "backend/backend.h"
#include "backend/backend_server.h"
#include "backend/document_store.h"
#include "backend/function_registry.h"
#include "backend/listener_hub.h"

#include <QCoro/QCoroTimer>
#include "tests/support/backend_test_client.h"

using namespace lumro;
using namespace lumro::backend;
using namespace lumro::test;

namespace {

// The directory must outlive the backend built from this, since storage goes below it. The body
// limit comes to 65,536 bytes, and two size tests lean on it: a 65 KiB body is just over, while a
// patch holding a 60,000-byte field still fits.
BackendConfig memoryConfig(const QTemporaryDir& dir)
{
    BackendConfig c;
    c.storageDir = dir.filePath("storage");
    c.passwordCost = PasswordCost::minimal();
    c.maxBodyBytes = 64 * 1024;
    return c;
}

// Members are built in the order they are declared and torn down in reverse, so the order matters:
// the backend needs dir, the server needs the backend, and the client needs the port. Asking for
// port 0 lets the system pick a free one, and start returns the port actually bound.
struct InProcess : ::testing::Test {
    QTemporaryDir dir;
    Backend backend{memoryConfig(dir)};
    BackendServer server{backend};
    quint16 port = server.start(QHostAddress::LocalHost, 0);
    BackendClient client{QStringLiteral("http://127.0.0.1:%1").arg(port)};
};

} // namespace

TEST_F(InProcess, RegisteredFunctionsGetTheVerifiedCallerAndTheirWritesReachListeners)
{
    // A function in the shape the room functions take: it checks the caller and writes a room.
    backend.functions().add("POST", "/make_room",
        [](FunctionRequest request, FunctionContext& context) -> QCoro::Task<FunctionResponse> {
            if (!request.caller) {
                co_return FunctionResponse::error(401, "User not authenticated");
            }
            const std::string roomId = request.body.value("roomId", std::string());
            // The caller's uid becomes a key under members. That key is what lets the same caller
            // listen to the room further down.
            context.documents.set("rooms/" + roomId,
                toTypedFields(Value{{"members", {{request.caller->uid, {{"role", "host"}}}}},
                    {"name", request.body["name"]}}));
            co_return FunctionResponse::ok(Value{{"roomId", roomId}});
        });
    const HttpReply up = client.signUp("host@example.com", "secret1");
    const std::string token = up.json()["idToken"];

    // Four refusals in turn: no token reaches the function's own check, a forged one gives 401, a
    // body that does not parse gives 400 even with a good token, and a path registered for POST
    // answers GET with 405.
    EXPECT_EQ(client.post(QStringLiteral("/make_room"), Value{{"roomId", "r1"}}).json()["error"], "User not authenticated");
    EXPECT_EQ(client.post(QStringLiteral("/make_room"), Value{{"roomId", "r1"}}, "forged.token.x").status, 401);
    EXPECT_EQ(client.send("POST", QStringLiteral("/make_room"), "{not json", BackendClient::bearer(token)).status, 400);
    EXPECT_EQ(client.send("GET", QStringLiteral("/make_room")).status, 405);

    ListenerClient listener(client.base());
    listener.auth(token);
    listener.listenDocument(1, "rooms/r1");
    EXPECT_EQ(listener.next()["code"], "permission-denied"); // not a member of a room that does not exist

    // The same path is listened to again under a new target id, and now succeeds because the
    // function has made the caller a member.
    const HttpReply made = client.post(QStringLiteral("/make_room"), Value{{"roomId", "r1"}, {"name", "Table"}}, token);
    ASSERT_EQ(made.status, 200);
    EXPECT_EQ(made.json()["roomId"], "r1");
    listener.listenDocument(2, "rooms/r1");
    EXPECT_EQ(listener.next()["document"]["fields"]["name"]["stringValue"], "Table");
    // This write goes straight to the store, past HTTP, and the open listener must hear it too.
    // The caller's uid stays among the members, so it may still read the room; the value under it
    // is now true instead of a role.
    backend.documents().set("rooms/r1",
        toTypedFields(Value{{"members", {{up.json()["localId"].get<std::string>(), true}}}, {"name", "Renamed"}}));
    EXPECT_EQ(listener.next()["document"]["fields"]["name"]["stringValue"], "Renamed");
}

TEST_F(InProcess, OversizedBodiesAreRefusedAndTheServerKeepsServing)
{
    const QByteArray big(48 * 1024, 'x');
    // 65 KiB against a limit of 64: small enough to arrive whole, and answered with a proper 413.
    const HttpReply justOver = client.send("POST", QStringLiteral("/ensure_user_document_http"), QByteArray(65 * 1024, ' '));
    EXPECT_EQ(justOver.status, 413);

    // Far over the limit: dropped while it arrives.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(waitUntil([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
    // The header announces 100,000,000 bytes but the loop sends at most 100 times 48 KiB, about
    // 4.9 MB. The request can therefore never complete, and only the server giving up on it can
    // end the connection.
    raw.write("POST /ensure_user_document_http HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
    for (int i = 0; i < 100 && raw.state() == QAbstractSocket::ConnectedState; ++i) {
        raw.write(big);
        // Lets each piece leave the write buffer before the next is queued, and stops waiting once
        // the connection is gone.
        waitUntil([&] { return raw.bytesToWrite() == 0 || raw.state() != QAbstractSocket::ConnectedState; });
    }
    EXPECT_TRUE(waitUntil([&] { return raw.state() == QAbstractSocket::UnconnectedState; }));

    const HttpReply up = client.signUp("after@example.com", "secret1");
    EXPECT_EQ(up.status, 200);

    // The limit is per request: a long-lived listener socket may carry more in total.
    ListenerClient listener(client.base());
    listener.auth(up.json()["idToken"]);
    // Each message is about 4,000 bytes, well under the limit, but 50 of them carry 200,000 bytes,
    // over three times 65,536. A limit counted per connection would cut the socket before the
    // snapshot below.
    for (int i = 0; i < 50; ++i) {
        listener.send(Value{{"type", "unlisten"}, {"targetId", std::string(4000, 'a')}});
    }
    listener.listenDocument(1, "users/" + up.json()["localId"].get<std::string>());
    EXPECT_EQ(listener.next()["type"], "snapshot");
}

TEST_F(InProcess, AuthenticationErrorsUseTheProtocolShape)
{
    // No account has this address, yet the message is the same one a wrong password gets in the
    // password reset test below.
    const HttpReply r = client.signIn("nobody@example.com", "whatever1");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), Value::parse(R"({"error": {"code": 400, "message": "INVALID_LOGIN_CREDENTIALS",
        "errors": [{"message": "INVALID_LOGIN_CREDENTIALS", "domain": "global", "reason": "invalid"}]}})"));
    EXPECT_EQ(client.send("POST", QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp"), "[1,").authError(),
        "INVALID_JSON");
    EXPECT_EQ(client.refresh("").authError(), "MISSING_REFRESH_TOKEN");
}

namespace {
// Qt's message handler is a plain function and cannot capture a local list, so the list is reached
// through this pointer. It must point at a live list while captureMessage is installed.
QStringList* capturedLog = nullptr;
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    capturedLog->push_back(message);
}
} // namespace

TEST_F(InProcess, PasswordResetPrintsALinkWhoseCodeSetsANewPassword)
{
    const HttpReply up = client.signUp("reset@example.com", "secret1");
    // The port is known only once the server has started, so the address is set here. The printed
    // link starts with it.
    backend.setPublicAddress(client.base().toStdString());
    QStringList log;
    capturedLog = &log;
    const auto previous = qInstallMessageHandler(captureMessage);
    const Value request{{"requestType", "PASSWORD_RESET"}, {"email", "reset@example.com"}};
    EXPECT_EQ(client.post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:sendOobCode"), request).status, 200);
    // An address without an account is answered with 200 as well, so the reply does not tell
    // whether the account exists.
    EXPECT_EQ(client
                  .post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:sendOobCode"),
                      Value{{"requestType", "PASSWORD_RESET"}, {"email", "unknown@example.com"}})
                  .status,
        200);
    // Put back before the first ASSERT after it: a failed ASSERT leaves the test at once, and the
    // handler would go on writing to a list that no longer exists.
    qInstallMessageHandler(previous);

    const QString prefix =
        "Password reset link for reset@example.com: " + client.base() + "/__/auth/action?mode=resetPassword&oobCode=";
    // The code at the end of the link is not known beforehand, so the line is found by the text in
    // front of it.
    ASSERT_FALSE(log.filter(prefix).isEmpty()) << log.join('\n').toStdString();
    const QString link = log.filter(prefix).first();
    // The 8 is the length of "oobCode=", so a link ending in "oobCode=abc" yields "abc". The code
    // runs to the end of the logged line.
    const std::string code = link.mid(link.indexOf("oobCode=") + 8).toStdString();

    // Opening the page must not use the code up, because the POST after it still needs it.
    EXPECT_EQ(client.send("GET", "/__/auth/action?mode=resetPassword&oobCode=" + QString::fromStdString(code)).status, 200);
    const HttpReply reset = client.post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:resetPassword"),
        Value{{"oobCode", code}, {"newPassword", "changed-1"}});
    EXPECT_EQ(reset.json()["email"], "reset@example.com");
    // The reset also ends the session opened at sign-up: its refresh token stops working along
    // with the old password.
    EXPECT_EQ(client.refresh(up.json()["refreshToken"]).authError(), "INVALID_REFRESH_TOKEN");
    EXPECT_EQ(client.signIn("reset@example.com", "secret1").authError(), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(client.signIn("reset@example.com", "changed-1").status, 200);
}

TEST_F(InProcess, ADocumentGrownPastTheSizeLimitIsRefusedWithTheProtocolShape)
{
    const HttpReply up = client.signUp("big@example.com", "secret1");
    const std::string token = up.json()["idToken"];
    const std::string path = "users/" + up.json()["localId"].get<std::string>() + "/preferences/big";

    // Bodies stop at 64 KiB here, so the document grows through masked updates of one field each.
    const std::string chunk(60000, 'x');
    int stored = 0;
    HttpReply refused;
    // Thirty fields are more than can fit, so the loop is expected to leave at the first refusal.
    // If none came, stored would be 30 and the check below would fail.
    for (int i = 0; i < 30; ++i) {
        const std::string field = "f" + std::to_string(i);
        // The mask names just this field, so the fields from earlier patches stay and the document
        // grows.
        const HttpReply r = client.patchDocument(path, Value{{field, {{"stringValue", chunk}}}}, token,
            QStringLiteral("?updateMask.fieldPaths=") + QString::fromStdString(field));
        if (r.status != 200) {
            refused = r;
            break;
        }
        ++stored;
    }
    // Each field costs its name plus 1 and its text plus 1: 60,004 bytes for f0 to f9, 60,005 from
    // f10 on. Seventeen make 1,020,075 and an eighteenth would make 1,080,080, past the 1,048,576
    // allowed; the document's own name adds too little to matter.
    EXPECT_EQ(stored, 17) << "17 fields of 60,000 bytes fit in 1 MiB, 18 do not";
    EXPECT_EQ(refused.status, 400);
    const Value error = refused.json()["error"];
    EXPECT_EQ(error["code"], 400);
    EXPECT_EQ(error["status"], "INVALID_ARGUMENT");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Document '" + path
        + "' cannot be written because its size ("))
        << error.dump();
    EXPECT_EQ(client.getDocument(path, token).json()["fields"].size(), 17u) << "the refused write changed nothing";
}

// Builds its own server instead of using the fixture, because the limits are handed over at
// construction. The raw sockets are opened before the slow request is sent, so they reach their
// bounds while it is being served.
TEST(ConnectionTimes, UnfinishedAndIdleConnectionsAreClosedWhileRequestsBeingServedAreNot)
{
    QTemporaryDir dir;
    Backend backend{memoryConfig(dir)};
    ConnectionLimits limits;
    // The bounds are 300 ms for a request to arrive and 600 ms for an idle connection; the slow
    // function takes 1,200 ms, longer than both together.
    limits.requestMs = 300;
    limits.idleMs = 600;
    BackendServer server{backend, nullptr, limits};
    const quint16 port = server.start(QHostAddress::LocalHost, 0);
    backend.functions().add("POST", "/slow", [](FunctionRequest, FunctionContext&) -> QCoro::Task<FunctionResponse> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1200));
        co_return FunctionResponse::ok(Value{{"done", true}});
    });
    struct Case {
        const char* what;
        QByteArray sent;
    };
    const Case cases[] = {
        {"headers never finished", "GET /v1/projects/lumro-local/databases/(default)/documents/a/b HTTP/1.1\r\nHost: a\r\n"},
        {"a body never finished", "POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{\"a\":"},
        {"nothing sent", ""},
        {"an answered request, then nothing",
            "POST /identitytoolkit.googleapis.com/v1/accounts:lookup HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}"},
    };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const Case& c : cases) {
        auto& s = sockets.emplace_back(std::make_unique<QTcpSocket>());
        s->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(s->waitForConnected(5000)) << c.what;
        s->write(c.sent);
    }
    BackendClient client(QStringLiteral("http://127.0.0.1:%1").arg(port));
    // Served longer than either bound, and answered all the same.
    EXPECT_EQ(client.post(QStringLiteral("/slow"), Value()).json()["done"], true);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        QTcpSocket& s = *sockets[i];
        EXPECT_TRUE(waitUntil([&] { return s.state() == QAbstractSocket::UnconnectedState; }, 5000)) << cases[i].what;
    }
    // Bytes received before the close can still be read afterwards. The status is 400 because the
    // lookup carried no token.
    EXPECT_TRUE(sockets.back()->readAll().startsWith("HTTP/1.1 400")) << "the answer came before the close";
    // A keep-alive client whose idle connection was closed is served on a new one.
    waitUntil([] { return false; }, 900);
    // The wait above has a condition that never holds, so it lasts its full 900 ms, past the 600
    // ms idle bound. A client that clung to its closed connection would get no answer here.
    EXPECT_EQ(client.lookup("not-a-token").authError(), "INVALID_ID_TOKEN");
}

TEST_F(InProcess, RequestsSentOneBehindAnotherAreAnsweredInTheirOrder)
{
    backend.functions().add("POST", "/slow", [](FunctionRequest, FunctionContext&) -> QCoro::Task<FunctionResponse> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
        co_return FunctionResponse::ok(Value{{"answer", "slow"}});
    });
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(s.waitForConnected(5000));
    // The slow one first, then one answered at once, in one write.
    s.write("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"
            "POST /identitytoolkit.googleapis.com/v1/accounts:lookup HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
    QByteArray received;
    ASSERT_TRUE(waitUntil([&] {
        received += s.readAll();
        // Answers may arrive in pieces, so the text is gathered until both status lines are in and
        // the last byte closes a JSON body. Stopping at the second status line could leave its
        // body half read.
        return received.count("HTTP/1.1 ") == 2 && received.endsWith("}");
    })) << received.toStdString();
    const auto slow = received.indexOf("\"slow\"");
    const auto lookup = received.indexOf("MISSING_ID_TOKEN");
    // indexOf gives -1 for text that is absent, and -1 would pass the order check below, so both
    // positions are checked first.
    ASSERT_GE(slow, 0) << received.toStdString();
    ASSERT_GE(lookup, 0) << received.toStdString();
    EXPECT_LT(slow, lookup) << "the second answer waited for the first";
}

TEST(PeerKey, AnIPv6ClientCountsByItsNetworkAnIPv4OneByItsAddress)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:10.0.0.7", "10.0.0.7"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [address, key] : cases) {
        EXPECT_EQ(peerKey(QHostAddress(QString::fromLatin1(address))), key) << address;
    }
}

// The server sits in a unique_ptr so that it can go before the backend, which owns the hub.
// Waiting for the auth reply first makes sure the connection is registered when it is counted.
TEST(ServerLifetime, TheServerTakesItsListenerConnectionsOutOfTheHubAsItGoes)
{
    QTemporaryDir dir;
    Backend backend{memoryConfig(dir)};
    auto server = std::make_unique<BackendServer>(backend);
    const quint16 port = server->start(QHostAddress::LocalHost, 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    BackendClient client(base);
    const std::string token = client.signUp("lifetime@example.com", "secret1").json()["idToken"];
    ListenerClient listener(base);
    ASSERT_EQ(listener.auth(token)["type"], "auth");
    ASSERT_EQ(backend.listeners().connectionCount(), 1u);
    // The hub outlives the server: it keeps no connection whose closer would reach the server.
    server.reset();
    EXPECT_EQ(backend.listeners().connectionCount(), 0u);
}
