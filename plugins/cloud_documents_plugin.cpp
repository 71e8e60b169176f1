// The document database plugin over lumro-backend's REST protocol (the hosted service's
// shapes), with its live listeners as a stream.
#include "plugins/cloud_plugins.h"

#include <random>
#include <set>

#include "common/event_channel.h"
#include "common/plugin_channels.h"
#include "plugins/cloud_listener.h"
#include "plugins/cloud_plugin_support.h"

namespace lumro::plugins::cloud {
namespace {

// "users/abc/preferences" as checked, percent-encoded segments; nullopt when a segment is
// empty or the count of segments does not fit (even for documents, odd for collections).
std::optional<QString> encodedPath(const QString& path, bool document)
{
    const QStringList segments = path.split(u'/');
    // "users/abc" has two segments and passes only as a document; "users" or "users/abc/posts" has
    // an odd count and passes only as a collection.
    if (path.isEmpty() || (segments.size() % 2 == 0) != document) {
        return std::nullopt;
    }
    QString out;
    for (const QString& s : segments) {
        // Percent-encoding leaves dots as they are, so "." and ".." would go into the URL as steps
        // of the path and could lead to another resource.
        if (s.isEmpty() || s == QLatin1String(".") || s == QLatin1String("..")) {
            return std::nullopt;
        }
        // Each segment is encoded by itself, so "a b?" becomes "/a%20b%3F" and cannot start a
        // query string. The result begins with a slash and can be appended straight to root().
        out += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(s));
    }
    return out;
}

// Draws 20 characters from the 62 letters and digits; pick's upper bound is inclusive, so 61 is
// the last index of the alphabet. The engine is seeded once per process and carries on from call
// to call.
QString randomId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    QString id;
    for (int i = 0; i < 20; ++i) {
        id += QLatin1Char(alphabet[pick(engine)]);
    }
    return id;
}

// Turns the app's query into the service's structuredQuery. A null return means the query was
// refused, and problem then says why; parent is set only on success, and is empty for a top-level
// collection.
Value structuredQuery(const Value& q, QString& parent, std::string& problem)
{
    const QString collection = QString::fromStdString(value::asString(q.value("collectionPath", Value())).value_or(""));
    if (!encodedPath(collection, false)) {
        problem = "not a collection path: " + collection.toStdString();
        return nullptr;
    }
    // "users/abc/posts" splits into the parent "users/abc" and the collection id "posts"; "users"
    // leaves an empty parent.
    parent = collection.section(u'/', 0, -2);
    Value sq = Value::object({{"from",
        Value::array({Value::object({{"collectionId", collection.section(u'/', -1).toStdString()}})})}});
    // The direction is read only together with orderBy; descending without it has no effect.
    if (const auto orderBy = value::asString(q.value("orderBy", Value()))) {
        sq["orderBy"] = Value::array({Value::object({{"field", Value::object({{"fieldPath", fieldPathSegment(*orderBy)}})},
            {"direction", q.value("descending", false) == true ? "DESCENDING" : "ASCENDING"}})});
    }
    // A limit that is not a whole number is left out of the query rather than refused; the same
    // goes for limitToLast.
    if (const Value* limit = value::find(q, "limit"); limit && limit->is_number_integer()) {
        sq["limit"] = *limit;
    }
    if (const Value* limit = value::find(q, "limitToLast"); limit && limit->is_number_integer()) {
        sq["limitToLast"] = *limit;
    }
    return sq;
}

// Serves the app over two channels. One-shot reads and writes go from handle() through request()
// to the REST service and answer their Result; listen and unlisten go to _listeners, whose
// snapshots, errors and connection changes come back later through the event stream.
class CloudDocumentsPlugin {
public:
    CloudDocumentsPlugin(engine::PluginRegistrar registrar, std::shared_ptr<CloudSession> session)
        : _registrar(std::move(registrar)), _session(std::move(session)),
          _channel(_registrar.messenger(), plugin_channels::kCloudDocuments),
          _events(_registrar.messenger(), plugin_channels::kCloudDocumentsEvents), _listeners(_session)
    {
        // One sink is held at a time: a new subscription replaces the earlier one, and a cancel
        // drops it.
        _events.setStreamHandler({[this](const Value&,
                                      std::shared_ptr<channels::EventSink> sink) -> std::optional<channels::StreamError> {
                                      _sink = std::move(sink);
                                      return std::nullopt;
                                  },
            [this](const Value&) { _sink.reset(); }});
        // Events that arrive without an active sink are dropped, not queued, so the app has to
        // open the stream before its first listen call.
        _listeners.setSink([this](const Value& event) {
            if (_sink && _sink->isActive()) {
                _sink->success(event);
            }
        });
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) {
            handle(call, std::move(result));
        });
    }

