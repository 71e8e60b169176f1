#include "backend/listener_hub.h"

#include <algorithm>
#include <utility>

#include "backend/access_rules.h"
#include "backend/wire_format.h"

namespace lumro::backend {

namespace {
const char* const deniedText = "Missing or insufficient permissions.";

// Tells queries apart: the same text for the same collection, order and limit.
std::string queryKey(const Query& q)
{
    Value order = Value::array();
    for (const auto& o : q.orderBy) {
        order.push_back(Value{{"f", o.field}, {"d", o.descending}});
    }
    return Value{{"c", q.collection}, {"o", std::move(order)}, {"l", q.limit ? Value(*q.limit) : Value()},
        {"last", q.limitToLast}}
        .dump();
}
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

int ListenerHub::open(Sink sink, std::string peer, Closer close, Unsent unsent)
{
    Connection& c = _connections[_nextConnection];
    c.id = _nextConnection;
    c.sink = std::move(sink);
    c.close = std::move(close);
    c.unsent = std::move(unsent);
    c.peer = std::move(peer);
    c.withoutCallerSinceMs = _nowMs();
    return _nextConnection++;
}

void ListenerHub::close(int connection)
{
    const auto it = _connections.find(connection);
    if (it == _connections.end()) {
        return;
    }
    eraseTargets(it->second);
    dropCaller(it->second, false);
    _connections.erase(it);
}

void ListenerHub::addTarget(Connection& c, const std::string& key, Target t)
{
    _byPath[t.path].emplace(c.id, key);
    t.snapshotKey = t.query ? queryKey(*t.query) : t.path;
    c.targets[key] = std::move(t);
}

void ListenerHub::eraseTarget(Connection& c, const std::string& key)
{
    const auto it = c.targets.find(key);
    if (it == c.targets.end()) {
        return;
    }
    // A target of the same id listened to later is a new one: its snapshots replace none of these.
    c.waitingSnapshot.erase(key);
    const auto refs = _byPath.find(it->second.path);
    if (refs != _byPath.end()) {
        refs->second.erase({c.id, key});
        if (refs->second.empty()) {
            _byPath.erase(refs);
        }
    }
    c.targets.erase(it);
}

void ListenerHub::eraseTargets(Connection& c)
{
    while (!c.targets.empty()) {
        eraseTarget(c, c.targets.begin()->first);
    }
}

void ListenerHub::setCaller(Connection& c, const Caller& caller, const std::string& idToken)
{
    if (c.caller && c.caller->uid != caller.uid) {
        dropCaller(c, false);
    }
    c.caller = caller;
    c.idToken = idToken;
    c.tokenExpiresMs = caller.expiresAt * 1000;
    c.callerLost = false;
    _byAccount[caller.uid].insert(c.id);
}

std::size_t ListenerHub::accountTargets(const std::string& uid) const
{
    std::size_t n = 0;
    if (const auto it = _byAccount.find(uid); it != _byAccount.end()) {
        for (const int id : it->second) {
            n += _connections.at(id).targets.size();
        }
    }
    return n;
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
        const auto it = _byAccount.find(c.caller->uid);
        if (it != _byAccount.end()) {
            it->second.erase(c.id);
            if (it->second.empty()) {
                _byAccount.erase(it);
            }
        }
    }
    c.caller.reset();
    c.idToken.clear();
    c.callerLost = lost;
}

void ListenerHub::sendError(Connection& c, const Value* targetId, const char* code, const std::string& message, bool queue)
{
    Value m{{"type", "error"}};
    if (targetId) {
        m["targetId"] = *targetId;
    }
    m["code"] = code;
    m["message"] = message;
    send(c, std::make_shared<const std::string>(m.dump()), queue);
}

void ListenerHub::send(Connection& c, Text text, bool queue, const std::string& snapshotOf)
{
    if (c.overflowed) {
        return;
    }
    if (!queue && c.waiting.empty() && !backedUp(c)) {
        c.sink(*text);
        return;
    }
    if (!snapshotOf.empty()) {
        const std::uint64_t at = c.firstWaiting + c.waiting.size();
        const auto [it, fresh] = c.waitingSnapshot.try_emplace(snapshotOf, at);
        if (!fresh) {
            // The newer snapshot goes last, behind everything the connection got before it.
            Text& replaced = c.waiting[it->second - c.firstWaiting].text;
            c.waitingBytes -= replaced->size();
            replaced.reset();
            it->second = at;
        }
    }
    c.waitingBytes += text->size();
    c.waiting.push_back(Outgoing{std::move(text), snapshotOf});
    if (c.waitingBytes > maxWaitingBytes) {
        // A client that takes nothing while its targets change: it ends rather than hold more.
        c.overflowed = true;
        c.waiting.clear();
        c.waitingSnapshot.clear();
        c.waitingBytes = 0;
        if (c.close) {
            c.close("the client does not take its messages");
        }
        return;
    }
    if (!c.inLine) {
        c.inLine = true;
        _turns.push_back(c.id);
    }
}

void ListenerHub::sendWaiting(Connection& c)
{
    // In order, while the socket has room; the rest waits for drained().
    while (!c.waiting.empty() && !backedUp(c)) {
        const Outgoing m = std::move(c.waiting.front());
        c.waiting.pop_front();
        const std::uint64_t at = c.firstWaiting++;
        if (!m.text) {
            continue;
        }
        c.waitingBytes -= m.text->size();
        if (!m.snapshotOf.empty()) {
            const auto it = c.waitingSnapshot.find(m.snapshotOf);
            if (it != c.waitingSnapshot.end() && it->second == at) {
                c.waitingSnapshot.erase(it);
            }
        }
        c.sink(*m.text);
    }
}

void ListenerHub::drained(int connection)
{
    const auto it = _connections.find(connection);
    if (it != _connections.end() && !it->second.waiting.empty()) {
        sendWaiting(it->second);
    }
}

void ListenerHub::takeTurns()
{
    const std::size_t limit = _defer ? connectionsPerStep : _turns.size();
    for (std::size_t n = 0; n < limit && !_turns.empty();) {
        const auto it = _connections.find(_turns.front());
        _turns.pop_front();
        if (it != _connections.end()) {
            it->second.inLine = false;
            sendWaiting(it->second);
            ++n;
        }
    }
    if (!_turns.empty() && !_turnsScheduled) {
        _turnsScheduled = true;
        _defer([this] {
            _turnsScheduled = false;
            takeTurns();
        });
    }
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
        eraseTarget(c, targetId->dump());
    } else {
        sendError(c, targetId, "invalid-argument", "unknown message type \"" + type + "\"");
    }
}

