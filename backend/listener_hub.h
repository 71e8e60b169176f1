// Live listeners: each connection (one WebSocket per client) subscribes to documents and
// queries; the first snapshot goes out at once, then one snapshot per change, in commit order.
// Access is checked on subscribe and again before every delivery; the account's token is
// checked again on every subscribe, and a revocation ends the account's targets at once.
// A change reaches only the targets of its path (and those below it), and what their
// snapshots need (the document, a query's result, an account's right to read) is found once
// per change, not once per target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
    static constexpr std::size_t maxTargetsPerConnection = 256;
    // One account's share: connections signed in to it at once, and their targets together.
    static constexpr std::size_t maxConnectionsPerAccount = 64;
    static constexpr std::size_t maxTargetsPerAccount = 1024;
    static constexpr std::size_t maxMessageBytes = 64 * 1024;
    static constexpr std::size_t maxMessageDepth = 64; // lists and objects inside each other

    ListenerHub(DocumentStore& documents, AccountService& accounts, AccessRules& rules, std::string projectId,
        std::function<std::int64_t()> nowMs);
    ~ListenerHub();
    ListenerHub(const ListenerHub&) = delete;
    ListenerHub& operator=(const ListenerHub&) = delete;

    // peer: the address the connection comes from; close: how the hub ends the connection.
    int open(Sink sink, std::string peer = {}, Closer close = {});
    void close(int connection);
    void receive(int connection, const std::string& text);
    [[nodiscard]] std::size_t connectionCount() const { return _connections.size(); }

    // Connections without a signed-in account: those without one for at least ms, and those
    // of one peer, the longest without first.
    [[nodiscard]] std::vector<int> unauthenticatedFor(std::int64_t ms) const;
    [[nodiscard]] std::vector<int> unauthenticatedFrom(const std::string& peer) const;

private:
    struct Target {
        std::string path;           // document path, or the query's collection path
        std::optional<Query> query; // none for a document target
        std::string lastSignature;  // what the last snapshot showed
    };
    // What a snapshot shows, without its target id: "signature" tells one result from another,
    // "body" is the message's JSON members after the target id.
    struct Snapshot {
        std::string signature;
        std::string body;
    };
    // What one change's deliveries share.
    struct FanOut {
        std::map<std::string, Snapshot> snapshots;                    // by document path or query
        std::map<std::pair<std::string, std::string>, bool> readable; // by account and path
    };
    using TargetRef = std::pair<int, std::string>; // connection, target key
    struct Connection {
        int id = 0;
        Sink sink;
        Closer close;
        std::string peer;
        std::optional<Caller> caller;
        std::string idToken; // the caller's, checked again on every listen
        std::int64_t tokenExpiresMs = 0;
        std::int64_t withoutCallerSinceMs = 0; // meaningful while there is no caller
        bool callerLost = false;               // the caller's token expired or was revoked
        std::map<std::string, Target> targets; // by the client's target id (as JSON text)
    };

    void handle(Connection& c, const Value& message);
    void authenticate(Connection& c, const Value* token);
    void listen(Connection& c, const Value& targetId, const Value& message);
    void deliver(Connection& c, const std::string& key, Target& t, bool force, FanOut* shared = nullptr);
    [[nodiscard]] Snapshot snapshot(const Target& t);
    void addTarget(Connection& c, const std::string& key, Target t);
    void eraseTarget(Connection& c, const std::string& key);
    void eraseTargets(Connection& c);
    void setCaller(Connection& c, const Caller& caller, const std::string& idToken);
    [[nodiscard]] std::size_t accountTargets(const std::string& uid) const;
    void sendError(Connection& c, const Value* targetId, const char* code, const std::string& message);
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
    std::map<std::string, std::set<TargetRef>> _byPath;    // targets by their path
    std::map<std::string, std::set<int>> _byAccount;       // signed-in connections by account
    int _nextConnection = 1;
    int _observer = 0;
    int _revocationObserver = 0;
};

} // namespace lumro::backend
