/*
 * Sends a request as a coroutine and decodes a body by its declared character set. send() builds
 * the Qt request, applies the backend pin, starts it with an optional timer and suspends until the
 * reply finishes, which the timer can force by aborting it. The state of the reply then decides
 * between an exception and a response.
 */
#include "app/platform/http_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include <qcoro/qcoronetworkreply.h>

#include "app/platform/backend_deployment.h"

namespace lumro {

QString charsetOf(const QString& contentType)
{
    for (const QString& part : contentType.split(u';')) {
        const QString p = part.trimmed();
        if (p.startsWith(QLatin1String("charset="), Qt::CaseInsensitive)) {
            // The prefix is 8 characters long: text/html; Charset="ISO-8859-1" leaves the quoted
            // name here and returns iso-8859-1.
            QString cs = p.mid(8).trimmed();
            // A lone quote both starts and ends with one; the size check keeps it from being cut
            // to a negative length.
            if (cs.size() >= 2 && cs.startsWith(u'"') && cs.endsWith(u'"')) {
                cs = cs.mid(1, cs.size() - 2);
            }
            return cs.toLower();
        }
    }
    return {};
}

QString HttpResponse::text() const
{
    const QString charset = charsetOf(contentType);
    if (!charset.isEmpty() && charset != QLatin1String("utf-8") && charset != QLatin1String("utf8")) {
        QStringDecoder decoder(charset.toLatin1().constData());
        if (decoder.isValid()) {
            return decoder.decode(body);
        }
    }
    return QString::fromUtf8(body);
}

QtHttpClient::QtHttpClient(Clock& clock) : _clock(clock) {}

QtHttpClient::~QtHttpClient() = default;

QtHttpClient& QtHttpClient::instance()
{
    static QtHttpClient client;
    return client;
}

Task<HttpResponse> QtHttpClient::send(HttpRequest request)
{
    QNetworkRequest req{QUrl(request.url)};
    for (const auto& [name, value] : request.headers) {
        req.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    backendPin().apply(req);
    QNetworkAccessManager* manager = _manager.get();
    if (!manager) {
        throw Exception("HTTP request to " + request.url.toStdString() + " after the application ended");
    }
    QPointer<QNetworkReply> reply = manager->sendCustomRequest(req, request.method.toUtf8(), request.body);

    bool timedOut = false;
    TimerHandle timer;
    if (request.timeout) {
        timer = _clock.singleShot(*request.timeout, [reply, &timedOut] {
            if (reply && reply->isRunning()) {
                // Set before abort(), which emits finished and may resume the waiting coroutine.
                timedOut = true;
                reply->abort();
            }
        });
    }
    co_await qCoro(reply.data()).waitForFinished(std::chrono::milliseconds(-1));
    // The timer's callback refers to timedOut in this coroutine's frame, so it must not fire after
    // the frame ends.
    timer.cancel();
    co_await afterCurrentStep(); // out of the reply's finished signal before the caller goes on
    if (!reply) {
        throw Exception("HTTP request was destroyed");
    }
    reply->deleteLater();
    // Checked before the status, since a reply aborted halfway through its body may already carry
    // one.
    if (timedOut) {
        throw TimeoutException("HTTP request to " + request.url.toStdString() + " timed out");
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP answer came; a 404 has one and is returned as a normal response.
    if (!status.isValid()) {
        throw Exception(reply->errorString());
    }
    HttpResponse response;
    response.status = status.toInt();
    response.body = reply->readAll();
    response.contentType = QString::fromUtf8(reply->rawHeader("Content-Type"));
    co_return response;
}

} // namespace lumro
