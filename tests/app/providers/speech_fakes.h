// Fakes of the detector and the transcriber the pipeline drives.
#pragma once

#include <deque>
#include <vector>

#include <QString>

#include "app/platform/async.h"
#include "app/providers/speech_parts.h"

namespace lumro::test {

// Reports speech exactly for windows holding a non-zero sample.
class FakeDetector final : public SpeechDetector {
public:
    void acceptWaveform(const float* samples, int count) override
    {
        touch();
        // Starts afresh for each window, so a silent window after a loud one reports no speech,
        // and so does an empty window.
        speech = false;
        for (int i = 0; i < count; ++i) {
            speech = speech || samples[i] != 0.0F;
        }
        ++windows;
    }
    [[nodiscard]] bool isSpeechDetected() const override
    {
        // Counts by hand because touch() is not const and this method is. The cast is valid as
        // long as the fake itself is not declared const.
        if (disposed) {
            ++const_cast<FakeDetector*>(this)->usedAfterDispose;
        }
        return speech;
    }
    void reset() override
    {
        touch();
        ++resets;
        speech = false;
    }
    // Only counted: the speech flag keeps its value, unlike in reset().
    void flush() override
    {
        touch();
        ++flushes;
    }
    void drain() override
    {
        touch();
        ++drains;
    }
    void dispose() override { disposed = true; }

    bool speech = false;
    bool disposed = false;
    int windows = 0, resets = 0, flushes = 0, drains = 0, usedAfterDispose = 0;

private:
    // Late use is counted and not refused, so a test has to check usedAfterDispose itself.
    void touch()
    {
        if (disposed) {
            ++usedAfterDispose;
        }
    }
};

// Each transcription waits until the test answers it (in the order they were asked).
class FakeTranscriber final : public SegmentTranscriber {
public:
    struct Call {
        std::vector<float> samples;
        Completer<QString> answer;
    };

    Task<QString> transcribe(std::vector<float> samples) override
    {
        if (disposed) {
            ++usedAfterDispose;
        }
        calls.push_back(Call{std::move(samples), {}});
        // The coroutine waits on its own copy while answer() and fail() complete the one kept in
        // calls, which works because copies of a completer share one result.
        Completer<QString> answer = calls.back().answer;
        co_return co_await answer;
    }
    void dispose() override { disposed = true; }

    // An index that has not been asked for yet makes at() throw.
    void answer(std::size_t index, QString text) { calls.at(index).answer.complete(std::move(text)); }
    void fail(std::size_t index, QString why) { calls.at(index).answer.failWith(Exception(why)); }

    std::deque<Call> calls;
    bool disposed = false;
    int usedAfterDispose = 0;
};

} // namespace lumro::test
