// The network face of Backend: HTTP requests on one address and port, and the listener
// WebSocket on the same port at listenPath.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

namespace lumro::backend {

class Backend;
class GuardedTcpServer;

// The client a peer address stands for in per-address limits: an IPv4 address (also one
// mapped into IPv6) as it is, an IPv6 address by its /64 network, which one client holds whole.
[[nodiscard]] std::string peerKey(const QHostAddress& address);

// What a connection may hold of the server before its request is whole.
struct ConnectionLimits {
    qint64 requestBytes = 0; // one request's line, headers and body; 0: the body limit plus 64 KiB
    // Bytes of requests not yet whole, of one peer address and of all together; a connection
    // whose bytes go past either is dropped.
    qint64 unfinishedPerPeer = 8 * 1024 * 1024;
    qint64 unfinishedTotal = 64 * 1024 * 1024;
    int requestMs = 30000; // from a request's first byte to its last
    int idleMs = 60000;    // without a request under way or an answer going out
};

class BackendServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    static constexpr const char* listenPath = "/lumro/v1/listen";
    static constexpr std::size_t maxListenerConnections = 1024;
    // Listener connections without a signed-in account, per peer address; a further one
    // closes the oldest of them. Each is closed when it has had no account for this long.
    static constexpr std::size_t maxUnauthenticatedPerPeer = 32;
    static constexpr int unauthenticatedTimeoutMs = 10000;

    explicit BackendServer(Backend& backend, QObject* parent = nullptr, ConnectionLimits limits = {});
    ~BackendServer() override;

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
    ConnectionLimits _limits;
    GuardedTcpServer* _tcp = nullptr;
    std::map<int, QPointer<QWebSocket>> _listeners;
    QTimer _sweep;
    std::optional<QSslConfiguration> _tls;
};

} // namespace lumro::backend
