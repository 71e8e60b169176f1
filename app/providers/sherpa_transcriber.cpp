/*
 * Runs one recognizer of the speech library on a worker thread and turns sample segments into
 * text. The recognizer sits in a shared Handle that each job captures, so it outlives the
 * transcriber while jobs are queued. create builds it on the worker, transcribe queues one decode
 * per segment, and dispose sets a flag at once but queues the destruction behind the earlier jobs.
 * Library errors reach the caller as Exception.
 */
#include "app/providers/sherpa_transcriber.h"

#include <atomic>
#include <cstring>

#include "app/platform/exception.h"
#include "app/platform/sherpa_onnx_checks.h"

namespace lumro {

// Shared by the transcriber and its jobs; it also holds the library's function table for as long
// as a job may call it. The flag is atomic because dispose sets it on the caller's thread while
// jobs read it on the worker.
struct SherpaTranscriber::Handle {
    std::shared_ptr<const sherpa::Api> api;
    const sherpa::OfflineRecognizer* recognizer = nullptr; // touched only on the worker
    std::atomic<bool> disposed{false};
};

namespace {

QString libraryFailure(const char* what)
{
    return QString::fromUtf8(what ? what : "unknown error");
}

} // namespace

std::shared_ptr<WorkerThread> SherpaTranscriber::speechWorker()
{
    // Created on the first call and kept until the process ends; initialization of a local static
    // is thread-safe.
    static const auto worker = std::make_shared<WorkerThread>();
    return worker;
}

SherpaTranscriber::SherpaTranscriber(std::shared_ptr<Handle> handle, std::shared_ptr<WorkerThread> worker)
    : _handle(std::move(handle)), _worker(std::move(worker))
{
}

Task<std::shared_ptr<SherpaTranscriber>> SherpaTranscriber::create(std::shared_ptr<const sherpa::Api> api,
    WhisperRecognizerFiles files, std::shared_ptr<WorkerThread> worker)
{
    // Jobs are built outside the co_await expressions: g++ 12 destroys a temporary closure
    // there twice.
    std::function<std::shared_ptr<Handle>()> build = [api, files]() {
        // Comes first, so that unusable files end in an exception before the library is asked to
        // open them.
        sherpa::checkWhisperModel(files.encoder, files.decoder, files.tokens, files.language);
        // The config holds bare pointers into these arrays, so they must live until
        // CreateOfflineRecognizer returns; temporaries would leave the pointers dangling.
        const QByteArray encoder = files.encoder.toUtf8();
        const QByteArray decoder = files.decoder.toUtf8();
        const QByteArray tokens = files.tokens.toUtf8();
        const QByteArray language = files.language.toUtf8();

        sherpa::OfflineRecognizerConfig config;
        // Fields not set below are thereby zero or null instead of indeterminate.
        std::memset(&config, 0, sizeof config);
        // Must match the rate that transcribe passes with its samples.
        config.feat_config.sample_rate = 16000;
        config.feat_config.feature_dim = 80;
        config.model_config.whisper.encoder = encoder.constData();
        config.model_config.whisper.decoder = decoder.constData();
        config.model_config.whisper.language = language.constData();
        config.model_config.whisper.task = "transcribe";
        config.model_config.whisper.tail_paddings = -1;
        config.model_config.tokens = tokens.constData();
        config.model_config.num_threads = 2;
        config.model_config.debug = 0;
        config.model_config.provider = "cpu";
        config.model_config.model_type = "";
        config.model_config.modeling_unit = "";
        config.model_config.bpe_vocab = "";
        config.lm_config.model = "";
        config.lm_config.scale = 1.0F;
        config.decoding_method = "greedy_search";
        config.max_active_paths = 4;
        config.hotwords_file = "";
        config.hotwords_score = 1.5F;
        config.rule_fsts = "";
        config.rule_fars = "";
        config.blank_penalty = 0.0F;

        auto h = std::make_shared<Handle>();
        h->api = api;
        try {
            h->recognizer = api->CreateOfflineRecognizer(&config);
        } catch (const std::exception& e) {
            throw Exception(QStringLiteral("Failed to create the speech recognizer: %1").arg(libraryFailure(e.what())));
        } catch (...) {
            throw Exception("Failed to create the speech recognizer");
        }
        // The library can also report failure by returning null, without an exception.
        if (!h->recognizer) {
            throw Exception(QStringLiteral("Failed to create the speech recognizer from %1").arg(files.encoder));
        }
        return h;
    };
    auto handle = co_await worker->run(std::move(build));
    co_return std::make_shared<SherpaTranscriber>(std::move(handle), std::move(worker));
}

SherpaTranscriber::~SherpaTranscriber()
{
    dispose();
}

Task<QString> SherpaTranscriber::transcribe(std::vector<float> samples)
{
    // Tested before the length, so a disposed recognizer throws even for a segment too short to
    // decode.
    if (_handle->disposed) {
        throw Exception("The speech recognizer has been disposed");
    }
    // At 16000 samples a second, 400 samples are 25 ms: 399 give "" without using the worker, 400
    // are decoded.
    if (samples.size() < std::size_t(kMinDecodeSamples)) {
        co_return QString();
    }
    // The job holds the handle and not this, so the transcriber may be destroyed while the job
    // waits in the queue.
    auto handle = _handle;
    std::function<QString()> decode = [handle, samples = std::move(samples)]() {
        // Checked again on the worker, because dispose may have been called after this job was
        // queued.
        if (handle->disposed || !handle->recognizer) {
            throw Exception("The speech recognizer has been disposed");
        }
        const sherpa::Api& api = *handle->api;
        // Declared outside the try block so that the handlers can release it.
        const sherpa::OfflineStream* stream = nullptr;
        try {
            stream = api.CreateOfflineStream(handle->recognizer);
            if (!stream) {
                throw Exception("The speech library gave no stream");
            }
            api.AcceptWaveformOffline(stream, 16000, samples.data(), int32_t(samples.size()));
            api.DecodeOfflineStream(handle->recognizer, stream);
            const sherpa::OfflineRecognizerResult* result = api.GetOfflineStreamResult(stream);
            // Copied before the result is destroyed, because the text belongs to the result.
            QString decoded = result && result->text ? QString::fromUtf8(result->text) : QString();
            api.DestroyOfflineRecognizerResult(result);
            // The variable is nulled before the call, so a throw from the call does not make a
            // handler destroy the same stream again.
            api.DestroyOfflineStream(std::exchange(stream, nullptr));
            return decoded;
        } catch (const Exception&) {
            // Already worded for the caller, so it passes unchanged; the handlers below put their
            // own message around other errors.
            api.DestroyOfflineStream(stream);
            throw;
        } catch (const std::exception& e) {
            api.DestroyOfflineStream(stream);
            throw Exception(QStringLiteral("Speech recognition failed: %1").arg(libraryFailure(e.what())));
        } catch (...) {
            api.DestroyOfflineStream(stream);
            throw Exception("Speech recognition failed");
        }
    };
    const QString text = co_await _worker->run(std::move(decode));
    co_return text.trimmed();
}

void SherpaTranscriber::dispose()
{
    // Only the first call finds false and goes on, so the destructor may follow an explicit
    // dispose without queuing a second destruction.
    if (_handle->disposed.exchange(true)) {
        return;
    }
    // Behind any decode still running or queued, which see the flag and leave it alone.
    _worker->post([handle = _handle] {
        // Runs on the worker, the one thread that touches the recognizer. The captured handle
        // keeps the recognizer and the function table available even if the transcriber is already
        // gone.
        if (auto* recognizer = std::exchange(handle->recognizer, nullptr)) {
            handle->api->DestroyOfflineRecognizer(recognizer);
        }
    });
}

} // namespace lumro
