// Strips non-speech tokens ("[music]", "(laughs)") from transcripts.
#pragma once

#include <QRegularExpression>
#include <QString>

namespace lumro {

class TranscriptFilter {
public:
    TranscriptFilter() = delete;

    // Each bracketed or parenthesised run becomes one blank, whitespace runs collapse to one
    // blank, and the ends are trimmed. The result may be empty.
    [[nodiscard]] static QString removeNonSpeech(const QString& text);

private:
    static const QRegularExpression& _enclosedTokenPattern();
};

} // namespace lumro
