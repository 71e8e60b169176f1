// Stores resolved training records, one document each, in "users/<userDocId>/llm_training_data":
// the record's document map, "guessConfidence" 0.5 when it has a general guess and no
// confidence, and "timestamp" as the database's server time. Refusals and failures are
// logged only; nothing is retried.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/models/llm_training_data.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"

namespace lumro {

class CloudDocuments;

class LlmTrainingDataService {
public:
    using UserDocIdSource = std::function<Task<std::optional<QString>>()>;

    struct Options {
        CloudDocuments* documents = nullptr; // default: cloud::documents(), looked up per save
        UserDocIdSource userDocId;           // default: ensureUserDocumentAndGetDocId
    };

    LlmTrainingDataService();
    explicit LlmTrainingDataService(Options options);
    ~LlmTrainingDataService();
    LlmTrainingDataService(const LlmTrainingDataService&) = delete;
    LlmTrainingDataService& operator=(const LlmTrainingDataService&) = delete;

    // Completes when the record is stored or refused; never fails. Refused: a pending
    // outcome, no or an empty ground truth, nobody signed in.
    [[nodiscard]] Task<> save(LlmTrainingData record);

    // The stored document without its server time.
    [[nodiscard]] static Value storedDocument(const LlmTrainingData& record);
    [[nodiscard]] static QString collectionPath(const QString& userDocId);

private:
    Options _options;
    Logger _logger{QStringLiteral("LlmTrainingDataService")};
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace lumro
