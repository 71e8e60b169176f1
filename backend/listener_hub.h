// Live listeners: each connection (one WebSocket per client) subscribes to documents and
// queries; the first snapshot goes out at once, then one snapshot per change, in commit order.
// Access is checked on subscribe and again before every delivery; the account's token is
// checked again on every subscribe, and a revocation ends the account's targets at once.
// A change reaches only the targets of its path (and those below it), and what their
// snapshots need (the document, a query's result, an account's right to read) is found once
// per change, not once per target. A change's snapshots go out a bounded number of
// connections per step of the event loop; a connection's messages keep their order, and a
// snapshot still waiting when a newer one of its target comes is replaced by it. The messages
// handled in one step are bounded by the work they make; listens of one document in a step
// share its snapshot, and a query's result is kept and changed in place by each write.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/account_service.h"
#include "backend/document_store.h"

namespace lumro::backend {

class AccessRules;

class ListenerHub {
public:
    using Sink = std::function<void(const std::string& text)>;
    // Asks for the connection to be closed (with the reason given) once the hub has returned.
    using Closer = std::function<void(const std::string& reason)>;
    // Runs work after the event loop has turned (a queued call).
    using Defer = std::function<void(std::function<void()>)>;
    // Bytes the connection's socket holds that its client has not taken yet.
    using Unsent = std::function<std::size_t()>;
    // Told the account a connection is signed in to whenever it changes (empty: none).
    using AccountObserver = std::function<void(int connection, const std::string& uid)>;
    // Told the bytes of each message that a connection's own messages make the hub send (its
    // answers and first snapshots, not the snapshots of others' changes).
    using AnswerObserver = std::function<void(int connection, std::size_t bytes)>;
    // Told whether a connection follows a room (holds a target under "rooms/") as it changes.
    using RoomObserver = std::function<void(int connection, bool inRoom)>;
    static constexpr std::size_t maxTargetsPerConnection = 256;
    // One account's share: connections signed in to it at once, and their targets together.
    static constexpr std::size_t maxConnectionsPerAccount = 64;
    static constexpr std::size_t maxTargetsPerAccount = 1024;
    static constexpr std::size_t maxMessageBytes = 64 * 1024;
    static constexpr std::size_t maxMessageDepth = 64; // lists and objects inside each other
    // Connections a change's snapshots are sent to in one step; the others wait for the next.
    static constexpr std::size_t connectionsPerStep = 64;
    // Targets of one document or one query on one connection (a client needs one).
    static constexpr std::size_t maxTargetsPerSnapshot = 16;
    // The work of the messages handled in one step of the event loop, counted as the bytes
    // they send plus messageWork each: the messages past it wait for the next step, taken a
    // connection at a time. A connection with more than maxInboxBytes of received messages waiting
    // is closed.
    static constexpr std::size_t workPerStep = 2 * 1024 * 1024;
    static constexpr std::size_t messageWork = 1024;
    static constexpr std::size_t maxInboxBytes = 4 * 1024 * 1024;
    // While its socket holds more than this unsent, a connection's messages wait here, a
    // target's newest snapshot in place of the one before; a connection whose waiting
    // messages pass the second bound is closed.
    static constexpr std::size_t unsentBytesAllowed = 256 * 1024;
    static constexpr std::size_t maxWaitingBytes = 8 * 1024 * 1024;

    ListenerHub(DocumentStore& documents, AccountService& accounts, AccessRules& rules, std::string projectId,
        std::function<std::int64_t()> nowMs);
    ~ListenerHub();
    ListenerHub(const ListenerHub&) = delete;
    ListenerHub& operator=(const ListenerHub&) = delete;

    // peer: the address the connection comes from; close: how the hub ends the connection;
    // unsent: what its socket holds (none: the socket takes everything at once).
    int open(Sink sink, std::string peer = {}, Closer close = {}, Unsent unsent = {});
    // The connection's socket has room again: what waits for it goes out.
    void drained(int connection);
    void close(int connection);
    void receive(int connection, const std::string& text);
    // Without one (the default), every snapshot goes out at once.
    void deferWith(Defer defer)
    {
        _defer = std::move(defer);
        _turnsScheduled = false;
        _stepScheduled = false;
    }
    [[nodiscard]] std::size_t connectionCount() const { return _connections.size(); }
    // A connection holds a target of the path (a document, or a query's collection).
    [[nodiscard]] bool watched(const std::string& path) const { return _byPath.contains(path); }
    void observeAccounts(AccountObserver observer) { _accountObserver = std::move(observer); }
    void observeAnswers(AnswerObserver observer) { _answerObserver = std::move(observer); }
    void observeRooms(RoomObserver observer) { _roomObserver = std::move(observer); }
    // Work done outside the hub for a connection (the frames its socket read, pings among
    // them): it counts in the step's work like the hub's own.
    void chargeWork(std::size_t bytes);
    // Bytes of messages waiting in the hub for the connection's socket to take them.
    [[nodiscard]] std::size_t waitingBytes(int connection) const;

