// The native sides of the cloud plugins over lumro-backend's protocols (the hosted services'
// REST shapes), on Qt's network stack.
#include "plugins/cloud_plugins.h"

#include <random>

#include <QNetworkReply>

#include "common/event_channel.h"
#include "common/message_codec.h"
#include "common/plugin_channels.h"
#include "engine/engine_client.h"
#include "plugins/cloud_listener.h"
#include "plugins/cloud_session.h"

namespace lumro::plugins::cloud {
namespace {

using channels::MethodResult;
using Result = std::shared_ptr<MethodResult>;

void fail(const Result& result, const CloudError& error)
{
    result->error(error.code, error.message);
}

// Gives nullopt both for arguments that are not an object and for a key that holds no text. An
// empty text still counts as present, so a caller that cannot use one, such as storage's path, has
// to check for it as well.
std::optional<QString> textArg(const Value& args, const char* key)
{
    const auto s = args.is_object() ? value::asString(args.value(key, Value())) : std::nullopt;
    return s ? std::optional<QString>(QString::fromStdString(*s)) : std::nullopt;
}

QList<QPair<QByteArray, QByteArray>> bearer(const QString& token)
{
    // An empty token without an error means that nobody is signed in, which is also how getIdToken
    // below reads it. The request then goes out without an Authorization header, and the service
    // decides whether to accept it.
    if (token.isEmpty()) {
        return {};
    }
    return {{QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()}};
}

// Meant for an answer with status 0, where no HTTP status came back and networkError is the only
// text there is to pass on.
CloudError networkError(const HttpAnswer& a)
{
    return {"unavailable", "The service is unavailable: " + a.networkError.toStdString()};
}

// Runs fn with the account's headers, or answers the token's failure.
void withAuth(const std::shared_ptr<CloudSession>& session, Result result,
    std::function<void(QList<QPair<QByteArray, QByteArray>>)> fn)
{
    if (!session->options()) {
        fail(result, CloudSession::notInitialized());
        return;
    }
    session->idToken(false, [result, fn = std::move(fn)](std::optional<CloudError> error, QString token) {
        // Only a network failure while getting the token is reported as unavailable. Any other
        // token error becomes unauthenticated whatever its own code was, with its message kept. In
        // both cases fn does not run, so a signed-in user's request is not sent without its token
        // by mistake.
        if (error && error->code != "network-request-failed") {
            fail(result, {"unauthenticated", error->message});
        } else if (error) {
            fail(result, {"unavailable", error->message});
        } else {
            fn(bearer(token));
        }
    });
}

// ---- cloud core

class CloudCorePlugin {
public:
    // Sets the options of the shared session. The other plugins answer notInitialized while the
    // session has none (currentUser is the exception), so the app has to call initializeApp before
    // it uses them.
    CloudCorePlugin(engine::PluginRegistrar registrar, std::shared_ptr<CloudSession> session)
        : _registrar(std::move(registrar)), _session(std::move(session)), _channel(_registrar.messenger(), plugin_channels::kCloudCore)
    {
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) {
            if (call.method != "initializeApp") {
                result->notImplemented();
                return;
            }
            // Filled by readAppOptions when it returns no options. The text goes to the app as the
            // message of invalid-argument.
            std::string problem;
            const auto options = readAppOptions(call.arguments.is_object() ? call.arguments.value("options", Value()) : Value(), problem);
            if (!options) {
                result->error("invalid-argument", problem);
                return;
            }
            if (auto error = _session->initialize(*options)) {
                fail(result, *error);
                return;
            }
            result->success();
        });
    }

private:
    engine::PluginRegistrar _registrar;
    std::shared_ptr<CloudSession> _session;
    channels::MethodChannel _channel;
};

// ---- authentication

