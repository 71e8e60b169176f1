/*
 * Joins Qt's HTTP server to a Backend and its listener hub. A plain request is translated, served
 * by a detached coroutine and answered through the TCP server by ticket; an upgrade at listenPath
 * becomes a listener entry under the id the hub gave it. What clients send, and what the hub sends
 * in answer, is charged to budgets by address and account, and a one-second timer drops stalled
 * connections and closes those not signed in. Each way of ending a connection tells the hub first
 * and then removes the entry. start() must succeed before requests are served, and useTls() must
 * come before it.
 */
#include "backend/backend_server.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>

#include "backend/backend.h"
#include "backend/listener_hub.h"

Q_DECLARE_LOGGING_CATEGORY(lcBackend)

namespace lumro::backend {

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

// Nobody awaits this task, so it catches failures itself and answers 500. It may outlive
// handleRequest(), hence the request by value and the QPointers: socket or server can be gone
// after the co_await, and then the response is discarded. The backend is a plain reference and
// must outlast the task.
QCoro::Task<> serve(Backend& backend, HttpRequest request, QPointer<GuardedTcpServer> tcp, QPointer<QTcpSocket> socket,
    std::uint64_t ticket)
{
    HttpResponse response;
    try {
        response = co_await backend.handle(std::move(request));
    } catch (const std::exception& e) {
        response = HttpResponse::json(500, Value{{"error", "Internal error"}});
        qCWarning(lcBackend) << "Unhandled failure:" << e.what();
    }
    if (socket && tcp) {
        tcp->answer(socket, ticket, std::move(response));
    }
}

} // namespace

// Both budgets take their limits in the order messages, bytes in, bytes out, which is also how
// ClientBudget::Use is filled in meter() and chargeAnswer().
BackendServer::BackendServer(Backend& backend, QObject* parent, ConnectionLimits limits)
    : QAbstractHttpServer(parent),
      _backend(backend),
      _limits(limits),
      _byAddress({limits.addressMessagesPerWindow, limits.addressBytesInPerWindow, limits.addressBytesOutPerWindow},
          limits.rateWindowMs),
      _byAccount({limits.accountMessagesPerWindow, limits.accountBytesInPerWindow, limits.accountBytesOutPerWindow},
          limits.rateWindowMs)
{
    // Zero or less means "derive it": with the default body limit this gives 1,048,576 + 65,536 =
    // 1,114,112 bytes.
    if (_limits.requestBytes <= 0) {
        // Room for the request line and headers beside the largest body.
        _limits.requestBytes = static_cast<qint64>(_backend.config().maxBodyBytes) + 64 * 1024;
    }
    _clock.start();
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &BackendServer::acceptWebSockets);
    // A large fan-out goes out over several steps of the loop, which serves the sockets between them.
    _backend.listeners().deferWith([this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    });
    // Listener connections count per account too: room is made from the account holding the most.
    _backend.listeners().observeAccounts([this](int connection, const std::string& uid) {
        const auto it = _listeners.find(connection);
        if (it == _listeners.end()) {
            return;
        }
        it->second.account = uid;
        // The account is kept in the entry even without a carrier, since the charges read it
        // there; admission knows a connection by its carrier alone.
        if (_tcp && it->second.carrier) {
            _tcp->admission().setAccount(it->second.carrier, uid);
        }
    });
    // What a connection's own messages make the server send counts in its client's budget.
    _backend.listeners().observeAnswers([this](int connection, std::size_t bytes) { chargeAnswer(connection, bytes); });
    // Making room spares the connections that follow a room.
    _backend.listeners().observeRooms([this](int connection, bool inRoom) {
        const auto it = _listeners.find(connection);
        if (_tcp && it != _listeners.end() && it->second.carrier) {
            _tcp->admission().setInRoom(it->second.carrier, inRoom);
        }
    });
    // Time limits are checked once a second, so a connection without sign-in is closed roughly 10
    // to 11 seconds after it became due to be counted, not at the exact moment.
    _sweep.setInterval(1000);
    connect(&_sweep, &QTimer::timeout, this, &BackendServer::closeUnauthenticated);
    _sweep.start();
}

