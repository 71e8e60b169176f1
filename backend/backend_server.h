// The network face of Backend: HTTP requests on one address and port, and the listener
// WebSocket on the same port at listenPath.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace lumro::backend {

class Backend;
struct HttpResponse;
class GuardedTcpServer;

// The client a peer address stands for in per-address limits: an IPv4 address (also one
// mapped into IPv6) as it is, an IPv6 address by its /64 network, which one client holds whole.
[[nodiscard]] std::string peerKey(const QHostAddress& address);

// What connections may hold of the server: their number, their requests before they are
// whole and their answers before the client takes them.
struct ConnectionLimits {
    qint64 requestBytes = 0; // one request's line, headers and body; 0: the body limit plus 64 KiB
    // Bytes of requests not yet whole, of one peer address and of all together; a connection
    // whose bytes go past either is dropped.
    qint64 unfinishedPerPeer = 8 * 1024 * 1024;
    qint64 unfinishedTotal = 64 * 1024 * 1024;
    int requestMs = 30000; // from a request's first byte to its last
    int idleMs = 60000;    // without a request under way or an answer going out
    // Open connections (listeners among them) of one peer address and of all together; one
    // past either is closed at once. The total is lowered to 3/4 of the open-file limit less
    // 64, and the share of an address then to a tenth of the total (at least 16).
    int connectionsPerPeer = 256;
    int connectionsTotal = 4096;
    // From accepting a connection (its TLS handshake included), and from a request's first
    // byte, to the end of the request line.
    int requestLineMs = 10000;
    // An answer whose bytes wait without the client taking any of them for this long ends
    // its connection; so does a listener connection whose messages wait as long. A stored
    // file going out (which holds at most two of its 64 KiB chunks) waits longer: a player
    // that pauses stops reading.
    int stalledMs = 10000;
    int streamStalledMs = 300000;
    // Answers of one connection's requests (sent one behind another) that wait for the one
    // going out: their number and their bytes; a connection past either is dropped.
    int waitingAnswers = 16;
    qint64 waitingAnswerBytes = 16 * 1024 * 1024;
    // Listener connections of one peer address, with or without an account; one past it is
    // closed with code 1008.
    std::size_t listenersPerPeer = 96;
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
    void dropStalledListeners();
    // Forgets the listener connection (its socket stays open); its socket, if any.
    QPointer<QWebSocket> eraseListener(int id);

    struct Listener {
        QPointer<QWebSocket> socket;
        std::string peer;
        qint64 progressMs = 0; // when its waiting bytes last shrank, or began to wait
        std::function<qint64()> unsent;
        QPointer<QTcpSocket> carrier; // the connection it came on
        qint64 lastQueued = 0;        // of its bytes in the system, at the last look
    };

    Backend& _backend;
    ConnectionLimits _limits;
    GuardedTcpServer* _tcp = nullptr;
    std::map<int, Listener> _listeners;
    std::map<std::string, std::size_t> _listenersByPeer;
    // Connections handed to the WebSocket handshake, by peer address and port.
    std::map<std::pair<QString, quint16>, QPointer<QTcpSocket>> _upgrading;
    QElapsedTimer _clock;
    QTimer _sweep;
    std::optional<QSslConfiguration> _tls;
};

} // namespace lumro::backend