class CloudAuthPlugin {
public:
    // Members are initialised in the order of their declarations, not of this list. _registrar has
    // to stay declared before both channels, which take their messenger from it; the parameter has
    // been moved from by then.
    CloudAuthPlugin(engine::PluginRegistrar registrar, std::shared_ptr<CloudSession> session)
        : _registrar(std::move(registrar))
        , _session(std::move(session))
        , _channel(_registrar.messenger(), plugin_channels::kCloudAuth)
        , _state(_registrar.messenger(), plugin_channels::kCloudAuthState)
    {
        _state.setStreamHandler({[this](const Value&, std::shared_ptr<channels::EventSink> sink) -> std::optional<channels::StreamError> {
                                     _sink = std::move(sink);
                                     // A new subscriber gets the current user at once as its first
                                     // event, so it need not wait for the next change or call
                                     // currentUser first. The sink has to be stored before this
                                     // call, or emitState would find none.
                                     emitState();
                                     return std::nullopt;
                                 },
            [this](const Value&) { _sink.reset(); }});
        // The callback carries no user: emitState reads it from the session when it runs, so the
        // event shows the session's state at that moment.
        _listener = _session->addUserListener([this] { emitState(); });
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) { handle(call, std::move(result)); });
    }
    // The session is shared and can outlive this plugin, while the callback holds a plain this.
    // Without the removal, a later user change would call into a destroyed object.
    ~CloudAuthPlugin() { _session->removeListener(_listener); }

private:
    // Null stands for signed out, both in the state events and in the answer to currentUser.
    Value userValue() const { return _session->user() ? _session->user()->toValue() : Value(); }

    void emitState()
    {
        // There is no sink before the app subscribes or after it cancels. The event is then
        // dropped, which loses nothing lasting because a new subscription starts with the current
        // state.
        if (_sink && _sink->isActive()) {
            _sink->success(Value::object({{"user", userValue()}}));
        }
    }

    void handle(const codec::MethodCall& call, Result result)
    {
        const std::string& m = call.method;
        // currentUser only reads what the session already holds, so it is answered even before
        // initializeApp. Every other method needs the options, and this check comes before a look
        // at the name, so an unknown method is also answered notInitialized until then.
        if (m != "currentUser" && !_session->options()) {
            fail(result, CloudSession::notInitialized());
            return;
        }
        // Shared by sign-up and sign-in. It holds the result by shared pointer and not this, so it
        // stays valid however late the session calls it.
        auto userDone = [result](std::optional<CloudError> error, std::optional<User> user) {
            if (error) {
                fail(result, *error);
            } else {
                result->success(user ? user->toValue() : Value());
            }
        };
        if (m == "currentUser") {
            result->success(userValue());
        } else if (m == "createUserWithEmailAndPassword" || m == "signInWithEmailAndPassword") {
            const auto email = textArg(call.arguments, "email");
            const auto password = textArg(call.arguments, "password");
            if (!email || !password) {
                result->error("invalid-argument", "email and password must be texts");
                return;
            }
            if (m == "createUserWithEmailAndPassword") {
                _session->signUp(*email, *password, userDone);
            } else {
                _session->signIn(*email, *password, userDone);
            }
        } else if (m == "sendPasswordResetEmail") {
            const auto email = textArg(call.arguments, "email");
            if (!email) {
                result->error("invalid-argument", "email must be a text");
                return;
            }
            _session->sendPasswordReset(*email, [result](std::optional<CloudError> error) {
                if (error) {
                    fail(result, *error);
                } else {
                    result->success();
                }
            });
        } else if (m == "signOut") {
            _session->signOut();
            result->success();
        } else if (m == "getIdToken") {
            // Without an argument object or the flag, no refresh is forced and the session may
            // answer from the token it has.
            const bool force = call.arguments.is_object() && call.arguments.value("forceRefresh", false) == true;
            _session->idToken(force, [result](std::optional<CloudError> error, QString token) {
                if (error) {
                    fail(result, *error);
                } else if (token.isEmpty()) {
                    // The session reports being signed out as an empty token and no error. Here
                    // that has to become an error, since the app asked for a token; in withAuth
                    // the same answer simply means a request without an account.
                    result->error("unauthenticated", "No user is signed in.");
                } else {
                    result->success(token.toStdString());
                }
            });
        } else {
            result->notImplemented();
        }
    }

    engine::PluginRegistrar _registrar;
    std::shared_ptr<CloudSession> _session;
    channels::MethodChannel _channel;
    channels::EventChannel _state;
    std::shared_ptr<channels::EventSink> _sink;
    std::uint64_t _listener = 0;
};

