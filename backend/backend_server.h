// The network face of Backend: HTTP requests on one address and port, and the listener
// WebSocket on the same port at listenPath.
#pragma once

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>

namespace lumro::backend {

class Backend;

class BackendServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    static constexpr const char* listenPath = "/lumro/v1/listen";
    static constexpr std::size_t maxListenerConnections = 1024;

    explicit BackendServer(Backend& backend, QObject* parent = nullptr);

    // Returns the bound port (the chosen one when port is 0), or 0 on failure.
    quint16 start(const QHostAddress& address, quint16 port);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    void acceptWebSockets();

    Backend& _backend;
};

} // namespace lumro::backend
