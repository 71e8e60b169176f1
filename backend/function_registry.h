// Backend functions: HTTP routes such as "/ensure_user_document_http" served by handlers that
// receive the verified caller and the JSON body and answer a status with a JSON body.
// Handlers write documents through the store, so listeners see their changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <QCoro/QCoroTask>

#include "backend/account_service.h"
#include "common/value.h"

namespace lumro::backend {

class AccessRules;
class DocumentStore;
class ListenerHub;
class StorageFolder;

// What a handler may use: all writes here reach the listeners.
struct FunctionContext {
    DocumentStore& documents;
    AccountService& accounts;
    AccessRules& rules;
    StorageFolder& storage;
    const ListenerHub& listeners;
    std::function<std::int64_t()> nowMs; // the clock documents are stamped by, ms since the epoch
};

struct FunctionRequest {
    std::optional<Caller> caller; // from a valid "Authorization: Bearer <ID token>", else none
    Value body;                   // the parsed JSON body; null when the body was empty
};

struct FunctionResponse {
    int status = 200;
    Value body = Value::object();

    static FunctionResponse ok(Value body) { return {200, std::move(body)}; }
    // {"error": message}
    static FunctionResponse error(int status, const std::string& message) { return {status, Value{{"error", message}}}; }
};

// Handlers take their arguments by value (they are coroutines) and may await.
using FunctionHandler = std::function<QCoro::Task<FunctionResponse>(FunctionRequest request, FunctionContext& context)>;

// Who may call a function. A function for signed-in callers answers a request without a
// valid ID token 401 {"error": "Unauthenticated"} before its body is read.
enum class Callers { anyone, signedIn };

struct FunctionRoute {
    FunctionHandler handler;
    Callers callers = Callers::anyone;
};

class FunctionRegistry {
public:
    // method: "POST" or "GET"; path: "/create_room". A second handler for the same route
    // replaces the first.
    void add(const std::string& method, const std::string& path, FunctionHandler handler, Callers callers = Callers::anyone);
    [[nodiscard]] const FunctionRoute* find(const std::string& method, const std::string& path) const;
    [[nodiscard]] bool hasPath(const std::string& path) const;

private:
    std::map<std::pair<std::string, std::string>, FunctionRoute> _handlers;
};

// Every backend function of this server. Each group of functions adds one line here.
void registerAllFunctions(FunctionRegistry& registry);

// "/ensure_user_document_http": makes sure the caller's user document exists and answers
// {"userDocId": id}.
void registerUserDocumentFunction(FunctionRegistry& registry);

// The ten room functions ("/create_room", "/join_room", ...; backend/room_functions.cpp).
void registerRoomFunctions(FunctionRegistry& registry);

} // namespace lumro::backend
