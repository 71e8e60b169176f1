/*
 * Keeps two time-limited lists, indicators and transcriptions, each appended at the back and
 * pruned to the same window whenever it is added to or read as a list. Adding an indicator also
 * tells the caller whether enough have gathered, and the record and text forms are built from the
 * pruned lists. Passing the threshold does not reset anything: further adds keep returning true
 * until indicators age out or the caller clears them.
 */
#include "app/services/wrong_scene_indicator_service.h"

#include <algorithm>

namespace lumro {

void WrongSceneIndicatorService::addTranscription(const QString& text)
{
    // The local time is for display and the monotonic time decides the age, so a changed system
    // clock neither drops entries early nor keeps them longer.
    _transcriptions.push_back(TranscriptionEntry{text, _clock.now().toLocalTime(), _clock.monotonicMicros()});
    _pruneTranscriptions();
}

bool WrongSceneIndicatorService::addLlmMismatchIndicator(const QString& generalGuess, const QString& prompt)
{
    return _addIndicator(WrongSceneIndicator{generalGuess, prompt, _clock.now().toLocalTime(), _clock.monotonicMicros()});
}

bool WrongSceneIndicatorService::addManualOutOfSceneIndicator(const QString& value)
{
    return _addIndicator(WrongSceneIndicator{value, std::nullopt, _clock.now().toLocalTime(), _clock.monotonicMicros()});
}

bool WrongSceneIndicatorService::_addIndicator(WrongSceneIndicator indicator)
{
    _indicators.push_back(std::move(indicator));
    _pruneIndicators();
    // Counted after the prune, so only indicators inside the window matter: with a threshold of 2,
    // the third one gives true.
    return _indicators.size() > kThreshold;
}

void WrongSceneIndicatorService::_pruneIndicators()
{
    const Micros cutoff = _cutoff();
    // The comparison is strict, so an entry exactly 30 minutes old still stays.
    std::erase_if(_indicators, [cutoff](const WrongSceneIndicator& i) { return i.addedAt < cutoff; });
}

void WrongSceneIndicatorService::_pruneTranscriptions()
{
    const Micros cutoff = _cutoff();
    std::erase_if(_transcriptions, [cutoff](const TranscriptionEntry& t) { return t.addedAt < cutoff; });
}

std::vector<WrongSceneIndicator> WrongSceneIndicatorService::getRecentIndicators()
{
    _pruneIndicators();
    return _indicators;
}

std::vector<TranscriptionEntry> WrongSceneIndicatorService::getRecentTranscriptions()
{
    _pruneTranscriptions();
    return _transcriptions;
}

std::vector<WrongSceneIndicatorRecord> WrongSceneIndicatorService::recentIndicatorRecords()
{
    std::vector<WrongSceneIndicatorRecord> records;
    for (const auto& i : getRecentIndicators()) {
        records.push_back(WrongSceneIndicatorRecord{i.moodOrLocation, i.prompt, i.timestamp});
    }
    return records;
}

std::vector<TranscriptionRecord> WrongSceneIndicatorService::recentTranscriptionRecords()
{
    std::vector<TranscriptionRecord> records;
    for (const auto& t : getRecentTranscriptions()) {
        records.push_back(TranscriptionRecord{t.timestamp, t.transcript});
    }
    return records;
}

// Being const, this does not prune: the value may be older than the window until the next
// indicator add or list read removes it.
std::optional<QString> WrongSceneIndicatorService::getMostRecentMoodOrLocationGuess() const
{
    if (_indicators.empty()) {
        return std::nullopt;
    }
    return _indicators.back().moodOrLocation;
}

QString WrongSceneIndicatorService::transcriptBlock()
{
    const auto transcriptions = getRecentTranscriptions();
    if (transcriptions.empty()) {
        return QStringLiteral("(no transcriptions)");
    }
    QStringList lines;
    for (const auto& t : transcriptions) {
        lines << u'[' + localTimestampText(t.timestamp) + QStringLiteral("] ") + t.transcript;
    }
    return lines.join(u'\n');
}

} // namespace lumro