private:
    // Reads the session's options unchecked, as fullName() does, so both may run only after
    // handle() has found that options are set.
    QString root() const
    {
        return QString::fromStdString("/v1/projects/" + _session->options()->projectId + "/databases/(default)/documents");
    }
    // A document's name as it stands inside a JSON body: without the "/v1/" prefix of the URL, and
    // with the path as given, not percent-encoded.
    std::string fullName(const QString& path) const
    {
        return "projects/" + _session->options()->projectId + "/databases/(default)/documents/" + path.toStdString();
    }

    // The answers are read part by part; a part of the wrong kind throws WireError, which
    // fails the call.
    static const Value& expect(const Value& v, bool ok, const char* what)
    {
        // The value is handed back unchanged, so that a check can sit inside the expression that
        // uses it.
        if (!ok) {
            throw WireError(std::string("the answer holds ") + what + " of the wrong kind");
        }
        return v;
    }

    // A null document stands for one that does not exist: exists is false and data is empty. A
    // document without fields also has empty data, but exists is true.
    static Value snapshot(const QString& path, const Value* document)
    {
        const Value* fields =
            document ? value::find(expect(*document, document->is_object(), "a document"), "fields") : nullptr;
        return Value::object({{"path", path.toStdString()}, {"exists", document != nullptr},
            {"data", fields ? plainFields(*fields) : Value::object()}});
    }

    static QString pathOfName(const Value& document)
    {
        const Value* name = value::find(expect(document, document.is_object(), "a document"), "name");
        // A missing name is replaced by a temporary null so that expect() can refuse it; the
        // string is copied out within the same expression, while that temporary still lives.
        const QString n = QString::fromStdString(expect(name ? *name : Value(), name && name->is_string(), "a document name")
                                                     .get<std::string>());
        // Cuts after the first "/documents/", 11 characters long:
        // "projects/p/databases/(default)/documents/users/abc" gives "users/abc". Taking the first
        // match keeps a collection that is itself called "documents" whole. A name without the
        // marker is returned as it is.
        const auto at = n.indexOf(QStringLiteral("/documents/"));
        return at < 0 ? n : n.mid(at + 11);
    }

    // Sends an authorised request and answers the result with what ok() makes of a 2xx body.
    void request(Result result, CloudSession::Request r, std::function<void(const Value& body)> ok,
        std::function<bool(const HttpAnswer&)> special = {})
    {
        request(_session, std::move(result), std::move(r), std::move(ok), std::move(special));
    }
    // Static, with the session held by the callbacks, so that a request under way does not reach
    // into the plugin object. The body given to ok() is null when it cannot be parsed: reads
    // refuse that through expect(), while commits and deletes ignore the body.
    static void request(std::shared_ptr<CloudSession> session, Result result, CloudSession::Request r,
        std::function<void(const Value& body)> ok, std::function<bool(const HttpAnswer&)> special = {})
    {
        withAuth(session, result,
            [session, result, r, ok = std::move(ok), special = std::move(special)](auto headers) mutable {
                r.headers = std::move(headers);
                session->send(r, [result, ok = std::move(ok), special = std::move(special)](HttpAnswer a) {
                    // Runs before the status checks, so a caller can turn a failure status into a
                    // normal answer. Returning true means that it has answered the result itself.
                    if (special && special(a)) {
                        return;
                    }
                    // Status 0 means that no HTTP answer came; it has to be tested before the
                    // range check below, which would report it as an error of the service.
                    if (a.status == 0) {
                        fail(result, networkError(a));
                        return;
                    }
                    if (a.status < 200 || a.status >= 300) {
                        fail(result, serviceError(a.status, a.body));
                        return;
                    }
                    const auto body =
                        value::parse(std::string_view(a.body.constData(), static_cast<std::size_t>(a.body.size())),
                            maxAnswerDepth);
                    try {
                        // ok() runs in a network callback, so whatever it throws is turned into a
                        // failed result here and does not escape into the event loop.
                        ok(body ? *body : Value());
                    } catch (const std::exception& e) {
                        fail(result, {"internal", std::string("The service's answer could not be read: ") + e.what()});
                    }
                });
            });
    }

    // A collection read page by page (the service's pages end at a size of its own), into docs.
    // A token the read has been given before would read the same pages again for ever.
    struct CollectionRead {
        // Shared by the callbacks of all pages, and handed to the app only after the last one.
        Value docs = Value::array();
        std::set<QString> tokens;
    };
    static void readCollection(std::shared_ptr<CloudSession> session, Result result, QString at,
        std::shared_ptr<CollectionRead> read, QString token = {})
    {
        // Built from the bare collection path each time, so tokens do not pile up in the URL. The
        // token is encoded because characters such as "+" or "&" would change meaning in a query
        // string.
        const QString path =
            token.isEmpty() ? at : at + QStringLiteral("?pageToken=") + QString::fromLatin1(QUrl::toPercentEncoding(token));
        request(session, result, {"GET", path}, [session, result, at, read](const Value& body) {
            const Value& page = expect(body, body.is_object(), "a document list");
            // A page without documents is no error: it adds nothing, and its token, if there is
            // one, is still followed.
            if (const Value* list = value::find(page, "documents")) {
                for (const Value& d : expect(*list, list->is_array(), "a document list")) {
                    read->docs.push_back(snapshot(pathOfName(d), &d));
                }
            }
            const Value* next = value::find(page, "nextPageToken");
            const QString nextToken = next
                ? QString::fromStdString(expect(*next, next->is_string(), "a page token").get<std::string>())
                : QString();
            if (nextToken.isEmpty()) {
                result->success(read->docs);
            } else if (!read->tokens.insert(nextToken).second) {
                // With the tokens A, B, A the third insert fails and the read ends here. The throw
                // is caught in request(), which fails the whole call; the documents gathered so
                // far are not delivered.
                throw WireError("the answer gives a page it gave before");
            } else {
                readCollection(session, result, at, read, nextToken);
            }
        });
    }

    // Sends a single write as a commit. done() runs on any 2xx answer, whose body is not looked
    // at, and has to answer the result itself.
    void commit(Result result, Value write, std::function<void()> done)
    {
        const Value body = Value::object({{"writes", Value::array({std::move(write)})}});
        request(result, {"POST", root() + QStringLiteral(":commit"), QByteArray::fromStdString(body.dump())},
            [done = std::move(done)](const Value&) { done(); });
    }

    // {update: {name, fields}, updateMask?, updateTransforms?} of a write.
    std::optional<Value> updateWrite(const QString& path, const Value& data, std::optional<bool> mask, Result& result)
    {
        // Filled by typedFields with the paths whose value the service is to set to the time of
        // the request; they are sent as transforms below.
        std::vector<std::string> serverTime;
        Value fields;
        try {
            fields = typedFields(data, serverTime);
        } catch (const WireError& e) {
            // The result is answered here, so a caller that gets nullopt must return without
            // answering again.
            result->error("invalid-argument", e.what());
            return std::nullopt;
        }
        Value write = Value::object({{"update", Value::object({{"name", fullName(path)}, {"fields", fields}})}});
        if (mask && *mask) {
            Value paths = Value::array();
            // Keys of data that typedFields did not put into fields get no mask entry, so the mask
            // names only paths for which the update carries a value.
            for (const auto& [key, v] : data.items()) {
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

    // listen, unlisten and runQuery check their own arguments and return early; the methods after
    // them share one check of "path".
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
            Value target;
            // When both are given, "document" wins over "query". The path is checked with
            // encodedPath but passed on unencoded, since it travels in JSON and not in a URL.
            if (const auto path = textArg(args, "document")) {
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
                target =
                    Value::object({{"query", Value::object({{"parent", parent.toStdString()}, {"structuredQuery", sq}})}});
            }
            // Only errors known at once come back here, such as an id already in use. Success
            // means that the target is registered; its snapshots, or a refusal by the service,
            // follow as events.
            if (auto error = _listeners.listen(id->get<std::int64_t>(), std::move(target))) {
                fail(result, *error);
                return;
            }
            result->success();
            return;
        }
        if (m == "unlisten") {
            // An unknown or missing id still succeeds: the target may already be gone, because an
            // error from the service removes it.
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
            const Value sq =
                structuredQuery(args.is_object() ? args.value("query", Value::object()) : Value::object(), parent, problem);
            if (sq.is_null()) {
                result->error("invalid-argument", problem);
                return;
            }
            // The dereference holds because structuredQuery has accepted the whole collection
            // path: without its last segment, an odd count of valid segments becomes an even one.
            // "users/abc/posts" is posted to root() + "/users/abc:runQuery".
            const QString at = parent.isEmpty() ? root() : root() + *encodedPath(parent, true);
            request(result,
                {"POST", at + QStringLiteral(":runQuery"),
                    QByteArray::fromStdString(Value::object({{"structuredQuery", sq}}).dump())},
                [result](const Value& body) {
                    Value docs = Value::array();
                    for (const Value& row : expect(body, body.is_array(), "a query result")) {
                        // A row may come without a document and is skipped, so a query without
                        // matches answers an empty list.
                        if (const Value* d = value::find(expect(row, row.is_object(), "a query row"), "document")) {
                            docs.push_back(snapshot(pathOfName(*d), d));
                        }
                    }
                    result->success(docs);
                });
            return;
        }
        const auto path = textArg(args, "path");
        // Decides which count of segments fits: these two methods name a collection, the others a
        // document.
        const bool isCollectionCall = m == "getCollection" || m == "addDocument";
        const auto encoded = path ? encodedPath(*path, !isCollectionCall) : std::nullopt;
        if (!encoded) {
            result->error("invalid-argument",
                std::string("not a ") + (isCollectionCall ? "collection" : "document")
                    + " path: " + (path ? path->toStdString() : std::string("(none)")));
            return;
        }
        const QString p = *path;
        if (m == "getDocument") {
            request(
                result, {"GET", root() + *encoded},
                [result, p](const Value& body) {
                    result->success(snapshot(p, &expect(body, body.is_object(), "a document")));
                },
                [result, p](const HttpAnswer& a) {
                    // A missing document is an answer and not a failure: the app gets a snapshot
                    // with exists false.
                    if (a.status == 404) {
                        result->success(snapshot(p, nullptr));
                        return true;
                    }
                    return false;
                });
        } else if (m == "getCollection") {
            readCollection(_session, result, root() + *encoded, std::make_shared<CollectionRead>());
        } else if (m == "setDocument" || m == "updateDocument" || m == "addDocument") {
            const Value data = args.value("data", Value::object());
            // The id is made here, so addDocument can answer it without reading the commit's
            // response.
            const QString target = m == "addDocument" ? p + u'/' + randomId() : p;
            // The mask flag follows merge for setDocument, is true for updateDocument and false
            // for addDocument.
            auto write = updateWrite(target, data,
                m == "setDocument" ? args.value("merge", false) == true : m == "updateDocument", result);
            if (!write) {
                return;
            }
            // updateDocument requires that the document exists, and addDocument that it does not,
            // so a random id already taken fails instead of overwriting. setDocument carries no
            // such condition and works either way.
            if (m != "setDocument") {
                (*write)["currentDocument"] = Value::object({{"exists", m == "updateDocument"}});
            }
            const std::string id = target.section(u'/', -1).toStdString();
            commit(result, std::move(*write),
                [result, id, add = m == "addDocument"] { result->success(add ? Value(id) : Value()); });
        } else if (m == "deleteDocument") {
            request(result, {"DELETE", root() + *encoded}, [result](const Value&) { result->success(); });
        } else {
            result->notImplemented();
        }
    }

    // The order matters: the channels need _registrar and _listeners needs _session when they are
    // built. Destruction runs backwards, so _listeners goes before _sink, which its callback uses.
    engine::PluginRegistrar _registrar;
    std::shared_ptr<CloudSession> _session;
    channels::MethodChannel _channel;
    channels::EventChannel _events;
    std::shared_ptr<channels::EventSink> _sink;
    ListenerConnection _listeners;
};

} // namespace
} // namespace lumro::plugins::cloud

void CloudDocumentsPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::cloud::registerPlugin<lumro::plugins::cloud::CloudDocumentsPlugin>(registrar);
}
