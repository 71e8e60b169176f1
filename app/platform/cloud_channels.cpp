/*
 * Carries the cloud clients over method calls and event streams of the host's plugins. A request
 * packs its arguments into a Value, sends them with callMethod(), and a small coroutine turns the
 * answer into the typed result. Authentication and documents each keep their state in a Shared
 * block, which stream callbacks hold weakly, so a late event after the client is gone does
 * nothing. Live document listeners all use one event stream and are told apart by a target id.
 * ChannelCloud ties the clients together: initialize() creates the app and then waits for the
 * first sign-in state, and install() publishes the clients until the destructor withdraws them.
 */
#include "app/platform/cloud_channels.h"

#include <map>

#include "app/platform/backend_deployment.h"
#include "app/platform/channel_clients.h"
#include "app/platform/event_loop.h"
#include "app/platform/host_messenger.h"
#include "app/platform/logging.h"
#include "common/plugin_channels.h"

#ifndef LUMRO_CLOUD_API_KEY
// Only the API key is tested, so a build that defines it must define the other five as well, or
// deploymentCloudOptions() does not compile.
#define LUMRO_CLOUD_API_KEY ""
#define LUMRO_CLOUD_APP_ID ""
#define LUMRO_CLOUD_MESSAGING_SENDER_ID ""
#define LUMRO_CLOUD_PROJECT_ID "lumro-local"
#define LUMRO_CLOUD_STORAGE_BUCKET "lumro-local"
#define LUMRO_CLOUD_MEASUREMENT_ID ""
#endif

namespace lumro {

namespace pc = plugin_channels;

CloudAppOptions deploymentCloudOptions()
{
    const BackendDeployment& backend = backendDeployment();
    // The values are positional. Two swapped string macros would still compile and reach the
    // plugin under the wrong names.
    return {LUMRO_CLOUD_API_KEY, LUMRO_CLOUD_APP_ID, LUMRO_CLOUD_MESSAGING_SENDER_ID, LUMRO_CLOUD_PROJECT_ID,
        backend.authDomain.toStdString(), LUMRO_CLOUD_STORAGE_BUCKET, LUMRO_CLOUD_MEASUREMENT_ID,
        backend.serviceUrl.toStdString(), "", backend.certificate.toStdString()};
}

namespace {

// Yields an empty string when obj is not an object, the key is absent or the value is no text, so
// callers need no checks of their own.
QString text(const Value& obj, const char* key)
{
    return QString::fromStdString(obj.is_object() ? value::asString(obj.value(key, Value())).value_or("") : std::string());
}

// Anything but an object means nobody is signed in. For a state event that is a normal signed-out
// state; signedIn() treats it as a failed answer.
std::optional<CloudUser> userFrom(const Value& v)
{
    if (!v.is_object()) {
        return std::nullopt;
    }
    // A text, even an empty one, is a display name; null or none is no display name.
    const std::optional<std::string> name = value::asString(v.value("displayName", Value()));
    return CloudUser{text(v, "uid"), text(v, "email"),
        name ? std::optional<QString>(QString::fromStdString(*name)) : std::nullopt};
}

// The id is not sent separately but cut from the path: "users/abc/preferences/scenes" gives
// "scenes". Without an object under "data" the snapshot keeps its default empty map, so readers
// can look up fields without checking first.
DocumentSnapshot snapshotFrom(const Value& v)
{
    DocumentSnapshot s;
    s.path = text(v, "path");
    s.id = s.path.section(u'/', -1);
    s.exists = v.is_object() && v.value("exists", false) == true;
    if (const Value* data = value::find(v, "data"); data && data->is_object()) {
        s.data = *data;
    }
    return s;
}

// Keeps the order of the answer, which is the query order. An answer that is no array gives an
// empty result rather than an error.
QuerySnapshot querySnapshotFrom(const Value& docs)
{
    QuerySnapshot q;
    if (docs.is_array()) {
        for (const Value& d : docs) {
            q.docs.push_back(snapshotFrom(d));
        }
    }
    return q;
}

// Unset options are sent as explicit nulls, so all five keys are present in what the plugin
// receives.
Value queryValue(const DocumentQuery& q)
{
    return Value::object({{"collectionPath", q.collectionPath.toStdString()},
        {"orderBy", q.orderBy ? Value(q.orderBy->toStdString()) : Value()}, {"descending", q.descending},
        {"limit", q.limit ? Value(*q.limit) : Value()}, {"limitToLast", q.limitToLast ? Value(*q.limitToLast) : Value()}});
}

// Drops the answer for calls that return nothing; a failure of the call still reaches whoever
// awaits this task.
Task<> done(Task<Value> call)
{
    co_await call;
}

} // namespace

// ---- authentication

struct ChannelCloudAuth::Shared {
    // The messenger must not be null, since it is dereferenced here. Members are initialised in
    // declaration order, so kept has to stay declared before messenger and state.
    explicit Shared(std::shared_ptr<channels::BinaryMessenger> m)
        : kept(std::move(m)), messenger(kept.get()), state(*kept, pc::kCloudAuthState)
    {
    }
    // Owns the messenger for as long as this block lives, which may be longer than the client:
    // running coroutines hold the block too.
    std::shared_ptr<channels::BinaryMessenger> kept;
    channels::BinaryMessenger* messenger;
    channels::EventStreamListener state;
    std::optional<CloudUser> user;
    // Separates "no state heard yet" from "signed out", which both leave user empty.
    bool known = false;
    // What start() waits for. It is settled by the first state, or failed by an error of the
    // stream.
    Completer<void> firstState;
    std::shared_ptr<detail::ListenerList<std::optional<CloudUser>>> listeners =
        std::make_shared<detail::ListenerList<std::optional<CloudUser>>>();

