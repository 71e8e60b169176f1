/*
 * Keeps one WebSocket to the service for all live targets and turns its messages into events for a
 * sink. A connection passes through connected, auth sent and ready; stored targets are sent only
 * at ready, and again after each reconnect. Every way of losing the socket, aborts included, ends
 * in onDisconnected, which resets these flags and schedules the next attempt while targets remain.
 * Separate timers handle pings, silence, back-off and the grace before a loss is reported. An
 * authentication counter discards ID tokens that arrive too late.
 */
#include "plugins/cloud_listener.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>

namespace lumro::plugins::cloud {
namespace {

// The waits between attempts double up to the maximum: 250, 500, 1000, 2000, 4000, then 5000 ms.
constexpr int kFirstBackoffMs = 250;
constexpr int kMaxBackoffMs = 5000;
// An open connection is pinged this often. One that hears nothing (no pong, no message) for
// kSilentMs, or an attempt that has not connected by then, is closed and opened again: a flow
// whose route is gone sends no reset, and its socket would wait for the system to give up.
constexpr int kPingIntervalMs = 2000;
// Longer than two ping intervals (4000 ms), so a single missing pong does not end the connection.
constexpr int kSilentMs = 5000;
// A connection closed by either side counts as lost once it is not back by then.
constexpr int kLostGraceMs = 2000;

Value errorEvent(std::int64_t targetId, const std::string& code, const std::string& message)
{
    return Value::object({{"targetId", targetId}, {"kind", "error"}, {"code", code}, {"message", message}});
}

} // namespace

ListenerConnection::ListenerConnection(std::shared_ptr<CloudSession> session) : _session(std::move(session))
{
    _reconnect.setSingleShot(true);
    connect(&_reconnect, &QTimer::timeout, this, [this] { open(); });
    connect(&_socket, &QWebSocket::connected, this, [this] { onConnected(); });
    // The state is watched rather than the disconnected signal, because an attempt that never
    // connected also has to reach onDisconnected and be retried.
    connect(&_socket, &QWebSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState) {
            onDisconnected();
        }
    });
    connect(&_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { onMessage(text); });
    connect(&_socket, &QWebSocket::pong, this, [this] { heard(); });
    _keepAlive.setInterval(kPingIntervalMs);
    connect(&_keepAlive, &QTimer::timeout, this, [this] { _socket.ping(); });
    _silence.setSingleShot(true);
    _silence.setInterval(kSilentMs);
    connect(&_silence, &QTimer::timeout, this, [this] { onSilence(); });
    _lostGrace.setSingleShot(true);
    _lostGrace.setInterval(kLostGraceMs);
    connect(&_lostGrace, &QTimer::timeout, this, [this] { report(false); });
    // A certificate that does not verify ends the attempt (never ignored); it is tried again
    // with back-off like any lost connection, and each new reason is logged once.
    connect(&_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        const QString reason = errors.isEmpty() ? QString() : errors.front().errorString();
        if (reason != _lastTlsError) {
            _lastTlsError = reason;
            qWarning("cloud listener: the service's certificate is refused: %s", qPrintable(reason));
        }
    });
    // A new account or a new ID token: the connection speaks for it from now on.
    auto reauthenticate = [this] {
        // Before the socket is connected there is nothing to do: onConnected authenticates by
        // itself with the token of that moment.
        if (_connected) {
            authenticate();
        }
    };
    _userListener = _session->addUserListener(reauthenticate);
    _tokenListener = _session->addTokenListener(reauthenticate);
}

// The session's callbacks hold this and must be removed first. The socket's signals are cut before
// abort(), which would otherwise call onDisconnected and start timers on an object being
// destroyed.
ListenerConnection::~ListenerConnection()
{
    _session->removeListener(_userListener);
    _session->removeListener(_tokenListener);
    _socket.disconnect(this);
    _socket.abort();
}

std::optional<CloudError> ListenerConnection::listen(std::int64_t targetId, Value target)
{
    if (!_session->options()) {
        return CloudSession::notInitialized();
    }
    if (_targets.count(targetId)) {
        return CloudError{"already-exists", "target " + std::to_string(targetId) + " is already listened to"};
    }
    Target t;
    t.isQuery = target.contains("query");
    t.message = std::move(target);
    // The finished message is stored with the target, so that every new connection can send it
    // again unchanged.
    t.message["type"] = "listen";
    t.message["targetId"] = targetId;
    auto& stored = _targets[targetId] = std::move(t);
    // In the cases not handled here the target just waits: an attempt or authentication under way,
    // or the pending back-off timer, leads to the ready state, where all stored targets are sent.
    if (_ready) {
        sendListen(targetId, stored);
    } else if (!_connected && !_reconnect.isActive()) {
        open();
    }
    return std::nullopt;
}

