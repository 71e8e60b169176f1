// The speech library's Silero voice-activity detector, with fixed settings.
#pragma once

#include <memory>

#include "app/platform/sherpa_onnx_api.h"
#include "app/providers/speech_parts.h"

namespace lumro {

class SherpaModelService;

class SherpaVAD final : public SpeechDetector {
public:
    // Creates the detector on the model service's "silero_vad.onnx". Fails (Exception) when
    // the model cannot be used or the library gives no detector.
    SherpaVAD(const SherpaModelService& models, std::shared_ptr<const sherpa::Api> api,
        double maxSpeechDurationSeconds = 10.0);
    SherpaVAD(const QString& modelPath, std::shared_ptr<const sherpa::Api> api, double maxSpeechDurationSeconds = 10.0);
    ~SherpaVAD() override;

    void acceptWaveform(const float* samples, int count) override;
    [[nodiscard]] bool isSpeechDetected() const override;
    void reset() override;
    void flush() override;
    void drain() override;
    void dispose() override;

private:
    std::shared_ptr<const sherpa::Api> _api;
    double _maxSpeechDuration;
    const sherpa::VoiceActivityDetector* _detector = nullptr;
};

} // namespace lumro