// ---- documents

// "users/abc/preferences" as checked, percent-encoded segments; nullopt when a segment is
// empty or the count of segments does not fit (even for documents, odd for collections).
std::optional<QString> encodedPath(const QString& path, bool document)
{
    const QStringList segments = path.split(u'/');
    // The count of segments tells the two kinds apart: "users/abc" has 2 and is a document,
    // "users/abc/orders" has 3 and is a collection. Splitting an empty path still gives one
    // segment, so it is refused by its own test.
    if (path.isEmpty() || (segments.size() % 2 == 0) != document) {
        return std::nullopt;
    }
    QString out;
    for (const QString& s : segments) {
        // Percent-encoding leaves dots as they are, and a URL may have its "." and ".." segments
        // resolved away, which would turn the request to another path. Empty segments come from a
        // doubled, leading or trailing slash.
        if (s.isEmpty() || s == QLatin1String(".") || s == QLatin1String("..")) {
            return std::nullopt;
        }
        // Every segment gets a slash in front, so the result appends directly to root(), which
        // ends without one: "users/a b" becomes "/users/a%20b".
        out += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(s));
    }
    return out;
}

// The id of a new document, chosen here and not by the service. Nothing checks whether it is
// taken; the exists: false precondition that addDocument sends makes the commit fail in that case.
QString randomId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One engine for the whole process, seeded at the first call.
    static std::mt19937_64 engine{std::random_device{}()};
    // Both ends are included: 26 + 26 + 10 characters are the indexes 0 to 61. Index 62 would be
    // the literal's terminating zero, so a change of the alphabet has to change this range too.
    std::uniform_int_distribution<int> pick(0, 61);
    QString id;
    for (int i = 0; i < 20; ++i) {
        id += QLatin1Char(alphabet[pick(engine)]);
    }
    return id;
}

// Builds the protocol's query from the app's flat one. The parent document's path goes into
// parent, because the protocol carries it beside the query and not in it. On a bad collection path
// it returns null, sets problem and leaves parent alone, so callers test for null first.
Value structuredQuery(const Value& q, QString& parent, std::string& problem)
{
    const QString collection = QString::fromStdString(value::asString(q.value("collectionPath", Value())).value_or(""));
    if (!encodedPath(collection, false)) {
        problem = "not a collection path: " + collection.toStdString();
        return nullptr;
    }
    // Everything before the last segment: "users/abc/orders" gives the parent "users/abc" and the
    // collectionId "orders". A top-level "users" gives an empty parent. As the whole path has
    // passed the check, a parent that is not empty is itself a valid document path.
    parent = collection.section(u'/', 0, -2);
    Value sq = Value::object({{"from", Value::array({Value::object({{"collectionId", collection.section(u'/', -1).toStdString()}})})}});
    if (const auto orderBy = value::asString(q.value("orderBy", Value()))) {
        sq["orderBy"] = Value::array({Value::object({{"field", Value::object({{"fieldPath", fieldPathSegment(*orderBy)}})},
            {"direction", q.value("descending", false) == true ? "DESCENDING" : "ASCENDING"}})});
    }
    // A limit that is absent or not a whole number is left out without an error, so the query then
    // runs unlimited. The same goes for limitToLast.
    if (const Value* limit = value::find(q, "limit"); limit && limit->is_number_integer()) {
        sq["limit"] = *limit;
    }
    if (const Value* limit = value::find(q, "limitToLast"); limit && limit->is_number_integer()) {
        sq["limitToLast"] = *limit;
    }
    return sq;
}

class CloudDocumentsPlugin {
public:
    // _listeners is declared last, so it is built from a ready _session and destroyed first, while
    // _sink, which its callback reads through this, still exists.
    CloudDocumentsPlugin(engine::PluginRegistrar registrar, std::shared_ptr<CloudSession> session)
        : _registrar(std::move(registrar))
        , _session(std::move(session))
        , _channel(_registrar.messenger(), plugin_channels::kCloudDocuments)
        , _events(_registrar.messenger(), plugin_channels::kCloudDocumentsEvents)
        , _listeners(_session)
    {
        _events.setStreamHandler({[this](const Value&, std::shared_ptr<channels::EventSink> sink) -> std::optional<channels::StreamError> {
                                      _sink = std::move(sink);
                                      return std::nullopt;
                                  },
            [this](const Value&) { _sink.reset(); }});
        // Events that arrive while the app is not subscribed are dropped and not kept for later.
        // The app therefore has to subscribe to the event channel before it calls listen, or it
        // can miss a first snapshot.
        _listeners.setSink([this](const Value& event) {
            if (_sink && _sink->isActive()) {
                _sink->success(event);
            }
        });
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) { handle(call, std::move(result)); });
    }

