// The network face of Backend: HTTP requests on one address and port, and the listener
// WebSocket on the same port at listenPath.
#pragma once

#include <map>
#include <optional>

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

namespace lumro::backend {

class Backend;

class BackendServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    static constexpr const char* listenPath = "/lumro/v1/listen";
    static constexpr std::size_t maxListenerConnections = 1024;
    // Listener connections without a signed-in account, per peer address; a further one
    // closes the oldest of them. Each is closed when it has had no account for this long.
    static constexpr std::size_t maxUnauthenticatedPerPeer = 32;
    static constexpr int unauthenticatedTimeoutMs = 10000;

    explicit BackendServer(Backend& backend, QObject* parent = nullptr);

    // Serves HTTPS and WSS with configuration from the next start() on; plain HTTP without.
    void useTls(const QSslConfiguration& configuration);
    // Returns the bound port (the chosen one when port is 0), or 0 on failure.
    quint16 start(const QHostAddress& address, quint16 port);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    void acceptWebSockets();
    void accept(QWebSocket* socket);
    void receive(int id, const QString& text);
    // Closes a listener connection with a close frame; one that does not answer it is dropped.
    void closeListener(int id, QWebSocketProtocol::CloseCode code, const QString& reason);
    void closeUnauthenticated();

    Backend& _backend;
    std::map<int, QPointer<QWebSocket>> _listeners;
    QTimer _sweep;
    std::optional<QSslConfiguration> _tls;
};

} // namespace lumro::backend
