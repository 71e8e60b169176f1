// Clients that come back at once whenever the server closes them, from a chosen loopback
// source address, as a broken or hostile laptop does: for tests and benchmarks.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include "tests/support/raw_listener.h"

namespace lumro::test {

// Pings as fast as the server takes them (or, paced, that many every 100 ms), from one
// address on several connections, each opened again at once when it ends (keepGoing); counts
// what the server answered and what it refused.
class PingFlood {
public:
    PingFlood(const QHostAddress& from, quint16 port, int connections, int paced = 0)
        : _from(from), _port(port), _paced(paced)
    {
        while (paced > 0 ? _burst.size() < paced * maskedPing().size() : _burst.size() < 64 * 1024) {
            _burst += maskedPing();
        }
        if (paced > 0) {
            QObject::connect(&_tick, &QTimer::timeout, [this] {
                for (auto& c : _sockets) {
                    if (c.upgraded && c.socket->bytesToWrite() < 64 * 1024) {
                        c.socket->write(_burst);
                    }
                }
            });
            _tick.start(100);
        }
        _sockets.reserve(static_cast<std::size_t>(connections)); // their handlers hold their places
        for (int i = 0; i < connections; ++i) {
            _sockets.emplace_back();
            open(_sockets.back());
        }
    }
    // Opens again each connection that ended.
    void keepGoing()
    {
        for (auto& s : _sockets) {
            if (s.socket->state() == QAbstractSocket::UnconnectedState) {
                if (!s.upgraded) {
                    ++_refused;
                }
                open(s);
            }
        }
    }
    [[nodiscard]] qint64 received() const { return _received; }
    [[nodiscard]] int upgrades() const { return _upgrades; }
    [[nodiscard]] int refused() const { return _refused; }

private:
    struct Connection {
        std::unique_ptr<QTcpSocket> socket;
        bool upgraded = false;
    };
    void open(Connection& c)
    {
        if (c.socket) {
            c.socket->disconnect();
            c.socket.release()->deleteLater();
        }
        c.socket = std::make_unique<QTcpSocket>();
        c.upgraded = false;
        QTcpSocket* s = c.socket.get();
        Connection* held = &c;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, held] {
            const QByteArray bytes = s->readAll();
            if (!held->upgraded && bytes.startsWith("HTTP/1.1 101")) {
                held->upgraded = true;
                ++_upgrades;
                _received += bytes.size() - bytes.indexOf("\r\n\r\n") - 4;
            } else {
                _received += bytes.size();
            }
        });
        if (_paced == 0) {
            QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, s] {
                if (s->bytesToWrite() < 64 * 1024) {
                    s->write(_burst);
                }
            });
        }
        s->bind(_from, 0);
        s->connectToHost(QHostAddress::LocalHost, _port);
        s->write(kListenUpgrade);
        s->write(_burst);
    }

    QHostAddress _from;
    quint16 _port;
    int _paced;
    QTimer _tick;
    QByteArray _burst;
    std::vector<Connection> _sockets;
    qint64 _received = 0;
    int _upgrades = 0;
    int _refused = 0;
};

// Idle keep-alive connections of one address, each opened again at once when it is closed,
// with a request on each; counts the answers to the connections opened again.
class Churn {
public:
    Churn(const QHostAddress& from, quint16 port, int connections, bool tls) : _from(from), _port(port), _tls(tls)
    {
        for (int i = 0; i < connections; ++i) {
            _sockets.emplace_back();
            open(_sockets.back());
        }
    }
    void keepGoing()
    {
        for (auto& s : _sockets) {
            if (s->state() == QAbstractSocket::UnconnectedState) {
                ++_reopened;
                open(s);
            }
        }
    }
    [[nodiscard]] int answers() const { return _answers; }
    [[nodiscard]] int reopened() const { return _reopened; }
    [[nodiscard]] long open() const
    {
        return std::count_if(_sockets.begin(), _sockets.end(),
            [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    }

private:
    void open(std::unique_ptr<QSslSocket>& slot)
    {
        if (slot) {
            slot->disconnect();
            slot.release()->deleteLater();
        }
        slot = std::make_unique<QSslSocket>();
        QSslSocket* s = slot.get();
        QObject::connect(s, &QSslSocket::readyRead, s, [this, s] {
            if (s->readAll().startsWith("HTTP/1.1 ")) {
                ++_answers;
            }
        });
        const QByteArray lookup = "POST /identitytoolkit.googleapis.com/v1/accounts:lookup HTTP/1.1\r\nHost: a\r\n"
                                  "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"idToken\":\"x\"}";
        s->bind(_from, 0);
        if (_tls) {
            s->setPeerVerifyMode(QSslSocket::VerifyNone);
            QObject::connect(s, &QSslSocket::encrypted, s, [s, lookup] { s->write(lookup); });
            s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), _port);
        } else {
            QObject::connect(s, &QSslSocket::connected, s, [s, lookup] { s->write(lookup); });
            s->connectToHost(QHostAddress::LocalHost, _port);
        }
    }

    QHostAddress _from;
    quint16 _port;
    bool _tls;
    std::vector<std::unique_ptr<QSslSocket>> _sockets;
    int _answers = 0;
    int _reopened = 0;
};

} // namespace lumro::test
