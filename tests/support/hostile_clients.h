// Clients that stand in for other machines against lumro-backend as a real process: raw
// requests and listener connections from chosen loopback source addresses, the served client
// on 127.0.0.1, and the process's resident memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>

#include <sys/resource.h>

#include "tests/support/backend_test_client.h"
#include "tests/support/raw_listener.h"

namespace lumro::test {

// One HTTP request on a connection of its own from a chosen loopback source address.
class SourcedRequest {
public:
    SourcedRequest(const QHostAddress& from, quint16 port, const QByteArray& method, const QString& path,
        const QByteArray& body, qint64 declaredLength = -1)
    {
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _received += _socket.readAll(); });
        const QByteArray request = method + " " + path.toUtf8()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(declaredLength < 0 ? body.size() : declaredLength) + "\r\n\r\n" + body;
        QObject::connect(&_socket, &QTcpSocket::connected, [this, request] { _socket.write(request); });
        _socket.bind(from, 0);
        _socket.connectToHost(QHostAddress::LocalHost, port);
    }
    // A whole answer came, or the server closed the connection.
    [[nodiscard]] bool done() const
    {
        const auto end = _received.indexOf("\r\n\r\n");
        if (end < 0) {
            return _socket.state() == QAbstractSocket::UnconnectedState;
        }
        const auto at = _received.toLower().indexOf("content-length:");
        const qsizetype length =
            at < 0 ? 0 : _received.mid(at + 15, _received.indexOf("\r\n", at) - at - 15).trimmed().toInt();
        return _received.size() - end - 4 >= length;
    }
    [[nodiscard]] bool closed() const { return _socket.state() == QAbstractSocket::UnconnectedState; }
    [[nodiscard]] Value json() const
    {
        const auto end = _received.indexOf("\r\n\r\n");
        return end < 0 ? Value() : HttpReply{status(), _received.mid(end + 4), {}, {}}.json();
    }
    [[nodiscard]] int status() const { return _received.startsWith("HTTP/1.1 ") ? _received.mid(9, 3).toInt() : 0; }
    [[nodiscard]] std::string authError() const
    {
        const auto end = _received.indexOf("\r\n\r\n");
        return end < 0 ? std::string() : HttpReply{status(), _received.mid(end + 4), {}, {}}.authError();
    }
    void send(const QByteArray& bytes) { _socket.write(bytes); }
    void abandon() { _socket.abort(); }

private:
    QTcpSocket _socket;
    QByteArray _received;
};

inline QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// The resident memory of a process in MB, from /proc.
inline double residentMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
        }
    }
    return -1;
}

// A listener connection made by hand from a chosen source address, with a few WebSocket
// frames of its own. One that does not read takes the handshake's answer and nothing more.
class FramedListener {
public:
    FramedListener(const QHostAddress& from, quint16 port, bool reads = true) : _reads(reads)
    {
        if (!reads) {
            _socket.setReadBufferSize(4096);
        }
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { take(); });
        _socket.bind(from, 0);
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(5000);
        _socket.write(kListenUpgrade);
    }
    void send(const Value& message) { _socket.write(maskedTextFrame(message)); }
    void sendFrames(const QByteArray& frames) { _socket.write(frames); }
    void auth(const std::string& idToken) { send(Value{{"type", "auth"}, {"idToken", idToken}}); }
    [[nodiscard]] bool upgraded() const { return _received.startsWith("HTTP/1.1 101"); }
    [[nodiscard]] bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    // Signed in, and open until the server sends a close frame or drops the connection.
    [[nodiscard]] bool signedIn() const
    {
        return connected() && !_closeFrame && std::any_of(_texts.begin(), _texts.end(), [](const QByteArray& t) {
            return t.contains("\"type\":\"auth\"") && t.contains("\"uid\":\"");
        });
    }
    [[nodiscard]] bool refused() const { return !connected() || _closeFrame; }
    // From now on it reads what comes (and so sees whether the server has dropped it).
    void startReading()
    {
        _reads = true;
        _socket.setReadBufferSize(0);
        take();
    }
    [[nodiscard]] const std::vector<QByteArray>& texts() const { return _texts; }

