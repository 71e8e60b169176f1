/*
 * Admits TCP connections, plain or TLS, and closes those that exceed bounds on number, bytes or
 * time. A new descriptor passes the open-file check and admission, becomes a watched socket and
 * reaches the HTTP server at once, or with TLS when its handshake gets a turn. From then on the
 * socket's signals drive the work: arriving bytes go through a scan that finds request ends,
 * departing bytes let further answers out, and a timer sweeps for missed deadlines. The entry in
 * _watched is the shared state of a connection; dropping the connection erases it, so references
 * into it end there.
 */
#include "backend/guarded_tcp_server.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <QSslSocket>
#include <QTcpSocket>

Q_DECLARE_LOGGING_CATEGORY(lcBackend)

namespace lumro::backend {

namespace {

// Headers longer than this are not followed: the request's size bound ends such a request.
constexpr std::size_t maxScannedHead = 64 * 1024;
// What a TLS connection waiting for its handshake reads: a ClientHello.
constexpr qint64 waitingReadBytes = 16 * 1024;

// Works on the bare descriptor, so admission can decide before a socket object exists. An empty
// key comes back when the system no longer knows the peer.
std::string peerOf(qintptr handle)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return peerKey(QHostAddress(reinterpret_cast<const sockaddr*>(&address)));
}

// The open-file limit less the descriptors kept free of connections; 0 without a limit.
qintptr fdCeiling(qintptr reserve)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<qintptr>(files.rlim_cur) - reserve;
}

ConnectionAdmission::Caps capsFor(const ConnectionLimits& limits, qintptr ceiling)
{
    ConnectionAdmission::Caps caps;
    caps.total = limits.connectionsTotal;
    // Room below the open-file limit for the database, stored files going out and the
    // runtime's own descriptors.
    if (ceiling > 0) {
        // An open-file limit of 1024 gives a ceiling of 960 and a total of at most 720; with the
        // default limits an address then gets 72 connections.
        caps.total = std::min<std::int64_t>(caps.total, std::max<std::int64_t>(ceiling * 3 / 4, 1));
    }
    // Under a low limit a handful of addresses together still leave room for others.
    caps.perPeer = std::min<std::int64_t>(limits.connectionsPerPeer, std::max<std::int64_t>(caps.total / 10, 16));
    // A listener connection is a connection: their total is no larger.
    caps.listeners = std::min(static_cast<std::int64_t>(limits.listenersTotal), caps.total);
    caps.listenersPerPeer = static_cast<std::int64_t>(limits.listenersPerPeer);
    caps.listenerFloor = static_cast<std::int64_t>(limits.listenerFloor);
    caps.arrivalsPerWindow = limits.arrivalsPerWindow;
    caps.windowMs = limits.rateWindowMs;
    caps.firstHoldMs = limits.holdMs;
    caps.longestHoldMs = limits.longestHoldMs;
    return caps;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a header in a request's head (its name in lower case), if present.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name)
{
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t begin = at + 2;
        const std::size_t end = head.find("\r\n", begin);
        const std::string_view line = head.substr(begin, end == std::string_view::npos ? end : end - begin);
        const std::size_t colon = line.find(':');
        // A colon right at the name's length proves the line is long enough for the comparison. It
        // also means a name followed by a space before its colon does not match.
        if (colon == name.size()
            && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == lower(b); })) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            return value;
        }
        at = end;
    }
    return std::nullopt;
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
    // Clearing the last eight bytes leaves the network: 2001:db8:1:2:3:4:5:6 becomes
    // 2001:db8:1:2::/64.
    std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), quint8{0});
    return QHostAddress(bytes).toString().toStdString() + "/64";
}

GuardedTcpServer::GuardedTcpServer(const ConnectionLimits& limits, std::optional<QSslConfiguration> tls, QObject* parent)
    : QTcpServer(parent),
      _limits(limits),
      _tls(std::move(tls)),
      _admission(capsFor(limits, fdCeiling(fdReserve)), this),
      _handshakes(HandshakeGate::Caps{limits.handshakesTotal, limits.handshakesPerPeer}),
      _fdCeiling(fdCeiling(fdReserve))
{
    _clock.start();
    const int shortest =
        std::min({limits.requestMs, limits.idleMs, limits.requestLineMs, limits.stalledMs, limits.handshakeMs});
    // A deadline is noticed at the first sweep after it passes. With the defaults the shortest is
    // 5000 ms, a quarter is 1250, and the clamp makes that one sweep a second.
    _sweep.setInterval(std::clamp(shortest / 4, 50, 1000));
    connect(&_sweep, &QTimer::timeout, this, &GuardedTcpServer::sweep);
    _sweep.start();
    // Out of open files (EMFILE, ENFILE): wait for some to close, or a second, rather than
    // try again at once.
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) { pause(); });
    _resume.setSingleShot(true);
    _resume.setInterval(1000);
    connect(&_resume, &QTimer::timeout, this, &GuardedTcpServer::resume);
    connect(&_admission, &ConnectionAdmission::released, this, [this] {
        ++_closedSinceTrim;
        resume();
    });
}

