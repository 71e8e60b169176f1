#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>

#include "app/platform/event_loop.h"
#include "app/platform/http_download.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_server.h"

using namespace lumro;

namespace {

// Reads a download the way a consumer does, dropping it as soon as the outcome is known:
// inside the step that woke head() or nextChunk().
Task<QString> fetch(HttpDownloadClient& client, QString url)
{
    std::unique_ptr<HttpDownload> download = client.get(QUrl(url));
    QString outcome;
    try {
        const HttpResponseHead head = co_await download->head();
        outcome = QStringLiteral("status %1 (length %2)").arg(head.status).arg(head.contentLength);
        if (head.status != 200) {
            download.reset();
            co_return outcome;
        }
        qint64 received = 0;
        for (;;) {
            const std::optional<QByteArray> chunk = co_await download->nextChunk();
            if (!chunk) {
                break;
            }
            received += chunk->size();
        }
        download.reset();
        outcome += QStringLiteral(", %1 bytes").arg(received);
    } catch (const Exception& e) {
        download.reset();
        outcome += (outcome.isEmpty() ? QString() : QStringLiteral(", ")) + QString::fromUtf8(e.what());
    }
    co_return outcome;
}

// Collects Qt's own warnings while it lives.
class QtWarnings {
public:
    QtWarnings() { _previous = qInstallMessageHandler(&QtWarnings::record); }
    ~QtWarnings() { qInstallMessageHandler(_previous); }
    QtWarnings(const QtWarnings&) = delete;
    QtWarnings& operator=(const QtWarnings&) = delete;
    static QStringList& seen()
    {
        static QStringList lines;
        return lines;
    }

private:
    static void record(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        // Qt's HTTP reply warns by itself when the server closes the connection right after
        // an error answer (a second error after the status one), whatever the consumer does.
        if (message.startsWith(QStringLiteral("QNetworkReplyImplPrivate::error: Internal problem"))) {
            return;
        }
        seen().push_back(message);
    }
    QtMessageHandler _previous = nullptr;
};

} // namespace

// A chunked body cut short ends either way, as Qt 6.4 reports it: with "Connection closed"
// when the close comes after the data, or cleanly when both come in one read. Only an
// announced length shows the cut then.
TEST(QtHttpDownload, FailuresAndShortBodiesEndCleanlyWhenTheConsumerDropsTheDownload)
{
    struct Case {
        const char* name;
        QByteArray response;  // empty: nothing listens
        QStringList outcomes; // any of them
    };
    const std::vector<Case> cases{
        {"refused connection", {}, {QStringLiteral("Exception: Connection refused")}},
        {"not found", test::httpAnswer("text/plain", "no such file", 404), {QStringLiteral("status 404 (length 12)")}},
        {"whole body", test::httpAnswer("application/octet-stream", QByteArray(5000, 'x')),
            {QStringLiteral("status 200 (length 5000), 5000 bytes")}},
        {"closed mid-body with a length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789",
            {QStringLiteral("status 200 (length 100000), 10 bytes")}},
        {"closed mid-body, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n",
            {QStringLiteral("status 200 (length -1), Exception: Connection closed"),
                QStringLiteral("status 200 (length -1), 10 bytes")}},
    };
    for (const Case& c : cases) {
        QtWarnings warnings;
        QtWarnings::seen().clear();
        std::optional<test::RawServer> server;
        QString url = test::refusedUrl();
        if (!c.response.isEmpty()) {
            server.emplace(c.response);
            url = server->url();
        }
        QtHttpDownloadClient client;
        const QString outcome = test::runTask(fetch(client, url));
        EXPECT_TRUE(c.outcomes.contains(outcome)) << c.name << ": " << outcome.toStdString();
        drainEventLoop(); // the aborted reply's deferred deletion
        EXPECT_TRUE(QtWarnings::seen().isEmpty()) << c.name << ": " << QtWarnings::seen().join(u'\n').toStdString();
        if (server) {
            EXPECT_TRUE(server->lastRequest.contains("\r\nAccept-Encoding: identity\r\n"))
                << c.name << ": the body as stored, with its length";
        }
    }
}

// The model hosts answer with a redirect to a content host. Followed from HTTPS to HTTPS
// (absolute or relative), never down to plain HTTP; what the consumer reads is the final
// answer's status, length and body. Certificates are checked: the server's is trusted only
// by a client that is handed it.
TEST(QtHttpDownload, FollowsSecureRedirectsOnlyAndReportsTheFinalAnswer)
{
    const test::TestCertificate certificate = test::makeTestCertificate();
    test::TestHttpServer server(certificate);
    test::TestHttpServer plain;
    server.routes["/file"] = {200, QByteArray(5000, 'x'), -1, false, {}};
    plain.routes["/file"] = {200, QByteArray(5000, 'x'), -1, false, {}};
    server.routes["/missing"] = {404, "no such file", -1, false, {}};
    server.routes["/short"] = {200, "0123456789", 100000, false, {}};
    server.routes["/to-file"] = test::TestHttpServer::redirect("/file");
    server.routes["/to-file-absolute"] = test::TestHttpServer::redirect(server.url("/file").toUtf8(), 307);
    server.routes["/to-missing"] = test::TestHttpServer::redirect("/missing");
    server.routes["/to-short"] = test::TestHttpServer::redirect("/short", 301);
    server.routes["/to-plain"] = test::TestHttpServer::redirect(plain.url("/file").toUtf8());
    const struct {
        const char* path;
        bool trusted;
        QString outcome;
    } cases[] = {
        {"/to-file", true, QStringLiteral("status 200 (length 5000), 5000 bytes")},
        {"/to-file-absolute", true, QStringLiteral("status 200 (length 5000), 5000 bytes")},
        {"/to-missing", true, QStringLiteral("status 404 (length 12)")},
        {"/to-short", true, QStringLiteral("status 200 (length 100000), 10 bytes")},
        {"/to-plain", true, QStringLiteral("Exception: Insecure redirect")},
        {"/file", false, QStringLiteral("Exception: SSL handshake failed: The certificate is self-signed, and untrusted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        QtHttpDownloadClient client(c.trusted ? QList<QSslCertificate>{certificate.certificate} : QList<QSslCertificate>{});
        EXPECT_EQ(test::runTask(fetch(client, server.url(QString::fromUtf8(c.path)))).toStdString(), c.outcome.toStdString());
        drainEventLoop();
    }
    EXPECT_EQ(plain.hits.count("/file"), 0U);
}
