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

#include "backend/client_budget.h"
#include "backend/guarded_tcp_server.h"
#include "backend/send_progress.h"

namespace lumro::backend {

class Backend;
struct HttpResponse;

class BackendServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    static constexpr const char* listenPath = "/lumro/v1/listen";
    static constexpr std::size_t maxListenerConnections = ConnectionLimits{}.listenersTotal;
    // What a listener connection's socket reads in one go: a little more than the largest
    // message, so that one connection's frames, pings among them, take a bounded share of a step.
    static constexpr qint64 listenerReadChunk = 128 * 1024;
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

private Q_SLOTS:
    // A ping frame of the listener connection whose frame reader sends this was read.
    void pinged();

private:
    // The listener connection a WebSocket's frame reader belongs to.
    static constexpr const char* listenerProperty = "lumroListener";

    void acceptWebSockets();
    void accept(QWebSocket* socket);
    void receive(int id, const QString& text);
    // Closes a listener connection with a close frame; one that does not answer it is dropped.
    void closeListener(int id, QWebSocketProtocol::CloseCode code, const QString& reason);
    // Drops a listener connection at once.
    void dropListener(int id, const char* why);
    void closeUnauthenticated();
    void dropStalledListeners();
    // What the listener connection's client sent (frames: the frames just read, each a
    // message): past its share of a window, or its address's or account's, it is dropped and
    // its address held back.
    void meter(int id, int frames);
    // What the listener connection's own messages made the hub send.
    void chargeAnswer(int id, std::size_t bytes);
    // Drops the listener connection and holds its address back.
    void dropForBudget(int id, const char* why);
    // Forgets the listener connection (its socket stays open); its socket, if any.
    QPointer<QWebSocket> eraseListener(int id);

    struct Listener {
        QPointer<QWebSocket> socket;
        QPointer<QTcpSocket> carrier; // the connection it came on
        SendProgress progress;
        qint64 windowMs = 0;   // when its window of what the client may send began
        qint64 sentAtWindow = 0; // bytes the client had sent then
        qint64 sentCharged = 0;  // bytes counted in the listeners' step work
        int messages = 0;        // frames in the window
        std::string peer;
        std::string account;     // signed in to, if any
        bool dropping = false;   // for its budget, once the hub has returned
    };

    Backend& _backend;
    ConnectionLimits _limits;
    GuardedTcpServer* _tcp = nullptr;
    std::map<int, Listener> _listeners;
    ClientBudget _byAddress;
    ClientBudget _byAccount;
    // Connections handed to the WebSocket handshake, by peer address and port.
    std::map<std::pair<QString, quint16>, QPointer<QTcpSocket>> _upgrading;
    QElapsedTimer _clock;
    QTimer _sweep;
    std::optional<QSslConfiguration> _tls;
};

} // namespace lumro::backend