void ListenerConnection::unlisten(std::int64_t targetId)
{
    // Before ready, this connection has not been told of any target, so removing it locally is
    // enough. A snapshot still on its way is ignored later, as its id is no longer found.
    if (_targets.erase(targetId) && _ready) {
        sendJson(Value::object({{"type", "unlisten"}, {"targetId", targetId}}));
    }
}

void ListenerConnection::open()
{
    // Makes a repeated call harmless while an attempt is running, and opens no connection that
    // nobody listens on.
    if (_socket.state() != QAbstractSocket::UnconnectedState || _targets.empty()) {
        return;
    }
    QUrl url(QString::fromStdString(_session->options()->serviceUrl + "/lumro/v1/listen"));
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    _socket.setSslConfiguration(_session->pin().configurationFor(url));
    _silence.start();
    _socket.open(url);
}

// Connected is not yet ready: targets are held back until the service has answered the auth
// message.
void ListenerConnection::onConnected()
{
    _connected = true;
    _silence.start();
    _keepAlive.start();
    authenticate();
}

void ListenerConnection::onSilence()
{
    if (_socket.state() == QAbstractSocket::UnconnectedState) {
        return;
    }
    qWarning("cloud listener: nothing heard for %d ms; opening a new connection", kSilentMs);
    // Heard nothing for longer than a closed connection's grace: lost now.
    _lostGrace.stop();
    // Reported before abort(), so that onDisconnected already sees the loss as reported and does
    // not start the grace timer again.
    report(false);
    _socket.abort();
}

void ListenerConnection::heard()
{
    if (_connected) {
        _silence.start();
    }
    // A new connection counts as back only once authentication is answered; a pong before that
    // keeps the socket alive but does not stop the grace timer.
    if (_ready) {
        _lostGrace.stop();
        report(true);
    }
}

// Sends changes only: repeating the last reported state, or having no targets, produces no event.
void ListenerConnection::report(bool connected)
{
    if (_targets.empty() || _reported == connected) {
        return;
    }
    _reported = connected;
    if (_sink) {
        _sink(Value::object({{"kind", "connection"}, {"connected", connected}}));
    }
}

void ListenerConnection::authenticate()
{
    // Each call and each disconnect raises the counter. If the account changes twice, giving
    // generations 4 and 5, a token that arrives late for 4 is dropped, and only the one for 5 is
    // sent.
    const std::uint64_t generation = ++_authGeneration;
    QPointer<ListenerConnection> self = this;
    _session->idToken(false, [self, generation](std::optional<CloudError> error, QString token) {
        if (!self || generation != self->_authGeneration || !self->_connected) {
            return;
        }
        if (error && error->code == "network-request-failed") {
            // The token service is out of reach: try the whole connection again later.
            self->_socket.abort();
            return;
        }
        // Lets handleMessage recognise the service's answer. An empty token is sent as null, since
        // the ready state depends on that answer either way.
        self->_authSent = true;
        self->sendJson(Value::object({{"type", "auth"},
            {"idToken", token.isEmpty() ? Value() : Value(token.toStdString())}}));
    });
}

void ListenerConnection::onDisconnected()
{
    const bool wasConnected = _connected;
    _connected = false;
    _authSent = false;
    _ready = false;
    _keepAlive.stop();
    _silence.stop();
    // Not restarted by attempts that fail while it runs: after a loss at 0 ms and a failed retry
    // at 300 ms, the loss is still reported at 2000 ms.
    if (_reported != false && !_lostGrace.isActive()) {
        _lostGrace.start();
    }
    ++_authGeneration;
    for (auto& [id, target] : _targets) {
        target.resumed = true;
    }
    if (_targets.empty() || _reconnect.isActive()) {
        return;
    }
    // _backoffMs returns to 0 only when authentication is answered, so a service that accepts
    // connections and drops them at once still meets growing waits.
    _backoffMs = wasConnected && _backoffMs == 0 ? kFirstBackoffMs
                                                 : std::min(kMaxBackoffMs, std::max(kFirstBackoffMs, _backoffMs * 2));
    _reconnect.start(_backoffMs);
}

void ListenerConnection::sendListen(std::int64_t, Target& target)
{
    sendJson(target.message);
}

void ListenerConnection::sendJson(const Value& message)
{
    _socket.sendTextMessage(QString::fromStdString(message.dump()));
}

