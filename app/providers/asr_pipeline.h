// Turns 16 kHz 16-bit mono PCM chunks into transcribed speech segments.
//
// Audio is cut into 512-sample windows for the detector. A segment starts with up to 3 s of
// audio from before the speech (the lookback), ends at the first window without speech, and
// is cut every 10 s while speech goes on. Segments are transcribed one after another and
// their results leave strictly in segment order. The processing stream says whether speech
// is being detected, collected or transcribed.
//
// When the recognizer falls behind (the oldest waiting segment has waited longer than
// kMaxWait when the recognizer becomes free), every waiting segment is transcribed in one
// go, their shared lookback audio once, so that a busy table cannot pile up work without
// end and the transcripts stay close to what is being said.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>

#include "app/models/decoded_transcript.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/broadcast.h"
#include "app/platform/clock.h"
#include "app/platform/logging.h"
#include "app/providers/speech_parts.h"

namespace lumro {

class ASRPipeline {
public:
    static constexpr int kWindowSamples = 512;
    static constexpr int kLookbackSamples = 48000;
    static constexpr int kWhisperMaxSamples = 480000;
    static constexpr int kSampleRate = 16000;
    static constexpr Millis kMaxWait{3000};

    ASRPipeline(std::shared_ptr<SegmentTranscriber> transcriber, std::shared_ptr<SpeechDetector> detector,
        double maxSegmentDurationSeconds = 10.0, Clock& clock = Clock::system());
    ~ASRPipeline();
    ASRPipeline(const ASRPipeline&) = delete;
    ASRPipeline& operator=(const ASRPipeline&) = delete;

    void markInitialized();
    void listen();
    // Submits the speech buffered so far; its transcript is still emitted.
    void stopListening();
    // Little-endian signed 16-bit samples. An odd trailing byte waits for the next chunk.
    void feedAudio(const QByteArray& pcm16);
    // Stops everything: no transcription touches the recognizer afterwards and nothing more
    // is delivered on the streams.
    void dispose();

    [[nodiscard]] Broadcast<DecodedTranscript>& decoded() { return _decoded; }
    [[nodiscard]] Broadcast<bool>& processing() { return _processing; }
    [[nodiscard]] int maxSegmentSamples() const { return _maxSegmentSamples; }

private:
    // A submitted segment waiting for the recognizer. end is its position in the audio fed
    // since construction, one past its last sample.
    struct Waiting {
        std::uint64_t sequence;
        std::vector<float> samples;
        QDateTime time;
        Millis submittedAt;
        std::int64_t end;
    };

    void _processWindow(const float* window);
    void _decodeSegment(std::vector<float> samples, QDateTime time, std::int64_t end);
    void _submit(std::vector<float> samples, QDateTime time, std::int64_t end);
    Task<> _transcribeNext();
    [[nodiscard]] std::vector<Waiting> _takeWaiting();
    void _emitReadySegments();
    void _emitProcessingStateIfIdle();
    void _emitProcessing(bool value);
    [[nodiscard]] QDateTime _now() const;
    [[nodiscard]] QString _stamp() const;

    std::shared_ptr<SegmentTranscriber> _transcriber;
    std::shared_ptr<SpeechDetector> _detector;
    Clock& _clock;
    Logger _log{QStringLiteral("ASRPipeline")};
    double _maxSegmentSeconds;
    int _maxSegmentSamples;

    bool _listening = false;
    bool _initialized = false;
    bool _disposed = false;
    bool _inSpeech = false;
    std::optional<bool> _lastProcessing;
    bool _loggedSkip = false;
    bool _loggedFirstAudio = false;

    std::optional<char> _oddByte;
    std::vector<float> _input;
    std::vector<float> _segment;
    std::deque<float> _lookback;
    std::int64_t _fed = 0; // samples handed to the detector since construction

    int _pending = 0;
    SerialChain _chain;
    std::deque<Waiting> _waiting;
    std::uint64_t _nextSequence = 0;
    std::uint64_t _nextToEmit = 0;
    std::map<std::uint64_t, std::optional<std::pair<QDateTime, QString>>> _results;

    Broadcast<DecodedTranscript> _decoded;
    Broadcast<bool> _processing;
    AliveToken _alive;
};

} // namespace lumro