BackendServer::~BackendServer()
{
    ListenerHub& hub = _backend.listeners();
    // The hooks capture this server, so they are removed before the loop below: closing a
    // connection must not call back into an object being destroyed or change the map while it is
    // walked.
    hub.deferWith({});
    hub.observeAccounts({});
    hub.observeAnswers({});
    hub.observeRooms({});
    // The hub outlives this server: none of its connections may keep a closer of it.
    for (const auto& [id, listener] : _listeners) {
        hub.close(id);
    }
    _listeners.clear();
}

quint16 BackendServer::start(const QHostAddress& address, quint16 port)
{
    auto* tcp = new GuardedTcpServer(_limits, _tls, this);
    // Connections the system completes while the loop is busy wait for it rather than fail
    // (the system lowers this to its own bound).
    tcp->setListenBacklogSize(4096);
    if (!tcp->listen(address, port)) {
        qCWarning(lcBackend).noquote() << "Cannot listen on" << address.toString() << port << ":" << tcp->errorString();
        // _tcp is set only after listening has succeeded, because the rest of the class takes a
        // non-null pointer to mean that connections are being served.
        delete tcp;
        return 0;
    }
    _tcp = tcp;
    bind(tcp);
    return tcp->serverPort();
}

void BackendServer::useTls(const QSslConfiguration& configuration)
{
    // Read by start() when it creates the TCP server; one already listening is not changed.
    _tls = configuration;
}

// Returning false makes Qt call missingHandler(), which answers 404. That happens to an upgrade at
// any other path, and to requests while there is no TCP server.
bool BackendServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const QByteArray path = request.url().path(QUrl::FullyEncoded).toUtf8();
    const bool upgrade = request.value("upgrade").toLower() == "websocket";
    if (_tcp) {
        _tcp->requestRead(socket, upgrade && path == listenPath);
    }
    if (upgrade) {
        if (path == listenPath) {
            // The listener made of it is told its connection by the peer's address and port.
            if (_upgrading.size() > 1024) {
                std::erase_if(_upgrading, [](const auto& entry) { return !entry.second; });
            }
            _upgrading[{socket->peerAddress().toString(), socket->peerPort()}] = socket;
        }
        // Returning true without answering hands the socket to the WebSocket handshake.
        return path == listenPath;
    }
    HttpRequest r;
    r.method = methodName(request.method());
    r.path = path.toStdString();
    r.peer = peerKey(socket->peerAddress());
    // Lets a handler ask whether the client is still connected. The QPointer covers a socket
    // deleted in the meantime.
    r.stillWanted = [guard = QPointer<QTcpSocket>(socket)] {
        return guard && guard->state() == QAbstractSocket::ConnectedState;
    };
    // Decoded to bytes, so that text that is not UTF-8 is refused rather than replaced.
    for (const auto& [k, v] : request.query().queryItems(QUrl::FullyEncoded)) {
        r.query.emplace_back(QByteArray::fromPercentEncoding(k.toUtf8()).toStdString(),
            QByteArray::fromPercentEncoding(v.toUtf8()).toStdString());
    }
    for (const auto& [k, v] : request.headers()) {
        // Names are stored in lower case, the form in which Backend looks them up. If a name comes
        // twice, the later value replaces the earlier.
        r.headers[k.toLower().toStdString()] = v.toStdString();
    }
    r.body = request.body();
    if (!_tcp) {
        return false;
    }
    // The ticket is taken before serving starts, because a QCoro task runs at once up to its first
    // suspension and may answer before this function returns. Without a ticket the request is not
    // served, yet it counts as handled, its responder having been passed on.
    const auto ticket = _tcp->expectAnswer(socket, makeResponder(request, socket));
    if (ticket) {
        serve(_backend, std::move(r), QPointer<GuardedTcpServer>(_tcp), QPointer<QTcpSocket>(socket), *ticket);
    }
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
    // One signal may stand for several waiting sockets, so the queue is emptied. release() gives
    // up the unique_ptr's ownership, and the server becomes the socket's parent.
    while (hasPendingWebSocketConnections()) {
        QWebSocket* socket = nextPendingWebSocketConnection().release();
        socket->setParent(this);
        try {
            accept(socket);
        } catch (const std::exception& e) {
            qCWarning(lcBackend) << "Cannot take a listener connection:" << e.what();
            // accept() may have thrown before it connected the disconnected signal, so the
            // socket's deletion is arranged here.
            socket->abort();
            socket->deleteLater();
        }
    }
}