// Joins the HTTP server's view of a connection to the scan's: read counts requests the server has
// whole, scan.ended those whose end the scan found.
void GuardedTcpServer::requestRead(QTcpSocket* socket, bool upgraded)
{
    const auto it = _watched.find(socket);
    if (it == _watched.end()) {
        return;
    }
    if (upgraded) {
        // The handshake takes the socket's signals over; the watch ends here, its count does not.
        forget(socket);
        return;
    }
    Watched& w = it->second;
    // A request whose end the scan could not see (a chunked body) ends here.
    if (++w.read > w.scan.ended) {
        endRequest(w);
    }
    w.activeMs = _clock.elapsed();
    updateUse(w);
}

std::optional<std::uint64_t> GuardedTcpServer::expectAnswer(QTcpSocket* socket, QHttpServerResponder responder)
{
    const auto it = _watched.find(socket);
    if (it == _watched.end()) {
        // With no entry there is no queue to hold the responder, so the connection is closed
        // rather than left without an answer.
        socket->abort();
        return std::nullopt;
    }
    Watched& w = it->second;
    if (w.answers.size() >= static_cast<std::size_t>(_limits.waitingAnswers)) {
        drop(socket, "Dropping a connection whose requests wait for too many answers");
        return std::nullopt;
    }
    const std::uint64_t ticket = w.answers.expect(std::move(responder));
    updateUse(w);
    return ticket;
}

void GuardedTcpServer::answer(QTcpSocket* socket, std::uint64_t ticket, HttpResponse response)
{
    // The connection may have ended while its handler ran. The pointer serves only as a key until
    // the entry is found, and a late answer is discarded.
    const auto it = _watched.find(socket);
    if (it == _watched.end() || !it->second.answers.fill(ticket, std::move(response))) {
        return;
    }
    Watched& w = it->second;
    // Checked before pumping, on the queue's bytes and those the socket still holds, so moving
    // bytes from one to the other does not get round the bound.
    if (w.answers.heldBytes() + unsentBytes(socket) > _limits.waitingAnswerBytes) {
        drop(socket, "Dropping a connection whose answers wait with too many bytes");
        return;
    }
    pump(w);
}

void GuardedTcpServer::incomingConnection(qintptr handle)
{
    // The system hands out the lowest free descriptor, so a high number shows that nearly all
    // below it are in use.
    if (_fdCeiling > 0 && handle >= _fdCeiling) {
        // Few open files are left: this one goes, and accepting waits for others to close.
        ::close(static_cast<int>(handle));
        ++_refused;
        pause();
        return;
    }
    // From here the order matters: admission, then the socket, then the watch, and only then the
    // HTTP server, whose reading has to come after the watch's.
    const std::string peer = peerOf(handle);
    if (!_admission.admit(peer)) {
        ::close(static_cast<int>(handle));
        ++_refused;
        return;
    }
    QTcpSocket* socket = makeSocket(handle);
    if (!socket) {
        ::close(static_cast<int>(handle));
        return;
    }
    // Admission calls this to close the connection. The guarded pointer covers a socket that was
    // deleted in the meantime.
    _admission.hold(socket, peer, [this, guard = QPointer<QTcpSocket>(socket)] {
        if (guard) {
            forget(guard);
            guard->abort();
        }
    });
    watch(socket, peer);
    if (qobject_cast<QSslSocket*>(socket)) {
        // Its ClientHello waits in the socket until its turn; a held-back address never gets here.
        _watched.at(socket).handshake = Handshake::Waiting;
        _handshakes.queue(socket, peer);
        startHandshakes();
    } else {
        serve(socket);
    }
}

// A TLS connection can get here long after incomingConnection returned, so the signal that makes
// the HTTP server collect it is emitted by hand.
void GuardedTcpServer::serve(QTcpSocket* socket)
{
    addPendingConnection(socket);
    Q_EMIT newConnection();
}

