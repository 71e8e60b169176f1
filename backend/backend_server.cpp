#include "backend/backend_server.h"

#include <memory>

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

namespace {

// Connections that send more than the limit before the server answers are dropped while the
// request arrives, so an oversized body cannot exhaust memory. The HTTP parser reads each
// chunk whole, so this guard (connected first) sees every chunk once; an answer going out
// marks the end of a request and starts the count again.
// With a TLS configuration each connection is a QSslSocket that starts the server handshake
// at once; it reads and counts only decrypted bytes, and the rest of the server sees a
// QTcpSocket either way.
class GuardedTcpServer : public QTcpServer {
public:
    GuardedTcpServer(qint64 limit, std::optional<QSslConfiguration> tls, QObject* parent)
        : QTcpServer(parent), _limit(limit), _tls(std::move(tls))
    {
    }

protected:
    void incomingConnection(qintptr handle) override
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
            return;
        }
        if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
            secure->startServerEncryption();
        }
        // Answers go out in several writes; without this each waits for the peer's ACK.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto received = std::make_shared<qint64>(0);
        const qint64 limit = _limit;
        connect(socket, &QTcpSocket::readyRead, socket, [socket, received, limit] {
            *received += socket->bytesAvailable();
            if (*received > limit) {
                qCWarning(lcBackend) << "Dropping a connection whose request exceeds the size limit";
                socket->abort();
            }
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [received] { *received = 0; });
        addPendingConnection(socket);
        Q_EMIT newConnection();
    }

private:
    qint64 _limit;
    std::optional<QSslConfiguration> _tls;
};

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

BackendServer::BackendServer(Backend& backend, QObject* parent) : QAbstractHttpServer(parent), _backend(backend)
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &BackendServer::acceptWebSockets);
    _sweep.setInterval(1000);
    connect(&_sweep, &QTimer::timeout, this, &BackendServer::closeUnauthenticated);
    _sweep.start();
}

quint16 BackendServer::start(const QHostAddress& address, quint16 port)
{
    // Room for the request line and headers beside the largest body.
    auto* tcp = new GuardedTcpServer(static_cast<qint64>(_backend.config().maxBodyBytes) + 64 * 1024, _tls, this);
    if (!tcp->listen(address, port)) {
        qCWarning(lcBackend).noquote() << "Cannot listen on" << address.toString() << port << ":" << tcp->errorString();
        delete tcp;
        return 0;
    }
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
    if (request.value("upgrade").toLower() == "websocket") {
        // Returning true without answering hands the socket to the WebSocket handshake.
        return path == listenPath;
    }
    HttpRequest r;
    r.method = methodName(request.method());
    r.path = path.toStdString();
    for (const auto& [k, v] : request.query().queryItems(QUrl::FullyDecoded)) {
        r.query.emplace_back(k.toStdString(), v.toStdString());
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
    const std::string peer = socket->peerAddress().toString().toStdString();
    const std::vector<int> waiting = hub.unauthenticatedFrom(peer);
    for (std::size_t i = 0; i + maxUnauthenticatedPerPeer <= waiting.size(); ++i) {
        closeListener(waiting[i], QWebSocketProtocol::CloseCodePolicyViolated,
            QStringLiteral("too many connections without sign-in"));
    }
    socket->setMaxAllowedIncomingMessageSize(ListenerHub::maxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(ListenerHub::maxMessageBytes);
    QPointer<QWebSocket> guard(socket);
    const int id = hub.open(
        [guard](const std::string& text) {
            if (guard) {
                guard->sendTextMessage(QString::fromStdString(text));
            }
        },
        peer);
    _listeners[id] = guard;
    connect(socket, &QWebSocket::textMessageReceived, this, [this, id](const QString& text) { receive(id, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, id, socket] {
        _backend.listeners().close(id);
        _listeners.erase(id);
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
