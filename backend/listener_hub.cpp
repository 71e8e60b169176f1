#include "backend/listener_hub.h"

#include <algorithm>
#include <utility>

#include "backend/access_rules.h"
#include "backend/wire_format.h"

namespace lumro::backend {

namespace {
const char* const deniedText = "Missing or insufficient permissions.";
} // namespace

ListenerHub::ListenerHub(DocumentStore& documents, AccountService& accounts, AccessRules& rules, std::string projectId,
    std::function<std::int64_t()> nowMs)
    : _documents(documents), _accounts(accounts), _rules(rules), _projectId(std::move(projectId)), _nowMs(std::move(nowMs))
{
    _observer = _documents.addObserver([this](const std::string& path) { onChanged(path); });
    _revocationObserver = _accounts.addRevocationObserver([this](const std::string& uid) { onRevoked(uid); });
}

ListenerHub::~ListenerHub()
{
    _documents.removeObserver(_observer);
    _accounts.removeRevocationObserver(_revocationObserver);
}

int ListenerHub::open(Sink sink, std::string peer)
{
    Connection& c = _connections[_nextConnection];
    c.sink = std::move(sink);
    c.peer = std::move(peer);
    c.withoutCallerSinceMs = _nowMs();
    return _nextConnection++;
}

void ListenerHub::close(int connection)
{
    _connections.erase(connection);
}

namespace {

// Since when a connection has had no signed-in account (none yet, signed out, or its token
// expired), or none while it has one.
template <class Connection>
std::optional<std::int64_t> withoutAccountSince(const Connection& c, std::int64_t now)
{
    if (!c.caller) {
        return c.withoutCallerSinceMs;
    }
    if (now >= c.tokenExpiresMs) {
        return c.tokenExpiresMs;
    }
    return std::nullopt;
}

} // namespace

std::vector<int> ListenerHub::unauthenticatedFor(std::int64_t ms) const
{
    const std::int64_t now = _nowMs();
    std::vector<int> out;
    for (const auto& [id, c] : _connections) {
        if (const auto since = withoutAccountSince(c, now); since && now - *since >= ms) {
            out.push_back(id);
        }
    }
    return out;
}

std::vector<int> ListenerHub::unauthenticatedFrom(const std::string& peer) const
{
    const std::int64_t now = _nowMs();
    std::vector<std::pair<std::int64_t, int>> found;
    for (const auto& [id, c] : _connections) {
        if (const auto since = withoutAccountSince(c, now); since && c.peer == peer) {
            found.emplace_back(*since, id);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<int> out;
    for (const auto& [since, id] : found) {
        out.push_back(id);
    }
    return out;
}

void ListenerHub::dropCaller(Connection& c, bool lost)
{
    if (c.caller) {
        c.withoutCallerSinceMs = _nowMs();
    }
    c.caller.reset();
    c.idToken.clear();
    c.callerLost = lost;
}

void ListenerHub::sendError(Connection& c, const Value* targetId, const char* code, const std::string& message)
{
    Value m{{"type", "error"}};
    if (targetId) {
        m["targetId"] = *targetId;
    }
    m["code"] = code;
    m["message"] = message;
    c.sink(m.dump());
}

void ListenerHub::receive(int id, const std::string& text)
{
    const auto it = _connections.find(id);
    if (it == _connections.end()) {
        return;
    }
    Connection& c = it->second;
    if (text.size() > maxMessageBytes) {
        sendError(c, nullptr, "invalid-argument", "message too large");
        return;
    }
    if (value::nestedDeeperThan(text, maxMessageDepth)) {
        sendError(c, nullptr, "invalid-argument",
            "a message nests more than " + std::to_string(maxMessageDepth) + " lists and objects");
        return;
    }
    const auto message = value::parse(text);
    if (!message || !message->is_object()) {
        sendError(c, nullptr, "invalid-argument", "a message must be a JSON object");
        return;
    }
    handle(c, *message);
}

void ListenerHub::handle(Connection& c, const Value& m)
{
    const Value* typeValue = value::find(m, "type");
    if (!typeValue || !typeValue->is_string()) {
        sendError(c, nullptr, "invalid-argument", "\"type\" must be a text");
        return;
    }
    const std::string& type = typeValue->get_ref<const std::string&>();
    if (type == "auth") {
        authenticate(c, value::find(m, "idToken"));
        return;
    }
    const Value* targetId = value::find(m, "targetId");
    if (!targetId || !(targetId->is_number_integer() || targetId->is_string())) {
        sendError(c, nullptr, "invalid-argument", "targetId must be an integer or a string");
        return;
    }
    if (type == "listen") {
        listen(c, *targetId, m);
    } else if (type == "unlisten") {
        c.targets.erase(targetId->dump());
    } else {
        sendError(c, targetId, "invalid-argument", "unknown message type \"" + type + "\"");
    }
}

void ListenerHub::authenticate(Connection& c, const Value* token)
{
    if (!token || token->is_null()) {
        dropCaller(c, false);
        c.sink(Value{{"type", "auth"}, {"uid", nullptr}}.dump());
        return;
    }
    if (!token->is_string()) {
        dropCaller(c, false);
        sendError(c, nullptr, "invalid-argument", "idToken must be a text or null");
        return;
    }
    try {
        const Caller caller = _accounts.verifyIdToken(token->get<std::string>());
        c.caller = caller;
        c.idToken = token->get<std::string>();
        c.tokenExpiresMs = caller.expiresAt * 1000;
        c.callerLost = false;
        c.sink(Value{{"type", "auth"}, {"uid", caller.uid}}.dump());
    } catch (const AuthError& e) {
        dropCaller(c, false);
        sendError(c, nullptr, "unauthenticated", e.what());
    }
}

void ListenerHub::listen(Connection& c, const Value& targetId, const Value& m)
{
    const std::string key = targetId.dump();
    if (c.targets.contains(key)) {
        sendError(c, &targetId, "already-exists", "targetId is in use");
        return;
    }
    if (c.targets.size() >= maxTargetsPerConnection) {
        sendError(c, &targetId, "resource-exhausted", "too many listeners on one connection");
        return;
    }
    Target t;
    try {
        if (const Value* doc = value::find(m, "document"); doc && doc->is_string()) {
            t.path = pathFromName(doc->get<std::string>(), _projectId);
            checkDocumentPath(t.path);
        } else if (const Value* q = value::find(m, "query"); q && q->is_object()) {
            const Value* parentValue = value::find(*q, "parent");
            if (parentValue && !parentValue->is_string()) {
                throw InvalidArgument("query.parent must be a text");
            }
            const std::string parent =
                parentValue ? pathFromName(parentValue->get<std::string>(), _projectId) : std::string();
            if (!parent.empty()) {
                checkDocumentPath(parent);
            }
            const Value* sq = value::find(*q, "structuredQuery");
            t.query = parseStructuredQuery(sq ? *sq : Value(), parent);
            t.path = t.query->collection;
        } else {
            throw InvalidArgument("listen needs \"document\" or \"query\"");
        }
    } catch (const ServiceError& e) {
        sendError(c, &targetId, clientCode(e.code()), e.what());
        return;
    }
    // The token is checked as every REST request checks it: a revoked one no longer reads.
    if (c.caller) {
        try {
            (void)_accounts.verifyIdToken(c.idToken);
        } catch (const AuthError&) {
            dropCaller(c, true);
        }
    }
    auto& stored = c.targets[key] = std::move(t);
    deliver(c, key, stored, true);
}

bool ListenerHub::allowed(Connection& c, const Target& t)
{
    if (c.caller && _nowMs() >= c.tokenExpiresMs) {
        dropCaller(c, true);
    }
    return _rules.canRead(c.caller ? &*c.caller : nullptr, t.path);
}

void ListenerHub::deliver(Connection& c, const std::string& key, Target& t, bool force)
{
    const Value targetId = Value::parse(key);
    if (!allowed(c, t)) {
        // A member removed from a room sees its own entry, which tells why, and nothing more.
        const auto notice = !force && c.caller && !t.query ? _rules.removalNotice(*c.caller, t.path) : std::nullopt;
        if (notice) {
            c.sink(Value{{"type", "snapshot"}, {"targetId", targetId}, {"exists", true},
                {"document", documentToJson(*notice, _projectId)}}
                       .dump());
        }
        const bool lost = !c.caller && c.callerLost;
        c.targets.erase(key);
        sendError(c, &targetId, lost ? "unauthenticated" : "permission-denied",
            lost ? "The ID token is missing or expired." : deniedText);
        return;
    }
    Value m{{"type", "snapshot"}, {"targetId", targetId}};
    std::string signature;
    if (t.query) {
        Value docs = Value::array();
        for (const auto& d : _documents.runQuery(*t.query)) {
            signature += d.path + "@" + formatTimestamp(d.updateTime) + "\n";
            docs.push_back(documentToJson(d, _projectId));
        }
        m["documents"] = std::move(docs);
    } else if (const auto d = _documents.get(t.path)) {
        signature = formatTimestamp(d->updateTime);
        m["exists"] = true;
        m["document"] = documentToJson(*d, _projectId);
    } else {
        m["exists"] = false;
        m["name"] = documentsRoot(_projectId) + "/" + t.path;
    }
    if (!force && signature == t.lastSignature) {
        return;
    }
    t.lastSignature = std::move(signature);
    c.sink(m.dump());
}

void ListenerHub::onChanged(const std::string& path)
{
    const std::string collection = parentOf(path);
    std::vector<std::pair<int, std::string>> affected;
    for (auto& [id, c] : _connections) {
        for (auto& [key, t] : c.targets) {
            const bool direct = t.query ? t.path == collection : t.path == path;
            // A change above a target (a room document above its transcripts) can change
            // who may read it.
            const bool below = t.path.starts_with(path + "/");
            if (direct || below) {
                affected.emplace_back(id, key);
            }
        }
    }
    for (const auto& [id, key] : affected) {
        const auto c = _connections.find(id);
        if (c == _connections.end()) {
            continue;
        }
        const auto t = c->second.targets.find(key);
        if (t == c->second.targets.end()) {
            continue;
        }
        const bool direct = t->second.query ? t->second.path == collection : t->second.path == path;
        if (direct) {
            deliver(c->second, key, t->second, false);
        } else if (!allowed(c->second, t->second)) {
            deliver(c->second, key, t->second, false); // sends the refusal and ends the target
        }
    }
}

void ListenerHub::onRevoked(const std::string& uid)
{
    for (auto& [id, c] : _connections) {
        if (!c.caller || c.caller->uid != uid) {
            continue;
        }
        const auto targets = std::exchange(c.targets, {});
        dropCaller(c, true);
        for (const auto& [key, t] : targets) {
            const Value targetId = Value::parse(key);
            sendError(c, &targetId, "unauthenticated", "The account's sign-in was revoked; sign in again.");
        }
    }
}

} // namespace lumro::backend
