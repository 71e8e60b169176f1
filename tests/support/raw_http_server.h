// A local TCP server that answers every HTTP request with fixed raw bytes, then closes the
// connection; an empty answer stalls. For tests of the HTTP clients.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace lumro::test {

class RawServer {
public:
    explicit RawServer(QByteArray response) : _response(std::move(response))
    {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* s = _server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                lastRequest += s->readAll();
                if (!_response.isEmpty() && lastRequest.contains("\r\n\r\n")) {
                    s->write(_response);
                    s->disconnectFromHost();
                }
            });
        });
    }
    [[nodiscard]] QString url() const { return QStringLiteral("http://127.0.0.1:%1/f").arg(_server.serverPort()); }
    QByteArray lastRequest;

private:
    QTcpServer _server;
    QByteArray _response;
};

// An address on the loopback where nothing listens: connections are refused.
inline QString refusedUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/f").arg(port);
}

// A whole HTTP/1.1 answer with a Content-Length; closes the connection.
inline QByteArray httpAnswer(const QByteArray& contentType, const QByteArray& body, int status = 200)
{
    QByteArray r = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    if (!contentType.isEmpty()) {
        r += "Content-Type: " + contentType + "\r\n";
    }
    return r + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace lumro::test