void BackendServer::accept(QWebSocket* socket)
{
    ListenerHub& hub = _backend.listeners();
    // The connection it came on, which holds its unsent bytes (with TLS, encrypted ones too).
    QPointer<QTcpSocket> carrier;
    if (const auto it = _upgrading.find({socket->peerAddress().toString(), socket->peerPort()}); it != _upgrading.end()) {
        carrier = it->second;
        _upgrading.erase(it);
    }
    const auto refuse = [socket](const char* reason) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QString::fromLatin1(reason));
        socket->deleteLater();
    };
    using Verdict = ConnectionAdmission::ListenerVerdict;
    // Admission decides when the carrier is known. Otherwise only the total is checked: at
    // listenersTotal connections the next one is refused.
    const Verdict verdict = carrier && _tcp ? _tcp->admission().admitListener(carrier)
        : hub.connectionCount() >= _limits.listenersTotal ? Verdict::Full
                                                          : Verdict::Admitted;
    if (verdict == Verdict::PeerFull) {
        // Signed in to any number of accounts, one address takes no more than its share.
        refuse("too many listener connections from one address");
        return;
    }
    if (verdict == Verdict::Full) {
        refuse("too many listener connections");
        return;
    }
    // One address cannot hold many connections without an account: the oldest give way.
    const std::string peer = peerKey(socket->peerAddress());
    const std::vector<int> waiting = hub.unauthenticatedFrom(peer);
    // Leaves room for the new connection within the limit of 32: with 32 waiting, one is closed;
    // with 34, three are. The ids are in a local vector, so closing connections does not disturb
    // the loop.
    for (std::size_t i = 0; i + maxUnauthenticatedPerPeer <= waiting.size(); ++i) {
        closeListener(waiting[i], QWebSocketProtocol::CloseCodePolicyViolated,
            QStringLiteral("too many connections without sign-in"));
    }
    socket->setMaxAllowedIncomingMessageSize(ListenerHub::maxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(ListenerHub::maxMessageBytes);
    QPointer<QWebSocket> guard(socket);
    const auto unsent = [guard, carrier]() -> qint64 {
        return carrier ? unsentBytes(carrier) : guard ? guard->bytesToWrite() : 0;
    };
    // The closer is built before open() returns the id, so it reads the id through this shared
    // value, filled in by the assignment.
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
        },
        [unsent]() -> std::size_t { return static_cast<std::size_t>(unsent()); });
    const int connection = *id;
    Listener& listener = _listeners[connection];
    listener.socket = guard;
    listener.carrier = carrier;
    listener.windowMs = _clock.elapsed();
    listener.peer = peer;
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this, connection](const QString& text) { receive(connection, text); });
    // Runs whenever bytes have left. Once the backlog is down to what the hub allows, the hub is
    // told that it can go on sending. An exception closes this one connection instead of reaching
    // the event loop.
    const auto progressed = [this, connection, unsent] {
        try {
            if (static_cast<std::size_t>(unsent()) <= ListenerHub::unsentBytesAllowed) {
                _backend.listeners().drained(connection);
            }
        } catch (const std::exception& e) {
            qCWarning(lcBackend) << "Closing a listener connection whose messages failed:" << e.what();
            closeListener(connection, QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("internal error"));
        }
    };
    connect(socket, &QWebSocket::bytesWritten, this, progressed);
    if (carrier) {
        // The hand-over cut every connection of the carrier's signals: what the client sends is
        // watched again from here, read a bounded chunk at a time.
        carrier->setReadBufferSize(listenerReadChunk);
        // Zero frames: the bytes are charged as they arrive, so a long message counts before it is
        // complete.
        connect(carrier, &QTcpSocket::readyRead, this, [this, connection] { meter(connection, 0); });
        if (auto* secure = qobject_cast<QSslSocket*>(carrier.data())) {
            // With TLS the carrier also holds encrypted bytes, so their departure has to trigger
            // the same check.
            connect(secure, &QSslSocket::encryptedBytesWritten, this, progressed);
        }
        if (_tcp) {
            _tcp->admission().setCloser(carrier, [this, connection] {
                dropListener(connection, "Closing a listener connection to make room for other clients");
            });
        }
    }
    // Also runs after closeListener() or dropListener(), when the entry is already gone; what
    // remains then is deleting the socket.
    connect(socket, &QWebSocket::disconnected, this, [this, connection, socket] {
        _backend.listeners().close(connection);
        eraseListener(connection);
        socket->deleteLater();
    });
    // Every frame counts as a message. Qt answers a ping without a word: its frame reader, a
    // child of the socket, tells it.
    const auto frame = [this, connection] { meter(connection, 1); };
    // Frames are counted, not whole messages: a text sent in three fragments costs three.
    connect(socket, &QWebSocket::textFrameReceived, this, frame);
    connect(socket, &QWebSocket::binaryFrameReceived, this, frame);
    connect(socket, &QWebSocket::pong, this, frame);
    bool pingsCounted = false;
    for (QObject* reader : socket->findChildren<QObject*>(Qt::FindDirectChildrenOnly)) {
        // The signal is looked up by name at run time, and indexOfSignal() gives -1 for a child
        // that lacks it. A connection made through QMetaMethod cannot capture the id, so the id
        // travels as a property of the reader, which pinged() reads from its sender.
        const int ping = reader->metaObject()->indexOfSignal("pingReceived(QByteArray)");
        if (ping >= 0) {
            reader->setProperty(listenerProperty, connection);
            connect(reader, reader->metaObject()->method(ping), this,
                metaObject()->method(metaObject()->indexOfSlot("pinged()")));
            pingsCounted = true;
        }
    }
    if (!pingsCounted) {
        qCWarning(lcBackend) << "Pings of listener connections go uncounted: no frame reader tells them";
    }
}

