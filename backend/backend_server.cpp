#include "backend/backend_server.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QLoggingCategory>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include "backend/backend.h"
#include "backend/listener_hub.h"

Q_DECLARE_LOGGING_CATEGORY(lcBackend)

namespace lumro::backend {

// Watches each connection for what it holds of the server while a request arrives: one that
// sends more than a request may hold, or whose unfinished requests together with those of its
// peer address (or of everyone) hold too much, is dropped; so is one that does not finish a
// request in time, and one left idle is closed. The HTTP parser reads each chunk whole, so
// this guard (connected first) sees every chunk once; BackendServer tells it when a request
// is whole, and an answer going out ends the time it is served.
class GuardedTcpServer : public QTcpServer {
public:
    GuardedTcpServer(const ConnectionLimits& limits, std::optional<QSslConfiguration> tls, QObject* parent)
        : QTcpServer(parent), _limits(limits), _tls(std::move(tls))
    {
        _clock.start();
        _sweep.setInterval(std::clamp(std::min(limits.requestMs, limits.idleMs) / 4, 50, 1000));
        connect(&_sweep, &QTimer::timeout, this, &GuardedTcpServer::sweep);
        _sweep.start();
    }

    // The request on socket was read whole: it is being served, or handed to the listener
    // WebSocket (which has limits of its own).
    void requestRead(QTcpSocket* socket, bool upgraded)
    {
        const auto it = _watched.find(socket);
        if (it == _watched.end()) {
            return;
        }
        if (upgraded) {
            // The handshake takes the socket's signals over; the watch ends here.
            forget(socket);
            return;
        }
        release(it->second);
        it->second.state = State::Serving;
    }

protected:
    void incomingConnection(qintptr handle) override
    {
        QTcpSocket* socket = makeSocket(handle);
        if (!socket) {
            return;
        }
        watch(socket);
        addPendingConnection(socket);
        Q_EMIT newConnection();
    }

private:
    enum class State { Idle, Receiving, Serving };
    struct Watched {
        QTcpSocket* socket = nullptr;
        std::string peer;
        State state = State::Idle;
        qint64 sinceMs = 0;     // of the state
        qint64 unfinished = 0;  // bytes of the request under way
    };

