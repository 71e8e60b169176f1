// The backend's HTTPS functions: one base address plus a path per function, JSON bodies,
// success only on status 200. Each caller builds its own headers (their order is fixed per
// function) and handles failures itself; no call is repeated here.
#pragma once

#include <optional>

#include "app/platform/http_client.h"
#include "common/value.h"

namespace lumro {

class CloudAuth;

class BackendFunctions {
public:
    BackendFunctions(QString baseUrl, HttpClient& http);

    // The process-wide instance on the compiled-in base address and Qt's network stack.
    static BackendFunctions& instance();
    // Replaces the process-wide instance (tests). The caller keeps ownership.
    static void setInstance(BackendFunctions* functions);

    [[nodiscard]] const QString& baseUrl() const { return _baseUrl; }

    // POST path with the headers in order and body (an empty body when nullopt).
    Task<HttpResponse> post(QString path, HttpHeaders headers, std::optional<Value> body,
        std::optional<Millis> timeout = std::nullopt);
    Task<HttpResponse> get(QString path, HttpHeaders headers = {}, std::optional<Millis> timeout = std::nullopt);

    [[nodiscard]] static bool isSuccess(const HttpResponse& response) { return response.status == 200; }

    // "Bearer " + the signed-in user's ID token; fails with "User not authenticated" when
    // nobody is signed in.
    static Task<QString> bearerToken(CloudAuth& auth);

private:
    QString _baseUrl;
    HttpClient& _http;
};

} // namespace lumro