private:
    // Reads the options without a test, as fullName does too. handle refuses calls until they are
    // set, so both may be used only behind that check.
    QString root() const
    {
        return QString::fromStdString("/v1/projects/" + _session->options()->projectId + "/databases/(default)/documents");
    }
    // The name of a document inside a JSON body. Unlike a request path it has no "/v1/" in front
    // and its segments are not percent-encoded.
    std::string fullName(const QString& path) const
    {
        return "projects/" + _session->options()->projectId + "/databases/(default)/documents/" + path.toStdString();
    }

    // The one shape in which documents reach the app from these calls. A null document gives
    // exists: false with an empty data object, so data is an object even for a document that is
    // not there.
    static Value snapshot(const QString& path, const Value* document)
    {
        return Value::object({{"path", path.toStdString()}, {"exists", document != nullptr},
            {"data", document ? plainFields(document->value("fields", Value::object())) : Value::object()}});
    }

    static QString pathOfName(const std::string& name)
    {
        const QString n = QString::fromStdString(name);
        const auto at = n.indexOf(QStringLiteral("/documents/"));
        // 11 is the length of "/documents/": "projects/p/databases/(default)/documents/users/abc"
        // gives "users/abc". The first match counts, so a collection that is itself called
        // documents stays in the path. A name without the marker is returned whole.
        return at < 0 ? n : n.mid(at + 11);
    }

    // Sends an authorised request and answers the result with what ok() makes of a 2xx body.
    void request(Result result, CloudSession::Request r, std::function<void(const Value& body)> ok,
        std::function<bool(const HttpAnswer&)> special = {})
    {
        auto session = _session;
        // The answer comes after this method has returned, so the closures own what they need: the
        // session by shared pointer, and copies of the result and the request. Neither holds this,
        // so they do not depend on the plugin's lifetime.
        withAuth(session, result, [session, result, r, ok = std::move(ok), special = std::move(special)](auto headers) mutable {
            r.headers = std::move(headers);
            session->send(r, [result, ok = std::move(ok), special = std::move(special)](HttpAnswer a) {
                // special sees the answer before any check of its status, even one with status 0.
                // When it returns true it must have answered the result itself, as nothing below
                // runs.
                if (special && special(a)) {
                    return;
                }
                if (a.status == 0) {
                    fail(result, networkError(a));
                    return;
                }
                if (a.status < 200 || a.status >= 300) {
                    fail(result, serviceError(a.status, a.body));
                    return;
                }
                const auto body = value::parse(std::string_view(a.body.constData(), static_cast<std::size_t>(a.body.size())));
                // A 2xx body that does not parse as JSON reaches ok as a null value, not as an
                // error.
                ok(body ? *body : Value());
            });
        });
    }

    // Sends a single write as a commit. done runs only after a 2xx answer; failures have been
    // answered by request, so done must answer success and nothing else.
    void commit(Result result, Value write, std::function<void()> done)
    {
        const Value body = Value::object({{"writes", Value::array({std::move(write)})}});
        request(result, {"POST", root() + QStringLiteral(":commit"), QByteArray::fromStdString(body.dump())},
            [done = std::move(done)](const Value&) { done(); });
    }

    // {update: {name, fields}, updateMask?, updateTransforms?} of a write.
    std::optional<Value> updateWrite(const QString& path, const Value& data, std::optional<bool> mask, Result& result)
    {
        // typedFields collects here the paths of the fields that are to get the server's time.
        // They travel as transforms, next to the plain fields.
        std::vector<std::string> serverTime;
        Value fields;
        try {
            fields = typedFields(data, serverTime);
        } catch (const WireError& e) {
            // The result is answered here already. A caller that gets nullopt must return without
            // answering it again.
            result->error("invalid-argument", e.what());
            return std::nullopt;
        }
        Value write = Value::object({{"update", Value::object({{"name", fullName(path)}, {"fields", fields}})}});
        // With a mask the write touches only the listed fields; without one it replaces the
        // document. Merging {"name": "a"} into {"name": "b", "age": 3} sends the mask ["name"],
        // and age stays.
        if (mask && *mask) {
            Value paths = Value::array();
            for (const auto& [key, v] : data.items()) {
                // Only keys that typedFields put into fields are listed. In this protocol a masked
                // path without a value asks for the field to be deleted, which must not happen to
                // a key that was merely left out of fields.
                if (fields.contains(key)) {
                    paths.push_back(fieldPathSegment(key));
                }
            }
            write["updateMask"] = Value::object({{"fieldPaths", paths}});
        }
        if (!serverTime.empty()) {
            Value transforms = Value::array();
            for (const auto& p : serverTime) {
                transforms.push_back(Value::object({{"fieldPath", p}, {"setToServerValue", "REQUEST_TIME"}}));
            }
            write["updateTransforms"] = transforms;
        }
        return write;
    }

    void handle(const codec::MethodCall& call, Result result)
    {
        const std::string& m = call.method;
        if (!_session->options()) {
            fail(result, CloudSession::notInitialized());
            return;
        }
        const Value& args = call.arguments;
        if (m == "listen") {
            const Value* id = args.is_object() ? value::find(args, "targetId") : nullptr;
            if (!id || !id->is_number_integer()) {
                result->error("invalid-argument", "targetId must be a whole number");
                return;
            }
            // args is known to be an object from here on, since targetId was found in it.
            Value target;
            // A document text takes precedence: when it is present, a query in the same call is
            // not looked at.
            if (const auto path = textArg(args, "document")) {
                // The encoded form is used only as a check. The target carries the plain path,
                // because it travels in a message and not in a URL.
                if (!encodedPath(*path, true)) {
                    result->error("invalid-argument", "not a document path: " + path->toStdString());
                    return;
                }
                target = Value::object({{"document", path->toStdString()}});
            } else {
                QString parent;
                std::string problem;
                const Value sq = structuredQuery(args.value("query", Value::object()), parent, problem);
                if (sq.is_null()) {
                    result->error("invalid-argument", problem);
                    return;
                }
                target = Value::object({{"query", Value::object({{"parent", parent.toStdString()}, {"structuredQuery", sq}})}});
            }
            if (auto error = _listeners.listen(id->get<std::int64_t>(), std::move(target))) {
                fail(result, *error);
                return;
            }
            result->success();
            return;
        }
        if (m == "unlisten") {
            // Ending a target does not fail: an id that is missing or not a whole number is
            // answered with success as well.
            const Value* id = args.is_object() ? value::find(args, "targetId") : nullptr;
            if (id && id->is_number_integer()) {
                _listeners.unlisten(id->get<std::int64_t>());
            }
            result->success();
            return;
        }
        if (m == "runQuery") {
            QString parent;
            std::string problem;
            const Value sq = structuredQuery(args.is_object() ? args.value("query", Value::object()) : Value::object(), parent, problem);
            if (sq.is_null()) {
                result->error("invalid-argument", problem);
                return;
            }
            // The parent's encoding can be dereferenced because structuredQuery has checked the
            // whole collection path. "users/abc/orders" is posted to root() +
            // "/users/abc:runQuery", and a top-level collection to root() + ":runQuery".
            const QString at = parent.isEmpty() ? root() : root() + *encodedPath(parent, true);
            request(result, {"POST", at + QStringLiteral(":runQuery"), QByteArray::fromStdString(Value::object({{"structuredQuery", sq}}).dump())},
                [result](const Value& body) {
                    Value docs = Value::array();
                    if (body.is_array()) {
                        for (const Value& row : body) {
                            // A row may come without a document, and such a row is skipped. A
                            // query without matches therefore gives the app an empty list, not an
                            // error.
                            if (const Value* d = value::find(row, "document")) {
                                docs.push_back(snapshot(pathOfName(d->value("name", std::string())), d));
                            }
                        }
                    }
                    result->success(docs);
                });
            return;
        }
        const auto path = textArg(args, "path");
        // These two methods name a collection, so their path needs an odd count of segments; for
        // all others it has to be a document's.
        const bool isCollectionCall = m == "getCollection" || m == "addDocument";
        const auto encoded = path ? encodedPath(*path, !isCollectionCall) : std::nullopt;
        if (!encoded) {
            result->error("invalid-argument", std::string("not a ") + (isCollectionCall ? "collection" : "document") + " path: "
                    + (path ? path->toStdString() : std::string("(none)")));
            return;
        }
        const QString p = *path;
        if (m == "getDocument") {
            request(result, {"GET", root() + *encoded}, [result, p](const Value& body) { result->success(snapshot(p, &body)); },
                [result, p](const HttpAnswer& a) {
                    // A missing document is a normal answer to a read. It has to be caught in
                    // special, because request would otherwise turn the 404 into a service error.
                    if (a.status == 404) {
                        result->success(snapshot(p, nullptr));
                        return true;
                    }
                    return false;
                });
        } else if (m == "getCollection") {
            request(result, {"GET", root() + *encoded}, [result](const Value& body) {
                Value docs = Value::array();
                // An answer without a documents key counts as an empty collection.
                for (const Value& d : body.value("documents", Value::array())) {
                    docs.push_back(snapshot(pathOfName(d.value("name", std::string())), &d));
                }
                result->success(docs);
            });
        } else if (m == "setDocument" || m == "updateDocument" || m == "addDocument") {
            const Value data = args.value("data", Value::object());
            // The path was checked as a collection's, so adding one segment makes the even count
            // that a document needs.
            const QString target = m == "addDocument" ? p + u'/' + randomId() : p;
            // The mask argument per method: updateDocument always has one, setDocument only with
            // merge: true, and addDocument none, as there is nothing to keep.
            auto write = updateWrite(target, data, m == "setDocument" ? args.value("merge", false) == true : m == "updateDocument", result);
            if (!write) {
                return;
            }
            // The service checks this condition together with the write. updateDocument fails on a
            // missing document instead of creating it, and addDocument fails on an existing one
            // instead of overwriting it. setDocument has no condition, so it does both.
            if (m != "setDocument") {
                (*write)["currentDocument"] = Value::object({{"exists", m == "updateDocument"}});
            }
            const std::string id = target.section(u'/', -1).toStdString();
            // Only addDocument answers with the id, since the app cannot know it; set and update
            // answer null.
            commit(result, std::move(*write), [result, id, add = m == "addDocument"] { result->success(add ? Value(id) : Value()); });
        } else if (m == "deleteDocument") {
            request(result, {"DELETE", root() + *encoded}, [result](const Value&) { result->success(); });
        } else {
            result->notImplemented();
        }
    }

    engine::PluginRegistrar _registrar;
    std::shared_ptr<CloudSession> _session;
    channels::MethodChannel _channel;
    channels::EventChannel _events;
    std::shared_ptr<channels::EventSink> _sink;
    ListenerConnection _listeners;
};