    // The socket of an accepted connection, or null. With a TLS configuration it is a
    // QSslSocket that starts the server handshake at once; it reads and counts only decrypted
    // bytes, and the rest of the server sees a QTcpSocket either way.
    QTcpSocket* makeSocket(qintptr handle)
    {
        QTcpSocket* socket = nullptr;
        if (_tls) {
            auto* secure = new QSslSocket(this);
            secure->setSslConfiguration(*_tls);
            socket = secure;
        } else {
            socket = new QTcpSocket(this);
        }
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return nullptr;
        }
        if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
            secure->startServerEncryption();
        }
        // Answers go out in several writes; without this each waits for the peer's ACK.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return socket;
    }

    void watch(QTcpSocket* socket)
    {
        _watched[socket] = Watched{socket, peerKey(socket->peerAddress()), State::Idle, _clock.elapsed(), 0};
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { received(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { answered(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
        connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    }

    void received(QTcpSocket* socket)
    {
        const auto it = _watched.find(socket);
        if (it == _watched.end()) {
            return;
        }
        Watched& w = it->second;
        if (w.state == State::Idle) {
            w.state = State::Receiving;
            w.sinceMs = _clock.elapsed();
        }
        const qint64 n = socket->bytesAvailable();
        w.unfinished += n;
        qint64& ofPeer = _unfinishedByPeer[w.peer];
        ofPeer += n;
        _unfinishedTotal += n;
        const qint64 requestLimit = _limits.requestBytes;
        if (w.unfinished > requestLimit) {
            drop(socket, "Dropping a connection whose request exceeds the size limit");
        } else if (ofPeer > _limits.unfinishedPerPeer) {
            drop(socket, "Dropping a connection: the unfinished requests of its address hold too much");
        } else if (_unfinishedTotal > _limits.unfinishedTotal) {
            drop(socket, "Dropping a connection: unfinished requests hold too much");
        }
    }

    void answered(QTcpSocket* socket)
    {
        const auto it = _watched.find(socket);
        if (it != _watched.end() && (it->second.state == State::Serving || it->second.state == State::Idle)) {
            it->second.state = State::Idle;
            it->second.sinceMs = _clock.elapsed();
        }
    }

    void sweep()
    {
        const qint64 now = _clock.elapsed();
        std::vector<QTcpSocket*> late;
        std::vector<QTcpSocket*> idle;
        for (const auto& [key, w] : _watched) {
            if (w.state == State::Receiving && now - w.sinceMs > _limits.requestMs) {
                late.push_back(w.socket);
            } else if (w.state == State::Idle && now - w.sinceMs > _limits.idleMs && w.socket->bytesToWrite() == 0) {
                idle.push_back(w.socket);
            }
        }
        for (QTcpSocket* socket : late) {
            drop(socket, "Dropping a connection that did not finish its request in time");
        }
        for (QTcpSocket* socket : idle) {
            forget(socket);
            socket->disconnectFromHost();
        }
    }

    void release(Watched& w)
    {
        if (w.unfinished == 0) {
            return;
        }
        const auto peer = _unfinishedByPeer.find(w.peer);
        if (peer != _unfinishedByPeer.end() && (peer->second -= w.unfinished) <= 0) {
            _unfinishedByPeer.erase(peer);
        }
        _unfinishedTotal -= w.unfinished;
        w.unfinished = 0;
    }

    void forget(QObject* socket)
    {
        const auto it = _watched.find(socket);
        if (it != _watched.end()) {
            release(it->second);
            _watched.erase(it);
        }
    }

    void drop(QTcpSocket* socket, const char* why)
    {
        qCWarning(lcBackend) << why;
        forget(socket);
        socket->abort();
    }

    ConnectionLimits _limits;
    std::optional<QSslConfiguration> _tls;
    std::map<const QObject*, Watched> _watched;
    std::map<std::string, qint64> _unfinishedByPeer;
    qint64 _unfinishedTotal = 0;
    QElapsedTimer _clock;
    QTimer _sweep;
};

namespace {

const char* methodName(QHttpServerRequest::Method m)
{
    switch (m) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    default:
        return "OTHER";
    }
}

QHttpServerResponder::StatusCode statusCode(int status)
{
    return static_cast<QHttpServerResponder::StatusCode>(status);
}

QCoro::Task<> serve(Backend& backend, HttpRequest request, std::shared_ptr<QHttpServerResponder> responder,
    QPointer<QTcpSocket> socket)
{
    HttpResponse response;
    try {
        response = co_await backend.handle(std::move(request));
    } catch (const std::exception& e) {
        response = HttpResponse::json(500, Value{{"error", "Internal error"}});
        qCWarning(lcBackend) << "Unhandled failure:" << e.what();
    }
    if (!socket) {
        co_return;
    }
    responder->writeStatusLine(statusCode(response.status));
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
        hasLength = hasLength || name == "Content-Length";
        responder->writeHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    if (!hasLength) {
        responder->writeHeader("Content-Length", QByteArray::number(response.body.size()));
    }
    responder->writeBody(response.body);
}

} // namespace

std::string peerKey(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    if (v4) {
        return QHostAddress(ipv4).toString().toStdString();
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) {
        return address.toString().toStdString();
    }
    Q_IPV6ADDR bytes = address.toIPv6Address();
    std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), quint8{0});
    return QHostAddress(bytes).toString().toStdString() + "/64";
}

BackendServer::BackendServer(Backend& backend, QObject* parent, ConnectionLimits limits)
    : QAbstractHttpServer(parent), _backend(backend), _limits(limits)
{
    if (_limits.requestBytes <= 0) {
        // Room for the request line and headers beside the largest body.
        _limits.requestBytes = static_cast<qint64>(_backend.config().maxBodyBytes) + 64 * 1024;
    }
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &BackendServer::acceptWebSockets);
    // A large fan-out goes out over several steps of the loop, which serves the sockets between them.
    _backend.listeners().deferWith([this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    });
    _sweep.setInterval(1000);
    connect(&_sweep, &QTimer::timeout, this, &BackendServer::closeUnauthenticated);
    _sweep.start();
}

BackendServer::~BackendServer()
{
    _backend.listeners().deferWith({});
}

quint16 BackendServer::start(const QHostAddress& address, quint16 port)
{
    auto* tcp = new GuardedTcpServer(_limits, _tls, this);
    if (!tcp->listen(address, port)) {
        qCWarning(lcBackend).noquote() << "Cannot listen on" << address.toString() << port << ":" << tcp->errorString();
        delete tcp;
        return 0;
    }
    _tcp = tcp;
    bind(tcp);
    return tcp->serverPort();
}

void BackendServer::useTls(const QSslConfiguration& configuration)
{
    _tls = configuration;
}

