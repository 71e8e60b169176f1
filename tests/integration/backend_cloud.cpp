/*
 * A test client that talks to the backend over its public endpoints: signing up or in is an HTTP
 * POST, and document and query listens share one WebSocket. The auth part keeps the user and token
 * of the last successful session, and the documents part reads that token when its first listen is
 * made. Each listen gets a target id, under which its handlers wait in a shared map until an
 * answer with that id arrives. Typed field values in answers are turned into plain ones before a
 * handler sees them. One-shot reads and writes throw "unimplemented".
 */
#include "tests/integration/backend_cloud.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include "app/platform/event_loop.h"

namespace lumro::test {
namespace {

// Resource names on the wire start with this, while callers use paths relative to it: listens add
// it and pathOf takes it off.
const QString documentsRoot = QStringLiteral("projects/lumro-local/databases/(default)/documents");

[[noreturn]] void unimplemented()
{
    throw ServiceException("unimplemented", "not served by the test client");
}

// "projects/lumro-local/databases/(default)/documents/rooms/ab" gives "rooms/ab"; a name without
// the root comes back unchanged.
QString pathOf(const QString& name)
{
    const QString marker = documentsRoot + u'/';
    const auto at = name.indexOf(marker);
    return at < 0 ? name : name.mid(at + marker.size());
}

// Unwraps one typed value, recursing through plainFields for maps and through itself for arrays.
// Anything that is not an object, or is an empty one, becomes null.
Value plainValue(const Value& typed)
{
    if (!typed.is_object() || typed.empty()) {
        return nullptr;
    }
    const auto& [kind, v] = *typed.items().begin();
    if (kind == "integerValue") {
        // A 64-bit integer may come as a string, so {"integerValue": "42"} becomes the number 42;
        // one that is already a number is kept.
        return v.is_string() ? Value(std::stoll(v.get<std::string>())) : v;
    }
    if (kind == "timestampValue") {
        const QDateTime t = QDateTime::fromString(QString::fromStdString(v.get<std::string>()), Qt::ISODateWithMs);
        return cloud::timestamp(t);
    }
    if (kind == "mapValue") {
        // {"mapValue": {"fields": {"a": {"integerValue": "1"}}}} becomes {"a": 1}; a map without
        // "fields" becomes an empty object.
        return BackendDocuments::plainFields(v.value("fields", Value::object()));
    }
    if (kind == "arrayValue") {
        Value out = Value::array();
        for (const Value& e : v.value("values", Value::array())) {
            out.push_back(plainValue(e));
        }
        return out;
    }
    if (kind == "nullValue") {
        return nullptr;
    }
    return v; // booleanValue, doubleValue, stringValue and the rest as they stand
}

// For documents that exist only; onMessage builds the snapshot of an absent one itself. The id is
// the last path segment, "m1" for "rooms/ab/messages/m1".
DocumentSnapshot snapshotOf(const Value& document)
{
    DocumentSnapshot s;
    s.path = pathOf(QString::fromStdString(document.value("name", std::string())));
    s.id = s.path.section(u'/', -1);
    s.exists = true;
    s.data = BackendDocuments::plainFields(document.value("fields", Value::object()));
    return s;
}

} // namespace

// ---- auth

Subscription BackendAuth::authStateChanges(std::function<void(const std::optional<CloudUser>&)> listener)
{
    // The listener runs once, from the event loop and so after this call has returned, with the
    // user as of now; the copy keeps a later sign-in or sign-out from changing what it is told.
    const auto user = _user;
    postToEventLoop([listener, user] { listener(user); });
    return Subscription([] {});
}

// The request and the reading of its answer stay out of the coroutine: g++ 12 mishandles
// initializer-list temporaries in coroutine bodies.
QNetworkReply* BackendAuth::startSession(const QString& operation, const QString& email, const QString& password)
{
    QNetworkRequest request(QUrl(_base + "/identitytoolkit.googleapis.com/v1/accounts:" + operation + "?key=test"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const Value body{{"email", email.toStdString()}, {"password", password.toStdString()}, {"returnSecureToken", true}};
    return _nam.post(request, QByteArray::fromStdString(body.dump()));
}

// Success is judged by the "idToken" in the body, not by the HTTP status. The check comes before
// any member is set, so a failed attempt leaves the earlier session in place, and the server's
// answer becomes the exception's message.
CloudUser BackendAuth::takeSession(const QByteArray& reply)
{
    const auto answer = value::parse(reply.toStdString());
    if (!answer || !answer->contains("idToken")) {
        throw ServiceException("invalid-credential", answer ? answer->dump() : "no answer");
    }
    _idToken = QString::fromStdString((*answer)["idToken"].get<std::string>());
    _user = CloudUser{QString::fromStdString(answer->value("localId", std::string())),
        QString::fromStdString(answer->value("email", std::string())),
        QString::fromStdString(answer->value("displayName", std::string()))};
    return *_user;
}

Task<CloudUser> BackendAuth::session(QString operation, QString email, QString password)
{
    QNetworkReply* reply = startSession(operation, email, password);
    co_await qCoro(reply).waitForFinished();
    // Deletion waits for the event loop, so the body can still be read on the next line.
    reply->deleteLater();
    const QByteArray body = reply->readAll();
    co_return takeSession(body);
}

Task<CloudUser> BackendAuth::createUserWithEmailAndPassword(QString email, QString password)
{
    co_return co_await session(QStringLiteral("signUp"), email, password);
}

Task<CloudUser> BackendAuth::signInWithEmailAndPassword(QString email, QString password)
{
    co_return co_await session(QStringLiteral("signInWithPassword"), email, password);
}

Task<> BackendAuth::sendPasswordResetEmail(QString)
{
    // The co_return below is never reached but makes this a coroutine, so the exception ends up in
    // the returned task instead of leaving the call directly.
    unimplemented();
    co_return;
}

Task<> BackendAuth::signOut()
{
    _user.reset();
    _idToken.clear();
    co_return;
}

// The flag is ignored: the token is the one stored by the last sign-up or sign-in.
Task<QString> BackendAuth::getIdToken(bool)
{
    if (!_user) {
        throw ServiceException("unauthenticated", "No user is signed in.");
    }
    const QString token = _idToken; // g++ 12 would move from the member in co_return
    co_return token;
}

// ---- documents

BackendDocuments::BackendDocuments(QString baseUrl, BackendAuth& auth) : _auth(auth)
{
    _wsUrl = baseUrl.replace(QStringLiteral("http://"), QStringLiteral("ws://")) + QStringLiteral("/lumro/v1/listen");
    QObject::connect(&_socket, &QWebSocket::connected, [this] {
        // Must be set before the loop, or send() would queue the messages again. They go out in
        // the order they were queued, which keeps the auth message ahead of the listens.
        _open = true;
        for (const Value& m : std::exchange(_pending, {})) {
            send(m);
        }
    });
    QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) { onMessage(text); });
}

BackendDocuments::~BackendDocuments()
{
    _targets->clear();
    // Signals are cut before the abort so that closing the socket calls no handler of an object
    // being destroyed.
    _socket.disconnect();
    _socket.abort();
}

Value BackendDocuments::plainFields(const Value& typedFields)
{
    Value out = Value::object();
    for (const auto& [k, v] : typedFields.items()) {
        out[k] = plainValue(v);
    }
    return out;
}

// The first message opens the socket; those sent while it is still connecting only join the queue,
// as the state is then no longer unconnected.
void BackendDocuments::send(const Value& message)
{
    if (!_open) {
        _pending.push_back(message);
        if (_socket.state() == QAbstractSocket::UnconnectedState) {
            _socket.open(QUrl(_wsUrl));
        }
        return;
    }
    _socket.sendTextMessage(QString::fromStdString(message.dump()));
}

Subscription BackendDocuments::listen(Value message, Target target)
{
    // Sent once, ahead of the first listen, with the token held at that moment.
    if (!_authSent) {
        _authSent = true;
        send(Value{{"type", "auth"}, {"idToken", _auth.idToken().toStdString()}});
    }
    const int id = _nextTarget++;
    (*_targets)[id] = std::move(target);
    message["type"] = "listen";
    message["targetId"] = id;
    send(message);
    // A subscription may outlive this object. The lock then fails and `this` is not touched.
    std::weak_ptr<std::map<int, Target>> weak = _targets;
    return Subscription([this, weak, id] {
        // erase() returns 0 when the target has already gone, by an earlier cancel or an error
        // answer, and then no unlisten is sent.
        if (auto targets = weak.lock(); targets && targets->erase(id)) {
            send(Value{{"type", "unlisten"}, {"targetId", id}});
        }
    });
}

void BackendDocuments::onMessage(const QString& text)
{
    const auto m = value::parse(text.toStdString());
    if (!m || !m->is_object()) {
        return;
    }
    const Value* targetId = value::find(*m, "targetId");
    if (!targetId || !targetId->is_number_integer()) {
        return;
    }
    // Answers still on their way when a listen was cancelled find no target and are dropped.
    const auto it = _targets->find(targetId->get<int>());
    if (it == _targets->end()) {
        return;
    }
    const Target target = it->second; // a handler may cancel its own subscription
    const std::string type = m->value("type", std::string());
    if (type == "error") {
        // An error ends the listen. Erasing first means that a handler cancelling its subscription
        // sends no unlisten for it.
        _targets->erase(it);
        if (target.onError) {
            target.onError(ServiceException(m->value("code", std::string("unknown")), m->value("message", std::string())));
        }
    } else if (type == "snapshot" && target.onQuery) {
        QuerySnapshot q;
        for (const Value& d : m->value("documents", Value::array())) {
            q.docs.push_back(snapshotOf(d));
        }
        target.onQuery(q);
    } else if (type == "snapshot" && target.onDoc) {
        if (m->value("exists", false)) {
            target.onDoc(snapshotOf((*m)["document"]));
        } else {
            // An absent document is still reported, with its path and id but no data, the path
            // coming from the message's own "name".
            DocumentSnapshot s;
            s.path = pathOf(QString::fromStdString(m->value("name", std::string())));
            s.id = s.path.section(u'/', -1);
            target.onDoc(s);
        }
    }
}

Subscription BackendDocuments::listenDocument(QString path, std::function<void(const DocumentSnapshot&)> onData,
    ErrorHandler onError)
{
    return listen(Value{{"document", (documentsRoot + u'/' + path).toStdString()}}, Target{std::move(onData), {}, std::move(onError)});
}

Subscription BackendDocuments::listenQuery(DocumentQuery query, std::function<void(const QuerySnapshot&)> onData,
    ErrorHandler onError)
{
    // "rooms/ab/messages" splits into parent "rooms/ab" and collection "messages"; for a top-level
    // "rooms" the parent is empty and the documents root itself is used.
    const QString parent = query.collectionPath.section(u'/', 0, -2);
    Value sq{{"from", Value::array({Value{{"collectionId", query.collectionPath.section(u'/', -1).toStdString()}}})}};
    if (query.orderBy) {
        sq["orderBy"] = Value::array({Value{{"field", {{"fieldPath", query.orderBy->toStdString()}}},
            {"direction", query.descending ? "DESCENDING" : "ASCENDING"}}});
    }
    if (query.limit) {
        sq["limit"] = *query.limit;
    }
    if (query.limitToLast) {
        sq["limitToLast"] = *query.limitToLast;
    }
    Value q{{"parent", (documentsRoot + (parent.isEmpty() ? QString() : u'/' + parent)).toStdString()}, {"structuredQuery", sq}};
    // Only the query handler is set, which is how onMessage knows to read the snapshot as a list
    // of documents.
    return listen(Value{{"query", q}}, Target{{}, std::move(onData), std::move(onError)});
}

Task<DocumentSnapshot> BackendDocuments::getDocument(QString)
{
    unimplemented();
    co_return {};
}

Task<QuerySnapshot> BackendDocuments::getCollection(QString)
{
    unimplemented();
    co_return {};
}

Task<QuerySnapshot> BackendDocuments::runQuery(DocumentQuery)
{
    unimplemented();
    co_return {};
}

Task<> BackendDocuments::setDocument(QString, Value, bool)
{
    unimplemented();
    co_return;
}

Task<> BackendDocuments::updateDocument(QString, Value)
{
    unimplemented();
    co_return;
}

Task<QString> BackendDocuments::addDocument(QString, Value)
{
    unimplemented();
    co_return {};
}

Task<> BackendDocuments::deleteDocument(QString)
{
    unimplemented();
    co_return;
}

} // namespace lumro::test
