/*
 * Converts PCM bytes to float samples, shows them window by window to a speech detector and cuts
 * its own copy of the audio into segments. A segment gets a sequence number, joins _waiting and
 * starts a step on the serial chain; a step takes one segment or the whole backlog and files the
 * outcome in _results, from which texts leave by number. Feeding calls and resumed steps share the
 * members without a lock, so they must run on the same thread. Audio is refused until both
 * markInitialized and listen have been called.
 */
#include "app/providers/asr_pipeline.h"

#include <cmath>

#include "app/services/transcript_filter.h"

namespace lumro {

namespace {

// Rounded to the nearest millisecond: one window of 512 samples is 32 ms, the full lookback of
// 48000 is 3000 ms.
Millis samplesToMillis(std::size_t samples)
{
    return Millis(std::llround(double(samples) * 1000.0 / ASRPipeline::kSampleRate));
}

// A finished task that touches no pipeline, for a chain step that starts after its pipeline is
// gone.
Task<> nothing()
{
    co_return;
}

} // namespace

// The limit is clamped to 1 to 30 s, so a cut piece is at most 480000 samples, the same as
// kWhisperMaxSamples. The default of 10 s gives 160000.
ASRPipeline::ASRPipeline(std::shared_ptr<SegmentTranscriber> transcriber, std::shared_ptr<SpeechDetector> detector,
    double maxSegmentDurationSeconds, Clock& clock)
    : _transcriber(std::move(transcriber)), _detector(std::move(detector)), _clock(clock),
      _maxSegmentSeconds(std::clamp(maxSegmentDurationSeconds, 1.0, 30.0)),
      _maxSegmentSamples(int(std::lround(_maxSegmentSeconds * kSampleRate)))
{
}

ASRPipeline::~ASRPipeline()
{
    if (!_disposed) {
        dispose();
    }
}

void ASRPipeline::markInitialized()
{
    _initialized = true;
}

QDateTime ASRPipeline::_now() const
{
    return _clock.now().toLocalTime();
}

QString ASRPipeline::_stamp() const
{
    return _now().toString(Qt::ISODateWithMs);
}

// Clears the audio state but leaves _pending, _waiting, _results and the numbering alone, so
// segments submitted before a restart still deliver their texts. _fed also runs on, which keeps
// the positions of old and new segments comparable.
void ASRPipeline::listen()
{
    _listening = true;
    _loggedSkip = false;
    _loggedFirstAudio = false;
    _inSpeech = false;
    _lastProcessing = false;
    _oddByte.reset();
    _input.clear();
    _segment.clear();
    _lookback.clear();
    if (!_disposed) {
        _detector->reset();
    }
    _log.info(QStringLiteral("Pipeline listening started"));
}

void ASRPipeline::stopListening()
{
    _listening = false;
    // The exchange empties _segment before the submission, so the same speech cannot be submitted
    // twice. Samples still in _input, fewer than a window, are discarded below.
    if (!_segment.empty()) {
        _decodeSegment(std::exchange(_segment, {}), _now(), _fed);
    }
    if (!_disposed) {
        _detector->flush();
        _detector->drain();
    }
    // The speech, if any, has just been submitted: leaving the in-speech state here lets
    // the processing flag fall back to false once its transcription is done.
    _inSpeech = false;
    if (_pending == 0) {
        _emitProcessing(false);
    }
    _oddByte.reset();
    _input.clear();
    _log.info(QStringLiteral("Pipeline listening stopped"));
}

void ASRPipeline::feedAudio(const QByteArray& pcm16)
{
    if (!_listening || !_initialized || _disposed) {
        // Logs once per run of refused chunks; an accepted chunk rearms the message.
        if (!_loggedSkip) {
            _loggedSkip = true;
            _log.info(QStringLiteral("Pipeline skipping audio: listening=%1 init=%2 disposed=%3")
                          .arg(boolText(_listening), boolText(_initialized), boolText(_disposed)));
        }
        return;
    }
    _loggedSkip = false;
    if (!_loggedFirstAudio) {
        _loggedFirstAudio = true;
        _log.info(QStringLiteral("Pipeline: first audio accepted (listening=%1 init=%2)")
                      .arg(boolText(_listening), boolText(_initialized)));
    }

    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm16.constData());
    qsizetype count = pcm16.size();
    _input.reserve(_input.size() + std::size_t(count / 2) + 1);
    const auto push = [this](unsigned char lo, unsigned char hi) {
        // The low byte comes first: 0x00 0x80 makes 0x8000, which is -32768 and becomes -1.0. The
        // largest sample, 32767, stays just below 1.0.
        const auto sample = std::int16_t(std::uint16_t(lo) | std::uint16_t(std::uint16_t(hi) << 8));
        _input.push_back(float(sample) / 32768.0F);
    };
    // Two chunks of 3 bytes make 3 samples: the first yields one and keeps a byte, which is joined
    // here with the first byte of the second, leaving a whole pair. An empty chunk leaves the kept
    // byte in place.
    if (_oddByte && count > 0) {
        push(static_cast<unsigned char>(*_oddByte), bytes[0]);
        _oddByte.reset();
        ++bytes;
        --count;
    }
    for (qsizetype i = 0; i + 1 < count; i += 2) {
        push(bytes[i], bytes[i + 1]);
    }
    if (count % 2 == 1) {
        _oddByte = static_cast<char>(bytes[count - 1]);
    }