// The socket pointer is copied before the erase destroys the entry. An unknown id gives a null
// pointer, so ending a connection twice does no harm here.
QPointer<QWebSocket> BackendServer::eraseListener(int id)
{
    const auto it = _listeners.find(id);
    if (it == _listeners.end()) {
        return {};
    }
    QPointer<QWebSocket> socket = it->second.socket;
    _listeners.erase(it);
    return socket;
}

void BackendServer::pinged()
{
    if (const QObject* reader = sender()) {
        meter(reader->property(listenerProperty).toInt(), 1);
    }
}

// Called for arriving bytes with 0 frames and for each frame with 1. A connection without a
// carrier, or one already due to be dropped, is not metered.
void BackendServer::meter(int id, int frames)
{
    const auto it = _listeners.find(id);
    if (it == _listeners.end() || !it->second.carrier || it->second.dropping) {
        return;
    }
    Listener& l = it->second;
    const qint64 now = _clock.elapsed();
    const qint64 sent = bytesReceived(l.carrier);
    // A new window starts from the running total instead of resetting it: if 5000 bytes had come
    // by then and 7000 have come later, the window holds 2000.
    if (now - l.windowMs >= _limits.rateWindowMs) {
        l.windowMs = now;
        l.sentAtWindow = sent;
        l.messages = 0;
    }
    // Only bytes that came since the last charge count, so the calls for data and for frames do
    // not charge them twice. If 1000 bytes were charged on arrival, the frame they complete adds
    // one message and 0 bytes.
    const qint64 bytes = std::max<qint64>(sent - l.sentCharged, 0);
    if (bytes > 0) {
        _backend.listeners().chargeWork(static_cast<std::size_t>(bytes));
        l.sentCharged = sent;
    }
    l.messages += frames;
    const ClientBudget::Use use{frames, bytes, 0};
    // The connection's own limits come first, then the address, then the account; the first one
    // exceeded ends the chain. Reaching a limit exactly is allowed. dropForBudget() erases the
    // entry, so l must not be used after it.
    if (sent - l.sentAtWindow > _limits.listenerBytesPerWindow || l.messages > _limits.listenerMessagesPerWindow) {
        dropForBudget(id, "Dropping a listener connection whose client sends too much");
    } else if (!_byAddress.charge(l.peer, use, now)) {
        dropForBudget(id, "Dropping a listener connection whose address sends too much");
    } else if (!l.account.empty() && !_byAccount.charge(l.account, use, now)) {
        dropForBudget(id, "Dropping a listener connection whose account sends too much");
    }
}

