#include "backend/backend.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QUrl>
#include <QUrlQuery>

#include <QCoro/QCoroTimer>

#include "backend/access_rules.h"
#include "backend/document_store.h"
#include "backend/function_registry.h"
#include "backend/listener_hub.h"
#include "backend/llm_functions.h"
#include "backend/sqlite_db.h"
#include "backend/storage_folder.h"
#include "backend/wire_format.h"

Q_LOGGING_CATEGORY(lcBackend, "lumro.backend")

namespace lumro::backend {

namespace {

constexpr std::size_t maxAuthBodyBytes = 64 * 1024;
const char* const authPrefix = "/identitytoolkit.googleapis.com/v1/accounts:";
const char* const tokenPath = "/securetoken.googleapis.com/v1/token";
const char* const resetPagePath = "/__/auth/action";

HttpResponse authError(const std::string& message, int status = 400)
{
    return HttpResponse::json(
        status, Value{{"error",
                       {{"code", status},
                        {"message", message},
                        {"errors", Value::array({Value{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}});
}

HttpResponse statusError(ErrorCode code, const std::string& message)
{
    return HttpResponse::json(httpStatus(code),
                              Value{{"error", {{"code", httpStatus(code)}, {"message", message}, {"status", statusName(code)}}}});
}

HttpResponse denied()
{
    return statusError(ErrorCode::PermissionDenied, "Missing or insufficient permissions.");
}

std::vector<std::string> decodedSegments(const std::string& rawPath)
{
    std::vector<std::string> out;
    for (const auto& raw : splitPath(rawPath.starts_with('/') ? rawPath.substr(1) : rawPath)) {
        out.push_back(QUrl::fromPercentEncoding(QByteArray::fromStdString(raw)).toStdString());
    }
    return out;
}

std::string join(const std::vector<std::string>& segments, std::size_t from, std::size_t to)
{
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (segments[i].find('/') != std::string::npos) {
            throw InvalidArgument("a path segment cannot hold \"/\"");
        }
        out += (out.empty() ? "" : "/") + segments[i];
    }
    return out;
}

std::optional<Value> jsonBody(const HttpRequest& request)
{
    if (request.body.trimmed().isEmpty()) {
        return Value();
    }
    return value::parse(std::string_view(request.body.constData(), static_cast<std::size_t>(request.body.size())));
}

std::string text(const Value& body, const char* key)
{
    const Value* v = value::find(body, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Value accountJson(const Account& a)
{
    return Value{{"localId", a.uid},
                 {"email", a.email},
                 {"displayName", a.displayName},
                 {"emailVerified", false},
                 {"providerUserInfo",
                  Value::array({Value{{"providerId", "password"}, {"email", a.email}, {"federatedId", a.email}, {"rawId", a.email}}})},
                 {"passwordUpdatedAt", a.passwordUpdatedAtMs},
                 {"validSince", std::to_string(a.createdAtMs / 1000)},
                 {"lastLoginAt", std::to_string(a.lastLoginAtMs)},
                 {"createdAt", std::to_string(a.createdAtMs)}};
}

Value sessionJson(const char* kind, const Session& s)
{
    return Value{{"kind", kind},
                 {"localId", s.account.uid},
                 {"email", s.account.email},
                 {"displayName", s.account.displayName},
                 {"idToken", s.idToken},
                 {"registered", true},
                 {"refreshToken", s.refreshToken},
                 {"expiresIn", std::to_string(AccountService::idTokenLifetime)}};
}

std::optional<bool> existsPrecondition(const HttpRequest& request)
{
    const auto v = request.queryValue("currentDocument.exists");
    if (!v) {
        return std::nullopt;
    }
    if (*v != "true" && *v != "false") {
        throw InvalidArgument("currentDocument.exists must be true or false");
    }
    return *v == "true";
}

std::vector<FieldPath> fieldPaths(const std::vector<std::string>& texts)
{
    std::vector<FieldPath> out;
    for (const auto& t : texts) {
        out.push_back(parseFieldPath(t));
    }
    return out;
}

std::vector<FieldPath> serverTimeTransforms(const Value& transforms)
{
    std::vector<FieldPath> out;
    if (!transforms.is_array()) {
        throw InvalidArgument("field transforms must be a list");
    }
    for (const auto& t : transforms) {
        if (!t.is_object() || t.value("setToServerValue", std::string()) != "REQUEST_TIME" || !t.contains("fieldPath")
            || !t["fieldPath"].is_string()) {
            throw InvalidArgument("only setToServerValue REQUEST_TIME transforms are supported");
        }
        out.push_back(parseFieldPath(t["fieldPath"].get<std::string>()));
    }
    return out;
}

std::string htmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

BackendConfig BackendConfig::inFolder(const QString& dataDir)
{
    BackendConfig c;
    if (!QDir(dataDir).exists()) {
        // Account data lives here: a new folder is its owner's only.
        QDir().mkpath(dataDir);
        QFile::setPermissions(dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    c.databasePath = QDir(dataDir).filePath(QStringLiteral("lumro-backend.sqlite")).toStdString();
    c.storageDir = QDir(dataDir).filePath(QStringLiteral("storage"));
    c.secretPath = QDir(dataDir).filePath(QStringLiteral("signing.key"));
    return c;
}

Backend::Backend(BackendConfig config) : _config(std::move(config))
{
    if (!_config.nowMs) {
        _config.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    }
    if (_config.storageDir.isEmpty()) {
        throw std::invalid_argument("the storage folder is not set");
    }
    auto now = _config.nowMs;
    _db = std::make_unique<Database>(_config.databasePath);
    _documents = std::make_unique<DocumentStore>(*_db, [now] { return now() * 1000; });
    _accounts = std::make_unique<AccountService>(
        *_db, _config.secretPath.isEmpty() ? TokenSigner() : TokenSigner::fromFile(_config.secretPath.toStdString()),
        now, _config.passwordCost, _config.projectId);
    _rules = std::make_unique<AccessRules>(*_accounts, *_documents);
    _storage = std::make_unique<StorageFolder>(_config.storageDir);
    _listeners = std::make_unique<ListenerHub>(*_documents, *_accounts, *_rules, _config.projectId, now);
    _functions = std::make_unique<FunctionRegistry>();
    registerAllFunctions(*_functions);
    registerLanguageModelFunctions(*_functions, std::make_shared<LanguageModelProxy>(_config.hostedModel));
}

Backend::~Backend() = default;

std::optional<Caller> Backend::bearerCaller(const HttpRequest& request, bool* invalid)
{
    *invalid = false;
    const std::string header = request.header("authorization");
    if (header.empty()) {
        return std::nullopt;
    }
    std::string token;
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

QCoro::Task<HttpResponse> Backend::handle(HttpRequest request)
{
    try {
        if (static_cast<std::size_t>(request.body.size()) > _config.maxBodyBytes) {
            co_return HttpResponse::json(
                413, Value{{"error", {{"code", 413}, {"message", "Request body too large."}, {"status", "INVALID_ARGUMENT"}}}});
        }
        const std::string& path = request.path;
        if (path.starts_with(authPrefix)) {
            std::string operation = path.substr(std::char_traits<char>::length(authPrefix));
            co_return co_await handleAuth(std::move(request), std::move(operation));
        }
        if (path == tokenPath) {
            co_return handleToken(request);
        }
        if (path == resetPagePath) {
            co_return handleResetPage(request);
        }
        const auto segments = decodedSegments(path);
        if (segments.size() >= 5 && segments[0] == "v1" && segments[1] == "projects") {
            co_return handleDocuments(request, segments);
        }
        if (segments.size() >= 4 && segments[0] == "v0" && segments[1] == "b" && segments[3] == "o") {
            co_return handleStorage(request, segments);
        }
        co_return co_await handleFunction(std::move(request));
    } catch (const ServiceError& e) {
        co_return statusError(e.code(), e.what());
    } catch (const std::exception& e) {
        qCWarning(lcBackend) << "Request failed:" << e.what();
        co_return statusError(ErrorCode::Internal, "Internal error.");
    }
}

QCoro::Task<HttpResponse> Backend::handleAuth(HttpRequest request, std::string operation)
{
    if (request.method != "POST") {
        co_return authError("METHOD_NOT_ALLOWED", 405);
    }
    if (static_cast<std::size_t>(request.body.size()) > maxAuthBodyBytes) {
        co_return authError("INVALID_REQUEST", 413);
    }
    const auto body = jsonBody(request);
    if (!body || !(body->is_object() || body->is_null())) {
        co_return authError("INVALID_JSON");
    }
    try {
        if (operation == "signUp") {
            co_return HttpResponse::json(200, sessionJson("identitytoolkit#SignupNewUserResponse",
                                                          _accounts->signUp(text(*body, "email"), text(*body, "password"))));
        }
        if (operation == "signInWithPassword") {
            const std::string email = text(*body, "email");
            if (const auto delay = _accounts->reserveSignInAttempt(email); delay > 0) {
                co_await QCoro::sleepFor(std::chrono::milliseconds(delay));
            }
            co_return HttpResponse::json(200, sessionJson("identitytoolkit#VerifyPasswordResponse",
                                                          _accounts->signIn(email, text(*body, "password"))));
        }
        if (operation == "lookup") {
            const std::string token = text(*body, "idToken");
            if (token.empty()) {
                co_return authError("MISSING_ID_TOKEN");
            }
            co_return HttpResponse::json(200, Value{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                                                    {"users", Value::array({accountJson(_accounts->lookup(token))})}});
        }
        if (operation == "sendOobCode") {
            if (text(*body, "requestType") != "PASSWORD_RESET") {
                co_return authError("INVALID_REQ_TYPE");
            }
            const std::string email = checkedEmail(text(*body, "email"));
            // No mail is sent: the link goes to the log. Unknown addresses answer the same,
            // so the answer does not tell which addresses have accounts.
            if (const auto code = _accounts->createPasswordResetCode(email)) {
                qCInfo(lcBackend).noquote() << QString::fromStdString("Password reset link for " + email + ": " + _publicAddress
                                                                      + resetPagePath + "?mode=resetPassword&oobCode=" + *code);
            } else {
                qCInfo(lcBackend).noquote() << "Password reset asked for an unknown address";
            }
            co_return HttpResponse::json(200, Value{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", email}});
        }
        if (operation == "resetPassword") {
            const Value* password = value::find(*body, "newPassword");
            const std::string email = _accounts->resetPassword(
                text(*body, "oobCode"), password && password->is_string() ? std::optional(password->get<std::string>()) : std::nullopt);
            co_return HttpResponse::json(200, Value{{"kind", "identitytoolkit#ResetPasswordResponse"},
                                                    {"email", email},
                                                    {"requestType", "PASSWORD_RESET"}});
        }
        co_return authError("INVALID_OPERATION", 404);
    } catch (const AuthError& e) {
        co_return authError(e.what(), e.status());
    }
}

HttpResponse Backend::handleToken(const HttpRequest& request)
{
    if (request.method != "POST") {
        return authError("METHOD_NOT_ALLOWED", 405);
    }
    std::string grantType;
    std::string refreshToken;
    if (request.header("content-type").starts_with("application/json")) {
        const auto body = jsonBody(request);
        if (!body || !body->is_object()) {
            return authError("INVALID_JSON");
        }
        grantType = text(*body, "grant_type");
        refreshToken = text(*body, "refresh_token");
    } else {
        const QUrlQuery form(QString::fromUtf8(request.body));
        grantType = form.queryItemValue(QStringLiteral("grant_type"), QUrl::FullyDecoded).toStdString();
        refreshToken = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded).toStdString();
    }
    if (grantType != "refresh_token") {
        return authError("INVALID_GRANT_TYPE");
    }
    try {
        const Session s = _accounts->refresh(refreshToken);
        return HttpResponse::json(200, Value{{"access_token", s.idToken},
                                             {"expires_in", std::to_string(AccountService::idTokenLifetime)},
                                             {"token_type", "Bearer"},
                                             {"refresh_token", s.refreshToken},
                                             {"id_token", s.idToken},
                                             {"user_id", s.account.uid},
                                             {"project_id", _config.projectId}});
    } catch (const AuthError& e) {
        return authError(e.what(), e.status());
    }
}

HttpResponse Backend::handleDocuments(const HttpRequest& request, const std::vector<std::string>& segments)
{
    // v1 / projects / <project> / databases / <database> / documents[:op] / <path...>[:runQuery]
    if (segments.size() < 6 || segments[3] != "databases" || segments[4] != "(default)") {
        return statusError(ErrorCode::NotFound, "Unknown database.");
    }
    bool invalidToken = false;
    const auto caller = bearerCaller(request, &invalidToken);
    if (invalidToken) {
        return statusError(ErrorCode::Unauthenticated, "The ID token is invalid or expired.");
    }
    const Caller* who = caller ? &*caller : nullptr;
    std::string head = segments[5];
    std::vector<std::string> rest(segments.begin() + 6, segments.end());
    std::string op;
    if (request.method == "POST") {
        std::string& last = rest.empty() ? head : rest.back();
        for (const char* suffix : {":runQuery", ":commit"}) {
            if (last.ends_with(suffix)) {
                op = suffix + 1;
                last.resize(last.size() - op.size() - 1);
            }
        }
    }
    if (head != "documents") {
        return statusError(ErrorCode::NotFound, "Unknown resource.");
    }
    const std::string path = join(rest, 0, rest.size());
    const std::string readTime = formatTimestamp(timestampFromMicros(nowMs() * 1000));
    const auto body = jsonBody(request);
    if (!body) {
        return statusError(ErrorCode::InvalidArgument, "The body is not JSON.");
    }

    if (op == "runQuery") {
        if (!path.empty()) {
            checkDocumentPath(path);
        }
        const Value* sq = value::find(*body, "structuredQuery");
        const Query query = parseStructuredQuery(sq ? *sq : Value(), path);
        if (!_rules->canRead(who, query.collection)) {
            return denied();
        }
        Value out = Value::array();
        for (const auto& d : _documents->runQuery(query)) {
            out.push_back(Value{{"document", documentToJson(d, _config.projectId)}, {"readTime", readTime}});
        }
        if (out.empty()) {
            out.push_back(Value{{"readTime", readTime}});
        }
        return HttpResponse::json(200, out);
    }
    if (op == "commit") {
        if (!path.empty()) {
            return statusError(ErrorCode::NotFound, "Unknown resource.");
        }
        const Value* writes = value::find(*body, "writes");
        if (!writes || !writes->is_array()) {
            throw InvalidArgument("writes must be a list");
        }
        std::vector<Write> batch;
        for (const auto& w : *writes) {
            Write write;
            if (!w.is_object()) {
                throw InvalidArgument("each write must be an object");
            }
            if (const Value* update = value::find(w, "update")) {
                write.path = pathFromName(update->value("name", std::string()), _config.projectId);
                write.fields = update->value("fields", Value::object());
                if (const Value* mask = value::find(w, "updateMask")) {
                    write.mask = fieldPaths(mask->value("fieldPaths", std::vector<std::string>()));
                }
                if (const Value* t = value::find(w, "updateTransforms")) {
                    write.serverTimeFields = serverTimeTransforms(*t);
                }
            } else if (const Value* del = value::find(w, "delete"); del && del->is_string()) {
                write.kind = Write::Kind::Delete;
                write.path = pathFromName(del->get<std::string>(), _config.projectId);
            } else if (const Value* transform = value::find(w, "transform")) {
                write.path = pathFromName(transform->value("document", std::string()), _config.projectId);
                write.mask = std::vector<FieldPath>();
                write.serverTimeFields = serverTimeTransforms(transform->value("fieldTransforms", Value::array()));
            } else {
                throw InvalidArgument("a write needs update, delete or transform");
            }
            if (const Value* pre = value::find(w, "currentDocument")) {
                if (const Value* exists = value::find(*pre, "exists"); exists && exists->is_boolean()) {
                    write.mustExist = exists->get<bool>();
                }
            }
            checkDocumentPath(write.path);
            if (!_rules->canWrite(who, write.path)) {
                return denied();
            }
            batch.push_back(std::move(write));
        }
        Timestamp commitTime;
        const auto results = _documents->commit(batch, &commitTime);
        Value out{{"writeResults", Value::array()}, {"commitTime", formatTimestamp(commitTime)}};
        for (const auto& r : results) {
            Value entry = Value::object();
            if (r.updateTime) {
                entry["updateTime"] = formatTimestamp(*r.updateTime);
            }
            if (!r.transformResults.empty()) {
                entry["transformResults"] = r.transformResults;
            }
            out["writeResults"].push_back(std::move(entry));
        }
        return HttpResponse::json(200, out);
    }
    if (!op.empty() || path.empty()) {
        return statusError(ErrorCode::NotFound, "Unknown resource.");
    }

    const bool isDocument = splitPath(path).size() % 2 == 0;
    if (request.method == "GET" && isDocument) {
        checkDocumentPath(path);
        if (!_rules->canRead(who, path)) {
            return denied();
        }
        const auto d = _documents->get(path);
        if (!d) {
            return statusError(ErrorCode::NotFound,
                               "Document \"" + documentsRoot(_config.projectId) + "/" + path + "\" not found.");
        }
        return HttpResponse::json(200, documentToJson(*d, _config.projectId));
    }
    if (request.method == "GET") {
        checkCollectionPath(path);
        if (!_rules->canRead(who, path)) {
            return denied();
        }
        Value out = Value::object();
        for (const auto& d : _documents->list(path)) {
            out["documents"].push_back(documentToJson(d, _config.projectId));
        }
        return HttpResponse::json(200, out);
    }
    if (request.method == "POST" && !isDocument) {
        checkCollectionPath(path);
        const std::string id = request.queryValue("documentId").value_or(autoId());
        const std::string docPath = path + "/" + id;
        checkDocumentPath(docPath);
        if (!_rules->canWrite(who, docPath)) {
            return denied();
        }
        Write w;
        w.path = docPath;
        w.fields = body->is_object() ? body->value("fields", Value::object()) : Value::object();
        w.mustExist = false;
        _documents->commit({w});
        return HttpResponse::json(200, documentToJson(*_documents->get(docPath), _config.projectId));
    }
    if ((request.method == "PATCH" || request.method == "DELETE") && isDocument) {
        checkDocumentPath(path);
        if (!_rules->canWrite(who, path)) {
            return denied();
        }
        Write w;
        w.path = path;
        w.mustExist = existsPrecondition(request);
        if (request.method == "DELETE") {
            w.kind = Write::Kind::Delete;
            _documents->commit({w});
            return HttpResponse::json(200, Value::object());
        }
        w.fields = body->is_object() ? body->value("fields", Value::object()) : Value::object();
        const auto mask = request.queryValues("updateMask.fieldPaths");
        if (!mask.empty()) {
            w.mask = fieldPaths(mask);
        }
        _documents->commit({w});
        return HttpResponse::json(200, documentToJson(*_documents->get(path), _config.projectId));
    }
    return statusError(ErrorCode::InvalidArgument, "Unsupported method for this resource.");
}

HttpResponse Backend::handleStorage(const HttpRequest& request, const std::vector<std::string>& segments)
{
    // v0 / b / <bucket> / o / <object name, percent-encoded>
    if (request.method != "GET" && request.method != "HEAD") {
        return statusError(ErrorCode::PermissionDenied, "Stored files are written only by the import command.");
    }
    std::string name;
    for (std::size_t i = 4; i < segments.size(); ++i) {
        name += (i > 4 ? "/" : "") + segments[i];
    }
    StorageFolder::checkObjectName(name);
    bool invalidToken = false;
    const auto caller = bearerCaller(request, &invalidToken);
    if (invalidToken) {
        return statusError(ErrorCode::Unauthenticated, "The ID token is invalid or expired.");
    }
    if (!_rules->canReadObject(caller ? &*caller : nullptr, name)) {
        return denied();
    }
    const auto info = _storage->stat(name);
    if (!info) {
        return statusError(ErrorCode::NotFound, "No such object: " + segments[2] + "/" + name);
    }
    if (request.queryValue("alt") != "media") {
        const std::string updated = formatTimestamp(timestampFromMicros(info->updatedMs * 1000));
        return HttpResponse::json(200, Value{{"name", name},
                                             {"bucket", segments[2]},
                                             {"size", std::to_string(info->size)},
                                             {"contentType", info->contentType},
                                             {"timeCreated", updated},
                                             {"updated", updated}});
    }
    const RangeRequest range = parseRange(request.header("range"), info->size);
    HttpResponse r;
    r.headers.emplace_back("Content-Type", info->contentType);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(info->size));
        return r;
    }
    std::int64_t first = 0;
    std::int64_t length = info->size;
    if (range.kind == RangeRequest::Kind::Partial) {
        r.status = 206;
        first = range.first;
        length = range.last - range.first + 1;
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last)
                                                    + "/" + std::to_string(info->size));
    }
    if (request.method == "HEAD") {
        r.headers.emplace_back("Content-Length", std::to_string(length));
        return r;
    }
    r.body = _storage->read(name, first, length);
    return r;
}

HttpResponse Backend::handleResetPage(const HttpRequest& request)
{
    HttpResponse r;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    std::string message;
    if (request.method == "POST") {
        const QUrlQuery form(QString::fromUtf8(request.body));
        const std::string code = form.queryItemValue(QStringLiteral("oobCode"), QUrl::FullyDecoded).toStdString();
        const std::string password = form.queryItemValue(QStringLiteral("newPassword"), QUrl::FullyDecoded).toStdString();
        try {
            _accounts->resetPassword(code, password);
            r.body = "<!doctype html><title>Password reset</title><p>Your password was changed.</p>";
            return r;
        } catch (const AuthError& e) {
            r.status = 400;
            message = e.what();
        }
    }
    const std::string code = request.queryValue("oobCode").value_or("");
    r.body = QByteArray::fromStdString(
        "<!doctype html><title>Password reset</title>" + (message.empty() ? "" : "<p>" + htmlEscape(message) + "</p>")
        + "<form method=post><input type=hidden name=oobCode value=\"" + htmlEscape(code)
        + "\"><label>New password <input type=password name=newPassword minlength=6></label>"
          "<button>Change password</button></form>");
    return r;
}

QCoro::Task<HttpResponse> Backend::handleFunction(HttpRequest request)
{
    const auto* handler = _functions->find(request.method, request.path);
    if (!handler) {
        co_return HttpResponse::json(_functions->hasPath(request.path) ? 405 : 404,
                                     Value{{"error", _functions->hasPath(request.path) ? "Method not allowed" : "Not found"}});
    }
    const auto body = jsonBody(request);
    if (!body) {
        co_return HttpResponse::json(400, Value{{"error", "Invalid JSON body"}});
    }
    bool invalidToken = false;
    FunctionRequest call{bearerCaller(request, &invalidToken), *body};
    FunctionContext context{*_documents, *_accounts, *_rules, *_storage};
    const FunctionHandler fn = *handler;
    FunctionResponse response;
    try {
        response = co_await fn(std::move(call), context);
    } catch (const ServiceError& e) {
        response = FunctionResponse::error(httpStatus(e.code()), e.what());
    } catch (const AuthError& e) {
        response = FunctionResponse::error(401, e.what());
    } catch (const std::exception& e) {
        qCWarning(lcBackend).noquote() << "Function" << QString::fromStdString(request.path) << "failed:" << e.what();
        response = FunctionResponse::error(500, "Internal error");
    }
    co_return HttpResponse::json(response.status, response.body);
}

} // namespace lumro::backend
