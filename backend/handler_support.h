// What the request handlers of Backend share: the error answers of each protocol, the paths
// the router tells apart and the reading of a request's JSON body.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QLoggingCategory>

#include "backend/http_types.h"
#include "backend/service_error.h"

Q_DECLARE_LOGGING_CATEGORY(lcBackend)

namespace lumro::backend {

inline constexpr const char* authPrefix = "/identitytoolkit.googleapis.com/v1/accounts:";
inline constexpr const char* tokenPath = "/securetoken.googleapis.com/v1/token";
inline constexpr const char* resetPagePath = "/__/auth/action";

// {"error": {"code", "message", "errors": [...]}}, as the authentication protocol answers.
[[nodiscard]] HttpResponse authError(const std::string& message, int status = 400);
// {"error": {"code", "message", "status"}}, as the document database and storage answer.
[[nodiscard]] HttpResponse statusError(ErrorCode code, const std::string& message);
[[nodiscard]] HttpResponse denied();

// The body as JSON: null when empty, nullopt when it is not JSON.
[[nodiscard]] std::optional<Value> jsonBody(const HttpRequest& request);
// body[key] when it is a text, else "".
[[nodiscard]] std::string text(const Value& body, const char* key);

} // namespace lumro::backend
