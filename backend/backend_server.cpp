#include "backend/backend_server.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace {

// What the socket holds that its peer has not taken: with TLS also the bytes already encrypted.
qint64 unsentBytes(const QTcpSocket* socket)
{
    const auto* secure = qobject_cast<const QSslSocket*>(socket);
    return socket->bytesToWrite() + (secure ? secure->encryptedBytesToWrite() : 0);
}

// What the system holds of the socket's bytes that the peer has not acknowledged yet.
qint64 systemQueued(const QTcpSocket* socket)
{
    int queued = 0;
    const qintptr fd = socket->socketDescriptor();
    return fd >= 0 && ::ioctl(static_cast<int>(fd), SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// Whether the peer took some of the socket's bytes since the last look: what the system
// holds for it shrank. lastQueued keeps the last look.
bool peerTookBytes(const QTcpSocket* socket, qint64& lastQueued)
{
    const qint64 queued = systemQueued(socket);
    const bool took = queued < lastQueued;
    lastQueued = queued;
    return took;
}

} // namespace

// Watches each connection for what it holds of the server. Connections are counted per peer
// address and in all, and one past either bound is closed as it comes; so is every one while
// open files run short, and accepting pauses until some close. While a request arrives, one
// that sends more than a request may hold, or whose unfinished requests together with those
// of its peer address (or of everyone) hold too much, is dropped; so is one that does not send
// its request line, or finish its request, in time, and one left idle is closed. The HTTP
// parser reads each chunk whole, so this guard (connected first) sees every chunk once;
// BackendServer tells it when a request is whole. Answers go out through it in the order of
// their requests, a stored file read as the client takes it; a connection whose answers the
// client does not take is dropped.
class GuardedTcpServer : public QTcpServer {
public:
    GuardedTcpServer(const ConnectionLimits& limits, std::optional<QSslConfiguration> tls, QObject* parent)
        : QTcpServer(parent), _limits(limits), _tls(std::move(tls)), _totalCap(limits.connectionsTotal)
    {
        _clock.start();
        // Room below the open-file limit for the database, stored files going out and the
        // runtime's own descriptors.
        if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            _fdCeiling = static_cast<qintptr>(files.rlim_cur) - fdReserve;
            _totalCap = std::min<qint64>(_totalCap, std::max<qint64>(_fdCeiling * 3 / 4, 1));
        }
        // Under a low limit a handful of addresses together still leave room for others.
        _perPeerCap = std::min<qint64>(limits.connectionsPerPeer, std::max<qint64>(_totalCap / 10, 16));
        const int shortest = std::min({limits.requestMs, limits.idleMs, limits.requestLineMs, limits.stalledMs});
        _sweep.setInterval(std::clamp(shortest / 4, 50, 1000));
        connect(&_sweep, &QTimer::timeout, this, &GuardedTcpServer::sweep);
        _sweep.start();
        // Out of open files (EMFILE, ENFILE): wait for some to close, or a second, rather than
        // try again at once.
        connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) { pause(); });
        _resume.setSingleShot(true);
        _resume.setInterval(1000);
        connect(&_resume, &QTimer::timeout, this, &GuardedTcpServer::resume);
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

    // Keeps the answer's place among those of the connection's earlier requests; null when the
    // connection is gone or was dropped for holding too many.
    std::optional<std::uint64_t> expectAnswer(QTcpSocket* socket, QHttpServerResponder responder)
    {
        const auto it = _watched.find(socket);
        if (it == _watched.end()) {
            socket->abort();
            return std::nullopt;
        }
        Watched& w = it->second;
        if (w.answers.size() >= static_cast<std::size_t>(_limits.waitingAnswers)) {
            drop(socket, "Dropping a connection whose requests wait for too many answers");
            return std::nullopt;
        }
        const std::uint64_t ticket = w.nextTicket++;
        w.answers.push_back(Answer{ticket, std::make_unique<QHttpServerResponder>(std::move(responder)), std::nullopt});
        return ticket;
    }

    void answer(QTcpSocket* socket, std::uint64_t ticket, HttpResponse response)
    {
        const auto it = _watched.find(socket);
        if (it == _watched.end()) {
            return;
        }
        Watched& w = it->second;
        const auto a = std::find_if(w.answers.begin(), w.answers.end(), [&](const Answer& x) { return x.ticket == ticket; });
        if (a == w.answers.end()) {
            return;
        }
        w.waitingBytes += response.body.size();
        a->response = std::move(response);
        if (!pump(w)) {
            return;
        }
        if (w.waitingBytes > _limits.waitingAnswerBytes) {
            drop(socket, "Dropping a connection whose answers wait with too many bytes");
        }
    }

    [[nodiscard]] qint64 openConnections() const { return _open; }

