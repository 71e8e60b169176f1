// Live listeners: each connection (one WebSocket per client) subscribes to documents and
// queries; the first snapshot goes out at once, then one snapshot per change, in commit order.
// Access is checked on subscribe and again before every delivery; the account's token is
// checked again on every subscribe, and a revocation ends the account's targets at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/account_service.h"
#include "backend/document_store.h"

namespace lumro::backend {

class AccessRules;

class ListenerHub {
public:
    using Sink = std::function<void(const std::string& text)>;
    static constexpr std::size_t maxTargetsPerConnection = 256;
    static constexpr std::size_t maxMessageBytes = 64 * 1024;
    static constexpr std::size_t maxMessageDepth = 64; // lists and objects inside each other

    ListenerHub(DocumentStore& documents, AccountService& accounts, AccessRules& rules, std::string projectId,
        std::function<std::int64_t()> nowMs);
    ~ListenerHub();
    ListenerHub(const ListenerHub&) = delete;
    ListenerHub& operator=(const ListenerHub&) = delete;

    // peer: the address the connection comes from.
    int open(Sink sink, std::string peer = {});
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
    struct Connection {
        Sink sink;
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
    void deliver(Connection& c, const std::string& key, Target& t, bool force);
    void sendError(Connection& c, const Value* targetId, const char* code, const std::string& message);
    void onChanged(const std::string& path);
    void onRevoked(const std::string& uid);
    void dropCaller(Connection& c, bool lost);
    [[nodiscard]] bool allowed(Connection& c, const Target& t);

    DocumentStore& _documents;
    AccountService& _accounts;
    AccessRules& _rules;
    std::string _projectId;
    std::function<std::int64_t()> _nowMs;
    std::map<int, Connection> _connections;
    int _nextConnection = 1;
    int _observer = 0;
    int _revocationObserver = 0;
};

} // namespace lumro::backend