bool BackendServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const QByteArray path = request.url().path(QUrl::FullyEncoded).toUtf8();
    const bool upgrade = request.value("upgrade").toLower() == "websocket";
    if (_tcp) {
        _tcp->requestRead(socket, upgrade && path == listenPath);
    }
    if (upgrade) {
        // Returning true without answering hands the socket to the WebSocket handshake.
        return path == listenPath;
    }
    HttpRequest r;
    r.method = methodName(request.method());
    r.path = path.toStdString();
    r.peer = peerKey(socket->peerAddress());
    r.stillWanted = [guard = QPointer<QTcpSocket>(socket)] {
        return guard && guard->state() == QAbstractSocket::ConnectedState;
    };
    // Decoded to bytes, so that text that is not UTF-8 is refused rather than replaced.
    for (const auto& [k, v] : request.query().queryItems(QUrl::FullyEncoded)) {
        r.query.emplace_back(QByteArray::fromPercentEncoding(k.toUtf8()).toStdString(),
            QByteArray::fromPercentEncoding(v.toUtf8()).toStdString());
    }
    for (const auto& [k, v] : request.headers()) {
        r.headers[k.toLower().toStdString()] = v.toStdString();
    }
    r.body = request.body();
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    serve(_backend, std::move(r), std::move(responder), QPointer<QTcpSocket>(socket));
    return true;
}

void BackendServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket)
        .write(QByteArray(R"({"error":"Not found"})"), "application/json", QHttpServerResponder::StatusCode::NotFound);
}

// Each slot below is an entry from outside: nothing it throws may reach the event loop.
void BackendServer::acceptWebSockets()
{
    while (hasPendingWebSocketConnections()) {
        QWebSocket* socket = nextPendingWebSocketConnection().release();
        socket->setParent(this);
        try {
            accept(socket);
        } catch (const std::exception& e) {
            qCWarning(lcBackend) << "Cannot take a listener connection:" << e.what();
            socket->abort();
            socket->deleteLater();
        }
    }
}

void BackendServer::accept(QWebSocket* socket)
{
    ListenerHub& hub = _backend.listeners();
    if (hub.connectionCount() >= maxListenerConnections) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many listener connections"));
        socket->deleteLater();
        return;
    }
    // One address cannot hold many connections without an account: the oldest give way.
    const std::string peer = peerKey(socket->peerAddress());
    const std::vector<int> waiting = hub.unauthenticatedFrom(peer);
    for (std::size_t i = 0; i + maxUnauthenticatedPerPeer <= waiting.size(); ++i) {
        closeListener(waiting[i], QWebSocketProtocol::CloseCodePolicyViolated,
            QStringLiteral("too many connections without sign-in"));
    }
    socket->setMaxAllowedIncomingMessageSize(ListenerHub::maxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(ListenerHub::maxMessageBytes);
    QPointer<QWebSocket> guard(socket);
    auto id = std::make_shared<int>(0);
    *id = hub.open(
        [guard](const std::string& text) {
            if (guard) {
                guard->sendTextMessage(QString::fromStdString(text));
            }
        },
        peer,
        [this, id](const std::string& reason) {
            // The hub is still at work on the connection: it is closed once it has returned.
            QMetaObject::invokeMethod(
                this,
                [this, connection = *id, reason] {
                    closeListener(connection, QWebSocketProtocol::CloseCodePolicyViolated, QString::fromStdString(reason));
                },
                Qt::QueuedConnection);
        });
    const int connection = *id;
    _listeners[connection] = guard;
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this, connection](const QString& text) { receive(connection, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, connection, socket] {
        _backend.listeners().close(connection);
        _listeners.erase(connection);
        socket->deleteLater();
    });
}

void BackendServer::receive(int id, const QString& text)
{
    try {
        _backend.listeners().receive(id, text.toStdString());
    } catch (const std::exception& e) {
        qCWarning(lcBackend) << "Closing a listener connection whose message failed:" << e.what();
        closeListener(id, QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("the message could not be handled"));
    } catch (...) {
        qCWarning(lcBackend) << "Closing a listener connection whose message failed";
        closeListener(id, QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("the message could not be handled"));
    }
}

void BackendServer::closeListener(int id, QWebSocketProtocol::CloseCode code, const QString& reason)
{
    _backend.listeners().close(id);
    const auto it = _listeners.find(id);
    if (it == _listeners.end()) {
        return;
    }
    const QPointer<QWebSocket> socket = it->second;
    _listeners.erase(it);
    if (socket) {
        socket->close(code, reason);
        QTimer::singleShot(2000, socket, [socket] {
            if (socket) {
                socket->abort();
            }
        });
    }
}

void BackendServer::closeUnauthenticated()
{
    try {
        for (const int id : _backend.listeners().unauthenticatedFor(unauthenticatedTimeoutMs)) {
            closeListener(id, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not signed in in time"));
        }
    } catch (const std::exception& e) {
        qCWarning(lcBackend) << "Closing idle listener connections failed:" << e.what();
    }
}

} // namespace lumro::backend
