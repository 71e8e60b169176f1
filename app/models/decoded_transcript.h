// One transcribed speech segment.
#pragma once

#include <QDateTime>
#include <QString>

namespace lumro {

struct DecodedTranscript {
    QString transcript;      // cleaned by the transcript filter, never empty
    bool isFinal = true;     // always true: segments are transcribed whole
    QDateTime speechEndedAt; // local time the segment was submitted (or its piece's share)
    friend bool operator==(const DecodedTranscript&, const DecodedTranscript&) = default;
};

} // namespace lumro
