/*
 * Cleans transcript text with two regular expressions, each built once and reused.
 */
#include "app/services/transcript_filter.h"

namespace lumro {

const QRegularExpression& TranscriptFilter::_enclosedTokenPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(\[[^\]]*\]|\([^\)]*\))"));
    return pattern;
}

QString TranscriptFilter::removeNonSpeech(const QString& text)
{
    static const QRegularExpression whitespace(QStringLiteral(R"(\s+)"));
    QString out = text;
    // Tokens go first, so the next step can collapse the blanks around them: "go [music] on"
    // becomes "go on".
    out.replace(_enclosedTokenPattern(), QStringLiteral(" "));
    out.replace(whitespace, QStringLiteral(" "));
    return out.trimmed();
}

} // namespace lumro