QString ListenerConnection::pathOf(const std::string& name) const
{
    const QString n = QString::fromStdString(name);
    const QString marker = QStringLiteral("/documents/");
    const auto at = n.indexOf(marker);
    return at < 0 ? n : n.mid(at + marker.size());
}

// A document without a name gets an empty path; one that is not an object throws, which makes
// onMessage close the connection.
Value ListenerConnection::snapshotOf(const Value& document) const
{
    if (!document.is_object()) {
        throw WireError("a snapshot's document must be an object");
    }
    const Value* name = value::find(document, "name");
    const Value* fields = value::find(document, "fields");
    return Value::object({{"path", pathOf(name ? value::asString(*name).value_or("") : std::string()).toStdString()},
        {"exists", true}, {"data", fields ? plainFields(*fields) : Value::object()}});
}

void ListenerConnection::deliver(std::int64_t, Value event)
{
    if (_sink) {
        _sink(event);
    }
}

void ListenerConnection::onMessage(const QString& text)
{
    // A message that cannot be read ends this connection: the next one listens again and
    // starts from the current state, and nothing escapes into the event loop.
    heard();
    try {
        handleMessage(text);
    } catch (const std::exception& e) {
        qWarning("cloud listener: closing the connection after a message that cannot be read: %s", e.what());
        _socket.abort();
    }
}

void ListenerConnection::handleMessage(const QString& text)
{
    const auto parsed = value::parse(text.toStdString(), maxAnswerDepth);
    if (!parsed || !parsed->is_object()) {
        throw WireError("a message must be a JSON object");
    }
    const Value& m = *parsed;
    const std::string type = value::asString(m.value("type", Value())).value_or("");
    const Value* targetValue = value::find(m, "targetId");
    if (!targetValue || !targetValue->is_number_integer()) {
        // The answer to auth (a success, or an error about the message itself).
        if (_authSent && !_ready && (type == "auth" || type == "error")) {
            // An error counts as an answer too, and the targets are then sent all the same. After
            // a later auth on this connection _ready is already set, so its answer is ignored and
            // no target is sent twice.
            _ready = true;
            _backoffMs = 0;
            _lostGrace.stop();
            report(true);
            for (auto& [id, target] : _targets) {
                sendListen(id, target);
            }
        }
        return;
    }
    const std::int64_t targetId = targetValue->get<std::int64_t>();
    auto it = _targets.find(targetId);
    if (it == _targets.end()) {
        return;
    }
    Target& target = it->second;
    if (type == "error") {
        // Erased before delivery, so the sink can listen with the same id again at once. The erase
        // invalidates it and target, so only the copied targetId is used from here on.
        _targets.erase(it);
        deliver(targetId,
            errorEvent(targetId, value::asString(m.value("code", Value())).value_or("unknown"),
                value::asString(m.value("message", Value())).value_or("")));
        return;
    }
    if (type != "snapshot") {
        return;
    }
    Value event = Value::object({{"targetId", targetId}});
    const Value* exists = value::find(m, "exists");
    if (target.isQuery) {
        const Value* documents = value::find(m, "documents");
        if (!documents || !documents->is_array()) {
            throw WireError("a query snapshot needs a list of documents");
        }
        Value docs = Value::array();
        for (const Value& d : *documents) {
            docs.push_back(snapshotOf(d));
        }
        event["kind"] = "query";
        event["docs"] = std::move(docs);
    } else if (!exists || !exists->is_boolean()) {
        throw WireError("a document snapshot needs exists, true or false");
    } else if (exists->get<bool>()) {
        const Value* document = value::find(m, "document");
        event["kind"] = "document";
        event["snapshot"] = snapshotOf(document ? *document : Value());
    } else {
        // No document comes with this snapshot, so the path is taken from the message's own name.
        event["kind"] = "document";
        event["snapshot"] =
            Value::object({{"path", pathOf(value::asString(m.value("name", Value())).value_or("")).toStdString()},
                {"exists", false}, {"data", Value::object()}});
    }
    // After a reconnect the first snapshot is the current state: only a change is news.
    const bool repeat = std::exchange(target.resumed, false) && target.last && *target.last == event;
    // The exchange clears resumed whatever the outcome, so only the first snapshot after a
    // reconnect is compared. A target that has had no snapshot yet has no last, and its first one
    // is delivered.
    if (repeat) {
        return;
    }
    target.last = event;
    deliver(targetId, std::move(event));
}

} // namespace lumro::plugins::cloud
