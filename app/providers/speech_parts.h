// The two halves of speech recognition the pipeline drives: a voice-activity detector fed
// window by window, and a transcriber of whole segments.
#pragma once

#include <vector>

#include <QString>

#include <QByteArray>

#include "app/models/decoded_transcript.h"
#include "app/platform/async.h"
#include "app/platform/broadcast.h"

namespace lumro {

class SpeechDetector {
public:
    virtual ~SpeechDetector() = default;
    virtual void acceptWaveform(const float* samples, int count) = 0;
    // Whether the detector is inside speech after the samples fed so far.
    [[nodiscard]] virtual bool isSpeechDetected() const = 0;
    virtual void reset() = 0;
    virtual void flush() = 0;
    // Drops every segment the detector queued itself.
    virtual void drain() = 0;
    // Releases the detector; later calls do nothing.
    virtual void dispose() = 0;
};

class SegmentTranscriber {
public:
    virtual ~SegmentTranscriber() = default;
    // The trimmed text of one segment of 16 kHz mono samples in [-1, 1].
    virtual Task<QString> transcribe(std::vector<float> samples) = 0;
    // Releases the recognizer once no transcription uses it; later transcriptions fail.
    virtual void dispose() = 0;
};

// A whole recognition stack for one transcription language, as the speech front end uses it.
class SpeechEngine {
public:
    using ProgressCallback = std::function<void(double)>;
    virtual ~SpeechEngine() = default;
    // Prepares models, detector and recognizer; "" lets the recognizer detect the language.
    virtual Task<> initialize(QString language, ProgressCallback onProgress) = 0;
    virtual void listen() = 0;
    virtual void stopListening() = 0;
    virtual void feedAudio(const QByteArray& pcm16) = 0;
    // Valid after initialize.
    [[nodiscard]] virtual Broadcast<DecodedTranscript>& decoded() = 0;
    [[nodiscard]] virtual Broadcast<bool>& processing() = 0;
    virtual void dispose() = 0;
};

} // namespace lumro
