/*
 * Maps session and transport failures to method-call errors, and lets a request start only once
 * the account's token is known. withAuth checks that the app is initialised, asks the session for
 * an ID token and reduces a token error to one of two codes. Otherwise it hands bearer's headers
 * to the caller's function, which then has to answer the result.
 */
#include "plugins/cloud_plugin_support.h"

namespace lumro::plugins::cloud {

void fail(const Result& result, const CloudError& error)
{
    result->error(error.code, error.message);
}

std::optional<QString> textArg(const Value& args, const char* key)
{
    const auto s = args.is_object() ? value::asString(args.value(key, Value())) : std::nullopt;
    return s ? std::optional<QString>(QString::fromStdString(*s)) : std::nullopt;
}

Headers bearer(const QString& token)
{
    // With no token there is no header at all, not an empty Bearer one.
    if (token.isEmpty()) {
        return {};
    }
    return {{QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()}};
}

CloudError networkError(const HttpAnswer& a)
{
    return {"unavailable", "The service is unavailable: " + a.networkError.toStdString()};
}

void withAuth(const std::shared_ptr<CloudSession>& session, Result result, std::function<void(Headers)> fn)
{
    if (!session->options()) {
        fail(result, CloudSession::notInitialized());
        return;
    }
    session->idToken(false, [result, fn = std::move(fn)](std::optional<CloudError> error, QString token) {
        if (error && error->code != "network-request-failed") {
            fail(result, {"unauthenticated", error->message});
        } else if (error) {
            fail(result, {"unavailable", error->message});
        } else {
            // Called back from the token's network reply: nothing may escape to the loop.
            try {
                fn(bearer(token));
            } catch (const std::exception& e) {
                fail(result, {"internal", e.what()});
            }
        }
    });
}

} // namespace lumro::plugins::cloud
