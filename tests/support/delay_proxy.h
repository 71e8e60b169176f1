// A TCP proxy on the loopback that holds every byte for a delay in each direction, plus a
// random jitter, as a busy wireless link does: a member given its address reaches the backend
// (HTTP, listener, TLS alike: it forwards bytes) one delay later, and hears back one later
// again. Bytes keep their order; a connection closed on one side is closed on the other once
// what it sent has gone through. At cutOpenConnections every connection open at that moment
// dies without a word, as a flow whose route is gone: nothing more goes through it either way
// and neither side is closed, while new connections are forwarded.
#pragma once

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace lumro::test {

class DelayProxy {
public:
    // Forwards connections made to listenAddress (a free port) to target:targetPort.
    DelayProxy(const QHostAddress& target, quint16 targetPort, int delayMs, int jitterMs = 0,
        const QHostAddress& listenAddress = QHostAddress::LocalHost)
        : _target(target), _targetPort(targetPort), _delayMs(delayMs), _jitterMs(jitterMs)
    {
        _clock.start();
        _server.listen(listenAddress, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* client = _server.nextPendingConnection()) {
                _link(client);
            }
        });
    }

    [[nodiscard]] quint16 port() const { return _server.serverPort(); }
    [[nodiscard]] QHostAddress address() const { return _server.serverAddress(); }

    void cutOpenConnections()
    {
        for (const auto& dead : _open) {
            *dead = true;
        }
        _open.clear();
    }

private:
    // One direction of one connection: when its last chunk is due, so order holds. Both lanes
    // of a connection share its dead flag.
    struct Lane {
        qint64 lastDueMs = 0;
        std::shared_ptr<bool> dead;
    };

    void _link(QTcpSocket* client)
    {
        auto* upstream = new QTcpSocket(client);
        auto dead = std::make_shared<bool>(false);
        std::erase_if(_open, [](const std::shared_ptr<bool>& d) { return d.use_count() == 1; });
        _open.push_back(dead);
        auto up = std::make_shared<Lane>(Lane{0, dead});
        auto down = std::make_shared<Lane>(Lane{0, dead});
        QObject::connect(client, &QTcpSocket::readyRead, client,
            [this, client, upstream, up] { _pass(client, upstream, up); });
        QObject::connect(upstream, &QTcpSocket::readyRead, client,
            [this, upstream, client, down] { _pass(upstream, client, down); });
        QObject::connect(client, &QTcpSocket::disconnected, client,
            [this, client, upstream, up] { _closeAfter(client, upstream, up); });
        QObject::connect(upstream, &QTcpSocket::disconnected, client,
            [this, upstream, client, down] { _closeAfter(upstream, client, down); });
        upstream->connectToHost(_target, _targetPort);
    }

    qint64 _dueFor(Lane& lane)
    {
        std::uniform_int_distribution<int> jitter(0, std::max(0, _jitterMs));
        lane.lastDueMs = std::max(lane.lastDueMs, _clock.elapsed() + _delayMs + jitter(_random));
        return lane.lastDueMs;
    }

    // Holds what from has to give and hands it to to when it is due.
    void _pass(QTcpSocket* from, QTcpSocket* to, const std::shared_ptr<Lane>& lane)
    {
        if (*lane->dead) {
            if (from->isOpen()) {
                from->readAll(); // lost on the way
            }
            return;
        }
        const QByteArray bytes = from->readAll();
        if (bytes.isEmpty()) {
            return;
        }
        const qint64 wait = _dueFor(*lane) - _clock.elapsed();
        QPointer<QTcpSocket> target(to);
        QTimer::singleShot(static_cast<int>(std::max<qint64>(0, wait)), to, [target, bytes, dead = lane->dead] {
            if (target && !*dead && target->state() != QAbstractSocket::UnconnectedState) {
                target->write(bytes);
            }
        });
    }

    void _closeAfter(QTcpSocket* from, QTcpSocket* to, const std::shared_ptr<Lane>& lane)
    {
        if (*lane->dead) {
            return; // its sockets go with the proxy
        }
        _pass(from, to, lane);
        const qint64 wait = _dueFor(*lane) - _clock.elapsed();
        QPointer<QTcpSocket> target(to);
        QPointer<QTcpSocket> client(from->parent() ? qobject_cast<QTcpSocket*>(from->parent()) : from);
        QTimer::singleShot(static_cast<int>(std::max<qint64>(0, wait)), to, [target, client] {
            if (target) {
                target->disconnectFromHost();
            }
            if (client) {
                client->deleteLater(); // its upstream socket goes with it
            }
        });
    }

    QHostAddress _target;
    quint16 _targetPort;
    int _delayMs;
    int _jitterMs;
    QElapsedTimer _clock;
    std::mt19937 _random{20260101};
    QTcpServer _server;
    std::vector<std::shared_ptr<bool>> _open; // the dead flags of the connections not closed yet
};

} // namespace lumro::test
