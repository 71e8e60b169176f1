/*
 * Keeps the run's context events in one growing list and passes each new event on in a fixed
 * order: append, count, report to the UI callback, then await the journal write. The journal
 * service receives the shared list itself, not a snapshot. Training records take a separate path
 * that counts and saves them without touching the list.
 */
#include "app/services/context_change_handler.h"

#include "app/services/cue_journal_service.h"
#include "app/services/llm_training_data_service.h"
#include "app/services/task_protocol.h"

namespace lumro {

ContextChangeHandler::ContextChangeHandler(CueJournalService* journal, LlmTrainingDataService* trainingData,
    HistoryCallback onHistoryChanged)
    : _journal(journal), _trainingData(trainingData), _onHistoryChanged(std::move(onHistoryChanged))
{
}

int ContextChangeHandler::counter(const QString& key) const
{
    const auto it = _counters.find(key);
    return it == _counters.end() ? 0 : it->second;
}

Value ContextChangeHandler::historyMessage(const Value& eventMaps)
{
    Value message = Value::object();
    message[engineMessageKey(EngineMessage::contextHistory)] = eventMaps;
    return message;
}

// Walks back from the newest event and decides on the first one of the same kind, whatever other
// kinds lie between. After moods A, B, a new A is kept, because the newest mood is B.
bool ContextChangeHandler::isDuplicateOfLatest(const ContextChangeEvent& event) const
{
    for (auto it = _events->rbegin(); it != _events->rend(); ++it) {
        if (it->entityType == event.entityType) {
            return it->value == event.value && it->lifecycle == event.lifecycle;
        }
    }
    return false;
}

// A new key starts at 0, so its first call stores 1; the log line appears at 25, 50, 75 and so on.
void ContextChangeHandler::_bumpCounter(const QString& key)
{
    const int value = ++_counters[key];
    if (value % 25 == 0) {
        _logger.info(QStringLiteral("Context-change parity counter [") + key + QStringLiteral("]=")
            + QString::number(value));
    }
}

void ContextChangeHandler::_emitHistory()
{
    if (!_onHistoryChanged) {
        return;
    }
    Value maps = Value::array();
    for (const ContextChangeEvent& e : *_events) {
        maps.push_back(e.toMap());
    }
    _onHistoryChanged(maps);
}

Task<> ContextChangeHandler::handleEvent(ContextChangeEvent event)
{
    // Built before the event is moved into the list, since the counter key is needed after that
    // move.
    const QString kind = contextEntityTypeName(event.entityType) + u'.' + contextChangeLifecycleName(event.lifecycle);
    if (isDuplicateOfLatest(event)) {
        _logger.fine(QStringLiteral("Skipping duplicate context event ") + kind + QStringLiteral(": ") + event.value);
        co_return;
    }
    _events->push_back(std::move(event));
    _bumpCounter(QStringLiteral("cue.") + kind);
    _emitHistory();
    if (_journal) {
        co_await _journal->saveSessionContextChanges(_events);
    }
}

Task<> ContextChangeHandler::handleTrainingData(LlmTrainingData record, QString reason)
{
    _bumpCounter(QStringLiteral("training.") + record.guessType + u'.' + llmGuessOutcomeName(record.outcome));
    if (!reason.isEmpty()) {
        _logger.fine(QStringLiteral("Training projection reason: ") + reason);
    }
    if (_trainingData) {
        co_await _trainingData->save(std::move(record));
    }
}

} // namespace lumro
