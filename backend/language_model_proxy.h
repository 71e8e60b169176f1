// The language-model proxy behind "/proxy_gemini": forwards a generate-content request to a
// hosted endpoint when the backend was started with one, else answers with the offline
// responder. The endpoint's key travels only in a request header and is never logged.
#pragma once

#include <chrono>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "backend/offline_responder.h"
#include "common/value.h"

class QNetworkAccessManager;

namespace lumro::backend {

struct HostedModel {
    QString url;    // the generate-content address, e.g. https://<host>/v1beta/models/<model>:generateContent
    QString apiKey; // sent as "x-goog-api-key"
};

class LanguageModelProxy {
public:
    explicit LanguageModelProxy(std::optional<HostedModel> hosted = std::nullopt,
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~LanguageModelProxy();
    LanguageModelProxy(const LanguageModelProxy&) = delete;
    LanguageModelProxy& operator=(const LanguageModelProxy&) = delete;

    [[nodiscard]] bool isOffline() const { return !_hosted; }

    // The model's answer: its status and JSON body (an "error" member on failure).
    QCoro::Task<OfflineAnswer> generate(Value request);

private:
    std::optional<HostedModel> _hosted;
    std::chrono::milliseconds _timeout;
    QNetworkAccessManager* _network = nullptr;
};

} // namespace lumro::backend