// Queued rather than direct, because forget calls this while it still uses an iterator into
// _watched, and starting a handshake can erase entries.
void GuardedTcpServer::startHandshakesSoon()
{
    if (!_handshakesDue) {
        _handshakesDue = true;
        QMetaObject::invokeMethod(this, [this] {
            // Cleared before the run, so a handshake that ends during it can schedule another
            // turn.
            _handshakesDue = false;
            startHandshakes();
        }, Qt::QueuedConnection);
    }
}

void GuardedTcpServer::startHandshakes()
{
    while (const auto id = _handshakes.next()) {
        const auto it = _watched.find(static_cast<const QObject*>(*id));
        if (it == _watched.end()) {
            // An id without an entry would keep its place in the gate, so it is taken out before
            // asking for the next.
            _handshakes.remove(*id);
            continue;
        }
        Watched& w = it->second;
        auto* secure = qobject_cast<QSslSocket*>(w.socket);
        // State and start time are written before encryption starts: that call can fail at once
        // and erase the entry, after which w must not be touched.
        w.handshake = Handshake::UnderWay;
        w.handshakeMs = _clock.elapsed();
        QPointer<QSslSocket> guard(secure);
        // Zero lifts the cap set in makeSocket for the wait.
        secure->setReadBufferSize(0);
        secure->startServerEncryption();
        // A handshake that fails at once (its socket closed, forgotten) is no connection to serve.
        if (guard && _watched.count(secure) != 0) {
            serve(secure);
        }
    }
}

void GuardedTcpServer::handshakeEnded(QTcpSocket* socket)
{
    const auto it = _watched.find(socket);
    if (it != _watched.end()) {
        // Done tells forget that the gate no longer holds this socket; removing it below frees the
        // place for one that waits.
        it->second.handshake = Handshake::Done;
    }
    _handshakes.remove(socket);
    startHandshakesSoon();
}

QTcpSocket* GuardedTcpServer::makeSocket(qintptr handle)
{
    // With a TLS configuration a QSslSocket whose server handshake starts in its turn; it reads
    // and counts only decrypted bytes, and the rest of the server sees a QTcpSocket either way.
    QTcpSocket* socket = nullptr;
    if (_tls) {
        auto* secure = new QSslSocket(this);
        secure->setSslConfiguration(*_tls);
        // While it waits, what its client sends past a ClientHello stays with the system.
        secure->setReadBufferSize(waitingReadBytes);
        socket = secure;
    } else {
        socket = new QTcpSocket(this);
    }
    // On failure the descriptor still belongs to the caller, which closes it.
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return nullptr;
    }
    return socket;
}

void GuardedTcpServer::watch(QTcpSocket* socket, const std::string& peer)
{
    Watched& w = _watched.emplace(socket, Watched(socket)).first->second;
    w.peer = peer;
    w.acceptedMs = w.activeMs = _clock.elapsed();
    // Connected before the HTTP server's own reading, so each chunk is seen before it is parsed.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { received(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { answered(socket); });
    if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
        // With TLS, bytesWritten follows the plain bytes; this signal tells when encrypted ones
        // went out to the network.
        connect(secure, &QSslSocket::encryptedBytesWritten, this, [this, socket] { answered(socket); });
        connect(secure, &QSslSocket::encrypted, this, [this, socket] { handshakeEnded(socket); });
    }
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        forget(socket);
        _admission.release(socket);
    });
    // Covers a socket deleted without a disconnect. A leftover entry would be found again by a
    // later socket at the same address, since emplace keeps what is there.
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
}

void GuardedTcpServer::received(QTcpSocket* socket)
{
    const auto it = _watched.find(socket);
    if (it == _watched.end()) {
        return;
    }
    Watched& w = it->second;
    if (w.handshake == Handshake::Waiting) {
        return; // the ClientHello, read as it is before the handshake starts
    }
    w.activeMs = _clock.elapsed();
    // Peeking leaves the bytes for the HTTP server. The scan counts whatever it is shown, so the
    // reader that follows has to empty the buffer each time, or bytes would be counted twice.
    scan(w, socket->peek(socket->bytesAvailable()));
    updateUse(w);
    // One branch at most may run, since drop erases the entry behind w. The shared bounds hit the
    // connection whose bytes have just arrived.
    if (w.scan.bytes > _limits.requestBytes) {
        drop(socket, "Dropping a connection whose request exceeds the size limit");
    } else if (_unfinishedByPeer.of(w.peer) > _limits.unfinishedPerPeer) {
        drop(socket, "Dropping a connection: the unfinished requests of its address hold too much");
    } else if (_unfinishedByPeer.total() > _limits.unfinishedTotal) {
        drop(socket, "Dropping a connection: unfinished requests hold too much");
    }
}

