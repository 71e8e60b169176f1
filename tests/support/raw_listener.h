// A listener WebSocket opened by hand from a chosen source address, for tests and benchmarks
// that stand in for other machines: it sends masked text frames as a client does and reads
// everything the server sends, keeping only a count of it and its first bytes.
#pragma once

#include <vector>

#include <QHostAddress>
#include <QTcpSocket>

#include "common/value.h"

namespace lumro::test {

// What a listener connection sends first: the WebSocket upgrade of the listen path.
inline constexpr char kListenUpgrade[] =
    "GET /lumro/v1/listen HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked text frame of the message (under 64 KiB), as a client sends it.
inline QByteArray maskedTextFrame(const Value& message)
{
    const QByteArray payload = QByteArray::fromStdString(message.dump());
    QByteArray frame(1, static_cast<char>(0x81));
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((payload.size() >> 8) & 0xff);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return frame;
}

// A masked ping frame with a 4-byte payload, as a client sends it.
inline QByteArray maskedPing()
{
    return QByteArray("\x89\x84\x11\x22\x33\x44\x61\x4b\x5d\x23", 10);
}

// The WebSocket upgrade is sent at once; send() may follow once upgraded() holds.
class RawListener {
public:
    RawListener(const QHostAddress& from, quint16 port)
    {
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] {
            const QByteArray bytes = _socket.readAll();
            _received += bytes.size();
            if (_head.size() < 4096) {
                _head += bytes.left(4096);
            }
        });
        _socket.bind(from, 0);
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(5000);
        _socket.write(kListenUpgrade);
    }
    [[nodiscard]] bool upgraded() const { return _head.startsWith("HTTP/1.1 101"); }
    // Masked text frames, as a client sends them, written at once.
    void send(const std::vector<Value>& messages)
    {
        QByteArray out;
        for (const Value& m : messages) {
            out += maskedTextFrame(m);
        }
        _socket.write(out);
    }
    [[nodiscard]] qint64 received() const { return _received; }
    [[nodiscard]] bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

private:
    QTcpSocket _socket;
    QByteArray _head;
    qint64 _received = 0;
};

} // namespace lumro::test
