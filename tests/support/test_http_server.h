// A tiny HTTP/1.1 server on 127.0.0.1 for download tests, plain or over TLS: each path
// answers with a fixed status and body, optionally a Location header, a length it never
// delivers, no length (the body ends with the connection), or a stall midway.
#pragma once

#include <map>
#include <memory>

#include <QByteArray>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include "tests/support/test_certificate.h"

namespace lumro::test {

class TestHttpServer {
public:
    struct Route {
        int status = 200;
        QByteArray body;
        qint64 announcedLength = -1; // -1: the body's size
        bool stall = false;          // send the head and the body, then hold the connection open
        QByteArray location;         // a Location header, for a redirect
        bool unannounced = false;    // no Content-Length
    };

    // A redirect to location (absolute, or a path on this server).
    static Route redirect(const QByteArray& location, int status = 302) { return {status, {}, -1, false, location}; }

    // Plain HTTP.
    TestHttpServer() : _server(std::make_unique<QTcpServer>()) { listen(); }

    // HTTPS with the given certificate; clients must trust it to connect.
    explicit TestHttpServer(const TestCertificate& tls) : _tls(true)
    {
        auto server = std::make_unique<QSslServer>();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(tls.certificate);
        config.setPrivateKey(tls.key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients show no certificate
        server->setSslConfiguration(config);
        _server = std::move(server);
        listen();
    }

    [[nodiscard]] QString url(const QString& path) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3")
            .arg(_tls ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(_server->serverPort())
            .arg(path);
    }

    std::map<QByteArray, Route> routes;
    std::map<QByteArray, int> hits;

private:
    void listen()
    {
        _server->listen(QHostAddress::LocalHost, 0);
        // Emitted for a TLS connection once its handshake is done.
        QObject::connect(_server.get(), &QTcpServer::pendingConnectionAvailable, _server.get(), [this] {
            while (QTcpSocket* socket = _server->nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                if (socket->bytesAvailable() > 0) {
                    answer(socket);
                }
            }
        });
    }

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
        const Route route = it != routes.end() ? it->second : Route{404, "not found", -1, false, {}};
        const qint64 length = route.announcedLength >= 0 ? route.announcedLength : route.body.size();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " X\r\nConnection: close\r\n";
        if (!route.unannounced) {
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        }
        if (!route.location.isEmpty()) {
            head += "Location: " + route.location + "\r\n";
        }
        socket->write(head + "\r\n" + route.body);
        if (!route.stall) {
            socket->disconnectFromHost();
        }
    }

    std::unique_ptr<QTcpServer> _server;
    bool _tls = false;
    std::map<QTcpSocket*, QByteArray> _requests;
};

} // namespace lumro::test