    std::size_t offset = 0;
    // The flags are tested again before each window because stopListening and dispose clear
    // _input. Were one of them called while a window is processed, the size would be 0 and the
    // subtraction would wrap to a huge number. The min in the erase below covers the same case.
    while (_input.size() - offset >= std::size_t(kWindowSamples) && _listening && !_disposed) {
        _processWindow(_input.data() + offset);
        offset += kWindowSamples;
    }
    _input.erase(_input.begin(), _input.begin() + std::ptrdiff_t(std::min(offset, _input.size())));
}

void ASRPipeline::_processWindow(const float* window)
{
    _detector->acceptWaveform(window, kWindowSamples);
    _fed += kWindowSamples;
    _lookback.insert(_lookback.end(), window, window + kWindowSamples);
    // The lookback is not a whole number of windows: after 94 windows it holds 48128 samples, and
    // the oldest 128 go.
    while (_lookback.size() > std::size_t(kLookbackSamples)) {
        _lookback.pop_front();
    }

    const bool speech = _detector->isSpeechDetected();
    if (!speech) {
        if (_inSpeech && !_segment.empty()) {
            _log.info(
                QStringLiteral("[%1] Pipeline: speech stopped (%2 samples, submitting)").arg(_stamp()).arg(_segment.size()));
        }
        _inSpeech = false;
        if (!_segment.empty()) {
            // The silent window was fed but is not part of the segment, so the end lies one window
            // back: if the tenth window is the silent one, _fed is 5120 and the end is 4608.
            _decodeSegment(std::exchange(_segment, {}), _now(), _fed - kWindowSamples);
            _detector->drain();
        }
    } else {
        if (_inSpeech) {
            _segment.insert(_segment.end(), window, window + kWindowSamples);
        } else {
            _inSpeech = true;
            _log.info(
                QStringLiteral("[%1] Pipeline: speech detected (lookback=%2 samples)").arg(_stamp()).arg(_lookback.size()));
            if (!_lastProcessing.value_or(false)) {
                _emitProcessing(true);
            }
            // The lookback already ends with the current window, so the window is not added a
            // second time.
            _segment.insert(_segment.end(), _lookback.begin(), _lookback.end());
        }
        // A loop, because the lookback alone can exceed a low limit: at 1 s, its 48000 samples
        // leave as three pieces of 16000. At the default, a full lookback plus 219 windows makes
        // 160128 samples; 160000 are submitted, the other 128 begin the next piece, and the end
        // passed on is _fed - 128.
        while (_segment.size() >= std::size_t(_maxSegmentSamples)) {
            std::vector<float> head(_segment.begin(), _segment.begin() + _maxSegmentSamples);
            _segment.erase(_segment.begin(), _segment.begin() + _maxSegmentSamples);
            _log.info(QStringLiteral("[%1] Pipeline: submitting segment at %2s limit (%3 samples)")
                          .arg(_stamp(), QString::number(_maxSegmentSeconds, 'f', 1))
                          .arg(head.size()));
            _decodeSegment(std::move(head), _now(), _fed - std::int64_t(_segment.size()));
        }
    }

    const bool processing = speech || _inSpeech || !_segment.empty() || _pending > 0;
    // Compared with the last value sent, so an unchanged state is not repeated for each window.
    if (processing != _lastProcessing.value_or(false)) {
        _emitProcessing(processing);
    }
}

