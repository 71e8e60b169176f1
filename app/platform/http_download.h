// Streamed HTTP GET for large downloads: the status line first, then the body chunk by
// chunk, so a file of hundreds of megabytes is never held in memory.
#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QUrl>

#include "app/platform/app_network.h"
#include "app/platform/async.h"

namespace lumro {

struct HttpResponseHead {
    int status = 0;
    qint64 contentLength = -1; // -1 when the response does not say
};

// One running GET. Each call waits for more of the response; a network failure fails it
// (Exception). Destroying the download aborts it.
class HttpDownload {
public:
    virtual ~HttpDownload() = default;
    // The final status and headers (after redirects).
    virtual Task<HttpResponseHead> head() = 0;
    // The next piece of the body; nullopt once the body has ended.
    virtual Task<std::optional<QByteArray>> nextChunk() = 0;
};

class HttpDownloadClient {
public:
    virtual ~HttpDownloadClient() = default;
    [[nodiscard]] virtual std::unique_ptr<HttpDownload> get(const QUrl& url) = 0;
};

// Over QNetworkAccessManager; follows redirects that do not lower security (HTTPS never
// on to plain HTTP). Server certificates are always verified, against the system's
// authorities plus the given ones; with none given, a connection to the backend's host and
// port trusts the backend's pinned certificate alone (backendPin()). A download started once
// the application object has ended fails at its first wait.
class QtHttpDownloadClient final : public HttpDownloadClient {
public:
    explicit QtHttpDownloadClient(QList<QSslCertificate> extraTrusted = {});
    ~QtHttpDownloadClient() override;
    [[nodiscard]] std::unique_ptr<HttpDownload> get(const QUrl& url) override;

private:
    AppNetworkManager _manager;
    QList<QSslCertificate> _extraTrusted;
};

} // namespace lumro
