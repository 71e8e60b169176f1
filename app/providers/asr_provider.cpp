#include "app/providers/asr_provider.h"

#include "app/providers/sherpa_onnx_provider.h"

namespace lumro {

ASRProvider* ASRProvider::_instance = nullptr;

namespace {

QString yesNo(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

ASRProvider::ASRProvider(ASRProviderDependencies dependencies) : ASRProvider(std::move(dependencies), Unslotted{})
{
    _claimSlot();
}

ASRProvider::ASRProvider(ASRProviderDependencies dependencies, Unslotted) : _deps(std::move(dependencies))
{
    if (!_deps.makeEngine) {
        _deps.makeEngine = [] { return std::make_unique<SherpaOnnxProvider>(); };
    }
}

ASRProvider::~ASRProvider()
{
    dispose();
}

void ASRProvider::_claimSlot()
{
    if (_instance == this) {
        return;
    }
    if (_disposed) {
        throw Exception("ASRProvider has been disposed");
    }
    if (_instance) {
        throw Exception("Only one instance permitted");
    }
    _instance = this;
}

std::shared_ptr<ASRProvider> ASRProvider::instanceOrNew(ASRProviderDependencies dependencies)
{
    if (_instance) {
        return std::shared_ptr<ASRProvider>(std::shared_ptr<void>(), _instance);
    }
    return std::shared_ptr<ASRProvider>(new ASRProvider(std::move(dependencies), Unslotted{}));
}

void ASRProvider::initialize()
{
    _claimSlot();
    _manageAudioSession = false;
    _externalAudio = true;
    _log.info(QStringLiteral("Using external audio source (main app will send chunks)"));
}

void ASRProvider::_dropEngine()
{
    _transcriptSubscription.cancel();
    _processingSubscription.cancel();
    if (auto engine = std::exchange(_engine, nullptr)) {
        engine->dispose();
    }
}

Task<> ASRProvider::initializeSherpa(QString language, SpeechEngine::ProgressCallback onProgress)
{
    _claimSlot();
    const std::uint64_t generation = ++_generation;
    _dropEngine();
    std::shared_ptr<SpeechEngine> engine = _deps.makeEngine();
    _engine = engine;
    std::weak_ptr<bool> alive = _alive;
    const auto superseded = [&] { return alive.expired() || _disposed || generation != _generation; };

    std::exception_ptr failure;
    try {
        co_await engine->initialize(language, onProgress);
    } catch (...) {
        failure = std::current_exception();
    }
    if (superseded()) {
        // A newer call (or dispose) owns the state now and has disposed this engine.
        engine->dispose();
        if (!alive.expired()) {
            _log.info(QStringLiteral("On-device ASR initialization for \"%1\" was superseded").arg(language));
        }
        co_return;
    }
    if (failure) {
        _log.severe(QStringLiteral("Error initializing on-device ASR: %1").arg(describeException(failure)));
        _engine.reset();
        engine->dispose();
        std::rethrow_exception(failure);
    }
    _log.info(QStringLiteral("On-device ASR ready"));
    _transcriptSubscription = engine->decoded().subscribe([this](const DecodedTranscript& t) { _decoded.send(t); });
    _processingSubscription = engine->processing().subscribe([this](const bool& p) { _processing.send(p); });
    if (_listening.value()) {
        engine->listen();
    }
}

void ASRProvider::listen()
{
    _listening.set(true);
    _notFeedingLogged = false;
    _externalChunks = 0;
    if (_engine) {
        _engine->listen();
    }
}

void ASRProvider::stopListening()
{
    _listening.set(false);
    if (_engine) {
        _engine->stopListening();
    }
}

void ASRProvider::feedAudioFromExternal(const QByteArray& pcm16)
{
    if (++_externalChunks == 1) {
        _log.info(QStringLiteral("feedAudioFromExternal: first chunk (ext=%1 sherpa=%2 listening=%3)")
                      .arg(yesNo(_externalAudio), yesNo(_engine != nullptr), yesNo(_listening.value())));
    }
    if (_externalAudio && _engine && _listening.value()) {
        _engine->feedAudio(pcm16);
    }
}

void ASRProvider::reset()
{
    if (_externalAudio) {
        return;
    }
    // Own-microphone capture needs the recording plugin's client, which the desktop build
    // does not use: the engine always selects external audio.
    _log.warning(QStringLiteral("Own microphone capture is not available; use external audio"));
}

Task<std::vector<MicrophoneDevice>> ASRProvider::listMicrophones()
{
    std::unique_ptr<MicrophoneLister> lister = _deps.makeMicrophoneLister ? _deps.makeMicrophoneLister() : nullptr;
    std::weak_ptr<bool> alive = _alive;
    std::vector<MicrophoneDevice> devices;
    try {
        if (!lister) {
            throw Exception("No recorder available");
        }
        std::vector<MicrophoneDevice> listed = co_await lister->listInputDevices();
        devices = std::move(listed);
    } catch (...) {
        if (!alive.expired()) {
            _log.warning(QStringLiteral("Error listing input devices: %1").arg(describeException(std::current_exception())));
        }
        devices.clear();
    }
    co_return devices;
}

void ASRProvider::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    ++_generation;
    _dropEngine();
    _decoded.close();
    _processing.close();
    _listening.dispose();
    if (_instance == this) {
        _instance = nullptr;
    }
}

} // namespace lumro