// Time and end both refer to the end of the samples, so the pieces of a split count forward from
// the start. For 1000000 samples the pieces are 480000, 480000 and 40000, stamped 30000, 60000 and
// 62500 ms after the start.
void ASRPipeline::_decodeSegment(std::vector<float> samples, QDateTime time, std::int64_t end)
{
    if (samples.empty()) {
        return;
    }
    if (samples.size() > std::size_t(kWhisperMaxSamples)) {
        const QDateTime start = time.addMSecs(-samplesToMillis(samples.size()).count());
        const auto first = end - std::int64_t(samples.size());
        for (std::size_t from = 0; from < samples.size(); from += kWhisperMaxSamples) {
            const std::size_t to = std::min(samples.size(), from + std::size_t(kWhisperMaxSamples));
            _submit(std::vector<float>(samples.begin() + std::ptrdiff_t(from), samples.begin() + std::ptrdiff_t(to)),
                start.addMSecs(samplesToMillis(to).count()), first + std::int64_t(to));
        }
        return;
    }
    _submit(std::move(samples), std::move(time), end);
}

void ASRPipeline::_submit(std::vector<float> samples, QDateTime time, std::int64_t end)
{
    const std::uint64_t sequence = _nextSequence++;
    ++_pending;
    _emitProcessing(true);
    _log.info(
        QStringLiteral("[%1] Pipeline: audio submitted for transcription (%2 samples)").arg(_stamp()).arg(samples.size()));
    // Has to be queued before the chain step is started, since the step is not handed its segment
    // but takes it from _waiting. The wait is measured on the monotonic clock, which changes to
    // the wall clock do not disturb.
    _waiting.push_back(Waiting{sequence, std::move(samples), std::move(time), _clock.monotonic(), end});
    auto alive = _alive.guard();
    startDetached(_chain.run([this, alive]() {
        // The chain may start this after the pipeline is gone.
        return !alive ? nothing() : _transcribeNext();
    }));
}

std::vector<ASRPipeline::Waiting> ASRPipeline::_takeWaiting()
{
    std::vector<Waiting> batch;
    // Judged once, by the oldest segment: after exactly 3000 ms it is still taken alone, after
    // 3001 ms the whole queue goes with it.
    const bool behind = !_waiting.empty() && _clock.monotonic() - _waiting.front().submittedAt > kMaxWait;
    while (!_waiting.empty() && (batch.empty() || behind)) {
        batch.push_back(std::move(_waiting.front()));
        _waiting.pop_front();
    }
    return batch;
}

