// HTTP requests from the app: headers in the given order, an optional time-out, and the
// answer's status, bytes and declared content type. QtHttpClient runs on Qt's network stack;
// a request to the backend's host and port trusts its pinned certificate alone (backendPin()).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "app/platform/app_network.h"
#include "app/platform/async.h"

namespace lumro {

using HttpHeaders = std::vector<std::pair<QString, QString>>;

struct HttpRequest {
    QString method = QStringLiteral("GET");
    QString url;
    HttpHeaders headers; // sent in this order
    QByteArray body;
    std::optional<Millis> timeout; // none: wait as long as it takes
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
    QString contentType; // the Content-Type header, empty when absent

    // The body as text in the character set the answer declares; UTF-8 when it declares none
    // (JSON is UTF-8). An unknown character set also reads as UTF-8.
    [[nodiscard]] QString text() const;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Resolves with any status; fails (Exception) only when no answer arrived: a network
    // error, or TimeoutException when the time-out passed.
    virtual Task<HttpResponse> send(HttpRequest request) = 0;
};

// A request sent once the application object has ended fails.
class QtHttpClient final : public HttpClient {
public:
    explicit QtHttpClient(Clock& clock = Clock::system());
    ~QtHttpClient() override;
    Task<HttpResponse> send(HttpRequest request) override;

    static QtHttpClient& instance();

private:
    Clock& _clock;
    AppNetworkManager _manager;
};

// The character set parameter of a Content-Type value, lower-cased; empty when absent.
[[nodiscard]] QString charsetOf(const QString& contentType);

} // namespace lumro
