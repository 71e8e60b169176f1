/*
 * Builds the JSON error bodies of both protocols and reads fields out of request bodies, telling a
 * body that is not JSON from one that holds nothing.
 */
#include "backend/handler_support.h"

Q_LOGGING_CATEGORY(lcBackend, "lumro.backend")

namespace lumro::backend {

HttpResponse authError(const std::string& message, int status)
{
    return HttpResponse::json(status,
        Value{{"error",
            {{"code", status}, {"message", message},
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

std::optional<Value> jsonBody(const HttpRequest& request)
{
    // White space alone counts as empty: such a request gives null, not the nullopt of malformed
    // JSON.
    if (request.body.trimmed().isEmpty()) {
        return Value();
    }
    return value::parse(std::string_view(request.body.constData(), static_cast<std::size_t>(request.body.size())));
}

std::string text(const Value& body, const char* key)
{
    const Value* v = value::find(body, key);
    // A number or null under the key gives "" as a missing key does, so the caller cannot tell
    // these apart.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

} // namespace lumro::backend