Task<> ASRPipeline::_transcribeNext()
{
    // Empty when an earlier step took this segment along with its own.
    std::vector<Waiting> batch = _takeWaiting();
    if (batch.empty()) {
        co_return;
    }
    const auto count = int(batch.size());
    if (_disposed) {
        _pending = std::max(0, _pending - count);
        co_return;
    }
    std::vector<float> samples = std::move(batch.front().samples);
    if (count > 1) {
        // A segment that began within the lookback of the one before repeats its last
        // samples: those are taken once.
        std::int64_t end = batch.front().end;
        for (std::size_t i = 1; i < batch.size(); ++i) {
            const auto& next = batch[i].samples;
            const std::int64_t start = batch[i].end - std::int64_t(next.size());
            // If the text so far ends at 100000 and the next segment has 60000 samples ending at
            // 130000, it starts at 70000 and its first 30000 are skipped. The clamp gives 0 when
            // there is a gap and the whole length when nothing in it is new.
            const auto skip = std::size_t(std::clamp<std::int64_t>(end - start, 0, std::int64_t(next.size())));
            samples.insert(samples.end(), next.begin() + std::ptrdiff_t(skip), next.end());
            end = std::max(end, batch[i].end);
        }
        _log.info(QStringLiteral("[%1] Pipeline: behind by %2ms, transcribing %3 waiting segments as one (%4 samples)")
                      .arg(_stamp())
                      .arg((_clock.monotonic() - batch.front().submittedAt).count())
                      .arg(count)
                      .arg(samples.size()));
        // Overlaps are already gone here, so what is cut from the front is real speech: of 496000
        // samples the oldest 16000, or 1.0 s, are dropped.
        if (samples.size() > std::size_t(kWhisperMaxSamples)) {
            const std::size_t dropped = samples.size() - std::size_t(kWhisperMaxSamples);
            _log.warning(QStringLiteral("[%1] Pipeline: too far behind, %2 s of the oldest speech left out")
                             .arg(_stamp(), QString::number(double(dropped) / kSampleRate, 'f', 1)));
            samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(dropped));
        }
    }
    const Millis submittedAt = batch.front().submittedAt;

    auto alive = _alive.guard();
    // The copy keeps the transcriber alive through the wait even if the pipeline is destroyed
    // meanwhile. After the wait, members may be touched only once alive has been checked.
    auto transcriber = _transcriber;
    std::optional<QString> text;
    std::exception_ptr failure;
    try {
        const QString raw = co_await transcriber->transcribe(std::move(samples));
        text = TranscriptFilter::removeNonSpeech(raw);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    const qint64 took = (_clock.monotonic() - submittedAt).count();
    // The text of a batch belongs to its last segment; the others only advance the order.
    const auto store = [&](std::optional<std::pair<QDateTime, QString>> last) {
        for (const auto& w : batch) {
            _results[w.sequence] = std::nullopt;
        }
        _results[batch.back().sequence] = std::move(last);
        _emitReadySegments();
    };
    if (text) {
        _log.info(QStringLiteral("[%1] Pipeline: transcription returned (took %2ms)").arg(_stamp()).arg(took)
            + (text->isEmpty() ? QStringLiteral(" (empty)") : QStringLiteral(": \"%1\"").arg(*text)));
        if (!_disposed) {
            store(text->isEmpty() ? std::nullopt : std::optional(std::pair(batch.back().time, *text)));
        }
    } else if (!_disposed) {
        _log.warning(QStringLiteral("[%1] Pipeline: transcription error after %2ms: %3")
                         .arg(_stamp())
                         .arg(took)
                         .arg(describeException(failure)));
        // A failed transcription still files an empty entry; without it _nextToEmit would stop at
        // this number and hold back the texts after it.
        store(std::nullopt);
    }
    _pending = std::max(0, _pending - count);
    if (!_disposed) {
        _emitProcessingStateIfIdle();
    }
}

// Stops at the first missing number: with 5 and 6 filed and 4 still open nothing leaves, and once
// 4 arrives all three go. The entry is erased and the counter advanced before sending, so a
// listener that calls back in finds consistent state.
void ASRPipeline::_emitReadySegments()
{
    for (auto it = _results.find(_nextToEmit); it != _results.end(); it = _results.find(_nextToEmit)) {
        const auto entry = std::move(it->second);
        _results.erase(it);
        ++_nextToEmit;
        if (entry) {
            _decoded.send(DecodedTranscript{entry->second, true, entry->first});
        }
    }
}

void ASRPipeline::_emitProcessingStateIfIdle()
{
    const bool detectorSpeech = _listening && _detector->isSpeechDetected();
    if (_pending == 0 && _segment.empty() && !_inSpeech && !detectorSpeech && _results.empty()) {
        _emitProcessing(false);
    }
}

// Sends even an unchanged value; a caller that wants changes alone compares with _lastProcessing
// first.
void ASRPipeline::_emitProcessing(bool value)
{
    _lastProcessing = value;
    _processing.send(value);
}

void ASRPipeline::dispose()
{
    // Set first, so that a transcription still under way files nothing when it resumes, and the
    // counters reset below are not mixed with its old numbers.
    _disposed = true;
    _listening = false;
    _oddByte.reset();
    _input.clear();
    _segment.clear();
    _lookback.clear();
    _waiting.clear();
    _nextSequence = 0;
    _nextToEmit = 0;
    _results.clear();
    _decoded.close();
    _processing.close();
    _detector->dispose();
    _transcriber->dispose();
    _log.info(QStringLiteral("Pipeline disposed"));
}

} // namespace lumro