protected:
    void incomingConnection(qintptr handle) override
    {
        if (_fdCeiling > 0 && handle >= _fdCeiling) {
            // Few open files are left: this one goes, and accepting waits for others to close.
            ::close(static_cast<int>(handle));
            ++_refused;
            pause();
            return;
        }
        const std::string peer = peerOf(handle);
        const auto ofPeer = _openByPeer.find(peer);
        if (_open >= _totalCap || (ofPeer != _openByPeer.end() && ofPeer->second >= _perPeerCap)) {
            ::close(static_cast<int>(handle));
            ++_refused;
            return;
        }
        QTcpSocket* socket = makeSocket(handle);
        if (!socket) {
            ::close(static_cast<int>(handle));
            return;
        }
        count(socket, peer);
        watch(socket, peer);
        addPendingConnection(socket);
        Q_EMIT newConnection();
    }

private:
    // Descriptors kept free of connections, the bytes the socket may hold of answers before
    // the next waits, and the chunks a stored file is read in (the next when the socket holds
    // less than one).
    static constexpr qintptr fdReserve = 64;
    static constexpr qint64 socketHighWater = 256 * 1024;
    static constexpr qint64 streamChunk = 64 * 1024;
    // Connections closed between two returns of freed memory to the system.
    static constexpr int trimAfterClosed = 256;

    enum class State { Fresh, Idle, Receiving, Serving };
    struct Answer {
        std::uint64_t ticket = 0;
        std::unique_ptr<QHttpServerResponder> responder;
        std::optional<HttpResponse> response; // none while it is being served
    };
    struct Watched {
        QTcpSocket* socket = nullptr;
        std::string peer;
        State state = State::Fresh;
        qint64 sinceMs = 0;         // of the state
        qint64 unfinished = 0;      // bytes of the request under way
        bool lineSeen = false;      // of the request under way
        std::deque<Answer> answers; // in the order of their requests
        std::uint64_t nextTicket = 0;
        qint64 waitingBytes = 0;           // of served answers not yet written
        std::unique_ptr<QIODevice> stream; // the front answer's file, going out
        qint64 streamLeft = 0;
        qint64 progressMs = 0; // when the client last took written bytes, or the first went out
        qint64 lastQueued = 0; // of its bytes in the system, at the last sweep
    };

    static std::string peerOf(qintptr handle)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (::getpeername(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return {};
        }
        return peerKey(QHostAddress(reinterpret_cast<const sockaddr*>(&address)));
    }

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

    // Counted until the socket is closed, also after a WebSocket handshake takes it over.
    void count(QTcpSocket* socket, const std::string& peer)
    {
        _counted.emplace(socket, peer);
        ++_open;
        ++_openByPeer[peer];
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { uncount(socket); });
        connect(socket, &QObject::destroyed, this, [this, socket] { uncount(socket); });
    }

    void uncount(const QObject* socket)
    {
        const auto it = _counted.find(socket);
        if (it == _counted.end()) {
            return;
        }
        const auto peer = _openByPeer.find(it->second);
        if (peer != _openByPeer.end() && --peer->second <= 0) {
            _openByPeer.erase(peer);
        }
        _counted.erase(it);
        --_open;
        ++_closedSinceTrim;
        resume();
    }

    void pause()
    {
        if (!_paused) {
            _paused = true;
            pauseAccepting();
            qCWarning(lcBackend) << "Out of open files: accepting waits until connections close";
        }
        _resume.start();
    }

    void resume()
    {
        if (_paused) {
            _paused = false;
            _resume.stop();
            resumeAccepting();
        }
    }

    void watch(QTcpSocket* socket, const std::string& peer)
    {
        Watched w;
        w.socket = socket;
        w.peer = peer;
        w.sinceMs = _clock.elapsed();
        _watched.emplace(socket, std::move(w));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { received(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { answered(socket); });
        if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
            connect(secure, &QSslSocket::encryptedBytesWritten, this, [this, socket] { answered(socket); });
        }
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
        if (w.state == State::Idle || w.state == State::Fresh) {
            w.state = State::Receiving;
            w.sinceMs = _clock.elapsed();
            w.lineSeen = false;
        }
        const qint64 n = socket->bytesAvailable();
        if (!w.lineSeen) {
            w.lineSeen = socket->peek(std::min<qint64>(n, 64 * 1024)).contains('\n');
        }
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
        if (it == _watched.end()) {
            return;
        }
        Watched& w = it->second;
        w.progressMs = _clock.elapsed();
        if (!pump(w)) {
            return;
        }
        if (w.answers.empty() && (w.state == State::Serving || w.state == State::Idle)) {
            w.state = State::Idle;
            w.sinceMs = _clock.elapsed();
        }
    }

    // Writes what is ready of the connection's answers, in order, as far as the socket takes
    // them; false when the connection was dropped.
    bool pump(Watched& w)
    {
        QTcpSocket* socket = w.socket;
        while (!w.answers.empty()) {
            Answer& a = w.answers.front();
            if (w.stream) {
                while (w.streamLeft > 0 && unsentBytes(socket) < streamChunk) {
                    const QByteArray chunk = w.stream->read(std::min(streamChunk, w.streamLeft));
                    if (chunk.isEmpty()) {
                        drop(socket, "Dropping a connection: a stored file going out could no longer be read");
                        return false;
                    }
                    a.responder->writeBody(chunk);
                    w.streamLeft -= chunk.size();
                }
                if (w.streamLeft > 0) {
                    return true;
                }
                w.stream.reset();
                w.answers.pop_front();
                continue;
            }
            if (!a.response || unsentBytes(socket) >= socketHighWater) {
                return true;
            }
            if (unsentBytes(socket) == 0) {
                w.progressMs = _clock.elapsed();
            }
            HttpResponse& r = *a.response;
            w.waitingBytes -= r.body.size();
            a.responder->writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(r.status));
            bool hasLength = false;
            for (const auto& [name, value] : r.headers) {
                hasLength = hasLength || name == "Content-Length";
                a.responder->writeHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
            }
            if (!hasLength) {
                a.responder->writeHeader("Content-Length", QByteArray::number(r.stream ? r.streamLength : r.body.size()));
            }
            if (r.stream && r.streamLength > 0) {
                w.stream = r.stream();
                w.streamLeft = r.streamLength;
                if (!w.stream) {
                    drop(socket, "Dropping a connection: a stored file to send could no longer be read");
                    return false;
                }
                a.responder->writeBody(QByteArray());
                continue;
            }
            a.responder->writeBody(r.body);
            w.answers.pop_front();
        }
        return true;
    }

    void sweep()
    {
        const qint64 now = _clock.elapsed();
        std::vector<std::pair<QTcpSocket*, const char*>> late;
        std::vector<QTcpSocket*> idle;
        for (auto& [key, w] : _watched) {
            const qint64 in = now - w.sinceMs;
            if (peerTookBytes(w.socket, w.lastQueued)) {
                w.progressMs = now;
            }
            const bool writing = w.stream || unsentBytes(w.socket) > 0 || w.lastQueued > 0;
            // A stored file going out holds little of the server: a player that pauses may wait longer.
            const int stalled = w.stream ? _limits.streamStalledMs : _limits.stalledMs;
            if (writing && now - w.progressMs > stalled) {
                late.emplace_back(w.socket, "Dropping a connection whose client does not take its answer");
            } else if (w.state == State::Fresh && in > std::min(_limits.requestLineMs, _limits.idleMs)) {
                late.emplace_back(w.socket, "Dropping a connection that sent no request in time");
            } else if (w.state == State::Receiving
                && ((!w.lineSeen && in > _limits.requestLineMs) || in > _limits.requestMs)) {
                late.emplace_back(w.socket, "Dropping a connection that did not finish its request in time");
            } else if (w.state == State::Idle && in > _limits.idleMs && !writing && w.answers.empty()) {
                idle.push_back(w.socket);
            }
        }
        for (const auto& [socket, why] : late) {
            drop(socket, why);
        }
        for (QTcpSocket* socket : idle) {
            forget(socket);
            socket->disconnectFromHost();
        }
        if (_refused > 0) {
            qCWarning(lcBackend) << "Closed" << _refused << "new connections past the connection limits";
            _refused = 0;
        }
        // A flood's buffers, once freed, go back to the system rather than stay with the process.
        if (_closedSinceTrim >= trimAfterClosed) {
            _closedSinceTrim = 0;
            ::malloc_trim(0);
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
    std::map<const QObject*, std::string> _counted; // open connections and their peers
    std::map<std::string, qint64> _openByPeer;
    qint64 _open = 0;
    qint64 _totalCap = 0;
    qint64 _perPeerCap = 0;
    qintptr _fdCeiling = 0; // 0: no open-file limit
    qint64 _refused = 0;
    int _closedSinceTrim = 0;
    bool _paused = false;
    QElapsedTimer _clock;
    QTimer _sweep;
    QTimer _resume;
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
    _clock.start();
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
    // Connections the system completes while the loop is busy wait for it rather than fail
    // (the system lowers this to its own bound).
    tcp->setListenBacklogSize(4096);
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
    if (!_tcp) {
        return false;
    }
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
    // Nor, signed in to any number of accounts, take every listener connection from the others.
    if (const auto ofPeer = _listenersByPeer.find(peer);
        ofPeer != _listenersByPeer.end() && ofPeer->second >= _limits.listenersPerPeer) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
            QStringLiteral("too many listener connections from one address"));
        socket->deleteLater();
        return;
    }
    socket->setMaxAllowedIncomingMessageSize(ListenerHub::maxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(ListenerHub::maxMessageBytes);
    QPointer<QWebSocket> guard(socket);
    // The connection it came on, which holds its unsent bytes (with TLS, encrypted ones too).
    QPointer<QTcpSocket> carrier;
    if (const auto it = _upgrading.find({socket->peerAddress().toString(), socket->peerPort()}); it != _upgrading.end()) {
        carrier = it->second;
        _upgrading.erase(it);
    }
    const auto unsent = [guard, carrier]() -> qint64 {
        return carrier ? unsentBytes(carrier) : guard ? guard->bytesToWrite() : 0;
    };
    auto id = std::make_shared<int>(0);
    *id = hub.open(
        [this, guard, id, unsent](const std::string& text) {
            if (!guard) {
                return;
            }
            if (unsent() == 0) {
                // Its bytes begin to wait now: the time without progress counts from here.
                if (const auto it = _listeners.find(*id); it != _listeners.end()) {
                    it->second.progressMs = _clock.elapsed();
                }
            }
            guard->sendTextMessage(QString::fromStdString(text));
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
    _listeners[connection] = Listener{guard, peer, _clock.elapsed(), unsent, carrier, 0};
    ++_listenersByPeer[peer];
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this, connection](const QString& text) { receive(connection, text); });
    const auto progressed = [this, connection, unsent] {
        if (const auto it = _listeners.find(connection); it != _listeners.end()) {
            it->second.progressMs = _clock.elapsed();
        }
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
    if (auto* secure = qobject_cast<QSslSocket*>(carrier.data())) {
        connect(secure, &QSslSocket::encryptedBytesWritten, this, progressed);
    }
    connect(socket, &QWebSocket::disconnected, this, [this, connection, socket] {
        _backend.listeners().close(connection);
        eraseListener(connection);
        socket->deleteLater();
    });
}

QPointer<QWebSocket> BackendServer::eraseListener(int id)
{
    const auto it = _listeners.find(id);
    if (it == _listeners.end()) {
        return {};
    }
    QPointer<QWebSocket> socket = it->second.socket;
    if (const auto peer = _listenersByPeer.find(it->second.peer); peer != _listenersByPeer.end() && --peer->second == 0) {
        _listenersByPeer.erase(peer);
    }
    _listeners.erase(it);
    return socket;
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
    const QPointer<QWebSocket> socket = eraseListener(id);
    if (socket) {
        socket->close(code, reason);
        QTimer::singleShot(2000, socket, [socket] {
            if (socket) {
                socket->abort();
            }
        });
    }
}

void BackendServer::dropStalledListeners()
{
    const qint64 now = _clock.elapsed();
    std::vector<int> stalled;
    for (auto& [id, l] : _listeners) {
        if (l.carrier && peerTookBytes(l.carrier, l.lastQueued)) {
            l.progressMs = now;
        }
        if (l.socket && (l.unsent() > 0 || l.lastQueued > 0) && now - l.progressMs > _limits.stalledMs) {
            stalled.push_back(id);
        }
    }
    for (const int id : stalled) {
        qCWarning(lcBackend) << "Dropping a listener connection whose client does not take its messages";
        _backend.listeners().close(id);
        if (const QPointer<QWebSocket> socket = eraseListener(id)) {
            socket->abort();
        }
    }
}

void BackendServer::closeUnauthenticated()
{
    dropStalledListeners();
    try {
        for (const int id : _backend.listeners().unauthenticatedFor(unauthenticatedTimeoutMs)) {
            closeListener(id, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not signed in in time"));
        }
    } catch (const std::exception& e) {
        qCWarning(lcBackend) << "Closing idle listener connections failed:" << e.what();
    }
}

} // namespace lumro::backend