// Charges bytes out to the address and, if signed in, to the account; the connection has no limit
// of its own for these. An address over its budget ends the check before the account is charged.
void BackendServer::chargeAnswer(int id, std::size_t bytes)
{
    const auto it = _listeners.find(id);
    if (it == _listeners.end() || it->second.dropping) {
        return;
    }
    Listener& l = it->second;
    const qint64 now = _clock.elapsed();
    const ClientBudget::Use use{0, 0, static_cast<std::int64_t>(bytes)};
    const char* why = !_byAddress.charge(l.peer, use, now) ? "Dropping a listener connection whose address asks for too much"
        : !l.account.empty() && !_byAccount.charge(l.account, use, now)
        ? "Dropping a listener connection whose account asks for too much"
        : nullptr;
    if (why) {
        // The hub is still at work on the connection: it is dropped once the hub has returned.
        l.dropping = true;
        // The dropping flag stops further charges until the queued call runs. The id is captured
        // rather than the entry, which may be gone by then, and why points to a string literal, so
        // it stays valid.
        QMetaObject::invokeMethod(this, [this, id, why] { dropForBudget(id, why); }, Qt::QueuedConnection);
    }
}

void BackendServer::dropForBudget(int id, const char* why)
{
    const auto it = _listeners.find(id);
    if (it == _listeners.end()) {
        return;
    }
    if (_tcp) {
        // Must come before dropListener(), which erases the entry holding the peer.
        _tcp->admission().holdBack(it->second.peer);
    }
    dropListener(id, why);
}

// Messages can still arrive for a connection already removed, hence the lookup. A failure in the
// hub, of whatever exception type, costs the sender its connection and leaves the others running.
void BackendServer::receive(int id, const QString& text)
{
    if (!_listeners.contains(id)) {
        return; // dropped by its meter
    }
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
    // The hub and the map let go first, so nothing more is sent or metered for this id while the
    // close handshake is under way.
    _backend.listeners().close(id);
    const QPointer<QWebSocket> socket = eraseListener(id);
    if (socket) {
        socket->close(code, reason);
        // The socket is the timer's context, so a socket deleted within the two seconds cancels
        // the abort.
        QTimer::singleShot(2000, socket, [socket] {
            if (socket) {
                socket->abort();
            }
        });
    }
}

void BackendServer::dropListener(int id, const char* why)
{
    qCWarning(lcBackend) << why;
    // Same order as in closeListener(), but abort() sends no close frame and does not wait for the
    // client.
    _backend.listeners().close(id);
    if (const QPointer<QWebSocket> socket = eraseListener(id)) {
        socket->abort();
    }
}

void BackendServer::dropStalledListeners()
{
    const qint64 now = _clock.elapsed();
    const SendProgress::Rule rule{_limits.stalledMs, _limits.minTakenBytes};
    // Ids are collected first because dropListener() erases from the map this loop walks.
    std::vector<int> stalled;
    for (auto& [id, l] : _listeners) {
        if (l.socket && l.carrier
            && l.progress.stalled(l.carrier, static_cast<qint64>(_backend.listeners().waitingBytes(id)), now, rule)) {
            stalled.push_back(id);
        }
    }
    for (const int id : stalled) {
        dropListener(id, "Dropping a listener connection whose client does not take its messages");
    }
}

// The sweep timer's slot. Stalled connections go first, then both budgets are swept, then
// connections too long without an account get a close frame. A failure in that last step is
// logged, and the next tick tries again.
void BackendServer::closeUnauthenticated()
{
    dropStalledListeners();
    _byAddress.sweep(_clock.elapsed());
    _byAccount.sweep(_clock.elapsed());
    try {
        for (const int id : _backend.listeners().unauthenticatedFor(unauthenticatedTimeoutMs)) {
            closeListener(id, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not signed in in time"));
        }
    } catch (const std::exception& e) {
        qCWarning(lcBackend) << "Closing idle listener connections failed:" << e.what();
    }
}

} // namespace lumro::backend
