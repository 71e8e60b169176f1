// The engine's context-change journal for one run: keeps every event in order, drops an
// event that only repeats the newest one of its kind, counts events and training records,
// reports the whole list to the UI and hands it to the journal service for storage. It
// also forwards training records to their service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/models/context_change_event.h"
#include "app/models/llm_training_data.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"

namespace lumro {

class CueJournalService;
class LlmTrainingDataService;

class ContextChangeHandler {
public:
    // Called with the map form of every event, in journal order, after each new event.
    using HistoryCallback = std::function<void(const Value& eventMaps)>;

    // Either service may be null: events are then still kept, counted and reported.
    ContextChangeHandler(CueJournalService* journal, LlmTrainingDataService* trainingData, HistoryCallback onHistoryChanged);
    ContextChangeHandler(const ContextChangeHandler&) = delete;
    ContextChangeHandler& operator=(const ContextChangeHandler&) = delete;

    // Completes after the journal write it started (none for a duplicate). Never fails.
    [[nodiscard]] Task<> handleEvent(ContextChangeEvent event);
    // Counts under "training.<guessType>.<outcome>" (refused records too), then saves.
    [[nodiscard]] Task<> handleTrainingData(LlmTrainingData record, QString reason);

    [[nodiscard]] const std::vector<ContextChangeEvent>& events() const { return *_events; }
    // 0 for a key never counted ("cue.mood.proposed", "training.mood.correct").
    [[nodiscard]] int counter(const QString& key) const;

    // A duplicate repeats the newest event of its kind: the same value in the same
    // lifecycle. How a proposal ended (applied, dismissed) is never a duplicate of it.
    [[nodiscard]] bool isDuplicateOfLatest(const ContextChangeEvent& event) const;

    // {"contextHistory": eventMaps}, the message the engine sends to the UI.
    [[nodiscard]] static Value historyMessage(const Value& eventMaps);

private:
    void _bumpCounter(const QString& key);
    void _emitHistory();

    std::shared_ptr<std::vector<ContextChangeEvent>> _events = std::make_shared<std::vector<ContextChangeEvent>>();
    std::map<QString, int> _counters;
    CueJournalService* _journal;
    LlmTrainingDataService* _trainingData;
    HistoryCallback _onHistoryChanged;
    Logger _logger{QStringLiteral("ContextChangeHandler")};
};

} // namespace lumro
