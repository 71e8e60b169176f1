// lumro-backend as a real process against clients that hold or flood its connections:
// listener connections that come and go, floods of pings and small messages, a handful of
// addresses holding the totals, slow readers, pipelined requests and listeners that stop
// reading. Attackers come from 127.0.0.2 on, the client that must stay served from 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <sys/socket.h>

#include "backend/backend_server.h"
#include "tests/support/backend_process.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/raw_listener.h"

using namespace lumro;
using namespace lumro::test;

namespace {

const backend::ConnectionLimits limits;

std::string signUp(BackendClient& client, const std::string& email)
{
    const HttpReply r = client.signUp(email, "secret-1");
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    return r.json().value("idToken", "");
}

// A signed-in listener connection that sends one frame over and over, as fast as the server
// takes it or (paced) a number of them every 100 ms, and reads (and drops) whatever comes back.
class Flooder {
public:
    Flooder(const QHostAddress& from, quint16 port, const std::string& idToken, const QByteArray& frame, int paced)
    {
        QByteArray burst;
        while (paced ? burst.size() < paced * frame.size() : burst.size() < 256 * 1024) {
            burst += frame;
        }
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] {
            _head += _socket.readAll().left(_head.size() < 64 ? 64 : 0);
        });
        const auto more = [this, burst] {
            if (_flooding && _socket.bytesToWrite() < 256 * 1024) {
                _socket.write(burst);
            }
        };
        if (paced) {
            QObject::connect(&_tick, &QTimer::timeout, more);
        } else {
            QObject::connect(&_socket, &QTcpSocket::bytesWritten, more);
        }
        _socket.bind(from, 0);
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(5000);
        _socket.write(kListenUpgrade);
        _socket.write(maskedTextFrame(Value{{"type", "auth"}, {"idToken", idToken}}));
        waitUntil([this] { return _head.startsWith("HTTP/1.1 101") || !connected(); }, 5000);
        _flooding = true;
        _tick.start(100);
        more();
    }
    [[nodiscard]] bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

private:
    QTcpSocket _socket;
    QTimer _tick;
    QByteArray _head;
    bool _flooding = false;
};

// A connection whose client reads a few hundred bytes a second through a small receive window.
class SlowReader {
public:
    SlowReader(const QHostAddress& from, quint16 port, const QByteArray& requests)
    {
        _socket.bind(from, 0);
        const int window = 4096;
        ::setsockopt(static_cast<int>(_socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        _socket.setReadBufferSize(1024);
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(5000);
        _socket.write(requests);
        // About 700 bytes a second: its window opens every few seconds.
        QObject::connect(&_tick, &QTimer::timeout, [this] { _taken += _socket.read(1024).size(); });
        _tick.start(1500);
    }
    [[nodiscard]] bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    [[nodiscard]] qint64 taken() const { return _taken; }
    // From now on it reads whatever comes at once.
    void drain()
    {
        _tick.stop();
        _socket.setReadBufferSize(0);
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _socket.readAll(); });
        _socket.readAll();
    }

private:
    QTcpSocket _socket;
    QTimer _tick;
    qint64 _taken = 0;
};

} // namespace

