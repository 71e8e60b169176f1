// The speech-recognition front end the pipeline engine owns. It (re)builds the recognition
// stack for a transcription language, re-publishes its transcripts and processing values on
// streams that survive a rebuild, keeps the listening state, takes audio from outside, and
// lists the input devices.
//
// At most one instance holding a recognition stack lives in the process (the slot). The
// instance instanceOrNew() makes only to list microphones does not hold it. The engine builds
// its instance with create(), so that instanceOrNew() can share ownership of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "app/models/decoded_transcript.h"
#include "app/models/preferred_microphone.h"
#include "app/platform/async.h"
#include "app/platform/audio_recorder.h"
#include "app/platform/broadcast.h"
#include "app/platform/logging.h"
#include "app/platform/observable.h"
#include "app/providers/speech_parts.h"

namespace lumro {

struct ASRProviderDependencies {
    // A new, uninitialised recognition stack; unset: SherpaOnnxProvider with its defaults.
    std::function<std::unique_ptr<SpeechEngine>()> makeEngine;
    // A new recording plugin client; unset (or returning none): no devices, no own microphone.
    std::function<std::unique_ptr<AudioRecorder>()> makeRecorder;
    // The preferred input device; unset: MicrophoneService::get.
    std::function<Task<std::optional<PreferredMicrophone>>()> preferredMicrophone;
};

class ASRProvider : public std::enable_shared_from_this<ASRProvider> {
public:
    // Takes the single-instance slot; fails with "Only one instance permitted" when it is taken.
    explicit ASRProvider(ASRProviderDependencies dependencies = {});
    // Disposes (and so frees the slot) when dispose was not called.
    ~ASRProvider();
    ASRProvider(const ASRProvider&) = delete;
    ASRProvider& operator=(const ASRProvider&) = delete;

    // A new instance holding the slot, owned by shared pointers.
    [[nodiscard]] static std::shared_ptr<ASRProvider> create(ASRProviderDependencies dependencies = {});
    // A handle that owns what it points to: the live instance when it was made by create()
    // (it stays valid after its other owners let it go), else a new one that does not hold
    // the slot until it builds a recognition stack.
    [[nodiscard]] static std::shared_ptr<ASRProvider> instanceOrNew(ASRProviderDependencies dependencies = {});

    // Selects external audio (the engine's mode).
    void initialize();
    // (Re)builds the recognition stack for the language code ("" detects the language).
    // A call overtaken by a newer one completes without touching the newer stack.
    Task<> initializeSherpa(QString language, SpeechEngine::ProgressCallback onProgress = {});
    void listen();
    void stopListening();
    void feedAudioFromExternal(const QByteArray& pcm16);
    // Restarts the own microphone stream with the preferred device; nothing in external mode.
    Task<> reset();
    // The recording configuration for the preferred (or a built-in) device.
    Task<RecordConfig> getConfig();
    // The input devices; empty when they cannot be listed.
    Task<std::vector<InputDevice>> listMicrophones();
    void dispose();

    [[nodiscard]] Broadcast<DecodedTranscript>& decoded() { return _decoded; }
    [[nodiscard]] Broadcast<bool>& processing() { return _processing; }
    [[nodiscard]] Observable<bool>& listeningNotifier() { return _listening; }
    [[nodiscard]] bool hasEngine() const { return _engine != nullptr; }
    [[nodiscard]] bool isExternalAudio() const { return _externalAudio; }

private:
    struct Unslotted {};
    ASRProvider(ASRProviderDependencies dependencies, Unslotted);
    void _claimSlot();
    void _dropEngine();
    void _dropRecorder();
    Task<> _startMicrophoneStream(RecordConfig config);
    void _onMicChunk(const QByteArray& chunk);

    static ASRProvider* _instance;

    Logger _log{QStringLiteral("ASRProvider")};
    ASRProviderDependencies _deps;
    std::shared_ptr<SpeechEngine> _engine;
    std::shared_ptr<AudioRecorder> _recorder;
    Subscription _recorderSubscription;
    Subscription _transcriptSubscription;
    Subscription _processingSubscription;
    Broadcast<DecodedTranscript> _decoded;
    Broadcast<bool> _processing;
    Observable<bool> _listening{false};
    bool _externalAudio = false;
    bool _manageAudioSession = true;
    bool _disposed = false;
    std::uint64_t _generation = 0;
    int _externalChunks = 0;
    int _micChunks = 0;
    bool _notFeedingLogged = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace lumro