private:
    void take()
    {
        if (!_reads && upgraded()) {
            return; // it never reads past the handshake
        }
        _received += _socket.readAll();
        const auto headerEnd = _received.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        // The server's frames: unmasked, one message each.
        qsizetype at = std::max(_parsed, headerEnd + 4);
        while (_received.size() - at >= 2) {
            const auto opcode = static_cast<unsigned char>(_received[at]) & 0x0f;
            qint64 length = static_cast<unsigned char>(_received[at + 1]) & 0x7f;
            qsizetype head = 2;
            if (length == 126 || length == 127) {
                const int bytes = length == 126 ? 2 : 8;
                if (_received.size() - at < 2 + bytes) {
                    break;
                }
                length = 0;
                for (int i = 0; i < bytes; ++i) {
                    length = (length << 8) | static_cast<unsigned char>(_received[at + 2 + i]);
                }
                head += bytes;
            }
            if (_received.size() - at - head < length) {
                break;
            }
            if (opcode == 0x1) {
                _texts.push_back(_received.mid(at + head, length));
            } else if (opcode == 0x8) {
                _closeFrame = true;
            }
            at += head + length;
        }
        _parsed = at;
    }

    bool _reads;
    QTcpSocket _socket;
    QByteArray _received;
    qsizetype _parsed = 0;
    std::vector<QByteArray> _texts;
    bool _closeFrame = false;
};

// A client on 127.0.0.1 is served as usual: it signs up and in, reads, and its listener gets
// a room update.
inline void expectServed(const QString& base, const std::string& what)
{
    static int victims = 0;
    BackendClient client(base);
    const std::string email = "victim" + std::to_string(++victims) + "@example.com";
    const HttpReply up = client.signUp(email, "secret-1");
    ASSERT_EQ(up.status, 200) << what << ": " << up.body.toStdString();
    const HttpReply in = client.signIn(email, "secret-1");
    ASSERT_EQ(in.status, 200) << what;
    const std::string token = in.json()["idToken"];
    const std::string docId = client.userDocId(token);
    ASSERT_FALSE(docId.empty()) << what;
    EXPECT_EQ(client.getDocument("users/" + docId, token).status, 200) << what;
    const HttpReply made = client.post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, token);
    ASSERT_EQ(made.status, 200) << what;
    const std::string roomId = made.json()["roomId"];
    ListenerClient listener(base);
    ASSERT_EQ(listener.auth(token)["uid"], up.json()["localId"]) << what;
    listener.listenDocument(1, "rooms/" + roomId);
    ASSERT_EQ(listener.next()["exists"], true) << what;
    ASSERT_EQ(client.post(QStringLiteral("/update_room_state"), Value{{"roomId", roomId}, {"updates", {{"mood", 3}}}}, token)
                  .status,
        200)
        << what;
    const Value update = listener.next();
    EXPECT_EQ(update["document"]["fields"]["state"]["mapValue"]["fields"]["mood"]["integerValue"], "3")
        << what << ": " << update.dump().substr(0, 300);
}

// The served client's whole round (sign-up, sign-in, a read, a room and its update through a
// listener) takes a few hundred ms on a quiet machine, and over 6 s on a loaded one with a
// flood beside it. Each attack's fault shows in what the server holds, drops or refuses; this
// bound only tells a victim kept waiting for the whole attack from one served beside it.
inline constexpr qint64 servedWithinMs = 10000;

inline qint64 timedServed(const QString& base, const std::string& what)
{
    QElapsedTimer timer;
    timer.start();
    expectServed(base, what);
    return timer.elapsed();
}

// So that the test process can hold more connections than its usual 1,024 open files.
inline void raiseOpenFileLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// A request on a TLS connection of its own, without checking the certificate: whether it was
// answered within servedWithinMs. The loop runs meanwhile, so that an attack of this process
// goes on while it waits.
inline bool answeredOverTls(quint16 port)
{
    QElapsedTimer timer;
    timer.start();
    QSslSocket secure;
    secure.setPeerVerifyMode(QSslSocket::VerifyNone);
    secure.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!waitUntil([&] { return secure.isEncrypted() || secure.state() == QAbstractSocket::UnconnectedState; },
            static_cast<int>(servedWithinMs))
        || !secure.isEncrypted()) {
        return false;
    }
    const QByteArray body = R"({"idToken":"x"})";
    secure.write("POST /identitytoolkit.googleapis.com/v1/accounts:lookup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    waitUntil([&] {
        answer += secure.readAll();
        return answer.contains("INVALID_ID_TOKEN");
    }, static_cast<int>(std::max<qint64>(servedWithinMs - timer.elapsed(), 0)));
    return answer.startsWith("HTTP/1.1 400");
}

} // namespace lumro::test