// ---- storage

class CloudStoragePlugin {
public:
    CloudStoragePlugin(engine::PluginRegistrar registrar, std::shared_ptr<CloudSession> session)
        : _registrar(std::move(registrar)), _session(std::move(session)), _channel(_registrar.messenger(), plugin_channels::kCloudStorage)
    {
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) { handle(call, std::move(result)); });
    }

private:
    // Puts storage's own codes in place of the general ones and keeps the service's message.
    // Statuses without a case keep the code that serviceError chose. Status 0 has to be handled
    // first, as there is no body to read a message from.
    static CloudError storageError(const HttpAnswer& a)
    {
        if (a.status == 0) {
            return {"retry-limit-exceeded", "The storage service is unavailable: " + a.networkError.toStdString()};
        }
        CloudError e = serviceError(a.status, a.body);
        switch (a.status) {
        case 404:
            return {"object-not-found", e.message};
        case 401:
            return {"unauthenticated", e.message};
        case 403:
            return {"unauthorized", e.message};
        case 413:
            return {"resource-exhausted", e.message};
        default:
            return e;
        }
    }

    // The whole object name is one URL segment, so its slashes are encoded too: "photos/a.png"
    // becomes "photos%2Fa.png". Without a configured bucket, the project's id serves as the
    // bucket's name.
    QString objectPath(const QString& name) const
    {
        const QString bucket = QString::fromStdString(
            _session->options()->storageBucket.empty() ? _session->options()->projectId : _session->options()->storageBucket);
        return QStringLiteral("/v0/b/") + QString::fromLatin1(QUrl::toPercentEncoding(bucket)) + QStringLiteral("/o/")
            + QString::fromLatin1(QUrl::toPercentEncoding(name));
    }

    void handle(const codec::MethodCall& call, Result result)
    {
        if (call.method != "getData" && call.method != "getDownloadURL") {
            result->notImplemented();
            return;
        }
        if (!_session->options()) {
            fail(result, CloudSession::notInitialized());
            return;
        }
        const auto name = textArg(call.arguments, "path");
        if (!name || name->isEmpty()) {
            result->error("invalid-argument", "path must be a non-empty text");
            return;
        }
        const bool data = call.method == "getData";
        const Value* maxSize = value::find(call.arguments, "maxSize");
        // Only getData needs a limit. This check is also what lets maxSize be dereferenced below,
        // as the pointer is null when the key is missing.
        if (data && (!maxSize || !maxSize->is_number_integer() || maxSize->get<std::int64_t>() <= 0)) {
            result->error("invalid-argument", "maxSize must be a positive whole number");
            return;
        }
        const QString path = objectPath(*name);
        auto session = _session;
        // alt=media asks for the object's bytes; the bare path asks for its metadata.
        // getDownloadURL sends the latter to learn whether the object exists and may be read, so
        // the app gets an error and not a URL that leads nowhere.
        CloudSession::Request r{"GET", data ? path + QStringLiteral("?alt=media") : path};
        r.maxBytes = data ? maxSize->get<std::int64_t>() : 0;
        withAuth(session, result, [session, result, r, data, path](auto headers) mutable {
            r.headers = std::move(headers);
            session->send(r, [session, result, data, path](HttpAnswer a) {
                if (a.status != 200) {
                    fail(result, storageError(a));
                } else if (data) {
                    result->success(codec::bytesValue(codec::ByteView(reinterpret_cast<const std::uint8_t*>(a.body.constData()),
                        static_cast<std::size_t>(a.body.size()))));
                } else {
                    // The metadata in the body is not read. The URL is built from the same path as
                    // the request and fully encoded, so the %2F in an object's name is kept.
                    result->success(session->serviceUrl(path + QStringLiteral("?alt=media")).toString(QUrl::FullyEncoded).toStdString());
                }
            });
        });
    }

    engine::PluginRegistrar _registrar;
    std::shared_ptr<CloudSession> _session;
    channels::MethodChannel _channel;
};

// Creates a plugin on the session that belongs to the registrar's messenger, which is how the four
// plugins come to share options and user. The registrar takes ownership of the plugin, so nothing
// here has to delete it.
template <class Plugin>
void registerPlugin(LumroPluginRegistrarRef registrar)
{
    engine::PluginRegistrar r(registrar);
    r.addPlugin(std::make_unique<Plugin>(r, CloudSession::of(LumroPluginRegistrarGetMessenger(registrar))));
}

} // namespace
} // namespace lumro::plugins::cloud

// The four entry points stand outside the namespaces, as the plugin classes and the template are
// local to this source and can be reached from elsewhere only through them.
void CloudDocumentsPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::cloud::registerPlugin<lumro::plugins::cloud::CloudDocumentsPlugin>(registrar);
}

void CloudAuthPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::cloud::registerPlugin<lumro::plugins::cloud::CloudAuthPlugin>(registrar);
}

void CloudCorePluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::cloud::registerPlugin<lumro::plugins::cloud::CloudCorePlugin>(registrar);
}

void CloudStoragePluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::cloud::registerPlugin<lumro::plugins::cloud::CloudStoragePlugin>(registrar);
}
