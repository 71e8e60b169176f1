// One HTTP request sent again and again on a keep-alive connection from a chosen source
// address, each time the answer to the one before has come whole, for tests and benchmarks
// that stand in for a client on another machine asking for much work. Answers are counted by
// status and their bytes dropped as they come; a connection the server closes is opened again.
#pragma once

#include <map>

#include <QHostAddress>
#include <QTcpSocket>

namespace lumro::test {

class RepeatingRequest {
public:
    // head: the request line and headers without Content-Length and the blank line.
    RepeatingRequest(const QHostAddress& from, quint16 port, QByteArray head, QByteArray body)
        : _from(from), _port(port),
          _request(head + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body)
    {
        QObject::connect(&_socket, &QTcpSocket::connected, [this] { _socket.write(_request); });
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { take(); });
        QObject::connect(&_socket, &QTcpSocket::disconnected, [this] {
            _head.clear();
            _bodyLeft = -1;
            if (_running) {
                open();
            }
        });
        open();
    }
    ~RepeatingRequest() { stop(); }
    RepeatingRequest(const RepeatingRequest&) = delete;
    RepeatingRequest& operator=(const RepeatingRequest&) = delete;

    // No request after the one under way.
    void stop()
    {
        _running = false;
        _socket.abort();
    }
    [[nodiscard]] int answers() const { return _answers; }
    [[nodiscard]] int answersWith(int status) const
    {
        const auto it = _statuses.find(status);
        return it == _statuses.end() ? 0 : it->second;
    }
    [[nodiscard]] qint64 bytesReceived() const { return _received; }

private:
    void open()
    {
        _socket.bind(_from, 0);
        _socket.connectToHost(QHostAddress::LocalHost, _port);
    }
    void take()
    {
        while (_socket.bytesAvailable() > 0) {
            if (_bodyLeft < 0) {
                _head += _socket.read(4096);
                const auto end = _head.indexOf("\r\n\r\n");
                if (end < 0) {
                    continue;
                }
                const QByteArray lower = _head.left(end).toLower();
                const auto at = lower.indexOf("content-length:");
                _status = _head.startsWith("HTTP/1.1 ") ? _head.mid(9, 3).toInt() : 0;
                _bodyLeft = at < 0 ? 0 : lower.mid(at + 15, lower.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                const QByteArray rest = _head.mid(end + 4);
                _head.clear();
                _received += end + 4;
                consume(rest.size());
                if (_bodyLeft == 0) {
                    answered();
                }
                // Bytes past this answer belong to none: one request is under way at a time.
                continue;
            }
            consume(_socket.skip(_bodyLeft));
            if (_bodyLeft == 0) {
                answered();
            }
        }
    }
    void consume(qint64 n)
    {
        _bodyLeft -= n;
        _received += n;
    }
    void answered()
    {
        _bodyLeft = -1;
        ++_answers;
        ++_statuses[_status];
        if (_running) {
            _socket.write(_request);
        }
    }

    QHostAddress _from;
    quint16 _port;
    QByteArray _request;
    QTcpSocket _socket;
    QByteArray _head;
    qint64 _bodyLeft = -1; // of the answer under way; -1 while its head is read
    int _status = 0;
    int _answers = 0;
    std::map<int, int> _statuses;
    qint64 _received = 0;
    bool _running = true;
};

} // namespace lumro::test
