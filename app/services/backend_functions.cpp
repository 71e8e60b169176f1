/*
 * Sends requests to the backend by joining a base address and a path and handing the result to the
 * HTTP client. Responses come back whatever their status, and the client passed in must outlive
 * this object.
 */
#include "app/services/backend_functions.h"

#include "app/platform/backend_deployment.h"
#include "app/platform/cloud.h"

namespace lumro {
namespace {
BackendFunctions* g_functions = nullptr;
}

BackendFunctions::BackendFunctions(QString baseUrl, HttpClient& http) : _baseUrl(std::move(baseUrl)), _http(http)
{
    // Paths are appended as they are, so they bring their own leading slash; a slash kept here
    // would double it.
    while (_baseUrl.endsWith(u'/')) {
        _baseUrl.chop(1);
    }
}

BackendFunctions& BackendFunctions::instance()
{
    // The default is built on first use only if no instance was set. After setInstance(nullptr)
    // the next call installs that same default again.
    if (!g_functions) {
        static BackendFunctions functions(backendDeployment().functionsUrl, QtHttpClient::instance());
        g_functions = &functions;
    }
    return *g_functions;
}

void BackendFunctions::setInstance(BackendFunctions* functions)
{
    g_functions = functions;
}

Task<HttpResponse> BackendFunctions::post(QString path, HttpHeaders headers, std::optional<Value> body,
    std::optional<Millis> timeout)
{
    HttpRequest request;
    request.method = QStringLiteral("POST");
    request.url = _baseUrl + path;
    request.headers = std::move(headers);
    if (body) {
        request.body = QByteArray::fromStdString(body->dump());
    }
    request.timeout = timeout;
    co_return co_await _http.send(std::move(request));
}

Task<HttpResponse> BackendFunctions::get(QString path, HttpHeaders headers, std::optional<Millis> timeout)
{
    HttpRequest request;
    request.url = _baseUrl + path;
    request.headers = std::move(headers);
    request.timeout = timeout;
    co_return co_await _http.send(std::move(request));
}

Task<QString> BackendFunctions::bearerToken(CloudAuth& auth)
{
    // Checked before the token is requested, so a signed-out caller gets this exception.
    if (!auth.currentUser()) {
        throw Exception("User not authenticated");
    }
    const QString token = co_await auth.getIdToken(false);
    co_return QStringLiteral("Bearer ") + token;
}

} // namespace lumro
