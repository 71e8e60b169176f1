/*
 * Builds the backend's services from one configuration and runs each HTTP request through a single
 * coroutine. handle() first bounds the body's size, nesting and number of values and checks the
 * query text, then picks a handler by path: authentication, token, reset page, documents, stored
 * files, and backend functions for whatever is left. The services hold references to one another,
 * so the constructor builds them from the database upwards. Handlers report a failure by throwing,
 * and handle() turns the exception into a response.
 */
#include "backend/backend.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUrl>

#include "backend/access_rules.h"
#include "backend/document_store.h"
#include "backend/function_registry.h"
#include "backend/handler_support.h"
#include "backend/listener_hub.h"
#include "backend/llm_functions.h"
#include "backend/password_hasher.h"
#include "backend/sqlite_db.h"
#include "backend/storage_folder.h"

namespace lumro::backend {

namespace {

// Text that is UTF-8 and holds no U+FFFD: the request line's raw bytes that are not UTF-8
// reach the server already replaced by it, so it cannot tell them apart (different ids would
// name one document).
bool isCleanUtf8(const std::string& text)
{
    return value::isValidUtf8(text) && text.find("\xEF\xBF\xBD") == std::string::npos;
}

// The path's segments decoded; throws InvalidArgument for one that is not UTF-8 text (which
// would otherwise be replaced, so that different ids named one document).
std::vector<std::string> decodedSegments(const std::string& rawPath)
{
    // One leading slash is dropped so that the first name is segment 0. Splitting comes before
    // decoding, so an encoded slash stays inside its segment: "/v1/a%2Fb" gives "v1" and "a/b".
    std::vector<std::string> out;
    for (const auto& raw : splitPath(rawPath.starts_with('/') ? rawPath.substr(1) : rawPath)) {
        out.push_back(QByteArray::fromPercentEncoding(QByteArray::fromStdString(raw)).toStdString());
        if (!isCleanUtf8(out.back())) {
            throw InvalidArgument("A path segment is not valid UTF-8 (or holds U+FFFD).");
        }
    }
    return out;
}

void checkQueryText(const HttpRequest& request)
{
    for (const auto& [k, v] : request.query) {
        if (!isCleanUtf8(k) || !isCleanUtf8(v)) {
            throw InvalidArgument("A query parameter is not valid UTF-8 (or holds U+FFFD).");
        }
    }
}

} // namespace

BackendConfig BackendConfig::inFolder(const QString& dataDir)
{
    BackendConfig c;
    if (!QDir(dataDir).exists()) {
        // Account data lives here: a new folder is its owner's only.
        QDir().mkpath(dataDir);
        // The execute bit is what lets the owner enter the folder. A folder that already exists
        // keeps the permissions it has.
        QFile::setPermissions(dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    c.databasePath = QDir(dataDir).filePath(QStringLiteral("lumro-backend.sqlite")).toStdString();
    c.storageDir = QDir(dataDir).filePath(QStringLiteral("storage"));
    c.secretPath = QDir(dataDir).filePath(QStringLiteral("signing.key"));
    return c;
}

Backend::Backend(BackendConfig config) : _config(std::move(config))
{
    // Filled in before the clock is copied into the services, and because nowMs() calls it
    // unchecked: an empty std::function would throw.
    if (!_config.nowMs) {
        _config.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
    // Checked before the database is opened, so a missing setting fails the construction without
    // creating a file.
    if (_config.storageDir.isEmpty()) {
        throw std::invalid_argument("the storage folder is not set");
    }
    auto now = _config.nowMs;
    _db = std::make_unique<Database>(_config.databasePath);
    // The document store's clock counts microseconds: 5 ms on the configured clock becomes 5000.
    _documents = std::make_unique<DocumentStore>(*_db, [now] { return now() * 1000; });
    _accounts = std::make_unique<AccountService>(*_db,
        _config.secretPath.isEmpty() ? TokenSigner() : TokenSigner::fromFile(_config.secretPath.toStdString()), now,
        _config.passwordCost, _config.projectId);
    _hasher = std::make_unique<PasswordHasher>(_config.passwordCost);
    // Takes references to services made above. The members are declared in this same order, so
    // destruction runs in reverse and nothing outlives what it refers to; keep both orders in
    // step.
    _rules = std::make_unique<AccessRules>(*_accounts, *_documents);
    _storage = std::make_unique<StorageFolder>(_config.storageDir);
    _listeners = std::make_unique<ListenerHub>(*_documents, *_accounts, *_rules, _config.projectId, now);
    _functions = std::make_unique<FunctionRegistry>();
    registerAllFunctions(*_functions);
    registerLanguageModelFunctions(*_functions, std::make_shared<LanguageModelProxy>(_config.hostedModel));
}

// Defined here because the header only forward-declares most services, and unique_ptr needs the
// complete type to delete one.
Backend::~Backend() = default;

// An empty result has two meanings, told apart by invalid: false when the request carries no
// authorization header, true when its token was refused with an AuthError. Other exceptions pass
// on to the caller.
std::optional<Caller> Backend::bearerCaller(const HttpRequest& request, bool* invalid)
{
    *invalid = false;
    const std::string header = request.header("authorization");
    if (header.empty()) {
        return std::nullopt;
    }
    std::string token;
    // At most one prefix can match, since they differ in their first letter: "Bearer abc" gives
    // "abc". With another scheme the token stays empty and still goes to verification, so it does
    // not count as a missing header.
    for (const char* scheme : {"Bearer ", "bearer ", "Firebase "}) {
        if (header.starts_with(scheme)) {
            token = header.substr(std::char_traits<char>::length(scheme));
        }
    }
    try {
        return _accounts->verifyIdToken(token);
    } catch (const AuthError&) {
        *invalid = true;
        return std::nullopt;
    }
}

// The request is taken by value because the coroutine may suspend and go on after the caller's own
// object is gone.
QCoro::Task<HttpResponse> Backend::handle(HttpRequest request)
{
    try {
        if (static_cast<std::size_t>(request.body.size()) > _config.maxBodyBytes) {
            co_return HttpResponse::json(413,
                Value{{"error", {{"code", 413}, {"message", "Request body too large."}, {"status", "INVALID_ARGUMENT"}}}});
        }
        // Checked on the text before anything parses it: a deeply nested value would overflow
        // the stack of the code that copies and walks it, and the values bound the parse's work.
        switch (value::exceeds(std::string_view(request.body.constData(), static_cast<std::size_t>(request.body.size())),
            {_config.maxBodyDepth, _config.maxBodyValues})) {
        case value::TextExcess::depth:
            co_return statusError(ErrorCode::InvalidArgument,
                "The body nests more than " + std::to_string(_config.maxBodyDepth) + " lists and objects.");
        case value::TextExcess::values:
            co_return statusError(ErrorCode::InvalidArgument,
                "The body holds more than " + withThousands(_config.maxBodyValues) + " values.");
        case value::TextExcess::none:
            break;
        }
        checkQueryText(request);
        const std::string& path = request.path;
        if (path.starts_with(authPrefix)) {
            // Copied out before the request is moved, as path refers into that request.
            std::string operation = path.substr(std::char_traits<char>::length(authPrefix));
            co_return co_await handleAuth(std::move(request), std::move(operation));
        }
        if (path == tokenPath) {
            co_return handleToken(request);
        }
        if (path == resetPagePath) {
            co_return co_await handleResetPage(std::move(request));
        }
        // The routes above compare the path still percent-encoded; those below see decoded
        // segments. Function paths pass through here too, so a badly encoded one is refused before
        // handleFunction().
        const auto segments = decodedSegments(path);
        if (segments.size() >= 5 && segments[0] == "v1" && segments[1] == "projects") {
            co_return handleDocuments(request, segments);
        }
        if (segments.size() >= 4 && segments[0] == "v0" && segments[1] == "b" && segments[3] == "o") {
            co_return handleStorage(request, segments);
        }
        co_return co_await handleFunction(std::move(request));
    } catch (const ServiceError& e) {
        // A ServiceError's text goes to the client. Any other standard exception's text goes to
        // the log, and the client gets a fixed message.
        co_return statusError(e.code(), e.what());
    } catch (const std::exception& e) {
        qCWarning(lcBackend) << "Request failed:" << e.what();
        co_return statusError(ErrorCode::Internal, "Internal error.");
    }
}

} // namespace lumro::backend
