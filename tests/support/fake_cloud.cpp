/*
 * Holds accounts, documents and stored objects in plain maps and answers calls from them. Document
 * reads and writes first pass a failure check. Each write then resolves server timestamps, updates
 * the map and calls changed(), which takes a snapshot for each affected listener and posts it to
 * the event loop. State therefore changes at once while listeners hear of it later, so a test has
 * to run the loop before it looks at what they received. Posted deliveries hold the listener
 * collections weakly and look the listener up again, so one cancelled in the meantime hears
 * nothing.
 */
#include "tests/support/fake_cloud.h"

#include <algorithm>

#include "app/platform/event_loop.h"

namespace lumro::test {

// ---- auth

Subscription FakeCloudAuth::authStateChanges(std::function<void(const std::optional<CloudUser>&)> listener)
{
    // The list entry and the posted first call share one callable, so a listener that keeps state
    // inside itself sees both kinds of call on the same object.
    auto fn = std::make_shared<std::function<void(const std::optional<CloudUser>&)>>(std::move(listener));
    auto sub = _listeners->add([fn](const std::optional<CloudUser>& u) { (*fn)(u); });
    // The user is captured at subscription, not at delivery. If setUser() runs before the loop
    // does, the listener hears the old user first and then the new one. lastId() must be read
    // straight after add(), while it still names this listener.
    const auto current = _user;
    const std::uint64_t id = _listeners->lastId();
    std::weak_ptr<lumro::detail::ListenerList<std::optional<CloudUser>>> weak = _listeners;
    postToEventLoop([weak, id, fn, current] {
        if (auto l = weak.lock(); l && l->contains(id)) {
            (*fn)(current);
        }
    });
    return sub;
}

// Changes the user at once, so currentUser() is already right when the caller goes on, and posts
// the notification. The id limit leaves out listeners added after the change: their own first call
// already carries this user, and they would otherwise hear it twice.
void FakeCloudAuth::setUser(std::optional<CloudUser> user)
{
    _user = std::move(user);
    std::weak_ptr<lumro::detail::ListenerList<std::optional<CloudUser>>> weak = _listeners;
    const auto u = _user;
    const std::uint64_t upTo = _listeners->lastId();
    postToEventLoop([weak, u, upTo] {
        if (auto l = weak.lock()) {
            l->notifyUpTo(upTo, u);
        }
    });
}

void FakeCloudAuth::signInAs(CloudUser user)
{
    setUser(std::move(user));
}

Task<CloudUser> FakeCloudAuth::createUserWithEmailAndPassword(QString email, QString password)
{
    // A taken address is reported before a weak password. Six characters are enough; five are
    // refused.
    if (passwords.count(email)) {
        throw ServiceException("email-already-in-use", "The email address is already in use by another account.");
    }
    if (password.size() < 6) {
        throw ServiceException("weak-password", "Password should be at least 6 characters");
    }
    passwords[email] = password;
    CloudUser user{QStringLiteral("uid-") + email.section(u'@', 0, 0), email, {}};
    setUser(user);
    co_return user;
}

Task<CloudUser> FakeCloudAuth::signInWithEmailAndPassword(QString email, QString password)
{
    const auto it = passwords.find(email);
    // An unknown address and a wrong password fail with the same code, so a caller can't tell them
    // apart.
    if (it == passwords.end() || it->second != password) {
        throw ServiceException("invalid-credential", "The supplied auth credential is incorrect.");
    }
    CloudUser user{QStringLiteral("uid-") + email.section(u'@', 0, 0), email, {}};
    setUser(user);
    co_return user;
}

Task<> FakeCloudAuth::sendPasswordResetEmail(QString email)
{
    resetMails << email;
    co_return;
}

Task<> FakeCloudAuth::signOut()
{
    if (signOutFailure) {
        throw ServiceException(signOutFailure->toStdString(), "The sign-out failed.");
    }
    setUser(std::nullopt);
    co_return;
}

// The refresh flag is ignored: a user's token is the same on every call.
Task<QString> FakeCloudAuth::getIdToken(bool)
{
    if (!_user) {
        throw ServiceException("unauthenticated", "No user is signed in.");
    }
    co_return QStringLiteral("token-") + _user->uid;
}

// ---- documents

namespace {
// Drops the last segment: "users/u1/notes/n1" gives "users/u1/notes".
QString parentOf(const QString& path)
{
    return path.section(u'/', 0, -2);
}

const Value* orderKey(const Value& data, const QString& field)
{
    return value::find(data, field.toStdString());
}

bool lessByField(const DocumentSnapshot& a, const DocumentSnapshot& b, const QString& field)
{
    const Value* x = orderKey(a.data, field);
    const Value* y = orderKey(b.data, field);
    if (!x || !y) {
        return (x == nullptr) > (y == nullptr) ? false : (x == nullptr);
    }
    // Two timestamps are compared as points in time; other pairs fall back to the ordering of
    // Value itself.
    const auto tx = cloud::asTimestamp(*x);
    const auto ty = cloud::asTimestamp(*y);
    if (tx && ty) {
        return *tx < *ty;
    }
    return *x < *y;
}
} // namespace

// Matches by plain string prefix, not by segment, so "users" also fails "users2/x". A failure
// stays in force until clearFailures(). If several prefixes match, the map's order makes the
// shortest one decide the code.
void FakeCloudDocuments::checkFailure(const QString& path) const
{
    for (const auto& [prefix, code] : _failures) {
        if (path.startsWith(prefix)) {
            throw ServiceException(code.toStdString(), "simulated failure on " + path.toStdString());
        }
    }
}

std::optional<Value> FakeCloudDocuments::stored(const QString& path) const
{
    const auto it = _docs.find(path);
    if (it == _docs.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Replaces server timestamp markers in the top-level fields only; one nested inside an inner
// object is stored as it is.
Value FakeCloudDocuments::resolveServerValues(Value data) const
{
    if (data.is_object()) {
        for (auto& [k, v] : data.items()) {
            if (cloud::isServerTimestamp(v)) {
                v = cloud::timestamp(serverTime);
            }
        }
    }
    return data;
}

// A missing document still gives a snapshot with path and id, but with exists left unset by this
// code and no data copied in.
DocumentSnapshot FakeCloudDocuments::snapshot(const QString& path) const
{
    DocumentSnapshot s;
    s.path = path;
    s.id = path.section(u'/', -1);
    if (auto d = stored(path)) {
        s.exists = true;
        s.data = *d;
    }
    return s;
}

QuerySnapshot FakeCloudDocuments::evaluate(const DocumentQuery& query) const
{
    QuerySnapshot out;
    // Only direct children count: for "users" the depth is 1, so "users/u1" is taken and
    // "users/u1/notes/n1" is not.
    const int depth = query.collectionPath.count(u'/') + 1;
    for (const auto& [path, data] : _docs) {
        if (parentOf(path) == query.collectionPath && path.count(u'/') == depth) {
            out.docs.push_back(snapshot(path));
        }
    }
    if (query.orderBy) {
        const QString field = *query.orderBy;
        // Documents start in path order, and the stable sort keeps that order among equal keys.
        // Descending reverses the whole list, so ties then come in reverse path order.
        std::stable_sort(out.docs.begin(), out.docs.end(),
            [&](const auto& a, const auto& b) { return lessByField(a, b, field); });
        if (query.descending) {
            std::reverse(out.docs.begin(), out.docs.end());
        }
    }
    // The limits apply after sorting, limit first. With five documents d1 to d5, a limit of 4 and
    // a limitToLast of 2 leave d3 and d4. A negative limit counts as zero.
    if (query.limit && static_cast<int>(out.docs.size()) > *query.limit) {
        out.docs.resize(static_cast<size_t>(std::max(0, *query.limit)));
    }
    if (query.limitToLast && static_cast<int>(out.docs.size()) > *query.limitToLast) {
        out.docs.erase(out.docs.begin(), out.docs.end() - std::max(0, *query.limitToLast));
    }
    return out;
}

// Call this after the map has been updated, since the snapshots are taken here and not at
// delivery. Two writes in a row thus deliver two separate states. A query listener is told of each
// write in its collection, even if its result stays the same.
void FakeCloudDocuments::changed(const QString& path)
{
    ++writes;
    auto weak = std::weak_ptr(_listeners);
    for (const auto& [id, l] : *_listeners) {
        const bool affects = l.isQuery ? parentOf(path) == l.query.collectionPath : l.path == path;
        if (!affects) {
            continue;
        }
        const std::uint64_t lid = id;
        if (l.isQuery) {
            QuerySnapshot snap = evaluate(l.query);
            postToEventLoop([weak, lid, snap] {
                auto ls = weak.lock();
                if (ls && ls->count(lid)) {
                    auto fn = ls->at(lid).onQuery; // a handler may cancel its own subscription
                    fn(snap);
                }
            });
        } else {
            DocumentSnapshot snap = snapshot(path);
            postToEventLoop([weak, lid, snap] {
                auto ls = weak.lock();
                if (ls && ls->count(lid)) {
                    auto fn = ls->at(lid).onDoc; // a handler may cancel its own subscription
                    fn(snap);
                }
            });
        }
    }
}

Task<DocumentSnapshot> FakeCloudDocuments::getDocument(QString path)
{
    checkFailure(path);
    co_return snapshot(path);
}

Task<QuerySnapshot> FakeCloudDocuments::getCollection(QString collectionPath)
{
    // The check sees only the collection path, so a failure set for "users/u1" doesn't stop a read
    // of "users".
    checkFailure(collectionPath);
    DocumentQuery q;
    q.collectionPath = collectionPath;
    co_return evaluate(q);
}

Task<QuerySnapshot> FakeCloudDocuments::runQuery(DocumentQuery query)
{
    checkFailure(query.collectionPath);
    co_return evaluate(query);
}

Task<> FakeCloudDocuments::setDocument(QString path, Value data, bool merge)
{
    checkFailure(path);
    data = resolveServerValues(std::move(data));
    // Merging works on top-level fields: {a:1, b:{x:1}} merged with {b:{y:2}} becomes {a:1,
    // b:{y:2}}. Without an existing document, a merge stores the data as a plain set does.
    if (merge && _docs.count(path)) {
        for (auto& [k, v] : data.items()) {
            _docs[path][k] = v;
        }
    } else {
        _docs[path] = std::move(data);
    }
    changed(path);
    co_return;
}

Task<> FakeCloudDocuments::updateDocument(QString path, Value fields)
{
    checkFailure(path);
    if (!_docs.count(path)) {
        throw ServiceException("not-found", "No document to update: " + path.toStdString());
    }
    fields = resolveServerValues(std::move(fields));
    for (auto& [k, v] : fields.items()) {
        _docs[path][k] = v;
    }
    changed(path);
    co_return;
}

Task<QString> FakeCloudDocuments::addDocument(QString collectionPath, Value data)
{
    checkFailure(collectionPath);
    // Ids run auto000001, auto000002 and so on, from one counter shared by all collections, and
    // aren't reused after a delete.
    const QString id = QStringLiteral("auto%1").arg(++_autoId, 6, 10, QLatin1Char('0'));
    const QString path = collectionPath + u'/' + id;
    _docs[path] = resolveServerValues(std::move(data));
    changed(path);
    co_return id;
}

Task<> FakeCloudDocuments::deleteDocument(QString path)
{
    checkFailure(path);
    // Deleting a missing document is no error; it still counts as a write and notifies listeners.
    _docs.erase(path);
    changed(path);
    co_return;
}

Subscription FakeCloudDocuments::addListener(Listener listener)
{
    const std::uint64_t id = ++_nextId;
    listener.id = id;
    // Copied out before the listener is moved into the map, as the failure check and its message
    // need it afterwards.
    const QString target = listener.isQuery ? listener.query.collectionPath : listener.path;
    _listeners->emplace(id, std::move(listener));
    auto weak = std::weak_ptr(_listeners);
    // First snapshot (or the failure) on the event loop, like the real client.
    std::optional<QString> failure;
    // The loop runs on after a match, so here the longest matching prefix supplies the code.
    for (const auto& [prefix, code] : _failures) {
        if (target.startsWith(prefix)) {
            failure = code;
        }
    }
    const Listener& l = _listeners->at(id);
    // A failure replaces the first snapshot, but the listener stays registered and still receives
    // later changes.
    if (failure) {
        const QString code = *failure;
        postToEventLoop([weak, id, code, target] {
            auto ls = weak.lock();
            if (ls && ls->count(id) && ls->at(id).onError) {
                auto fn = ls->at(id).onError;
                fn(ServiceException(code.toStdString(), "simulated failure on " + target.toStdString()));
            }
        });
    } else if (l.isQuery) {
        QuerySnapshot snap = evaluate(l.query);
        postToEventLoop([weak, id, snap] {
            auto ls = weak.lock();
            if (ls && ls->count(id)) {
                auto fn = ls->at(id).onQuery; // a handler may cancel its own subscription
                fn(snap);
            }
        });
    } else {
        DocumentSnapshot snap = snapshot(l.path);
        postToEventLoop([weak, id, snap] {
            auto ls = weak.lock();
            if (ls && ls->count(id)) {
                auto fn = ls->at(id).onDoc; // a handler may cancel its own subscription
                fn(snap);
            }
        });
    }
    // The weak pointer lets a subscription outlive the documents object; cancelling then does
    // nothing.
    return Subscription([weak, id] {
        if (auto ls = weak.lock()) {
            ls->erase(id);
        }
    });
}

Subscription FakeCloudDocuments::listenDocument(QString path, std::function<void(const DocumentSnapshot&)> onData,
    ErrorHandler onError)
{
    Listener l;
    l.isQuery = false;
    l.path = path;
    l.onDoc = std::move(onData);
    l.onError = std::move(onError);
    return addListener(std::move(l));
}

Subscription FakeCloudDocuments::listenQuery(DocumentQuery query, std::function<void(const QuerySnapshot&)> onData,
    ErrorHandler onError)
{
    Listener l;
    l.isQuery = true;
    l.query = std::move(query);
    l.onQuery = std::move(onData);
    l.onError = std::move(onError);
    return addListener(std::move(l));
}

// Needs an exact path, unlike failPath(), and reports a single error: listeners stay registered
// and later operations are unaffected.
void FakeCloudDocuments::emitError(const QString& path, const QString& code)
{
    auto weak = std::weak_ptr(_listeners);
    for (const auto& [id, l] : *_listeners) {
        const bool affects = l.isQuery ? l.query.collectionPath == path : l.path == path;
        if (!affects) {
            continue;
        }
        const std::uint64_t lid = id;
        postToEventLoop([weak, lid, code, path] {
            auto ls = weak.lock();
            if (ls && ls->count(lid) && ls->at(lid).onError) {
                auto fn = ls->at(lid).onError;
                fn(ServiceException(code.toStdString(), "listener error on " + path.toStdString()));
            }
        });
    }
}

// ---- storage

Task<QByteArray> FakeCloudStorage::getData(QString objectPath, qint64 maxSize)
{
    // failWith takes precedence over the lookup, so even a missing object reports that code.
    if (failWith) {
        throw ServiceException(failWith->toStdString(), "simulated storage failure");
    }
    const auto it = objects.find(objectPath);
    if (it == objects.end()) {
        throw ServiceException("object-not-found", "No object exists at " + objectPath.toStdString());
    }
    // An object of exactly maxSize bytes is still returned.
    if (it->second.size() > maxSize) {
        throw ServiceException("resource-exhausted", "Object is larger than the maximum allowed size");
    }
    const QByteArray bytes = it->second; // co_return of the stored value itself would move it out
    co_return bytes;
}

} // namespace lumro::test