    // Connections without a signed-in account: those without one for at least ms, and those
    // of one peer, the longest without first.
    [[nodiscard]] std::vector<int> unauthenticatedFor(std::int64_t ms) const;
    [[nodiscard]] std::vector<int> unauthenticatedFrom(const std::string& peer) const;

private:
    struct Target {
        std::string path;           // document path, or the query's collection path
        std::optional<Query> query; // none for a document target
        std::string lastSignature;  // what the last snapshot showed
        std::string snapshotKey;    // what its snapshots are shared by in one change
    };
    using Text = std::shared_ptr<const std::string>;
    // What a snapshot shows, without its target id: "signature" tells one result from another,
    // "body" is the message's JSON members after the target id and its closing brace, shared by
    // every message of the snapshot however many targets get it.
    struct Snapshot {
        std::string signature;
        Text body;
    };
    // A query's result, kept while targets hold the query and brought up to date by each
    // change of its collection, mostly without running the query again.
    struct QueryResult {
        Query query;
        std::vector<Document> documents;
        std::optional<std::string> error; // why the query is refused
        bool loaded = false;
        std::size_t targets = 0;
    };
    // What one change's deliveries share.
    struct FanOut {
        std::map<std::string, Snapshot> snapshots;                    // by document path or query
        std::map<std::pair<std::string, std::string>, bool> readable; // by account and path
    };
    // A message: head followed by text (a snapshot's shared body), or text alone.
    struct Outgoing {
        std::string head;
        Text text;              // null: replaced by a newer snapshot further on
        std::string snapshotOf; // the target whose snapshot it is, if any
        [[nodiscard]] std::size_t size() const { return head.size() + (text ? text->size() : 0); }
    };
    using TargetRef = std::pair<int, std::string>; // connection, target key
    struct Connection {
        int id = 0;
        Sink sink;
        Closer close;
        Unsent unsent;
        std::string peer;
        std::optional<Caller> caller;
        std::string idToken; // the caller's, checked again on every listen
        std::int64_t tokenExpiresMs = 0;
        std::int64_t withoutCallerSinceMs = 0; // meaningful while there is no caller
        bool callerLost = false;               // the caller's token expired or was revoked
        std::map<std::string, Target> targets; // by the client's target id (as JSON text)
        std::size_t roomTargets = 0;           // of them under "rooms/"
        // Messages waiting for the connection's turn, and where each target's waiting
        // snapshot is (its number counted from the first message ever queued).
        std::deque<Outgoing> waiting;
        std::uint64_t firstWaiting = 0;
        std::map<std::string, std::uint64_t> waitingSnapshot;
        std::size_t waitingBytes = 0;
        bool overflowed = false; // closed for holding too much; sends nothing more
        bool inLine = false;     // in _turns
        // Messages received that wait for a later step, and their bytes.
        std::deque<std::string> inbox;
        std::size_t inboxBytes = 0;
        bool inInbox = false; // in _inboxTurns
    };

    void handleText(Connection& c, const std::string& text);
    void handle(Connection& c, const Value& message);
    // Ends the step's work count once the loop turns, and takes waiting messages then.
    void scheduleStep();
    void endStep();
    void authenticate(Connection& c, const Value* token);
    void listen(Connection& c, const Value& targetId, const Value& message);
    void deliver(Connection& c, const std::string& key, Target& t, bool force, FanOut* shared = nullptr);
    // fresh: the query is run again rather than its kept result used.
    [[nodiscard]] Snapshot snapshot(const Target& t, bool fresh);
    void runQueryInto(QueryResult& r);
    void updateQueryResult(QueryResult& r, const std::string& path);
    void addTarget(Connection& c, const std::string& key, Target t);
    void eraseTarget(Connection& c, const std::string& key);
    void eraseTargets(Connection& c);
    void setCaller(Connection& c, const Caller& caller, const std::string& idToken);
    [[nodiscard]] std::size_t accountTargets(const std::string& uid) const;
    void sendError(Connection& c, const Value* targetId, const char* code, const std::string& message, bool queue = false);
    // Sends at once unless messages wait for the connection, or queue is set (a change's
    // fan-out): then it waits for the connection's turn.
    void send(Connection& c, Text text, bool queue = false, const std::string& snapshotOf = {}, std::string head = {});
    // Hands a message to the connection's sink.
    void pass(Connection& c, const Outgoing& m);
    void sendWaiting(Connection& c);
    [[nodiscard]] static bool backedUp(const Connection& c) { return c.unsent && c.unsent() > unsentBytesAllowed; }
    [[nodiscard]] static bool holdsOutput(const Connection& c) { return !c.waiting.empty() || backedUp(c); }
    // Puts a connection whose messages wait back in line once its answers have gone out.
    void resumeInbox(Connection& c);
    void takeTurns();
    void onChanged(const std::string& path);
    void onRevoked(const std::string& uid);
    void dropCaller(Connection& c, bool lost);
    [[nodiscard]] bool allowed(Connection& c, const Target& t, FanOut* shared = nullptr);

    DocumentStore& _documents;
    AccountService& _accounts;
    AccessRules& _rules;
    std::string _projectId;
    std::function<std::int64_t()> _nowMs;
    std::map<int, Connection> _connections;
    std::map<std::string, std::set<TargetRef>> _byPath; // targets by their path
    std::map<std::string, std::set<int>> _byAccount;    // signed-in connections by account
    // Connections with messages waiting, in the order they got them.
    std::deque<int> _turns;
    // Connections with received messages waiting, in turn; the work done in this step; and the
    // snapshots made in it, by document path or query (until a change).
    std::deque<int> _inboxTurns;
    std::size_t _stepWork = 0;
    bool _stepScheduled = false;
    std::map<std::string, Snapshot> _stepSnapshots;
    std::map<std::string, QueryResult> _queryResults; // by query key
    Defer _defer;
    AccountObserver _accountObserver;
    AnswerObserver _answerObserver;
    RoomObserver _roomObserver;
    bool _turnsScheduled = false;
    int _nextConnection = 1;
    int _observer = 0;
    int _revocationObserver = 0;
};

} // namespace lumro::backend