// Walks a chunk as a state machine kept in w.scan, so a request may span many chunks and one chunk
// may hold several requests. The phases only count and locate; parsing stays with the HTTP server.
void GuardedTcpServer::scan(Watched& w, const QByteArray& chunk)
{
    RequestScan& s = w.scan;
    const std::string_view bytes(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    std::size_t i = 0;
    // Adds to the connection and to its address alike; endRequest and forget take the same amount
    // back.
    const auto take = [&](std::size_t n) {
        s.bytes += static_cast<qint64>(n);
        _unfinishedByPeer.add(w.peer, static_cast<std::int64_t>(n));
        i += n;
    };
    while (i < bytes.size()) {
        switch (s.phase) {
        case RequestScan::Phase::Between:
            // Blank lines before a request are skipped, as the parser skips them.
            if (bytes[i] == '\r' || bytes[i] == '\n') {
                ++i;
                break;
            }
            // The byte is not consumed here: the next round reads it again as the first of the
            // head.
            s.phase = RequestScan::Phase::Head;
            s.head.clear();
            s.lineSeen = false;
            s.startMs = _clock.elapsed();
            break;
        case RequestScan::Phase::Head: {
            const std::string_view rest = bytes.substr(i);
            // Goes back three bytes, so a blank line split between chunks is found, such as
            // "\r\n\r" in one and "\n" in the next.
            const std::size_t from = s.head.size() >= 3 ? s.head.size() - 3 : 0;
            const std::size_t before = s.head.size();
            s.head.append(rest.substr(0, maxScannedHead + 4 - std::min(before, maxScannedHead + 4)));
            s.lineSeen = s.lineSeen || s.head.find('\n') != std::string::npos;
            const std::size_t end = s.head.find("\r\n\r\n", from);
            if (end == std::string::npos) {
                if (s.head.size() > maxScannedHead) {
                    s.phase = RequestScan::Phase::Unknown;
                }
                take(rest.size());
                break;
            }
            // Only this chunk's share is taken. With 10 bytes held before and the blank line at
            // 20, that is 14 bytes; what follows is body or the next request.
            take(end + 4 - before);
            s.head.resize(end + 4);
            const auto length = headerValue(s.head, "content-length");
            qint64 n = 0;
            // Only a length of 1 to 15 digits, or none at all, is followed. Fifteen digits fit a
            // qint64, so stoll cannot overflow; "+5" or "12, 12" makes the end unknown.
            const bool plain = !headerValue(s.head, "transfer-encoding") && !headerValue(s.head, "upgrade")
                && (!length || (!length->empty() && std::all_of(length->begin(), length->end(), [](char c) {
                    return c >= '0' && c <= '9';
                }) && length->size() < 16));
            if (plain && length) {
                n = std::stoll(std::string(*length));
            }
            s.head.clear();
            if (!plain) {
                s.phase = RequestScan::Phase::Unknown; // ends when the HTTP server has read it
            } else if (n > 0) {
                s.phase = RequestScan::Phase::Body;
                s.bodyLeft = n;
            } else {
                endRequest(w);
            }
            break;
        }
        case RequestScan::Phase::Body: {
            // With Content-Length 100 and 60 bytes left in the chunk, all 60 are taken and 40
            // remain for later chunks.
            const auto n = static_cast<std::size_t>(std::min<qint64>(s.bodyLeft, static_cast<qint64>(bytes.size() - i)));
            take(n);
            if ((s.bodyLeft -= static_cast<qint64>(n)) == 0) {
                endRequest(w);
            }
            break;
        }
        case RequestScan::Phase::Unknown:
            // Without a known end all further bytes count to this request until requestRead closes
            // it.
            take(bytes.size() - i);
            break;
        }
    }
}

void GuardedTcpServer::endRequest(Watched& w)
{
    RequestScan& s = w.scan;
    // A request already closed must not be subtracted or counted as ended a second time.
    if (s.phase == RequestScan::Phase::Between) {
        return;
    }
    // Subtracted before s.bytes is zeroed, which keeps the address's counter equal to the bytes of
    // its unfinished requests.
    _unfinishedByPeer.remove(w.peer, s.bytes);
    s.bytes = 0;
    s.bodyLeft = 0;
    s.head.clear();
    s.phase = RequestScan::Phase::Between;
    ++s.ended;
}

void GuardedTcpServer::answered(QTcpSocket* socket)
{
    const auto it = _watched.find(socket);
    if (it == _watched.end()) {
        return;
    }
    // Written before pumping, which may drop the connection and erase this entry.
    it->second.activeMs = _clock.elapsed();
    pump(it->second);
}

bool GuardedTcpServer::pump(Watched& w)
{
    // The queue returns null while all is well, else the reason to drop. After a false result the
    // caller's w no longer exists.
    if (const char* why = w.answers.pump()) {
        drop(w.socket, why);
        return false;
    }
    updateUse(w);
    return true;
}

void GuardedTcpServer::updateUse(const Watched& w)
{
    using Use = ConnectionAdmission::Use;
    const bool busy = w.scan.phase != RequestScan::Phase::Between || !w.answers.empty();
    // A connection that has had no request read is Fresh, one between requests Idle; an unfinished
    // request or a waiting answer makes it Busy.
    _admission.setUse(w.socket, busy ? Use::Busy : w.read == 0 ? Use::Fresh : Use::Idle);
}

void GuardedTcpServer::pause()
{
    if (!_paused) {
        _paused = true;
        pauseAccepting();
        qCWarning(lcBackend) << "Out of open files: accepting waits until connections close";
    }
    // Restarted by every call, so the wait runs for a second from the latest failure, while the
    // warning appears once per pause.
    _resume.start();
}

void GuardedTcpServer::resume()
{
    // Releases call this in normal running too; without a pause it does nothing.
    if (_paused) {
        _paused = false;
        _resume.stop();
        resumeAccepting();
    }
}

void GuardedTcpServer::sweep()
{
    const qint64 now = _clock.elapsed();
    // Collected first and closed after the loop, because dropping erases from the map being
    // walked.
    std::vector<std::pair<QTcpSocket*, const char*>> late;
    std::vector<QTcpSocket*> idle;
    for (auto& [key, w] : _watched) {
        const RequestScan& s = w.scan;
        const bool receiving = s.phase != RequestScan::Phase::Between;
        const SendProgress::Rule rule = w.answers.streaming()
            ? SendProgress::Rule{_limits.streamStalledMs, 1}
            : SendProgress::Rule{_limits.stalledMs, _limits.minTakenBytes};
        if (w.handshake == Handshake::UnderWay && now - w.handshakeMs > _limits.handshakeMs) {
            late.emplace_back(w.socket, "Dropping a connection that did not finish its TLS handshake in time");
        } else if (w.progress.stalled(w.socket, w.answers.heldBytes(), now, rule)) {
            late.emplace_back(w.socket, "Dropping a connection whose client does not take its answer");
        } else if (receiving && ((!s.lineSeen && now - s.startMs > _limits.requestLineMs) || now - s.startMs > _limits.requestMs)) {
            // With the defaults, a client that stops within its request line goes after 10 s, one
            // that stops in its body after 30 s.
            late.emplace_back(w.socket, "Dropping a connection that did not finish its request in time");
        } else if (!receiving && w.read == 0 && now - w.acceptedMs > std::min(_limits.requestLineMs, _limits.idleMs)) {
            // Also ends a TLS connection still waiting for its turn, as its bytes are not scanned
            // and it counts as having sent nothing.
            late.emplace_back(w.socket, "Dropping a connection that sent no request in time");
        } else if (!receiving && w.answers.empty() && now - w.activeMs > _limits.idleMs && unsentBytes(w.socket) == 0
            && systemQueued(w.socket) == 0) {
            // Reached only when neither the socket nor the system holds unsent bytes, so the close
            // cuts off no answer.
            idle.push_back(w.socket);
        }
    }
    for (const auto& [socket, why] : late) {
        drop(socket, why);
    }
    for (QTcpSocket* socket : idle) {
        forget(socket);
        // Closes in the ordinary way, where drop aborts and discards what is pending.
        socket->disconnectFromHost();
    }
    _admission.sweep();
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

// May run several times for one socket, from a drop, its disconnect and its destruction; later
// calls find no entry. Admission's count is left alone and ends through release.
void GuardedTcpServer::forget(const QObject* socket)
{
    const auto it = _watched.find(socket);
    if (it != _watched.end()) {
        if (it->second.handshake != Handshake::Done) {
            _handshakes.remove(socket);
            startHandshakesSoon();
        }
        _unfinishedByPeer.remove(it->second.peer, it->second.scan.bytes);
        _watched.erase(it);
    }
}

void GuardedTcpServer::drop(QTcpSocket* socket, const char* why)
{
    qCWarning(lcBackend) << why;
    // Forgotten before the abort, which signals the disconnect at once: that handler then finds no
    // entry and only releases the admission.
    forget(socket);
    socket->abort();
}

} // namespace lumro::backend
