// On-device recognition with the speech library: prepares the model files, creates the
// Silero detector and the offline Whisper recognizer, and wires them into an ASRPipeline.
#pragma once

#include <memory>
#include <optional>

#include "app/platform/alive_token.h"
#include "app/platform/logging.h"
#include "app/providers/asr_pipeline.h"
#include "app/providers/speech_parts.h"
#include "app/services/sherpa_model_service.h"

namespace lumro {

class SherpaVAD;
class SherpaTranscriber;
class WorkerThread;

struct SherpaOnnxProviderOptions {
    QString libraryPath; // "" means the library beside the app library
    SherpaModelSettings modelSettings = SherpaModelSettings::defaults();
    SherpaModelSources modelSources;
    double maxSegmentDurationSeconds = 10.0;
};

class SherpaOnnxProvider final : public SpeechEngine {
public:
    explicit SherpaOnnxProvider(SherpaOnnxProviderOptions options = {});
    ~SherpaOnnxProvider() override;

    // Only when no pipeline exists yet; a second call reports progress 1.0 and changes
    // nothing. A failure leaves the provider without a pipeline.
    Task<> initialize(QString language, ProgressCallback onProgress) override;
    void listen() override;
    void stopListening() override;
    void feedAudio(const QByteArray& pcm16) override;
    [[nodiscard]] Broadcast<DecodedTranscript>& decoded() override;
    [[nodiscard]] Broadcast<bool>& processing() override;
    void dispose() override;

    [[nodiscard]] bool isInitialized() const { return _pipeline != nullptr; }

private:
    Task<> _initialize(QString language, ProgressCallback onProgress);

    Logger _log{QStringLiteral("SherpaOnnxProvider")};
    SherpaOnnxProviderOptions _options;
    SherpaModelService _models;
    std::shared_ptr<WorkerThread> _worker;
    std::unique_ptr<ASRPipeline> _pipeline;
    std::shared_ptr<SherpaVAD> _vad;
    std::shared_ptr<SherpaTranscriber> _transcriber;
    std::optional<Completer<void>> _initializing;
    bool _disposed = false;
    AliveToken _alive;
};

} // namespace lumro