TEST(ConnectionLimits, ListenerConnectionsThatCameAndWentNeverLockTheirAddressOut)
{
    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    // Without a key the handshake fails; with one the connection is a listener until the client goes.
    const QByteArray bare = "GET /lumro/v1/listen HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\n\r\n";
    struct Case {
        const char* what;
        QByteArray upgrade;
    };
    const Case cases[] = {{"listener connections", kListenUpgrade}, {"bare upgrade requests", bare}};
    int from = 2;
    for (const Case& c : cases) {
        const QHostAddress address = loopback(from++);
        for (int opened = 0; opened < limits.connectionsPerPeer + 44; opened += 50) {
            std::vector<std::unique_ptr<QTcpSocket>> batch;
            for (int i = 0; i < 50; ++i) {
                auto& s = batch.emplace_back(std::make_unique<QTcpSocket>());
                s->bind(address, 0);
                s->connectToHost(QHostAddress::LocalHost, server.port());
                s->write(c.upgrade);
            }
            waitUntil([&] {
                return std::all_of(batch.begin(), batch.end(), [](const auto& s) {
                    return s->bytesAvailable() > 0 || s->state() == QAbstractSocket::UnconnectedState;
                });
            }, 5000);
            for (auto& s : batch) {
                s->abort();
            }
        }
        // The address is answered again, over plain HTTP and as a listener.
        SourcedRequest lookup(address, server.port(), "POST",
            QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:lookup"), R"({"idToken":"x"})");
        ASSERT_TRUE(waitUntil([&] { return lookup.done(); }, 10000)) << c.what;
        EXPECT_EQ(lookup.authError(), "INVALID_ID_TOKEN") << c.what << ": the address is locked out";
        FramedListener listener(address, server.port());
        EXPECT_TRUE(waitUntil([&] { return listener.upgraded(); }, 5000)) << c.what;
    }
    expectServed(server.base(), "after the listeners came and went");
}

TEST(ConnectionLimits, AFloodOfPingsOrSmallMessagesEndsTheFloodingConnectionsAndNoOneWaits)
{
    QByteArray ping(1, static_cast<char>(0x89)); // a masked ping with a 4-byte payload
    ping += static_cast<char>(0x84);
    ping += QByteArray("\x11\x22\x33\x44", 4) + QByteArray("\x61\x4b\x5d\x23", 4);
    struct Case {
        const char* what;
        int connections;
        QByteArray frame;
        int paced; // frames every 100 ms; 0: as fast as they go
    };
    // Pings as fast as they go; small messages at 300 a second on each connection, which the server
    // takes in its stride, but far more than any client of it sends.
    const Case cases[] = {
        {"pings", 4, ping, 0},
        {"small unlisten messages", 32, maskedTextFrame(Value{{"type", "unlisten"}, {"targetId", 1}}), 30},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        BackendProcess server(dir.filePath("data"));
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        BackendClient client(server.base());
        const std::string token = signUp(client, std::string("flooder-") + std::to_string(c.connections) + "@example.com");
        const double before = residentMb(server.pid());
        std::vector<std::unique_ptr<Flooder>> flood;
        for (int i = 0; i < c.connections; ++i) {
            flood.push_back(std::make_unique<Flooder>(loopback(2 + i % 8), server.port(), token, c.frame, c.paced));
        }
        EXPECT_LT(timedServed(server.base(), c.what), servedWithinMs) << c.what << ": while the flood runs";
        EXPECT_TRUE(waitUntil([&] {
            return std::none_of(flood.begin(), flood.end(), [](const auto& f) { return f->connected(); });
        }, 15000)) << c.what << ": the flooding connections are dropped";
        EXPECT_LT(residentMb(server.pid()), before + 150) << c.what;
        EXPECT_LT(timedServed(server.base(), c.what), servedWithinMs) << c.what << ": after the flood";
    }
}

TEST(ConnectionLimits, ConnectionsHeldByAHandfulOfAddressesMakeRoomForAFreshOne)
{
    // Under a 256-file limit the server holds 144 connections, 16 of one address: ten
    // addresses together hold them all.
    struct Case {
        const char* what;
        QStringList options;
        QByteArray request; // what each connection sends, and then nothing
    };
    const QByteArray lookup = "POST /identitytoolkit.googleapis.com/v1/accounts:lookup HTTP/1.1\r\nHost: a\r\n"
                              "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"idToken\":\"x\"}";
    const Case cases[] = {
        {"idle keep-alive connections", {}, lookup},
        {"idle keep-alive connections over TLS", {QStringLiteral("--tls-self-signed")}, lookup},
        {"requests under way", {}, "POST /identitytoolkit.googleapis.com/v1/accounts:lookup HTTP/1.1\r\nHost: a\r\n"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        BackendProcess server(dir.filePath("data"), QStringLiteral("127.0.0.1"), c.options);
        server.limitOpenFiles(256);
        ASSERT_TRUE(server.start()) << c.what << server.log().toStdString();
        const bool tls = !c.options.isEmpty();
        std::vector<std::unique_ptr<QSslSocket>> held;
        for (int from = 2; from < 12; ++from) {
            for (int i = 0; i < 16; ++i) {
                auto& s = held.emplace_back(std::make_unique<QSslSocket>());
                s->bind(loopback(from), 0);
                if (tls) {
                    s->setPeerVerifyMode(QSslSocket::VerifyNone);
                    s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
                    s->waitForEncrypted(5000);
                } else {
                    s->connectToHost(QHostAddress::LocalHost, server.port());
                    s->waitForConnected(5000);
                }
                // Sent now, as a client's loop would, with the end of its TLS handshake.
                s->write(c.request);
                s->flush();
            }
        }
        waitUntil([] { return false; }, 1000);
        const auto open = [&] {
            return std::count_if(held.begin(), held.end(),
                [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
        };
        ASSERT_GT(open(), 130) << c.what << ": the attack holds the total";
        if (tls) {
            EXPECT_TRUE(answeredOverTls(server.port())) << c.what;
        } else {
            EXPECT_LT(timedServed(server.base(), c.what), servedWithinMs) << c.what;
        }
        EXPECT_TRUE(server.running()) << c.what;
    }
}

TEST(ConnectionLimits, ListenerSlotsTakenByAFewAddressesAndAccountsMakeRoomForAFreshOne)
{
    raiseOpenFileLimit();
    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    BackendClient client(server.base());
    // Eleven addresses, each signed in to two accounts of its own, each address at its share:
    // more than every listener connection the server holds.
    std::vector<std::unique_ptr<FramedListener>> held;
    for (int from = 2; from < 13; ++from) {
        std::string tokens[2];
        for (int a = 0; a < 2; ++a) {
            tokens[a] = signUp(client, "holder" + std::to_string(from) + "-" + std::to_string(a) + "@example.com");
        }
        for (std::size_t i = 0; i < limits.listenersPerPeer; ++i) {
            auto& l = held.emplace_back(std::make_unique<FramedListener>(loopback(from), server.port()));
            waitUntil([&] { return l->upgraded() || l->refused(); }, 5000);
            l->auth(tokens[i % 2]);
            // Signed in before the next comes, as connections without an account have a share of their own.
            waitUntil([&] { return l->signedIn() || l->refused(); }, 5000);
        }
    }
    waitUntil([&] {
        return std::all_of(held.begin(), held.end(), [](const auto& l) { return l->signedIn() || l->refused(); });
    }, 30000);
    const auto signedIn = std::count_if(held.begin(), held.end(), [](const auto& l) { return l->signedIn(); });
    ASSERT_GE(signedIn, static_cast<long>(limits.listenersTotal) - 8) << "the attack holds the listener slots";
    EXPECT_LT(timedServed(server.base(), "beside the held listener slots"), servedWithinMs);
    EXPECT_TRUE(server.running());
}

TEST(ConnectionLimits, SlowReadersAreDroppedAndWhatAnAnswerHoldsCountsWhileItIsWritten)
{
    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    BackendClient client(server.base());
    const std::string token = client.signUp("pages@example.com", "secret-1").json().value("idToken", "");
    const std::string docId = client.userDocId(token);
    // A page of about 7 MB: eight documents of 900 KB.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(client
                      .patchDocument("users/" + docId + "/big/d" + std::to_string(i),
                          Value{{"text", {{"stringValue", std::string(900 * 1024, static_cast<char>('a' + i))}}}}, token)
                      .status,
            200);
    }
    const QByteArray get = "GET " + (BackendClient::documentsRoot() + "/users/" + QString::fromStdString(docId) + "/big")
                                        .toUtf8()
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + QByteArray::fromStdString(token) + "\r\n\r\n";
    // Two pages fit the bound of a connection: their client is dropped for reading too slowly.
    // Three do not: the connection is dropped at once.
    const double before = residentMb(server.pid());
    std::vector<std::unique_ptr<SlowReader>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::make_unique<SlowReader>(loopback(2 + i), server.port(), get.repeated(i < 4 ? 2 : 3)));
    }
    double most = 0;
    QElapsedTimer timer;
    timer.start();
    const auto watchMemory = [&](qint64 untilMs) {
        waitUntil([&] {
            most = std::max(most, residentMb(server.pid()));
            return timer.elapsed() > untilMs;
        }, static_cast<int>(untilMs + 1000));
    };
    watchMemory(3000);
    EXPECT_LT(timedServed(server.base(), "beside the slow readers"), servedWithinMs);
    // A client that reads this slowly cannot see that it was dropped until it has read what its
    // system holds: after the time it is given, the readers take everything at once.
    watchMemory(2 * limits.stalledMs + 3000);
    for (auto& r : readers) {
        r->drain();
    }
    EXPECT_TRUE(waitUntil([&] {
        return std::none_of(readers.begin(), readers.end(), [](const auto& r) { return r->connected(); });
    }, 5000)) << std::count_if(readers.begin(), readers.end(), [](const auto& r) { return r->connected(); })
              << " of 8 still open; the first had taken " << readers[0]->taken() << " bytes when it drained";
    EXPECT_LT(most, before + 200) << "what waits for the slow readers is bounded";
    EXPECT_LT(timedServed(server.base(), "after the slow readers"), servedWithinMs);
}

