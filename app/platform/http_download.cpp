#include "app/platform/http_download.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

#include "app/platform/alive_token.h"
#include "app/platform/backend_deployment.h"

namespace lumro {

namespace {

// The reply's signals only store and schedule (completers resume as microtasks), so no
// caller code runs inside them and a download may be destroyed by whoever awaits it.
class QtHttpDownload final : public HttpDownload {
public:
    // reply: none when there was no manager to send it; the first wait then fails.
    explicit QtHttpDownload(QNetworkReply* reply) : _reply(reply)
    {
        if (!reply) {
            return;
        }
        QObject* context = &_context;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [this] { wakeHead(); });
        QObject::connect(reply, &QNetworkReply::readyRead, context, [this] {
            wakeHead();
            wakeChunk();
        });
        QObject::connect(reply, &QNetworkReply::finished, context, [this] {
            _finished = true;
            wakeHead();
            wakeChunk();
        });
    }

    ~QtHttpDownload() override
    {
        _alive.end();
        if (_reply) {
            QObject::disconnect(_reply, nullptr, &_context, nullptr);
            // A reply that already failed is on its way to finished: aborting it would
            // report a second error (Qt warns "this method must only be called once").
            if (_reply->isRunning() && _reply->error() == QNetworkReply::NoError) {
                _reply->abort();
            }
            _reply->deleteLater();
        }
        const auto aborted = std::make_exception_ptr(Exception("Download aborted"));
        if (_headWaiter) {
            _headWaiter->fail(aborted);
        }
        if (_chunkWaiter) {
            _chunkWaiter->fail(aborted);
        }
    }

    Task<HttpResponseHead> head() override
    {
        throwIfGone();
        if (!headReady()) {
            _headWaiter.emplace();
            Completer<void> waiter = *_headWaiter;
            const auto alive = _alive.guard();
            co_await waiter; // a wake-up may be resumed after the download has gone
            if (!alive) {
                throw Exception("Download aborted");
            }
            throwIfGone();
        }
        // No answer at all, or a redirect that was not followed (one down to plain HTTP, or
        // too many): the reply's error says why.
        if ((statusCode() == 0 || isRedirect()) && _reply->error() != QNetworkReply::NoError) {
            throw Exception(_reply->errorString());
        }
        co_return HttpResponseHead{statusCode(), contentLength()};
    }

    Task<std::optional<QByteArray>> nextChunk() override
    {
        throwIfGone();
        if (_reply->bytesAvailable() == 0 && !_finished) {
            _chunkWaiter.emplace();
            Completer<void> waiter = *_chunkWaiter;
            const auto alive = _alive.guard();
            co_await waiter;
            if (!alive) {
                throw Exception("Download aborted");
            }
            throwIfGone();
        }
        if (_reply->bytesAvailable() > 0) {
            co_return _reply->read(256 * 1024);
        }
        // Finished with nothing left. A body cut short of its announced length ends here
        // too; the caller compares the count. Without a length a broken connection is the
        // only sign, so it fails.
        const auto error = _reply->error();
        const bool httpStatusError =
            error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownServerError;
        if (error != QNetworkReply::NoError && !httpStatusError && (statusCode() == 0 || contentLength() <= 0)) {
            throw Exception(_reply->errorString());
        }
        co_return std::nullopt;
    }

private:
    // The manager deletes its replies when it goes.
    void throwIfGone() const
    {
        if (!_reply) {
            throw Exception("Download aborted");
        }
    }
    [[nodiscard]] int statusCode() const { return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }
    [[nodiscard]] qint64 contentLength() const
    {
        const QVariant header = _reply->header(QNetworkRequest::ContentLengthHeader);
        return header.isValid() ? header.toLongLong() : -1;
    }
    // A redirect answer, followed or not: Qt sets no redirection target on one it follows.
    [[nodiscard]] bool isRedirect() const
    {
        const int status = statusCode();
        return status >= 300 && status < 400 && _reply->hasRawHeader("Location");
    }
    [[nodiscard]] bool headReady() const
    {
        // A redirect answer carries a status too; wait until the final one.
        return _finished || (statusCode() != 0 && !isRedirect());
    }
    void wakeHead()
    {
        if (_headWaiter && headReady()) {
            auto w = std::move(*_headWaiter);
            _headWaiter.reset();
            w.complete();
        }
    }
    void wakeChunk()
    {
        if (_chunkWaiter) {
            auto w = std::move(*_chunkWaiter);
            _chunkWaiter.reset();
            w.complete();
        }
    }

    QPointer<QNetworkReply> _reply;
    QObject _context; // receiver of the reply's signals: its end disconnects them
    AliveToken _alive;
    bool _finished = false;
    std::optional<Completer<void>> _headWaiter;
    std::optional<Completer<void>> _chunkWaiter;
};

} // namespace

QtHttpDownloadClient::QtHttpDownloadClient(QList<QSslCertificate> extraTrusted) : _extraTrusted(std::move(extraTrusted)) {}

QtHttpDownloadClient::~QtHttpDownloadClient() = default;

std::unique_ptr<HttpDownload> QtHttpDownloadClient::get(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // The file as stored, with its length announced: for a compressed body (Qt asks for one
    // by default) servers often announce none, and only the length shows a body cut short.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!_extraTrusted.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(_extraTrusted);
        request.setSslConfiguration(tls);
    } else {
        backendPin().apply(request);
    }
    QNetworkAccessManager* manager = _manager.get();
    return std::make_unique<QtHttpDownload>(manager ? manager->get(request) : nullptr);
}

} // namespace lumro
