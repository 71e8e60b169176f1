// A tiny HTTP/1.1 server on 127.0.0.1 for download tests: each path answers with a fixed
// status and body, optionally announcing a length it never delivers or stalling midway.
#pragma once

#include <map>

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

namespace lumro::test {

class TestHttpServer {
public:
    struct Route {
        int status = 200;
        QByteArray body;
        qint64 announcedLength = -1; // -1: the body's size
        bool stall = false;          // send the head and the body, then hold the connection open
    };

    TestHttpServer()
    {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    [[nodiscard]] QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path);
    }

    std::map<QByteArray, Route> routes;
    std::map<QByteArray, int> hits;

private:
    void answer(QTcpSocket* socket)
    {
        QByteArray& pending = _requests[socket];
        pending += socket->readAll();
        if (!pending.contains("\r\n\r\n")) {
            return;
        }
        const QByteArray path = pending.split(' ').value(1);
        _requests.erase(socket);
        ++hits[path];
        const auto it = routes.find(path);
        const Route route = it != routes.end() ? it->second : Route{404, "not found", -1, false};
        const qint64 length = route.announcedLength >= 0 ? route.announcedLength : route.body.size();
        socket->write("HTTP/1.1 " + QByteArray::number(route.status) + " X\r\nContent-Length: " + QByteArray::number(length)
            + "\r\nConnection: close\r\n\r\n" + route.body);
        if (!route.stall) {
            socket->disconnectFromHost();
        }
    }

    QTcpServer _server;
    std::map<QTcpSocket*, QByteArray> _requests;
};

} // namespace lumro::test