TEST(ConnectionLimits, PipelinedRequestsMeetTheirDeadlinesAndListenersThatStopReadingAreDropped)
{
    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    BackendClient client(server.base());
    const std::string token = client.signUp("trickle@example.com", "secret-1").json().value("idToken", "");
    const std::string docId = client.userDocId(token);
    const std::string path = "users/" + docId + "/sessions/s";
    ASSERT_EQ(client.patchDocument(path, Value{{"text", {{"stringValue", std::string(16 * 1024, 'a')}}}}, token).status, 200);

    // A whole request, and behind it the first bytes of another: before its line ends, or
    // before its headers do.
    struct Pipelined {
        const char* what;
        QByteArray next;
        int deadlineMs;
    };
    const Pipelined pipelined[] = {
        {"a request line never ended", "G", limits.requestLineMs},
        {"headers never ended", "GET /x HTTP/1.1\r\nHost: a\r\n", limits.requestMs},
    };
    std::vector<std::unique_ptr<SourcedRequest>> requests;
    const QByteArray body = R"({"idToken":"x"})";
    for (const Pipelined& p : pipelined) {
        // Sent in one go with the request before it, which is served meanwhile.
        requests.push_back(std::make_unique<SourcedRequest>(loopback(2), server.port(), "POST",
            QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:lookup"), body + p.next, body.size()));
    }

    // Listeners that stop reading: their first snapshots fill what their systems take, then a
    // small document of theirs changes now and then.
    const std::string small = "users/" + docId + "/sessions/small";
    std::vector<std::unique_ptr<FramedListener>> listeners;
    for (int i = 0; i < 4; ++i) {
        auto& l = listeners.emplace_back(std::make_unique<FramedListener>(loopback(3 + i), server.port(), false));
        ASSERT_TRUE(waitUntil([&] { return l->upgraded(); }));
        l->auth(token);
        for (int t = 0; t < 16; ++t) {
            l->send(Value{{"type", "listen"}, {"targetId", t}, {"document", path}});
        }
        l->send(Value{{"type", "listen"}, {"targetId", 100}, {"document", small}});
    }
    QElapsedTimer timer;
    timer.start();
    for (int n = 1; timer.elapsed() < limits.stalledMs + 12000; ++n) {
        ASSERT_EQ(client.patchDocument(small, Value{{"n", {{"integerValue", std::to_string(n)}}}}, token).status, 200);
        waitUntil([] { return false; }, 500);
    }
    for (auto& l : listeners) {
        l->startReading();
    }
    EXPECT_TRUE(waitUntil(
        [&] { return std::none_of(listeners.begin(), listeners.end(), [](const auto& l) { return l->connected(); }); },
        5000))
        << "listeners that take nothing are dropped while their document changes";

    for (std::size_t i = 0; i < requests.size(); ++i) {
        const qint64 left = pipelined[i].deadlineMs + 5000 - timer.elapsed();
        EXPECT_TRUE(waitUntil([&] { return requests[i]->closed(); }, static_cast<int>(std::max<qint64>(left, 0))))
            << pipelined[i].what << ": open long past its deadline";
    }
    expectServed(server.base(), "after the trickles");
}
