/*
 * Builds a speech pipeline from the model files, the library, a voice detector and a recognizer,
 * then forwards listening and audio to it. The slow steps run in turn on the shared speech worker,
 * and after each wait the build checks that the provider is still wanted. Calls that overlap share
 * one build through _initializing. Without a pipeline, listening and audio calls do nothing, while
 * decoded and processing throw.
 */
#include "app/providers/sherpa_onnx_provider.h"

#include "app/platform/sherpa_onnx_api.h"
#include "app/providers/sherpa_transcriber.h"
#include "app/providers/sherpa_vad.h"

namespace lumro {

// _models reads _options, which works because _options is declared before it and so is initialized
// first.
SherpaOnnxProvider::SherpaOnnxProvider(SherpaOnnxProviderOptions options)
    : _options(std::move(options)), _models(_options.modelSettings, _options.modelSources),
      _worker(SherpaTranscriber::speechWorker())
{
}

SherpaOnnxProvider::~SherpaOnnxProvider()
{
    dispose();
}

Task<> SherpaOnnxProvider::initialize(QString language, ProgressCallback onProgress)
{
    // The language of a later call is ignored: the pipeline keeps the one it was built with.
    if (_pipeline) {
        if (onProgress) {
            onProgress(1.0);
        }
        co_return;
    }
    if (_initializing) {
        // One build at a time: a second caller shares the running one's outcome.
        Completer<void> running = *_initializing;
        // Waits on a copy, because the building call empties _initializing before it passes on the
        // outcome.
        co_await running;
        co_return;
    }
    _initializing.emplace();
    Completer<void> done = *_initializing;
    auto alive = _alive.guard();
    std::exception_ptr failure;
    try {
        co_await _initialize(language, onProgress);
    } catch (...) {
        failure = std::current_exception();
    }
    // Emptied before the waiters are told, so that one that answers a failure with another
    // initialize starts a new build instead of joining the finished one.
    if (alive) {
        _initializing.reset();
    }
    if (failure) {
        done.fail(failure);
        std::rethrow_exception(failure);
    }
    done.complete();
}

Task<> SherpaOnnxProvider::_initialize(QString language, ProgressCallback onProgress)
{
    // Limits the segment length for both the detector and the pipeline: 45 becomes 30, 0.2 becomes
    // 1.
    const double maxSegment = std::clamp(_options.maxSegmentDurationSeconds, 1.0, 30.0);
    _log.info(QStringLiteral("Initializing SherpaOnnxProvider (offline Whisper + VAD, maxSegment=%1s)")
                  .arg(QString::number(maxSegment, 'f', 1)));
    auto alive = _alive.guard();
    const auto stillWanted = [&] {
        // alive is tested first, since _disposed may only be read while the provider exists.
        if (!alive || _disposed) {
            throw Exception("SherpaOnnxProvider disposed during initialization");
        }
    };

    co_await _models.ensureModels(onProgress);
    stillWanted();

    const QString libraryPath = _options.libraryPath.isEmpty() ? sherpa::defaultLibraryPath() : _options.libraryPath;
    const QString vadModel = _models.pathFor(QStringLiteral("silero_vad.onnx"));
    // Opening the library and loading the models take a while: off the event loop. (The jobs
    // are built outside the co_await expressions: g++ 12 destroys such a temporary twice.)
    std::function<std::shared_ptr<const sherpa::Api>()> open = [libraryPath] { return sherpa::loadApi(libraryPath); };
    auto api = co_await _worker->run(std::move(open));
    stillWanted();
    // The jobs capture copies and not this, so a job can finish on the worker after the provider
    // is gone.
    std::function<std::shared_ptr<SherpaVAD>()> makeVad = [vadModel, api, maxSegment] {
        return std::make_shared<SherpaVAD>(vadModel, api, maxSegment);
    };
    auto vad = co_await _worker->run(std::move(makeVad));
    stillWanted();
    WhisperRecognizerFiles files{_models.pathFor(_models.encoderFilename()), _models.pathFor(_models.decoderFilename()),
        _models.pathFor(_models.tokensFilename()), language};
    auto transcriber = co_await SherpaTranscriber::create(api, files, _worker);
    stillWanted(); // on a throw both handles are released by their owners going away

    // There is no wait from here on, so dispose cannot come between these assignments.
    _vad = vad;
    _transcriber = transcriber;
    _pipeline = std::make_unique<ASRPipeline>(transcriber, vad, maxSegment);
    _pipeline->markInitialized();
    _log.info(QStringLiteral("SherpaOnnxProvider ready"));
}

void SherpaOnnxProvider::listen()
{
    if (_pipeline) {
        _pipeline->listen();
    }
}

void SherpaOnnxProvider::stopListening()
{
    if (_pipeline) {
        _pipeline->stopListening();
    }
}

void SherpaOnnxProvider::feedAudio(const QByteArray& pcm16)
{
    if (_pipeline) {
        _pipeline->feedAudio(pcm16);
    }
}

Broadcast<DecodedTranscript>& SherpaOnnxProvider::decoded()
{
    if (!_pipeline) {
        throw Exception("SherpaOnnxProvider is not initialized");
    }
    return _pipeline->decoded();
}

Broadcast<bool>& SherpaOnnxProvider::processing()
{
    if (!_pipeline) {
        throw Exception("SherpaOnnxProvider is not initialized");
    }
    return _pipeline->processing();
}

void SherpaOnnxProvider::dispose()
{
    if (_disposed) {
        return;
    }
    // Set first, so that a build still waiting stops at its next check instead of installing a
    // pipeline.
    _disposed = true;
    if (_pipeline) {
        _pipeline->dispose();
    }
    _pipeline.reset();
    _vad.reset();
    _transcriber.reset();
    _log.info(QStringLiteral("SherpaOnnxProvider disposed"));
}

} // namespace lumro
