/*
 * Wraps one voice-activity detector of the speech library, created in the constructor and
 * destroyed by dispose or, failing that, the destructor. Calls go straight to the library on the
 * caller's thread, without locking. After dispose the pointer is null: the feeding and clearing
 * calls do nothing, and no speech is reported.
 */
#include "app/providers/sherpa_vad.h"

#include <cstring>

#include "app/platform/exception.h"
#include "app/platform/sherpa_onnx_checks.h"
#include "app/services/sherpa_model_service.h"

namespace lumro {

SherpaVAD::SherpaVAD(const SherpaModelService& models, std::shared_ptr<const sherpa::Api> api,
    double maxSpeechDurationSeconds)
    : SherpaVAD(models.pathFor(QStringLiteral("silero_vad.onnx")), std::move(api), maxSpeechDurationSeconds)
{
}

SherpaVAD::SherpaVAD(const QString& modelPath, std::shared_ptr<const sherpa::Api> api, double maxSpeechDurationSeconds)
    : _api(std::move(api)), _maxSpeechDuration(std::clamp(maxSpeechDurationSeconds, 1.0, 30.0))
{
    // Must outlive the creation call below, since the config only points into it.
    const QByteArray model = modelPath.toUtf8();
    sherpa::checkSileroModel(QString::fromUtf8(model));

    sherpa::VadModelConfig config;
    // Leaves every field not set below at zero or null.
    std::memset(&config, 0, sizeof config);
    config.silero_vad.model = model.constData();
    config.silero_vad.threshold = 0.5F;
    config.silero_vad.min_silence_duration = 1.0F;
    config.silero_vad.min_speech_duration = 0.25F;
    // 512 samples at 16000 a second are windows of 32 ms.
    config.silero_vad.window_size = 512;
    // Uses the clamped value: a requested 0.5 seconds becomes 1, and 45 becomes 30.
    config.silero_vad.max_speech_duration = float(_maxSpeechDuration);
    config.sample_rate = 16000;
    config.num_threads = 1;
    config.provider = "cpu";
    config.debug = 0;
    try {
        _detector = _api->CreateVoiceActivityDetector(&config, 60.0F);
    } catch (const std::exception& e) {
        throw Exception(QStringLiteral("Failed to create the voice-activity detector: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!_detector) {
        throw Exception(QStringLiteral("Failed to create the voice-activity detector from %1")
                            .arg(QString::fromUtf8(model)));
    }
}

SherpaVAD::~SherpaVAD()
{
    dispose();
}

void SherpaVAD::acceptWaveform(const float* samples, int count)
{
    // An empty or negative count never reaches the library.
    if (_detector && count > 0) {
        _api->VoiceActivityDetectorAcceptWaveform(_detector, samples, count);
    }
}

bool SherpaVAD::isSpeechDetected() const
{
    return _detector && _api->VoiceActivityDetectorDetected(_detector) == 1;
}

void SherpaVAD::reset()
{
    if (_detector) {
        _api->VoiceActivityDetectorReset(_detector);
    }
}

void SherpaVAD::flush()
{
    if (_detector) {
        _api->VoiceActivityDetectorFlush(_detector);
    }
}

void SherpaVAD::drain()
{
    if (!_detector) {
        return;
    }
    // Finished segments are popped unread, so their audio is discarded; the loop ends once the
    // library reports an empty queue.
    while (_api->VoiceActivityDetectorEmpty(_detector) == 0) {
        _api->VoiceActivityDetectorPop(_detector);
    }
}

void SherpaVAD::dispose()
{
    // The pointer is cleared before the detector is destroyed, so a second call, such as the
    // destructor's, finds nothing to do.
    if (auto* detector = std::exchange(_detector, nullptr)) {
        _api->DestroyVoiceActivityDetector(detector);
    }
}

} // namespace lumro
