#include "backend/listener_hub.h"

#include "backend/access_rules.h"
#include "backend/wire_format.h"

namespace lumro::backend {

namespace {
const char* const deniedText = "Missing or insufficient permissions.";
} // namespace

ListenerHub::ListenerHub(DocumentStore& documents, AccountService& accounts, AccessRules& rules, std::string projectId,
                         std::function<std::int64_t()> nowMs)
    : _documents(documents), _accounts(accounts), _rules(rules), _projectId(std::move(projectId)),
      _nowMs(std::move(nowMs))
{
    _observer = _documents.addObserver([this](const std::string& path) { onChanged(path); });
}

ListenerHub::~ListenerHub()
{
    _documents.removeObserver(_observer);
}

int ListenerHub::open(Sink sink)
{
    _connections[_nextConnection].sink = std::move(sink);
    return _nextConnection++;
}

void ListenerHub::close(int connection)
{
    _connections.erase(connection);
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
    const auto message = value::parse(text);
    if (!message || !message->is_object()) {
        sendError(c, nullptr, "invalid-argument", "a message must be a JSON object");
        return;
    }
    handle(id, c, *message);
}

void ListenerHub::handle(int, Connection& c, const Value& m)
{
    const std::string type = m.value("type", std::string());
    const Value* targetId = value::find(m, "targetId");
    if (type == "auth") {
        const Value* token = value::find(m, "idToken");
        if (!token || token->is_null()) {
            c.caller.reset();
            c.sink(Value{{"type", "auth"}, {"uid", nullptr}}.dump());
            return;
        }
        try {
            c.caller = _accounts.verifyIdToken(token->is_string() ? token->get<std::string>() : std::string());
            c.tokenExpiresMs = c.caller->expiresAt * 1000;
            c.sink(Value{{"type", "auth"}, {"uid", c.caller->uid}}.dump());
        } catch (const AuthError& e) {
            c.caller.reset();
            sendError(c, nullptr, "unauthenticated", e.what());
        }
        return;
    }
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
            const std::string parent = pathFromName(q->value("parent", std::string()), _projectId);
            if (!parent.empty()) {
                checkDocumentPath(parent);
            }
            t.query = parseStructuredQuery(q->value("structuredQuery", Value()), parent);
            t.path = t.query->collection;
        } else {
            throw InvalidArgument("listen needs \"document\" or \"query\"");
        }
    } catch (const ServiceError& e) {
        sendError(c, &targetId, clientCode(e.code()), e.what());
        return;
    }
    auto& stored = c.targets[key] = std::move(t);
    deliver(c, key, stored, true);
}

bool ListenerHub::allowed(Connection& c, const Target& t)
{
    if (c.caller && _nowMs() >= c.tokenExpiresMs) {
        c.caller.reset();
    }
    return _rules.canRead(c.caller ? &*c.caller : nullptr, t.path);
}

void ListenerHub::deliver(Connection& c, const std::string& key, Target& t, bool force)
{
    const Value targetId = Value::parse(key);
    const bool hadCaller = c.caller.has_value();
    if (!allowed(c, t)) {
        const bool expired = hadCaller && !c.caller;
        c.targets.erase(key);
        sendError(c, &targetId, expired ? "unauthenticated" : "permission-denied",
                  expired ? "The ID token is missing or expired." : deniedText);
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

} // namespace lumro::backend