    // Mirrors the plugin's state; tells the listeners when it changed.
    void set(std::optional<CloudUser> next)
    {
        // The first state always counts as a change, even a signed-out one. After that only
        // differences do: when a sign-in answer has set the user and the stream then reports the
        // same one, listeners hear of it once.
        const bool changed = !known || next != user;
        known = true;
        user = std::move(next);
        // Sign-in and sign-out answers come through here too, so start() can complete before the
        // stream has delivered anything.
        firstState.complete();
        if (changed) {
            listeners->notify(user);
        }
    }
};

ChannelCloudAuth::ChannelCloudAuth(std::shared_ptr<channels::BinaryMessenger> messenger)
    : _shared(std::make_shared<Shared>(std::move(messenger)))
{
}

ChannelCloudAuth::~ChannelCloudAuth()
{
    // Cancelled explicitly, because a coroutine that still holds the block would otherwise keep
    // the stream open after the client is gone.
    _shared->state.cancel();
}

namespace {

// Takes the block by value so that the awaited completer outlives the client if that is destroyed
// meanwhile.
Task<> firstStateOf(std::shared_ptr<ChannelCloudAuth::Shared> shared)
{
    co_await shared->firstState;
}

} // namespace

Task<> ChannelCloudAuth::start()
{
    // A repeated start() does not subscribe again; it only waits for the same first state.
    if (!_shared->state.isListening()) {
        // The block owns the stream listener, so a strong reference in its callbacks could form a
        // cycle and keep both alive.
        std::weak_ptr<Shared> weak = _shared;
        _shared->state.listen(nullptr,
            {[weak](const Value& event) {
                 if (auto s = weak.lock()) {
                     s->set(userFrom(event.value("user", Value())));
                 }
             },
                [weak](const std::string& code, const std::string& message) {
                    if (auto s = weak.lock()) {
                        // An error reaches only those waiting in start(); the mirrored user stays
                        // as it was and the listeners are not called.
                        s->firstState.failWith(ServiceException(code, message));
                    }
                },
                {}});
    }
    return firstStateOf(_shared);
}

std::optional<CloudUser> ChannelCloudAuth::currentUser() const
{
    return _shared->user;
}

Subscription ChannelCloudAuth::authStateChanges(std::function<void(const std::optional<CloudUser>&)> listener)
{
    // Shared because both the listener list and the posted first call need the same function.
    auto fn = std::make_shared<std::function<void(const std::optional<CloudUser>&)>>(std::move(listener));
    auto sub = _shared->listeners->add([fn](const std::optional<CloudUser>& u) { (*fn)(u); });
    // Must be read directly after add(), while the last id is still that of this listener.
    const std::uint64_t id = _shared->listeners->lastId();
    std::weak_ptr<Shared> weak = _shared;
    // Posted so that the listener never runs inside authStateChanges() itself. The id is checked
    // again because the subscription may be cancelled before the call runs. The user is read at
    // delivery, so the listener gets the state of that moment, not the one at subscription.
    postToEventLoop([weak, id, fn] {
        if (auto s = weak.lock(); s && s->listeners->contains(id)) {
            (*fn)(s->user);
        }
    });
    return sub;
}

namespace {

Task<CloudUser> signedIn(std::shared_ptr<ChannelCloudAuth::Shared> shared, Task<Value> call)
{
    const Value answer = co_await call;
    auto user = userFrom(answer);
    if (!user) {
        throw ServiceException("internal-error", "the authentication plugin answered without a user");
    }
    // Updates the mirror before returning, so currentUser() already has the new user when the
    // caller resumes, without waiting for the stream.
    shared->set(user);
    co_return *user;
}

// A failed call throws at the await, so the user stays signed in locally unless the plugin
// confirmed the sign-out.
Task<> signedOut(std::shared_ptr<ChannelCloudAuth::Shared> shared, Task<Value> call)
{
    co_await call;
    shared->set(std::nullopt);
}

// An answer that is no text becomes an empty token, not an exception.
Task<QString> tokenOf(Task<Value> call)
{
    const Value token = co_await call;
    co_return QString::fromStdString(value::asString(token).value_or(""));
}

Value credentials(const QString& email, const QString& password)
{
    return Value::object({{"email", email.toStdString()}, {"password", password.toStdString()}});
}

} // namespace

Task<CloudUser> ChannelCloudAuth::createUserWithEmailAndPassword(QString email, QString password)
{
    return signedIn(_shared,
        callMethod(_shared->messenger, pc::kCloudAuth, "createUserWithEmailAndPassword", credentials(email, password)));
}

Task<CloudUser> ChannelCloudAuth::signInWithEmailAndPassword(QString email, QString password)
{
    return signedIn(_shared,
        callMethod(_shared->messenger, pc::kCloudAuth, "signInWithEmailAndPassword", credentials(email, password)));
}

Task<> ChannelCloudAuth::sendPasswordResetEmail(QString email)
{
    return done(callMethod(_shared->messenger, pc::kCloudAuth, "sendPasswordResetEmail",
        Value::object({{"email", email.toStdString()}})));
}

Task<> ChannelCloudAuth::signOut()
{
    return signedOut(_shared, callMethod(_shared->messenger, pc::kCloudAuth, "signOut"));
}

Task<QString> ChannelCloudAuth::getIdToken(bool forceRefresh)
{
    return tokenOf(callMethod(_shared->messenger, pc::kCloudAuth, "getIdToken",
        Value::object({{"forceRefresh", forceRefresh}})));
}

// ---- documents

struct ChannelCloudDocuments::Shared {
    explicit Shared(std::shared_ptr<channels::BinaryMessenger> m)
        : kept(std::move(m)), messenger(kept.get()), events(*kept, pc::kCloudDocumentsEvents)
    {
    }
    // Exactly one of onDoc and onQuery is set, and that decides which kind of event the target
    // accepts.
    struct Target {
        std::function<void(const DocumentSnapshot&)> onDoc;
        std::function<void(const QuerySnapshot&)> onQuery;
        ErrorHandler onError;
    };
    std::shared_ptr<channels::BinaryMessenger> kept;
    channels::BinaryMessenger* messenger;
    channels::EventStreamListener events;
    // Being in this map is what makes a subscription live. Cancelling, failing and destroying the
    // client all take the entry out, and later events for its id are dropped.
    std::map<std::int64_t, Target> targets;
    // Ids are not reused, so a late event for a cancelled target cannot reach a newer listener.
    std::int64_t nextTarget = 1;
    std::shared_ptr<detail::ListenerList<bool>> connection = std::make_shared<detail::ListenerList<bool>>();
    Logger logger{QStringLiteral("CloudDocuments")};

