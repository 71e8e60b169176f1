/*
 * Answers a generate-content request from the offline responder, or posts it to the hosted
 * endpoint in a coroutine that leaves the event loop free while it waits. Lost, late and
 * unreadable answers come back as an error body with status 502 or 504; a JSON object from the
 * endpoint keeps the status it came with, errors included.
 */
#include "backend/language_model_proxy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroSignal>

namespace lumro::backend {
namespace {
constexpr std::size_t maxAnswerDepth = 64;

OfflineAnswer failure(int status, const std::string& message, const char* code)
{
    return {status, Value{{"error", {{"code", status}, {"message", message}, {"status", code}}}}};
}
} // namespace

LanguageModelProxy::LanguageModelProxy(std::optional<HostedModel> hosted, std::chrono::milliseconds timeout)
    : _hosted(std::move(hosted)), _timeout(timeout)
{
    if (_hosted) {
        // Stays null without a hosted endpoint: generate() returns before using it, and deleting
        // null does nothing.
        _network = new QNetworkAccessManager();
    }
}

LanguageModelProxy::~LanguageModelProxy()
{
    delete _network;
}

QCoro::Task<OfflineAnswer> LanguageModelProxy::generate(Value request)
{
    if (!_hosted) {
        co_return answerOffline(request);
    }
    QNetworkRequest outgoing{QUrl(_hosted->url)};
    outgoing.setRawHeader("Content-Type", "application/json");
    outgoing.setRawHeader("x-goog-api-key", _hosted->apiKey.toUtf8());
    outgoing.setTransferTimeout(static_cast<int>(_timeout.count()));
    // The QPointer turns null if the reply is destroyed during the wait, which the check after it
    // relies on. Invalid UTF-8 in the request is replaced, where a plain dump() would throw.
    QPointer<QNetworkReply> reply =
        _network->post(outgoing, QByteArray::fromStdString(request.dump(-1, ' ', false, Value::error_handler_t::replace)));
    // A reply already finished does not emit the signal again, so waiting for it would not end.
    if (!reply->isFinished()) {
        co_await qCoro(reply.data(), &QNetworkReply::finished);
    }
    if (!reply) {
        co_return failure(502, "The language model's answer was lost.", "UNAVAILABLE");
    }
    // Deferred, since the coroutine may be resumed from within the reply's own signal.
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No answer at all; the error text names neither the address nor the key.
        const bool timedOut =
            reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError;
        co_return timedOut ? failure(504, "The language model did not answer in time.", "DEADLINE_EXCEEDED")
                           : failure(502, "The language model could not be reached.", "UNAVAILABLE");
    }
    const QByteArray body = reply->readAll();
    // Bounded like a request body: the answer is copied and written out again.
    auto parsed = value::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())), maxAnswerDepth);
    if (!parsed || !parsed->is_object()) {
        co_return failure(502, "The language model's answer was not a JSON object.", "UNAVAILABLE");
    }
    co_return OfflineAnswer{status.toInt(), std::move(*parsed)};
}

} // namespace lumro::backend