void ListenerHub::authenticate(Connection& c, const Value* token)
{
    if (!token || token->is_null()) {
        dropCaller(c, false);
        send(c, std::make_shared<const std::string>(Value{{"type", "auth"}, {"uid", nullptr}}.dump()));
        return;
    }
    if (!token->is_string()) {
        dropCaller(c, false);
        sendError(c, nullptr, "invalid-argument", "idToken must be a text or null");
        return;
    }
    try {
        const Caller caller = _accounts.verifyIdToken(token->get<std::string>());
        const auto others = _byAccount.find(caller.uid);
        const bool counted = c.caller && c.caller->uid == caller.uid;
        if (!counted && others != _byAccount.end() && others->second.size() >= maxConnectionsPerAccount) {
            dropCaller(c, false);
            const std::string reason = "too many listener connections for one account";
            sendError(c, nullptr, "resource-exhausted", reason);
            sendWaiting(c);
            if (c.close) {
                c.close(reason);
            }
            return;
        }
        setCaller(c, caller, token->get<std::string>());
        send(c, std::make_shared<const std::string>(Value{{"type", "auth"}, {"uid", caller.uid}}.dump()));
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
    if (c.caller && accountTargets(c.caller->uid) >= maxTargetsPerAccount) {
        sendError(c, &targetId, "resource-exhausted", "too many listeners for one account");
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
    addTarget(c, key, std::move(t));
    deliver(c, key, c.targets.at(key), true);
}

bool ListenerHub::allowed(Connection& c, const Target& t, FanOut* shared)
{
    if (c.caller && _nowMs() >= c.tokenExpiresMs) {
        dropCaller(c, true);
    }
    if (!c.caller || !shared) {
        return _rules.canRead(c.caller ? &*c.caller : nullptr, t.path);
    }
    const auto [it, fresh] = shared->readable.try_emplace({c.caller->uid, t.path}, false);
    if (fresh) {
        it->second = _rules.canRead(&*c.caller, t.path);
    }
    return it->second;
}

ListenerHub::Snapshot ListenerHub::snapshot(const Target& t)
{
    Snapshot s;
    if (t.query) {
        s.body = R"("documents":[)";
        bool first = true;
        for (const auto& d : _documents.runQuery(*t.query)) {
            s.signature += d.path + "@" + formatTimestamp(d.updateTime) + "\n";
            s.body += first ? "" : ",";
            s.body += documentToJson(d, _projectId).dump();
            first = false;
        }
        s.body += "]";
    } else if (const auto d = _documents.get(t.path)) {
        s.signature = formatTimestamp(d->updateTime);
        s.body = R"("exists":true,"document":)" + documentToJson(*d, _projectId).dump();
    } else {
        s.body = R"("exists":false,"name":)" + Value(documentsRoot(_projectId) + "/" + t.path).dump();
    }
    return s;
}

void ListenerHub::deliver(Connection& c, const std::string& key, Target& t, bool force, FanOut* shared)
{
    if (!allowed(c, t, shared)) {
        const Value targetId = Value::parse(key);
        // A member removed from a room sees its own entry, which tells why, and nothing more.
        const auto notice = !force && c.caller && !t.query ? _rules.removalNotice(*c.caller, t.path) : std::nullopt;
        if (notice) {
            send(c,
                std::make_shared<const std::string>(Value{{"type", "snapshot"}, {"targetId", targetId}, {"exists", true},
                    {"document", documentToJson(*notice, _projectId)}}
                                                        .dump()),
                shared != nullptr, key);
        }
        const bool lost = !c.caller && c.callerLost;
        eraseTarget(c, key);
        sendError(c, &targetId, lost ? "unauthenticated" : "permission-denied",
            lost ? "The ID token is missing or expired." : deniedText, shared != nullptr);
        return;
    }
    Snapshot own;
    const Snapshot* s = &own;
    if (shared) {
        auto it = shared->snapshots.find(t.snapshotKey);
        if (it == shared->snapshots.end()) {
            it = shared->snapshots.emplace(t.snapshotKey, snapshot(t)).first;
        }
        s = &it->second;
    } else {
        own = snapshot(t);
    }
    if (!force && s->signature == t.lastSignature) {
        return;
    }
    t.lastSignature = s->signature;
    // The target id is kept as JSON text, so the message is put together from its parts,
    // once for all targets of one id that get this snapshot.
    const auto message = [&] {
        return std::make_shared<const std::string>(R"({"type":"snapshot","targetId":)" + key + "," + s->body + "}");
    };
    if (!shared) {
        send(c, message(), false, key);
        return;
    }
    auto [it, fresh] = shared->messages.try_emplace({s, key});
    if (fresh) {
        it->second = message();
    }
    send(c, it->second, true, key);
}

void ListenerHub::onChanged(const std::string& path)
{
    const std::string collection = parentOf(path);
    // Targets of the document, queries of its collection, and targets below it (a room's
    // transcripts), whose right to read can change with it.
    std::vector<std::pair<TargetRef, bool>> affected; // the target, whether it reads the change
    for (const std::string* direct : {&path, &collection}) {
        if (const auto it = _byPath.find(*direct); it != _byPath.end()) {
            for (const TargetRef& ref : it->second) {
                affected.emplace_back(ref, true);
            }
        }
    }
    const std::string below = path + "/";
    for (auto it = _byPath.lower_bound(below); it != _byPath.end() && it->first.starts_with(below); ++it) {
        for (const TargetRef& ref : it->second) {
            affected.emplace_back(ref, false);
        }
    }
    // In the order of the connections, so that each gets its snapshots as before.
    std::sort(affected.begin(), affected.end());
    FanOut shared;
    const AccessRules::ReadOnce readOnce(_rules);
    for (const auto& [ref, direct] : affected) {
        const auto c = _connections.find(ref.first);
        if (c == _connections.end()) {
            continue;
        }
        const auto t = c->second.targets.find(ref.second);
        if (t == c->second.targets.end()) {
            continue;
        }
        // Direct: a document target of this path or a query of its collection (a document
        // path has an even number of segments, a collection's an odd one).
        if (direct) {
            deliver(c->second, ref.second, t->second, false, &shared);
        } else if (!allowed(c->second, t->second, &shared)) {
            deliver(c->second, ref.second, t->second, false, &shared); // sends the refusal and ends the target
        }
    }
    takeTurns();
}

void ListenerHub::onRevoked(const std::string& uid)
{
    for (auto& [id, c] : _connections) {
        if (!c.caller || c.caller->uid != uid) {
            continue;
        }
        std::vector<std::string> keys;
        for (const auto& [key, t] : c.targets) {
            keys.push_back(key);
        }
        eraseTargets(c);
        dropCaller(c, true);
        for (const auto& key : keys) {
            const Value targetId = Value::parse(key);
            sendError(c, &targetId, "unauthenticated", "The account's sign-in was revoked; sign in again.");
        }
    }
}

} // namespace lumro::backend