    // Ends a target for good. A second failure for the same id finds no entry and is ignored, so
    // the handler hears at most one error.
    void fail(std::int64_t id, const ServiceException& error)
    {
        auto it = targets.find(id);
        if (it == targets.end()) {
            return;
        }
        // The handler is copied and the entry erased before the call. The handler may then listen
        // again or cancel its subscription without touching an entry in use, and that cancel sends
        // no "unlisten".
        const ErrorHandler onError = it->second.onError;
        targets.erase(it);
        if (onError) {
            onError(error);
        } else {
            logger.warning(QStringLiteral("listener failed: ")
                + QString::fromStdString(error.code() + ": " + error.message()));
        }
    }

    void onEvent(const Value& event)
    {
        // Connection events belong to no target, so they are sorted out before the target id is
        // looked at.
        if (const Value* connected = value::find(event, "connected");
            connected && connected->is_boolean() && event.value("kind", Value()) == "connection") {
            connection->notify(connected->get<bool>());
            return;
        }
        const Value* idValue = value::find(event, "targetId");
        if (!idValue || !idValue->is_number_integer()) {
            return;
        }
        const std::int64_t id = idValue->get<std::int64_t>();
        auto it = targets.find(id);
        if (it == targets.end()) {
            return; // cancelled: nothing more is delivered
        }
        const std::string kind = value::asString(event.value("kind", Value())).value_or("");
        if (kind == "error") {
            fail(id,
                ServiceException(value::asString(event.value("code", Value())).value_or("unknown"),
                    value::asString(event.value("message", Value())).value_or("")));
        } else if (kind == "query" && it->second.onQuery) {
            const auto onQuery = it->second.onQuery; // the handler may cancel its own subscription
            onQuery(querySnapshotFrom(event.value("docs", Value::array())));
        } else if (kind == "document" && it->second.onDoc) {
            // Copied for the same reason as the query handler: cancelling erases the entry that
            // holds the function being run.
            const auto onDoc = it->second.onDoc;
            onDoc(snapshotFrom(event.value("snapshot", Value::object())));
        }
    }
};

ChannelCloudDocuments::ChannelCloudDocuments(std::shared_ptr<channels::BinaryMessenger> messenger)
    : _shared(std::make_shared<Shared>(std::move(messenger)))
{
}

ChannelCloudDocuments::~ChannelCloudDocuments()
{
    // Tells the plugin to stop each remaining target. Subscriptions cancelled later find the block
    // gone or the map empty, so no second "unlisten" is sent.
    for (const auto& [id, target] : _shared->targets) {
        channels::MethodChannel(*_shared->messenger, pc::kCloudDocuments)
            .invokeMethod("unlisten", Value::object({{"targetId", id}}));
    }
    _shared->targets.clear();
    _shared->events.cancel();
}

namespace {

Task<DocumentSnapshot> documentOf(Task<Value> call)
{
    co_return snapshotFrom(co_await call);
}

Task<QuerySnapshot> documentsOf(Task<Value> call)
{
    co_return querySnapshotFrom(co_await call);
}

// Serves any call answered by a single text, including getDownloadURL(); any other answer becomes
// an empty string.
Task<QString> idOf(Task<Value> call)
{
    const Value id = co_await call;
    co_return QString::fromStdString(value::asString(id).value_or(""));
}

// The same "path" key carries document paths, collection paths and storage object paths.
Value pathArgs(const QString& path)
{
    return Value::object({{"path", path.toStdString()}});
}

Value dataArgs(const QString& path, Value data)
{
    return Value::object({{"path", path.toStdString()}, {"data", std::move(data)}});
}

// The common part of both listen methods. The target goes into the map, the plugin is asked to
// listen under its id, and data then arrives through onEvent().
Subscription listenTarget(const std::shared_ptr<ChannelCloudDocuments::Shared>& shared, Value args,
    ChannelCloudDocuments::Shared::Target target)
{
    std::weak_ptr<ChannelCloudDocuments::Shared> weak = shared;
    // The stream is opened by the first listener and shared by later ones. It is opened before
    // "listen" is sent, so the first snapshot finds someone receiving.
    if (!shared->events.isListening()) {
        shared->events.listen(nullptr,
            {[weak](const Value& event) {
                 if (auto s = weak.lock()) {
                     s->onEvent(event);
                 }
             },
                [weak](const std::string& code, const std::string& message) {
                    if (auto s = weak.lock()) {
                        // A stream error names no target, so it is only logged and the targets
                        // stay registered.
                        s->logger.warning(QString::fromStdString("listener stream: " + code + ": " + message));
                    }
                },
                {}});
    }
    const std::int64_t id = shared->nextTarget++;
    // Registered before the call goes out, so that an early event or a failing reply finds its
    // target.
    shared->targets[id] = std::move(target);
    args["targetId"] = id;
    channels::MethodChannel(*shared->messenger, pc::kCloudDocuments)
        .invokeMethod("listen", args, [weak, id](const channels::MethodReply& reply) {
            auto s = weak.lock();
            // Success carries no data; snapshots come over the stream. Any other reply ends the
            // target through fail(), including the one given when no plugin handles the call.
            if (!s || reply.kind == channels::MethodReply::Kind::success) {
                return;
            }
            s->fail(id,
                reply.kind == channels::MethodReply::Kind::error ? ServiceException(reply.code, reply.message)
                                                                 : ServiceException("unimplemented", "no listener plugin"));
        });
    return Subscription([weak, id] {
        auto s = weak.lock();
        // The erase decides whether "unlisten" is sent: a target that already failed is no longer
        // in the map, so nothing goes out for it.
        if (s && s->targets.erase(id)) {
            channels::MethodChannel(*s->messenger, pc::kCloudDocuments)
                .invokeMethod("unlisten", Value::object({{"targetId", id}}));
        }
    });
}

} // namespace

Task<DocumentSnapshot> ChannelCloudDocuments::getDocument(QString path)
{
    return documentOf(callMethod(_shared->messenger, pc::kCloudDocuments, "getDocument", pathArgs(path)));
}

Task<QuerySnapshot> ChannelCloudDocuments::getCollection(QString collectionPath)
{
    return documentsOf(callMethod(_shared->messenger, pc::kCloudDocuments, "getCollection", pathArgs(collectionPath)));
}

Task<QuerySnapshot> ChannelCloudDocuments::runQuery(DocumentQuery query)
{
    return documentsOf(callMethod(_shared->messenger, pc::kCloudDocuments, "runQuery",
        Value::object({{"query", queryValue(query)}})));
}

Task<> ChannelCloudDocuments::setDocument(QString path, Value data, bool merge)
{
    Value args = dataArgs(path, std::move(data));
    args["merge"] = merge;
    return done(callMethod(_shared->messenger, pc::kCloudDocuments, "setDocument", std::move(args)));
}

Task<> ChannelCloudDocuments::updateDocument(QString path, Value fields)
{
    return done(callMethod(_shared->messenger, pc::kCloudDocuments, "updateDocument", dataArgs(path, std::move(fields))));
}

Task<QString> ChannelCloudDocuments::addDocument(QString collectionPath, Value data)
{
    return idOf(callMethod(_shared->messenger, pc::kCloudDocuments, "addDocument",
        dataArgs(collectionPath, std::move(data))));
}

Task<> ChannelCloudDocuments::deleteDocument(QString path)
{
    return done(callMethod(_shared->messenger, pc::kCloudDocuments, "deleteDocument", pathArgs(path)));
}

Subscription ChannelCloudDocuments::listenDocument(QString path, std::function<void(const DocumentSnapshot&)> onData,
    ErrorHandler onError)
{
    // The key, "document" here and "query" in listenQuery(), tells the plugin what to follow. The
    // braces fill Target in the order onDoc, onQuery, onError.
    return listenTarget(_shared, Value::object({{"document", path.toStdString()}}),
        {std::move(onData), {}, std::move(onError)});
}

Subscription ChannelCloudDocuments::listenQuery(DocumentQuery query, std::function<void(const QuerySnapshot&)> onData,
    ErrorHandler onError)
{
    return listenTarget(_shared, Value::object({{"query", queryValue(query)}}), {{}, std::move(onData), std::move(onError)});
}

// Adds no current state and does not open the stream. Changes arrive only once a document or query
// listener has opened it.
Subscription ChannelCloudDocuments::listenConnection(std::function<void(bool connected)> onChange)
{
    return _shared->connection->add(std::move(onChange));
}

// ---- storage

namespace {

Task<QByteArray> bytesOf(Task<Value> call)
{
    const Value out = co_await call;
    co_return toQByteArray(out);
}

} // namespace

Task<QByteArray> ChannelCloudStorage::getData(QString objectPath, qint64 maxSize)
{
    return bytesOf(callMethod(_messenger.get(), pc::kCloudStorage, "getData",
        Value::object({{"path", objectPath.toStdString()}, {"maxSize", static_cast<std::int64_t>(maxSize)}})));
}

Task<QString> ChannelCloudStorage::getDownloadURL(QString objectPath)
{
    return idOf(callMethod(_messenger.get(), pc::kCloudStorage, "getDownloadURL", pathArgs(objectPath)));
}

// ---- the app

ChannelCloud::ChannelCloud(std::shared_ptr<channels::BinaryMessenger> messenger)
    : auth(messenger), documents(messenger), storage(messenger), _messenger(std::move(messenger))
{
}

ChannelCloud::~ChannelCloud()
{
    *_alive = false;
    // Only an instance that installed its clients withdraws them, so destroying another one leaves
    // the installed clients in place.
    if (_installed) {
        cloud::install(nullptr, nullptr, nullptr);
    }
}

namespace {

// The answer may come after the cloud app went (the program closed while it started up):
// then there is nothing left to start.
Task<> initialized(Task<Value> call, ChannelCloudAuth* auth, std::shared_ptr<const bool> alive)
{
    co_await call;
    // auth points into the ChannelCloud, so the flag must be checked before it is used. The flag
    // is shared and can be read after the object is gone.
    if (!*alive) {
        co_return;
    }
    // The task from start() holds the authentication block itself, so the wait does not depend on
    // the ChannelCloud staying alive.
    co_await auth->start();
}

} // namespace

Task<> ChannelCloud::initialize(CloudAppOptions options)
{
    return initialized(callMethod(_messenger.get(), pc::kCloudCore, "initializeApp",
                           Value::object({{"options", options.toValue()}})),
        &auth, _alive);
}

void ChannelCloud::install()
{
    // Registers the addresses of members, so they are valid only while this object exists; the
    // destructor clears them.
    cloud::install(&auth, &documents, &storage);
    _installed = true;
}

} // namespace lumro
