/*
 * Serves listeners over open connections: their messages sign them in and add or remove targets,
 * and each changed document is sent to the targets it touches. Incoming text goes through
 * receive(), handleText() and handle(); outgoing text through deliver(), send() and pass(),
 * waiting in the connection's queue while its socket is backed up. _stepWork meters both ways, and
 * messages past the step's budget wait for endStep(), run through _defer. The indexes by path,
 * account and query must match each connection's targets and caller, so change those only through
 * addTarget(), eraseTarget(), setCaller() and dropCaller().
 */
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
    // Dumped as JSON, so quoting keeps odd field names apart, and a missing limit (null) differs
    // from a limit of 0.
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
    // Both callbacks hold this, so they must be removed before the hub goes.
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
    // Ids count up and are not used again, so a turn still queued for a closed connection finds no
    // entry, rather than a newcomer's.
    return _nextConnection++;
}

void ListenerHub::close(int connection)
{
    const auto it = _connections.find(connection);
    if (it == _connections.end()) {
        return;
    }
    // Targets and caller go before the connection itself, because the indexes hold its id:
    // accountTargets() looks each id up with at(), which throws for one that is gone.
    eraseTargets(it->second);
    dropCaller(it->second, false);
    _connections.erase(it);
}

void ListenerHub::addTarget(Connection& c, const std::string& key, Target t)
{
    _byPath[t.path].emplace(c.id, key);
    t.snapshotKey = t.query ? queryKey(*t.query) : t.path;
    // The observer is tested last so that roomTargets counts even while none is set. It hears only
    // of the first room target here, and of the last one's end in eraseTarget().
    if (t.path.starts_with("rooms/") && c.roomTargets++ == 0 && _roomObserver) {
        _roomObserver(c.id, true);
    }
    if (t.query) {
        // Targets with the same query share one result, on this connection and on others. It is
        // only registered here; the first snapshot runs the query.
        QueryResult& r = _queryResults[t.snapshotKey];
        r.query = *t.query;
        ++r.targets;
    }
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
    if (it->second.query) {
        if (const auto r = _queryResults.find(it->second.snapshotKey);
            r != _queryResults.end() && --r->second.targets == 0) {
            _queryResults.erase(r);
        }
    }
    if (it->second.path.starts_with("rooms/") && --c.roomTargets == 0 && _roomObserver) {
        _roomObserver(c.id, false);
    }
    const auto refs = _byPath.find(it->second.path);
    if (refs != _byPath.end()) {
        refs->second.erase({c.id, key});
        if (refs->second.empty()) {
            _byPath.erase(refs);
        }
    }
    // Erased last: the path and snapshot key used above live in this entry, and key itself may
    // too, as eraseTargets() passes a reference to the map's own key. Neither may be read after
    // this.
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
    // A new token for the same account only replaces the old one. For another account the old
    // index entry goes first; the targets stay, and their right to read is judged by the new
    // account at the next delivery.
    if (c.caller && c.caller->uid != caller.uid) {
        dropCaller(c, false);
    }
    c.caller = caller;
    c.idToken = idToken;
    // expiresAt is in seconds, the hub's clock in milliseconds: 1000 s becomes 1000000 ms.
    c.tokenExpiresMs = caller.expiresAt * 1000;
    c.callerLost = false;
    _byAccount[caller.uid].insert(c.id);
    if (_accountObserver) {
        _accountObserver(c.id, caller.uid);
    }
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
        // An expired caller stays in place until something drops it, so the time counts from the
        // expiry itself, not from when it is noticed.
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
    // The pairs sort by time, then by id, so the connection longest without an account comes
    // first.
    std::sort(found.begin(), found.end());
    std::vector<int> out;
    for (const auto& [since, id] : found) {
        out.push_back(id);
    }
    return out;
}

