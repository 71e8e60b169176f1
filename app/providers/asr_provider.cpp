/*
 * Connects an audio source, either chunks pushed in by the caller or a recorder it opens itself,
 * to a speech engine and forwards the engine's transcripts and processing state on its own
 * streams. One object at a time may hold the static slot; initialize, initializeSherpa and reset
 * claim it before they change anything. The engine and the microphone are set up separately, and
 * audio flows once an engine is present and listening is on. Coroutines here can outlast the state
 * they started with, so they compare tokens, flags or pointers after waiting.
 */
#include "app/providers/asr_provider.h"

#include "app/providers/sherpa_onnx_provider.h"
#include "app/services/microphone_service.h"

namespace lumro {

// Does not own the object: it is set when the slot is claimed and cleared in dispose, which the
// destructor also calls.
ASRProvider* ASRProvider::_instance = nullptr;

namespace {

// The first device with the preferred id, else with the preferred label (when one is set).
std::optional<InputDevice> matchPreferred(const std::vector<InputDevice>& devices,
    const std::optional<PreferredMicrophone>& preferred)
{
    if (!preferred) {
        return std::nullopt;
    }
    // The whole list is searched by id before any label is considered, so a device with the same
    // label cannot win over the exact one.
    for (const auto& d : devices) {
        if (d.id == preferred->id) {
            return d;
        }
    }
    if (!preferred->label.isEmpty()) {
        for (const auto& d : devices) {
            if (d.label == preferred->label) {
                return d;
            }
        }
    }
    return std::nullopt;
}

// The recorder's devices, or the failure that kept it from listing them.
struct DeviceListing {
    std::optional<std::vector<InputDevice>> devices;
    std::exception_ptr failure;
};

// Returns the failure as a value, so a caller can check that it still exists before it logs. The
// recorder is taken by value, which keeps it alive during the wait.
Task<DeviceListing> listDevices(std::shared_ptr<AudioRecorder> recorder)
{
    DeviceListing out;
    try {
        if (!recorder) {
            throw Exception("No recording plugin available");
        }
        std::vector<InputDevice> listed = co_await recorder->listInputDevices();
        out.devices = std::move(listed);
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

// Stops a recorder that is being let go; a failure to stop it changes nothing.
Task<> stopAndRelease(std::shared_ptr<AudioRecorder> recorder)
{
    try {
        co_await recorder->stop();
    } catch (...) {
    }
}

} // namespace

ASRProvider::ASRProvider(ASRProviderDependencies dependencies) : ASRProvider(std::move(dependencies), Unslotted{})
{
    // If this throws, the destructor still runs, because the delegated constructor has completed.
    // Its dispose leaves the slot alone when another object holds it.
    _claimSlot();
}

ASRProvider::ASRProvider(ASRProviderDependencies dependencies, Unslotted) : _deps(std::move(dependencies))
{
    // Defaults fill in just the functions the caller left empty.
    if (!_deps.makeEngine) {
        _deps.makeEngine = [] { return std::make_unique<SherpaOnnxProvider>(); };
    }
    if (!_deps.makeRecorder) {
        _deps.makeRecorder = [] { return audio::makeRecorder(); };
    }
    if (!_deps.preferredMicrophone) {
        _deps.preferredMicrophone = [] { return MicrophoneService::get(); };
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
    // A disposed object has given up the slot and may not take it again, even when it is free.
    if (_disposed) {
        throw Exception("ASRProvider has been disposed");
    }
    if (_instance) {
        throw Exception("Only one instance permitted");
    }
    _instance = this;
}

std::shared_ptr<ASRProvider> ASRProvider::create(ASRProviderDependencies dependencies)
{
    return std::make_shared<ASRProvider>(std::move(dependencies));
}

std::shared_ptr<ASRProvider> ASRProvider::instanceOrNew(ASRProviderDependencies dependencies)
{
    if (_instance) {
        // The lock yields null when the slot's holder is not owned by a shared_ptr or is already
        // being destroyed. The object made below then holds no slot, and its first claim throws
        // for as long as the other keeps it. When a live one is returned, the dependencies passed
        // in go unused.
        if (std::shared_ptr<ASRProvider> live = _instance->weak_from_this().lock()) {
            return live;
        }
    }
    return std::shared_ptr<ASRProvider>(new ASRProvider(std::move(dependencies), Unslotted{}));
}

void ASRProvider::initialize()
{
    _claimSlot();
    _manageAudioSession = false;
    // From here on reset returns at once, so no recorder is opened beside the external source.
    _externalAudio = true;
    _log.info(QStringLiteral("Using external audio source (main app will send chunks)"));
}

void ASRProvider::_dropEngine()
{
    // Cancelled before the engine is disposed, so nothing it sends while shutting down is
    // forwarded.
    _transcriptSubscription.cancel();
    _processingSubscription.cancel();
    if (auto engine = std::exchange(_engine, nullptr)) {
        engine->dispose();
    }
}

Task<> ASRProvider::initializeSherpa(QString language, SpeechEngine::ProgressCallback onProgress)
{
    _claimSlot();
    // If a call numbered 1 is waiting when another takes number 2, the second disposes the first
    // one's engine. On resuming, the first sees that 1 is no longer current and leaves the new
    // state alone.
    const std::uint64_t generation = ++_generation;
    _dropEngine();
    std::shared_ptr<SpeechEngine> engine = _deps.makeEngine();
    // Stored before the wait, so listen, stopListening, audio and dispose reach the engine while
    // it is still initializing.
    _engine = engine;
    auto alive = _alive.guard();
    // The token has to be tested first, since the other two conditions read members of an object
    // that may be gone.
    const auto superseded = [&] { return !alive || _disposed || generation != _generation; };

    std::exception_ptr failure;
    try {
        co_await engine->initialize(language, onProgress);
    } catch (...) {
        failure = std::current_exception();
    }
    // The engine is disposed a second time on this path, so an engine's dispose has to tolerate
    // repeated calls.
    if (superseded()) {
        // A newer call (or dispose) owns the state now and has disposed this engine.
        engine->dispose();
        if (alive) {
            _log.info(QStringLiteral("On-device ASR initialization for \"%1\" was superseded").arg(language));
        }
        co_return;
    }
    if (failure) {
        _log.severe(QStringLiteral("Error initializing on-device ASR: %1").arg(describeException(failure)));
        // The generation is still current, so _engine is this very engine and clearing it cannot
        // drop a newer one.
        _engine.reset();
        engine->dispose();
        std::rethrow_exception(failure);
    }
    _log.info(QStringLiteral("On-device ASR ready"));
    // Subscribed after success, so nothing the engine sends during initialization is forwarded.
    _transcriptSubscription = engine->decoded().subscribe([this](const DecodedTranscript& t) { _decoded.send(t); });
    _processingSubscription = engine->processing().subscribe([this](const bool& p) { _processing.send(p); });
    if (_listening.value()) {
        engine->listen();
    }
}

void ASRProvider::listen()
{
    // Recorded even without an engine; initializeSherpa starts the engine later if the flag is
    // still set.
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
    // Counts refused chunks too, so the first one after each listen is logged with the flags that
    // decide its fate.
    if (++_externalChunks == 1) {
        _log.info(QStringLiteral("feedAudioFromExternal: first chunk (ext=%1 sherpa=%2 listening=%3)")
                      .arg(boolText(_externalAudio), boolText(_engine != nullptr), boolText(_listening.value())));
    }
    if (_externalAudio && _engine && _listening.value()) {
        _engine->feedAudio(pcm16);
    }
}

void ASRProvider::_dropRecorder()
{
    _recorderSubscription.cancel();
    if (auto recorder = std::exchange(_recorder, nullptr)) {
        // Detached because dispose and the destructor cannot wait. The task owns the recorder
        // until its stop has ended.
        startDetached(stopAndRelease(std::move(recorder)));
    }
}

Task<> ASRProvider::reset()
{
    if (_externalAudio) {
        co_return;
    }
    _claimSlot();
    // The old recorder is let go before a new one is made, so if making it fails none is left.
    _dropRecorder();
    std::unique_ptr<AudioRecorder> made = _deps.makeRecorder();
    if (!made) {
        throw Exception("No recording plugin available");
    }
    _recorder = std::move(made);
    auto alive = _alive.guard();
    const RecordConfig config = co_await getConfig();
    if (!alive || _disposed) {
        co_return;
    }
    co_await _startMicrophoneStream(config);
    if (!alive || _disposed) {
        co_return;
    }
    // Goes through listen again, so the engine begins the new stream with fresh state.
    if (_listening.value()) {
        listen();
    }
}

Task<RecordConfig> ASRProvider::getConfig()
{
    auto alive = _alive.guard();
    const std::optional<PreferredMicrophone> preferred = co_await _deps.preferredMicrophone();
    RecordConfig config; // 16-bit PCM, 16 kHz, mono, 128 kbit/s, no gain, echo cancelled
    const DeviceListing listing = co_await listDevices(_recorder);
    const auto& devices = listing.devices;
    const auto& failure = listing.failure;
    if (!alive) {
        co_return config;
    }
    if (!devices) {
        _log.warning(QStringLiteral("Error getting input devices, using default config: %1")
                         .arg(describeException(failure)));
        // Without a list the preference cannot be checked, so it is passed on as it is.
        if (preferred) {
            config.deviceId = preferred->id;
            config.deviceLabel = preferred->label;
        }
        co_return config;
    }
    std::optional<InputDevice> chosen = matchPreferred(*devices, preferred);
    if (!chosen && !devices->empty()) {
        static const char* const builtIn[] = {"iPhone Microphone", "iPad Microphone", "MicrophoneBuiltIn"};
        for (const auto& d : *devices) {
            // Matches part of the label, case-sensitively, and the order of the devices decides,
            // not that of the names. If none matches, the first device is taken.
            if (std::any_of(std::begin(builtIn), std::end(builtIn),
                    [&](const char* name) { return d.label.contains(QLatin1String(name)); })) {
                chosen = d;
                break;
            }
        }
        if (!chosen) {
            chosen = devices->front();
        }
    }
    QStringList labels;
    for (const auto& d : *devices) {
        labels << d.label;
    }
    _log.info(QStringLiteral("Available devices : ") + labels.join(QLatin1Char(',')));
    _log.info(QStringLiteral("Using device : %1 (preferred=%2), manageSession %3")
                  .arg(chosen ? chosen->label : QStringLiteral("none"), preferred ? preferred->label : QString(),
                      boolText(_manageAudioSession)));
    // With an empty list nothing is chosen and the config names no device, even if one is
    // preferred.
    if (chosen) {
        config.deviceId = chosen->id;
        config.deviceLabel = chosen->label;
    }
    co_return config;
}

Task<> ASRProvider::_startMicrophoneStream(RecordConfig config)
{
    std::shared_ptr<AudioRecorder> recorder = _recorder;
    auto alive = _alive.guard();
    std::shared_ptr<AudioChunkStream> stream = co_await recorder->startStream(config);
    // Another reset may have replaced the recorder during the wait; listening to the old stream
    // would then overwrite the subscription of the new one.
    if (!alive || _disposed || recorder != _recorder) {
        co_return;
    }
    _micChunks = 0;
    _notFeedingLogged = false;
    // The handlers hold a plain this. That works because _dropRecorder cancels the subscription,
    // and dispose calls it before the object goes.
    _recorderSubscription = stream->listen([this](const QByteArray& chunk) { _onMicChunk(chunk); },
        [this](const QString& error) { _log.severe(QStringLiteral("Mic stream error: %1").arg(error)); },
        [this] { _log.info(QStringLiteral("Mic stream ended (received %1 chunks total)").arg(_micChunks)); });
    _log.info(QStringLiteral("Mic stream started, listening for data"));
}

void ASRProvider::_onMicChunk(const QByteArray& chunk)
{
    if (++_micChunks == 1) {
        _log.info(QStringLiteral("Mic stream: first chunk received (%1 bytes)").arg(chunk.size()));
    }
    if (_listening.value() && _engine) {
        _engine->feedAudio(chunk);
        // Rearms the message below, which appears once per pause and not before the eleventh
        // chunk, so a short delay at the start is not logged.
        _notFeedingLogged = false;
    } else if (_micChunks > 10 && !_notFeedingLogged) {
        _notFeedingLogged = true;
        _log.info(QStringLiteral("Mic receiving data but not feeding: listening=%1 sherpaReady=%2")
                      .arg(boolText(_listening.value()), boolText(_engine != nullptr)));
    }
}

Task<std::vector<InputDevice>> ASRProvider::listMicrophones()
{
    // The current recorder, or a temporary one released afterwards.
    std::shared_ptr<AudioRecorder> recorder = _recorder ? _recorder : std::shared_ptr<AudioRecorder>(_deps.makeRecorder());
    auto alive = _alive.guard();
    DeviceListing listing = co_await listDevices(recorder);
    if (!listing.devices) {
        if (alive) {
            _log.warning(QStringLiteral("Error listing input devices: %1").arg(describeException(listing.failure)));
        }
        // A failure looks the same to the caller as having no devices; the difference is found in
        // the log.
        co_return std::vector<InputDevice>{};
    }
    std::vector<InputDevice> devices = std::move(*listing.devices);
    co_return devices;
}

void ASRProvider::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    // Makes an initializeSherpa call that is still waiting count as superseded when it resumes.
    ++_generation;
    _dropRecorder();
    _dropEngine();
    _decoded.close();
    _processing.close();
    _listening.dispose();
    // An object that never claimed the slot is disposed as well, and must not clear it for the
    // holder.
    if (_instance == this) {
        _instance = nullptr;
    }
}

} // namespace lumro
