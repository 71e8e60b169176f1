// The backend's services behind one request handler: authentication, documents, stored files
// and backend functions, with the access rules applied to every request. Runs on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>

#include "backend/account_service.h"
#include "backend/http_types.h"
#include "backend/language_model_proxy.h"

namespace lumro::backend {

class AccessRules;
class Database;
class PasswordHasher;
class DocumentStore;
class FunctionRegistry;
class ListenerHub;
class StorageFolder;

struct BackendConfig {
    std::string databasePath = ":memory:";
    QString storageDir; // required
    QString secretPath; // empty: a secret held only in memory, for tests
    std::string projectId = "lumro-local";
    PasswordCost passwordCost = PasswordCost::interactive();
    std::function<std::int64_t()> nowMs; // wall clock when empty
    std::size_t maxBodyBytes = 1024 * 1024;
    // Lists and objects a request body may nest; far more than any client sends.
    std::size_t maxBodyDepth = 64;
    // Values a request body may hold (each member of an object and element of a list counts
    // one): this bounds the work of parsing one body, which comes before anything else. The
    // program's largest body, a full session-journal document, holds about 21,000.
    std::size_t maxBodyValues = 100000;
    // Where "/proxy_gemini" sends its requests; none: the offline responder answers them.
    std::optional<HostedModel> hostedModel;

    // The database, the stored files and the signing secret in one folder.
    static BackendConfig inFolder(const QString& dataDir);
};

class Backend {
public:
    // Accounts one client address may make in a window; a further sign-up is refused with
    // TOO_MANY_ATTEMPTS_TRY_LATER until the oldest leaves it.
    static constexpr std::size_t maxSignUpsPerPeer = 50;
    static constexpr std::int64_t signUpWindowMs = 10 * 60 * 1000;

    explicit Backend(BackendConfig config);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    QCoro::Task<HttpResponse> handle(HttpRequest request);

    // Where clients reach this server, for the password-reset links printed on the log.
    void setPublicAddress(const std::string& baseUrl) { _publicAddress = baseUrl; }

    [[nodiscard]] const BackendConfig& config() const { return _config; }
    [[nodiscard]] std::int64_t nowMs() const { return _config.nowMs(); }
    DocumentStore& documents() { return *_documents; }
    AccountService& accounts() { return *_accounts; }
    PasswordHasher& hasher() { return *_hasher; }
    AccessRules& rules() { return *_rules; }
    StorageFolder& storage() { return *_storage; }
    ListenerHub& listeners() { return *_listeners; }
    FunctionRegistry& functions() { return *_functions; }

private:
    // account_handlers.cpp
    QCoro::Task<HttpResponse> handleAuth(HttpRequest request, std::string operation);
    HttpResponse handleToken(const HttpRequest& request);
    QCoro::Task<HttpResponse> handleResetPage(HttpRequest request);
    QCoro::Task<std::string> setPassword(std::string code, std::string password, std::string peer);
    // Counts a sign-up of the address; false when it has made its share.
    bool admitSignUp(const std::string& peer);
    // document_handlers.cpp
    HttpResponse handleDocuments(const HttpRequest& request, const std::vector<std::string>& segments);
    // storage_handlers.cpp
    HttpResponse handleStorage(const HttpRequest& request, const std::vector<std::string>& segments);
    // function_handlers.cpp
    QCoro::Task<HttpResponse> handleFunction(HttpRequest request);
    std::optional<Caller> bearerCaller(const HttpRequest& request, bool* invalid);

    BackendConfig _config;
    std::string _publicAddress;
    std::unique_ptr<Database> _db;
    std::unique_ptr<DocumentStore> _documents;
    std::unique_ptr<AccountService> _accounts;
    std::unique_ptr<PasswordHasher> _hasher;
    std::unique_ptr<AccessRules> _rules;
    std::unique_ptr<StorageFolder> _storage;
    std::unique_ptr<ListenerHub> _listeners;
    std::unique_ptr<FunctionRegistry> _functions;
    std::map<std::string, std::deque<std::int64_t>> _signUps; // times by client address
};

} // namespace lumro::backend