void ListenerHub::dropCaller(Connection& c, bool lost)
{
    // The clock starts only when a caller is really lost. A connection that never signed in keeps
    // its first time, so repeated failed sign-ins do not put off its age in unauthenticatedFor().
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
    const bool had = c.caller.has_value();
    c.caller.reset();
    c.idToken.clear();
    // Tells an expired or revoked sign-in (true) from the client's own sign-out (false); deliver()
    // answers "unauthenticated" for the first and "permission-denied" for the second.
    c.callerLost = lost;
    if (had && _accountObserver) {
        _accountObserver(c.id, {});
    }
}

void ListenerHub::chargeWork(std::size_t bytes)
{
    _stepWork += bytes;
    scheduleStep();
}

std::size_t ListenerHub::waitingBytes(int connection) const
{
    const auto it = _connections.find(connection);
    return it == _connections.end() ? 0 : it->second.waitingBytes;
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

void ListenerHub::send(Connection& c, Text text, bool queue, const std::string& snapshotOf, std::string head)
{
    if (c.overflowed) {
        return;
    }
    Outgoing m{std::move(head), std::move(text), snapshotOf};
    // Only direct answers are reported; messages fanned out after a change come with queue set and
    // are not.
    if (!queue && _answerObserver) {
        _answerObserver(c.id, m.size());
    }
    // Sent at once only when nothing waits, or it would overtake earlier messages. Fanned-out
    // messages join the queue even when the socket has room, and takeTurns() sends them.
    if (!queue && c.waiting.empty() && !backedUp(c)) {
        _stepWork += m.size();
        scheduleStep();
        pass(c, m);
        return;
    }
    if (!snapshotOf.empty()) {
        // Places are numbered over the connection's life, not from the front of the queue: with
        // firstWaiting 5 and three waiting, the new one gets 8. Taking firstWaiting away gives its
        // index, however many have left since.
        const std::uint64_t at = c.firstWaiting + c.waiting.size();
        const auto [it, fresh] = c.waitingSnapshot.try_emplace(snapshotOf, at);
        if (!fresh) {
            // The newer snapshot goes last, behind everything the connection got before it.
            Outgoing& replaced = c.waiting[it->second - c.firstWaiting];
            // The replaced message is emptied but keeps its place, since removing it would shift
            // the numbers of those behind it; sendWaiting() skips a place without text. Its size
            // has to be taken off before its parts are cleared.
            c.waitingBytes -= replaced.size();
            replaced.head.clear();
            replaced.text.reset();
            it->second = at;
        }
    }
    c.waitingBytes += m.size();
    c.waiting.push_back(std::move(m));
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
    // A connection stands in line once, however many messages it has waiting.
    if (!c.inLine) {
        c.inLine = true;
        _turns.push_back(c.id);
    }
}

void ListenerHub::sendWaiting(Connection& c)
{
    // In order, while the socket has room; the rest waits for drained().
    bool sent = false;
    while (!c.waiting.empty() && !backedUp(c)) {
        const Outgoing m = std::move(c.waiting.front());
        c.waiting.pop_front();
        // Counted for skipped places too, or the numbers in waitingSnapshot would no longer match
        // the queue.
        const std::uint64_t at = c.firstWaiting++;
        if (!m.text) {
            continue;
        }
        c.waitingBytes -= m.size();
        if (!m.snapshotOf.empty()) {
            // The recorded place can be a later one: when a target was ended and its id listened
            // to again, the old snapshot is still in the queue while the record already names the
            // new target's.
            const auto it = c.waitingSnapshot.find(m.snapshotOf);
            if (it != c.waitingSnapshot.end() && it->second == at) {
                c.waitingSnapshot.erase(it);
            }
        }
        _stepWork += m.size();
        sent = true;
        pass(c, m);
    }
    if (sent) {
        scheduleStep();
    }
    resumeInbox(c);
}

void ListenerHub::pass(Connection& c, const Outgoing& m)
{
    c.sink(m.head.empty() ? *m.text : m.head + *m.text);
}

void ListenerHub::drained(int connection)
{
    const auto it = _connections.find(connection);
    if (it == _connections.end()) {
        return;
    }
    if (!it->second.waiting.empty()) {
        sendWaiting(it->second);
    } else {
        // endStep() takes a connection that holds output out of the inbox line, so it must be put
        // back here even when no message is left to send.
        resumeInbox(it->second);
    }
}

void ListenerHub::resumeInbox(Connection& c)
{
    if (!c.inbox.empty() && !c.inInbox && !holdsOutput(c)) {
        c.inInbox = true;
        _inboxTurns.push_back(c.id);
        scheduleStep();
    }
}

void ListenerHub::scheduleStep()
{
    // Without _defer there are no steps, and messages are handled as they come. With it, at most
    // one callback is pending at a time.
    if (!_defer || _stepScheduled) {
        return;
    }
    _stepScheduled = true;
    _defer([this] {
        _stepScheduled = false;
        endStep();
    });
}

void ListenerHub::endStep()
{
    _stepWork = 0;
    _stepSnapshots.clear();
    // One message for each turn, then the connection goes to the back: with a1 and a2 waiting from
    // one and b1 from another, the order is a1, b1, a2. A client with many messages so cannot hold
    // up the rest.
    while (_stepWork < workPerStep && !_inboxTurns.empty()) {
        const int id = _inboxTurns.front();
        _inboxTurns.pop_front();
        const auto it = _connections.find(id);
        if (it == _connections.end()) {
            continue;
        }
        Connection& c = it->second;
        // Cleared before the checks below, so that a connection passed over now can be put in line
        // again by resumeInbox().
        c.inInbox = false;
        // A client that does not take its answers gets no more of its messages handled until
        // it does (drained() takes its turn back).
        if (c.inbox.empty() || holdsOutput(c)) {
            continue;
        }
        const std::string text = std::move(c.inbox.front());
        c.inbox.pop_front();
        c.inboxBytes -= text.size();
        try {
            handleText(c, text);
        } catch (...) {
            // Run from the event loop: the failure ends the connection instead of leaving here.
            c.inbox.clear();
            c.inboxBytes = 0;
            if (c.close) {
                c.close("the message could not be handled");
            }
            continue;
        }
        if (!c.inbox.empty()) {
            c.inInbox = true;
            _inboxTurns.push_back(id);
        }
    }
    // After work was done, one more step is needed to set the budget back to 0. A step that did
    // none and left no turns schedules no other, so an idle hub makes no callbacks.
    if (_stepWork > 0 || !_inboxTurns.empty()) {
        scheduleStep();
    }
}

void ListenerHub::takeTurns()
{
    // With _defer a large fan-out is spread over several callbacks. Without it, everyone in line
    // at the start is served in this call.
    const std::size_t limit = _defer ? connectionsPerStep : _turns.size();
    for (std::size_t n = 0; n < limit && !_turns.empty();) {
        const auto it = _connections.find(_turns.front());
        _turns.pop_front();
        if (it != _connections.end()) {
            // Cleared before sending, so a message queued later can take a new turn. What a
            // backed-up socket leaves behind waits for drained(), not for another turn here.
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
    // Past the step's work, behind messages already waiting, or while the connection's answers
    // wait to go out, a message waits its turn.
    if (_defer && (!c.inbox.empty() || _stepWork >= workPerStep || holdsOutput(c))) {
        // The sum is tested before the text is added, so the inbox never holds more than
        // maxInboxBytes. Clearing it leaves inInbox as it was; endStep() then meets an empty inbox
        // and passes over it.
        if (c.inboxBytes + text.size() > maxInboxBytes) {
            c.inbox.clear();
            c.inboxBytes = 0;
            if (c.close) {
                c.close("too many messages waiting");
            }
            return;
        }
        c.inboxBytes += text.size();
        c.inbox.push_back(text);
        if (!c.inInbox) {
            c.inInbox = true;
            _inboxTurns.push_back(id);
        }
        scheduleStep();
        return;
    }
    handleText(c, text);
}

void ListenerHub::handleText(Connection& c, const std::string& text)
{
    // Charged before any check, so a message that is refused uses up the budget like one that is
    // handled.
    _stepWork += messageWork;
    scheduleStep();
    if (text.size() > maxMessageBytes) {
        sendError(c, nullptr, "invalid-argument", "message too large");
        return;
    }
    // Looked for in the raw text, before a deeply nested tree is built by parsing.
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
        // Comes before the targetId check, since a sign-in belongs to the whole connection and
        // carries none.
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
        // The id's JSON text is the key, so 1 and "1" are two targets. An id not in use is passed
        // over without an answer.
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
        // A malformed token ends the current sign-in as well, as does one that fails verification
        // below: after a failed attempt the connection does not go on reading as its former
        // account.
        dropCaller(c, false);
        sendError(c, nullptr, "invalid-argument", "idToken must be a text or null");
        return;
    }
    try {
        const Caller caller = _accounts.verifyIdToken(token->get<std::string>());
        const auto others = _byAccount.find(caller.uid);
        // A connection already signed in to this account is in the set itself, so renewing its
        // token must pass even when the account is at its limit.
        const bool counted = c.caller && c.caller->uid == caller.uid;
        if (!counted && others != _byAccount.end() && others->second.size() >= maxConnectionsPerAccount) {
            dropCaller(c, false);
            const std::string reason = "too many listener connections for one account";
            sendError(c, nullptr, "resource-exhausted", reason);
            // The refusal may have been queued behind other messages; this sends as much as the
            // socket takes before the connection is closed.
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
    // Counts the targets of all the account's connections together: with 3 on one and 4 on
    // another, 7. Without a caller only the limit per connection applies.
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
            // Without a parent the query is for a collection at the top; otherwise the parent has
            // to be a document path.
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
    const std::string snapshotKey = t.query ? queryKey(*t.query) : t.path;
    if (std::count_if(c.targets.begin(), c.targets.end(),
            [&](const auto& other) { return other.second.snapshotKey == snapshotKey; })
        >= static_cast<std::ptrdiff_t>(maxTargetsPerSnapshot)) {
        sendError(c, &targetId, "resource-exhausted", "too many listeners of one document or query on one connection");
        return;
    }
    // The token is checked as every REST request checks it: a revoked one no longer reads.
    if (c.caller) {
        try {
            (void)_accounts.verifyIdToken(c.idToken);
        } catch (const AuthError&) {
            // The listen goes on without a caller, so a target that anyone may read still works.
            // If the rules refuse it, the mark makes deliver() say that the token is the reason.
            dropCaller(c, true);
        }
    }
    addTarget(c, key, std::move(t));
    // Forced, because an absent document and an empty result both have an empty signature:
    // compared with a new target's they could look unchanged, and the client would get no first
    // snapshot.
    deliver(c, key, c.targets.at(key), true);
}

bool ListenerHub::allowed(Connection& c, const Target& t, FanOut* shared)
{
    // No timer watches the expiry; it is noticed here, when a target is next about to be served.
    if (c.caller && _nowMs() >= c.tokenExpiresMs) {
        dropCaller(c, true);
    }
    if (!c.caller || !shared) {
        return _rules.canRead(c.caller ? &*c.caller : nullptr, t.path);
    }
    // Within one fan-out the rules are asked once per account and path, however many connections
    // the account has. Reads without a caller are not kept and ask each time.
    const auto [it, fresh] = shared->readable.try_emplace({c.caller->uid, t.path}, false);
    if (fresh) {
        it->second = _rules.canRead(&*c.caller, t.path);
    }
    return it->second;
}

void ListenerHub::runQueryInto(QueryResult& r)
{
    // Set even when the query is refused, so the error is kept and given to the other targets of
    // the query without running it again.
    r.loaded = true;
    try {
        r.documents = _documents.runQuery(r.query);
        r.error.reset();
    } catch (const InvalidArgument& e) {
        r.documents.clear();
        r.error = e.what();
    }
}

void ListenerHub::updateQueryResult(QueryResult& r, const std::string& path)
{
    if (!r.loaded) {
        return;
    }
    // A refused result holds no documents to adjust, and the change may have made it small enough
    // again, so the query is run anew.
    if (r.error) {
        runQueryInto(r);
        return;
    }
    const Query& q = r.query;
    std::vector<Document>& docs = r.documents;
    // A negative limit counts as 0. Without a limit the window is SIZE_MAX, so the result is
    // always whole.
    const std::size_t window = q.limit ? static_cast<std::size_t>(std::max<std::int64_t>(*q.limit, 0)) : SIZE_MAX;
    // A full window is not taken as whole even if it happens to hold everything: with limit 3 and
    // 3 documents, there may be a fourth beyond it.
    const bool whole = docs.size() < window; // the result holds every document of the query
    std::optional<Document> now = _documents.get(path);
    // A deleted document and one that no longer belongs to the query are treated alike from here
    // on.
    if (now && !inQueryResult(q, *now)) {
        now.reset();
    }
    const auto at = std::find_if(docs.begin(), docs.end(), [&](const Document& d) { return d.path == path; });
    if (at == docs.end() && !now) {
        return;
    }
    if (at != docs.end()) {
        if (!whole) {
            runQueryInto(r); // a document from beyond the window may take its place
            return;
        }
        // Taken out even if it still belongs, since the change may have moved it; it goes back in
        // below at its new place.
        docs.erase(at);
    }
    if (!now) {
        return;
    }
    const auto less = [&](const Document& a, const Document& b) { return queryOrderLess(q, a, b); };
    // With limit 2 over 10 and 20, a new 15 enters and 20 leaves, while 25 changes nothing. With
    // limitToLast, 15 pushes out 10 and 5 changes nothing. An empty full window means a limit of
    // 0, which takes no document.
    if (!whole) {
        // The change enters a full window only inside it, pushing out the document at its far end.
        if (docs.empty() || (q.limitToLast ? !less(docs.front(), *now) : !less(*now, docs.back()))) {
            return;
        }
    }
    // The vector must stay sorted by the query's order for upper_bound. std::move is only a cast
    // here, so the search still reads the document before insert() takes its content.
    docs.insert(std::upper_bound(docs.begin(), docs.end(), *now, less), std::move(*now));
    if (docs.size() > window) {
        if (q.limitToLast) {
            docs.erase(docs.begin());
        } else {
            docs.pop_back();
        }
    }
    if (docs.size() > kMaxPageSize) {
        runQueryInto(r); // refuses it as the store does
    }
}

ListenerHub::Snapshot ListenerHub::snapshot(const Target& t, bool fresh)
{
    Snapshot s;
    std::string body;
    if (t.query) {
        QueryResult& r = _queryResults.at(t.snapshotKey);
        // A fan-out passes fresh as false and relies on onChanged() having brought the result up
        // to date already; a listen reads the store again.
        if (fresh || !r.loaded) {
            runQueryInto(r);
        }
        if (r.error) {
            throw InvalidArgument(*r.error);
        }
        body = R"("documents":[)";
        bool first = true;
        for (const auto& d : r.documents) {
            // Path and update time of each document in order, so the signature changes when one
            // enters, leaves, moves or is written.
            s.signature += d.path + "@" + formatTimestamp(d.updateTime) + "\n";
            body += first ? "" : ",";
            body += documentToJson(d, _projectId).dump();
            first = false;
        }
        body += "]";
    } else if (const auto d = _documents.get(t.path)) {
        s.signature = formatTimestamp(d->updateTime);
        body = R"("exists":true,"document":)" + documentToJson(*d, _projectId).dump();
    } else {
        body = R"("exists":false,"name":)" + Value(documentsRoot(_projectId) + "/" + t.path).dump();
    }
    // Closes the object that the head in deliver() opens; the body alone is not valid JSON.
    // Without the target id in it, one text can serve every target of the snapshot.
    body += "}";
    s.body = std::make_shared<const std::string>(std::move(body));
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
        // Ends t, so whatever the refusal needs is read before this line, and t may not be used
        // after it.
        eraseTarget(c, key);
        sendError(c, &targetId, lost ? "unauthenticated" : "permission-denied",
            lost ? "The ID token is missing or expired." : deniedText, shared != nullptr);
        return;
    }
    Snapshot own;
    const Snapshot* s = &own;
    try {
        if (shared) {
            // Each snapshot is built once for the fan-out, so a hundred listeners of one document
            // cost one reading and one dump. If building throws, no entry is left behind.
            auto it = shared->snapshots.find(t.snapshotKey);
            if (it == shared->snapshots.end()) {
                it = shared->snapshots.emplace(t.snapshotKey, snapshot(t, false)).first;
            }
            s = &it->second;
        } else if (_defer) {
            // Listens in one step share a snapshot until a change.
            auto it = _stepSnapshots.find(t.snapshotKey);
            if (it == _stepSnapshots.end()) {
                it = _stepSnapshots.emplace(t.snapshotKey, snapshot(t, true)).first;
            }
            s = &it->second;
        } else {
            own = snapshot(t, true);
        }
    } catch (const InvalidArgument& e) {
        // A query refused (its result grew too large) ends its target.
        const Value targetId = Value::parse(key);
        eraseTarget(c, key);
        sendError(c, &targetId, "invalid-argument", e.what(), shared != nullptr);
        return;
    }
    // A change can leave a target's snapshot as it was, for example a document outside the query's
    // limit; nothing is sent then.
    if (!force && s->signature == t.lastSignature) {
        return;
    }
    // Noted when the message is handed to send(), not when it leaves. A message that waits can
    // still be replaced by a newer one of the same target.
    t.lastSignature = s->signature;
    // The target id is kept as JSON text, so the message is put together from its parts: its
    // own head and the body every message of the snapshot shares.
    // Every snapshot tells the backend's time it was read at.
    send(c, s->body, shared != nullptr, key,
        R"({"type":"snapshot","targetId":)" + key + R"(,"readTime":)"
            + Value(formatTimestamp(timestampFromMicros(_nowMs() * 1000))).dump() + ",");
}

void ListenerHub::onChanged(const std::string& path)
{
    // Snapshots kept for this step may show the document as it was before the change.
    _stepSnapshots.clear();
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
    // The slash keeps neighbours out: "rooms/a/" matches "rooms/a/x" but not "rooms/ab". The
    // ordered map holds all such paths next to each other.
    const std::string below = path + "/";
    for (auto it = _byPath.lower_bound(below); it != _byPath.end() && it->first.starts_with(below); ++it) {
        for (const TargetRef& ref : it->second) {
            affected.emplace_back(ref, false);
        }
    }
    // Must be done before the first delivery, which reads these results without running the
    // queries again.
    for (auto& [key, result] : _queryResults) {
        if (result.query.collection == collection) {
            updateQueryResult(result, path);
        }
    }
    // In the order of the connections, so that each gets its snapshots as before.
    std::sort(affected.begin(), affected.end());
    FanOut shared;
    const AccessRules::ReadOnce readOnce(_rules);
    for (const auto& [ref, direct] : affected) {
        // Looked up anew for each entry, because an earlier delivery may have ended targets. This
        // is also why the targets were copied into affected first: ending one changes _byPath.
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
    // The fan-out above only queued its messages; this starts sending them.
    takeTurns();
}

void ListenerHub::onRevoked(const std::string& uid)
{
    for (auto& [id, c] : _connections) {
        if (!c.caller || c.caller->uid != uid) {
            continue;
        }
        // Copied first, since erasing the targets empties the map the ids are read from.
        std::vector<std::string> keys;
        for (const auto& [key, t] : c.targets) {
            keys.push_back(key);
        }
        // All targets end, even those anyone may read, and each gets its own error, so the client
        // knows what to listen to again after signing in.
        eraseTargets(c);
        dropCaller(c, true);
        for (const auto& key : keys) {
            const Value targetId = Value::parse(key);
            sendError(c, &targetId, "unauthenticated", "The account's sign-in was revoked; sign in again.");
        }
    }
}

} // namespace lumro::backend
