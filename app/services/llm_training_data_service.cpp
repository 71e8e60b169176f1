/*
 * Turns a resolved training record into a document and adds it to the signed-in user's collection.
 * save first refuses records that have no usable result, then looks up the user's document id,
 * builds the data and writes it. Everything after the refusals runs inside one try block, so a
 * failed lookup and a failed write both end as a warning.
 */
#include "app/services/llm_training_data_service.h"

#include "app/platform/cloud.h"
#include "app/services/user_document_service.h"

namespace lumro {

LlmTrainingDataService::LlmTrainingDataService() : LlmTrainingDataService(Options{}) {}

LlmTrainingDataService::LlmTrainingDataService(Options options) : _options(std::move(options))
{
    if (!_options.userDocId) {
        _options.userDocId = [] { return ensureUserDocumentAndGetDocId(); };
    }
}

// Running saves hold the same flag through their own shared pointer and can still read it once
// this object is gone.
LlmTrainingDataService::~LlmTrainingDataService()
{
    *_alive = false;
}

QString LlmTrainingDataService::collectionPath(const QString& userDocId)
{
    return QStringLiteral("users/") + userDocId + QStringLiteral("/llm_training_data");
}

Value LlmTrainingDataService::storedDocument(const LlmTrainingData& record)
{
    Value data = record.toFirestore();
    // A guess without a confidence is stored with 0.5; a confidence of 0.9 stays, and a record
    // without a guess gets none.
    if (!data.contains("guessConfidence") && data.contains("generalGuess")) {
        data["guessConfidence"] = 0.5;
    }
    return data;
}

Task<> LlmTrainingDataService::save(LlmTrainingData record)
{
    auto alive = _alive;
    if (record.outcome == LlmGuessOutcome::pending) {
        _logger.warning(QStringLiteral("Refusing to save training data with pending outcome"));
        co_return;
    }
    if (!record.groundTruth || record.groundTruth->isEmpty()) {
        _logger.warning(QStringLiteral("Refusing to save training data without ground truth"));
        co_return;
    }
    try {
        const std::optional<QString> userDocId = co_await _options.userDocId();
        // Destroyed during the lookup: _options and _logger are gone, so nothing is written.
        if (!*alive) {
            co_return;
        }
        if (!userDocId) {
            _logger.severe(QStringLiteral("No current user for training data"));
            co_return;
        }
        Value data = storedDocument(record);
        // Added here, not in storedDocument, whose result therefore holds only what comes from the
        // record.
        data["timestamp"] = cloud::serverTimestamp();
        CloudDocuments& documents = _options.documents ? *_options.documents : cloud::documents();
        const QString collection = collectionPath(*userDocId);
        co_await documents.addDocument(collection, std::move(data));
        // The write has already finished here; a destroyed service only loses the log line.
        if (*alive) {
            _logger.fine(QStringLiteral("Saved training data: ") + record.promptVersion + QStringLiteral(" outcome=")
                + llmGuessOutcomeName(record.outcome));
        }
    } catch (...) {
        if (*alive) {
            _logger.warning(QStringLiteral("Failed to save training data: ") + describeException(std::current_exception()));
        }
    }
}

} // namespace lumro
