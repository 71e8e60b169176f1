// Speech costs on the real library: voice activity per 512-sample window, the recognizer's
// real-time factor, and the longest event-loop stall while a 10 s segment is transcribed.
// The recognizer is the tiny Whisper-shaped model made at start (no real weights ship here),
// so its figures measure the library's and the pipeline's own overhead.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include "app/platform/sherpa_onnx_api.h"
#include "app/providers/asr_pipeline.h"
#include "app/providers/sherpa_transcriber.h"
#include "app/providers/sherpa_vad.h"
#include "tests/support/run_task.h"
#include "tests/support/speech_samples.h"

using namespace lumro;

namespace {

struct Material {
    QTemporaryDir dir;
    std::shared_ptr<const sherpa::Api> api = sherpa::loadApi(QStringLiteral(LUMRO_SPEECH_LIBRARY));
    QByteArray speech; // one spoken sentence, PCM16
    std::vector<float> tenSeconds;
    WhisperRecognizerFiles files;

    Material()
    {
        speech = test::speakPcm16("roll for initiative, the goblins attack", dir.path());
        QByteArray ten;
        while (ten.size() < 10 * 16000 * 2) {
            ten += speech;
        }
        ten.truncate(10 * 16000 * 2);
        for (qsizetype i = 0; i + 1 < ten.size(); i += 2) {
            tenSeconds.push_back(float(qint16(quint8(ten[i]) | (quint8(ten[i + 1]) << 8))) / 32768.0F);
        }
        test::makeTinyWhisper(QStringLiteral(LUMRO_PYTHON), QStringLiteral(LUMRO_TINY_WHISPER_SCRIPT), dir.path());
        files = {dir.path() + "/encoder.onnx", dir.path() + "/decoder.onnx", dir.path() + "/tokens.txt", ""};
    }
    static Material& get()
    {
        static Material m;
        return m;
    }
};

void BM_VadPerWindow(benchmark::State& state)
{
    auto& m = Material::get();
    SherpaVAD vad(QStringLiteral(LUMRO_SILERO_MODEL), m.api);
    const auto& audio = m.tenSeconds;
    std::size_t at = 0;
    QElapsedTimer wall;
    wall.start();
    for (auto _ : state) {
        if (at + 512 > audio.size()) {
            at = 0;
        }
        vad.acceptWaveform(audio.data() + at, 512);
        benchmark::DoNotOptimize(vad.isSpeechDetected());
        at += 512;
    }
    // time spent per second of audio (one window is 32 ms)
    state.counters["share_of_real_time"] = double(wall.nsecsElapsed()) / 1e9 / (double(state.iterations()) * 0.032);
}
BENCHMARK(BM_VadPerWindow)->Unit(benchmark::kMicrosecond);

void BM_DecodeRealTimeFactor(benchmark::State& state)
{
    auto& m = Material::get();
    auto transcriber = test::runTask(SherpaTranscriber::create(m.api, m.files, SherpaTranscriber::speechWorker()));
    QElapsedTimer wall;
    wall.start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::runTask(transcriber->transcribe(m.tenSeconds)));
    }
    // seconds of decoding per second of audio
    state.counters["real_time_factor"] = double(wall.nsecsElapsed()) / 1e9 / (double(state.iterations()) * 10.0);
}
BENCHMARK(BM_DecodeRealTimeFactor)->Unit(benchmark::kMillisecond);

// Feeds 10 s of speech in 100 ms chunks, then transcribes it, while a 1 ms timer on the
// event loop notes the longest gap between its ticks.
void BM_LoopStallDuringTenSecondSegment(benchmark::State& state)
{
    auto& m = Material::get();
    double worstMs = 0;
    for (auto _ : state) {
        auto transcriber = test::runTask(SherpaTranscriber::create(m.api, m.files, SherpaTranscriber::speechWorker()));
        auto vad = std::make_shared<SherpaVAD>(QStringLiteral(LUMRO_SILERO_MODEL), m.api);
        ASRPipeline pipeline(transcriber, vad);
        pipeline.markInitialized();
        pipeline.listen();
        bool done = false;
        auto sub = pipeline.decoded().subscribe([&](const DecodedTranscript&) { done = true; });

        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            longest = std::max(longest, clock.nsecsElapsed() - last);
            last = clock.nsecsElapsed();
        });
        tick.start(1);
        QByteArray pcm(qsizetype(m.tenSeconds.size() * 2), '\0');
        for (std::size_t i = 0; i < m.tenSeconds.size(); ++i) {
            const auto s = qint16(m.tenSeconds[i] * 32768.0F);
            pcm[qsizetype(2 * i)] = char(s & 0xff);
            pcm[qsizetype(2 * i + 1)] = char((s >> 8) & 0xff);
        }
        last = clock.nsecsElapsed();
        for (qsizetype at = 0; at < pcm.size(); at += 3200) {
            pipeline.feedAudio(pcm.mid(at, 3200));
            QCoreApplication::processEvents();
        }
        pipeline.stopListening();
        while (!done && clock.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        tick.stop();
        worstMs = std::max(worstMs, double(longest) / 1e6);
        pipeline.dispose();
    }
    state.counters["max_loop_stall_ms"] = worstMs;
}
BENCHMARK(BM_LoopStallDuringTenSecondSegment)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
