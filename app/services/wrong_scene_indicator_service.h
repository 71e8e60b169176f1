// The signs that the engine's scene is wrong: classifier guesses the scene refused and moods
// or locations the user picked outside it, next to the recent transcripts. Both lists keep
// the last 30 minutes; more than two indicators in that window ask for an evaluation.
#pragma once

#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

#include "app/platform/clock.h"
#include "app/providers/llm_request_builder.h"

namespace lumro {

struct WrongSceneIndicator {
    QString moodOrLocation;        // a general guess as written, or a picked name / display text
    std::optional<QString> prompt; // the prompt the classifier guessed on; none for picks
    QDateTime timestamp;           // local time when added
    Micros addedAt{0};             // monotonic, for the window
};

struct TranscriptionEntry {
    QString transcript;
    QDateTime timestamp; // local time when added
    Micros addedAt{0};
};

class WrongSceneIndicatorService {
public:
    static constexpr Millis kWindow{1800 * 1000};
    static constexpr std::size_t kThreshold = 2; // more than this many ask for an evaluation

    explicit WrongSceneIndicatorService(const Clock& clock = Clock::system()) : _clock(clock) {}

    void addTranscription(const QString& text);
    // Both true when more than two indicators fall within the window after the add.
    bool addLlmMismatchIndicator(const QString& generalGuess, const QString& prompt);
    bool addManualOutOfSceneIndicator(const QString& value);

    // Oldest first, after pruning.
    [[nodiscard]] std::vector<WrongSceneIndicator> getRecentIndicators();
    [[nodiscard]] std::vector<TranscriptionEntry> getRecentTranscriptions();
    // As the classifier takes them.
    [[nodiscard]] std::vector<WrongSceneIndicatorRecord> recentIndicatorRecords();
    [[nodiscard]] std::vector<TranscriptionRecord> recentTranscriptionRecords();
    // The newest indicator's value; none when there is none.
    [[nodiscard]] std::optional<QString> getMostRecentMoodOrLocationGuess() const;
    // Empties the indicators; the transcriptions stay.
    void clearIndicators() { _indicators.clear(); }

    // One line per recent transcription, "[<local time>] <text>"; "(no transcriptions)"
    // when there is none.
    [[nodiscard]] QString transcriptBlock();

private:
    bool _addIndicator(WrongSceneIndicator indicator);
    void _pruneIndicators();
    void _pruneTranscriptions();
    [[nodiscard]] Micros _cutoff() const { return _clock.monotonicMicros() - kWindow; }

    const Clock& _clock;
    std::vector<WrongSceneIndicator> _indicators;
    std::vector<TranscriptionEntry> _transcriptions;
};

} // namespace lumro
