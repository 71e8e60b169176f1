// One offline Whisper recognizer of the speech library. Creation and every decode run on
// the speech worker thread, one at a time in order, so the event loop never blocks on them.
#pragma once

#include <memory>

#include <QString>

#include "app/platform/sherpa_onnx_api.h"
#include "app/platform/worker_thread.h"
#include "app/providers/speech_parts.h"

namespace lumro {

struct WhisperRecognizerFiles {
    QString encoder;
    QString decoder;
    QString tokens;
    QString language; // "" lets Whisper detect the language
};

class SherpaTranscriber final : public SegmentTranscriber {
public:
    // A segment shorter than this is not handed to the library (it crashes on a stream of
    // fewer than 80 samples); it has no speech to find and transcribes to "".
    static constexpr int kMinDecodeSamples = 400;

    // The one worker all recognizers of the process share.
    [[nodiscard]] static std::shared_ptr<WorkerThread> speechWorker();

    // Checks the model files and the language, then builds the recognizer with the fixed
    // settings (greedy search, 2 threads, CPU). Fails (Exception) with a clear message when
    // the files cannot be used or the library gives no recognizer.
    static Task<std::shared_ptr<SherpaTranscriber>> create(std::shared_ptr<const sherpa::Api> api,
        WhisperRecognizerFiles files, std::shared_ptr<WorkerThread> worker);
    ~SherpaTranscriber() override;

    Task<QString> transcribe(std::vector<float> samples) override;
    void dispose() override;

    struct Handle;
    SherpaTranscriber(std::shared_ptr<Handle> handle, std::shared_ptr<WorkerThread> worker);

private:
    std::shared_ptr<Handle> _handle;
    std::shared_ptr<WorkerThread> _worker;
};

} // namespace lumro
