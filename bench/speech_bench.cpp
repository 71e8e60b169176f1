// Speech costs on the real library: voice activity per 512-sample window, the recognizer's
// real-time factor, and the longest event-loop stall while a 10 s segment is transcribed.
// The recognizer is the tiny Whisper-shaped model made at start (no real weights ship here),
// so its figures measure the library's and the pipeline's own overhead.
//
// The Small* rows use a Whisper-small-shaped pair of random weights (bench/make_small_whisper.py,
// made once into the build folder, about 370 MB), which costs what the real model costs:
// load time and memory, one decode, the end of a line fed at real time to its transcript,
// and the backlog under two minutes of talk.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>

#include "app/platform/channel_clients.h"
#include "app/platform/sherpa_onnx_api.h"
#include "app/providers/asr_pipeline.h"
#include "app/providers/sherpa_transcriber.h"
#include "app/providers/sherpa_vad.h"
#include "plugins/audio_recorder_plugin.h"
#include "tests/support/plugin_channels.h"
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

double mean(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v) {
        sum += x;
    }
    return v.empty() ? 0 : sum / double(v.size());
}

double largest(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Runs the event loop until done() while a 1 ms timer notes the longest gap between ticks.
class LoopWatch {
public:
    LoopWatch()
    {
        _clock.start();
        _tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_tick, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            _longest = std::max(_longest, now - _last);
            _last = now;
        });
        _last = _clock.nsecsElapsed();
        _tick.start(1);
    }
    template <class Done>
    void runUntil(Done done, qint64 timeoutMs = 600000)
    {
        while (!done() && _clock.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    [[nodiscard]] double msNow() const { return double(_clock.nsecsElapsed()) / 1e6; }
    [[nodiscard]] double longestMs() const { return double(_longest) / 1e6; }
    // Forgets the gaps so far (the set-up's).
    void restartStalls()
    {
        _last = _clock.nsecsElapsed();
        _longest = 0;
    }

private:
    QElapsedTimer _clock;
    QTimer _tick;
    qint64 _last = 0;
    qint64 _longest = 0;
};

// The recording plugin on a pipe source of its own fed at real time, 10 ms every 10 ms: how
// often chunks reach the app, and the longest wait between two (the detector cannot see
// audio sooner). Needs PulseAudio (scripts/bench starts it).
void BM_CaptureChunkPeriod(benchmark::State& state)
{
    const QString fifo = QStringLiteral("/tmp/lumro-bench-mic-%1.fifo").arg(QCoreApplication::applicationPid());
    QProcess load;
    load.start(QStringLiteral("pactl"),
        {"load-module", "module-pipe-source", "source_name=lumro_bench_mic", "file=" + fifo, "format=s16le", "rate=16000",
            "channels=1"});
    load.waitForFinished();
    const QString module = QString::fromUtf8(load.readAllStandardOutput()).trimmed();
    if (load.exitCode() != 0 || module.isEmpty()) {
        state.SkipWithError("no PulseAudio to load a pipe source into");
        return;
    }
    {
        test::PluginChannels channels(AudioRecorderPluginRegisterWithRegistrar, kAudioRecorderPluginName);
        ChannelAudioRecorder recorder(borrowedMessenger(channels.app()));
        RecordConfig config;
        config.deviceId = QStringLiteral("lumro_bench_mic");
        const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        std::vector<double> gaps;
        double bytes = 0;
        for (auto _ : state) {
            auto stream = test::runTask(recorder.startStream(config));
            LoopWatch watch;
            double last = -1;
            auto sub = stream->listen(
                [&](const QByteArray& c) {
                    const double now = watch.msNow();
                    if (last >= 0) {
                        gaps.push_back(now - last);
                        bytes += double(c.size());
                    }
                    last = now;
                },
                {}, {});
            const QByteArray tenMs(320, '\x10');
            const double start = watch.msNow();
            for (int i = 1; i <= 300; ++i) {
                watch.runUntil([&] { return watch.msNow() >= start + i * 10.0; });
                (void)!::write(fd, tenMs.constData(), std::size_t(tenMs.size()));
            }
            test::runTask(recorder.stop());
        }
        ::close(fd);
        std::sort(gaps.begin(), gaps.end());
        state.counters["chunk_period_ms"] = mean(gaps);
        state.counters["chunk_period_p95_ms"] = gaps.empty() ? 0 : gaps[gaps.size() * 95 / 100];
        state.counters["chunk_ms"] = gaps.empty() ? 0 : bytes / double(gaps.size()) / 32.0;
    }
    QProcess::execute(QStringLiteral("pactl"), {"unload-module", module});
    QFile::remove(fifo);
}
BENCHMARK(BM_CaptureChunkPeriod)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// ---- Whisper-small-shaped model ----

double residentMiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    return 0;
}

// The pair, made on first use into the build folder and kept there (remove the folder to
// make it again).
WhisperRecognizerFiles smallModel(const QString& language)
{
    static const QString dir = [] {
        const QString d = QStringLiteral(LUMRO_SMALL_WHISPER_DIR);
        if (!QFileInfo::exists(d + "/tokens.txt")) {
            QDir().mkpath(d);
            test::makeTinyWhisper(QStringLiteral(LUMRO_PYTHON), QStringLiteral(LUMRO_SMALL_WHISPER_SCRIPT), d);
        }
        return d;
    }();
    return {dir + "/encoder.onnx", dir + "/decoder.onnx", dir + "/tokens.txt", language};
}

Task<> into(Task<QString> task, std::optional<QString>* out)
{
    *out = co_await std::move(task);
}

QString decodeWatched(SegmentTranscriber& transcriber, std::vector<float> samples, LoopWatch& watch)
{
    std::optional<QString> text;
    startDetached(into(transcriber.transcribe(std::move(samples)), &text));
    watch.runUntil([&] { return text.has_value(); });
    return text.value_or(QString());
}

int wordsIn(const QString& text)
{
    return int(text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size());
}

std::shared_ptr<SherpaTranscriber> loadSmall(const QString& language)
{
    return test::runTask(SherpaTranscriber::create(Material::get().api, smallModel(language),
        SherpaTranscriber::speechWorker()));
}

// Loading the pair, and resident memory before, after loading and after a 10 s decode.
void BM_SmallLoadAndMemory(benchmark::State& state)
{
    auto& m = Material::get();
    (void)smallModel(QString());
    const double before = residentMiB();
    double loadS = 0, loaded = 0, decoded = 0;
    for (auto _ : state) {
        QElapsedTimer wall;
        wall.start();
        auto transcriber = loadSmall(QStringLiteral("t15"));
        loadS += double(wall.nsecsElapsed()) / 1e9;
        loaded = std::max(loaded, residentMiB());
        LoopWatch watch;
        (void)decodeWatched(*transcriber, m.tenSeconds, watch);
        decoded = std::max(decoded, residentMiB());
        transcriber->dispose();
    }
    state.counters["load_s"] = loadS / double(state.iterations());
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_loaded_MiB"] = loaded;
    state.counters["rss_after_decode_MiB"] = decoded;
}
BENCHMARK(BM_SmallLoadAndMemory)->Unit(benchmark::kMillisecond)->Iterations(2);

// One decode of {seconds} of audio that yields {tokens} text tokens, on the worker, with the
// event loop's longest stall meanwhile.
void BM_SmallDecode(benchmark::State& state)
{
    auto& m = Material::get();
    const auto seconds = std::size_t(state.range(0));
    const auto tokens = int(state.range(1));
    auto transcriber = loadSmall(QStringLiteral("t%1").arg(tokens));
    std::vector<float> audio;
    while (audio.size() < seconds * 16000) {
        audio.insert(audio.end(), m.tenSeconds.begin(), m.tenSeconds.end());
    }
    audio.resize(seconds * 16000);
    double stall = 0;
    int words = 0;
    for (auto _ : state) {
        LoopWatch watch;
        words = wordsIn(decodeWatched(*transcriber, audio, watch));
        stall = std::max(stall, watch.longestMs());
    }
    transcriber->dispose();
    state.counters["tokens"] = words;
    state.counters["max_loop_stall_ms"] = stall;
}
BENCHMARK(BM_SmallDecode)
    ->Args({2, 9})
    ->Args({2, 12})
    ->Args({6, 15})
    ->Args({10, 15})
    ->Args({10, 40})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// What the pipeline hands the recognizer and when the detector closes a segment.
class CountingTranscriber final : public SegmentTranscriber {
public:
    explicit CountingTranscriber(std::shared_ptr<SegmentTranscriber> inner) : _inner(std::move(inner)) {}
    Task<QString> transcribe(std::vector<float> samples) override
    {
        audioSeconds.push_back(double(samples.size()) / 16000.0);
        QElapsedTimer wall;
        wall.start();
        QString text = co_await _inner->transcribe(std::move(samples));
        decodeSeconds.push_back(double(wall.nsecsElapsed()) / 1e9);
        co_return text;
    }
    void dispose() override { _inner->dispose(); }
    std::vector<double> audioSeconds;
    std::vector<double> decodeSeconds;

private:
    std::shared_ptr<SegmentTranscriber> _inner;
};

class FlipDetector final : public SpeechDetector {
public:
    FlipDetector(std::shared_ptr<SpeechDetector> inner, const LoopWatch& watch) : _inner(std::move(inner)), _watch(watch) {}
    void acceptWaveform(const float* samples, int count) override
    {
        _inner->acceptWaveform(samples, count);
        const bool now = _inner->isSpeechDetected();
        if (_speech && !now) {
            closedAtMs.push_back(_watch.msNow());
        }
        _speech = now;
    }
    [[nodiscard]] bool isSpeechDetected() const override { return _inner->isSpeechDetected(); }
    void reset() override { _inner->reset(); }
    void flush() override { _inner->flush(); }
    void drain() override { _inner->drain(); }
    void dispose() override { _inner->dispose(); }
    std::vector<double> closedAtMs;

private:
    std::shared_ptr<SpeechDetector> _inner;
    const LoopWatch& _watch;
    bool _speech = false;
};

// Talk as PCM16 and where each line's speech ends (the last sample above a small level).
struct Talk {
    QByteArray pcm;
    std::vector<double> lineEndsS;

    void line(const QByteArray& spoken)
    {
        const auto* s = reinterpret_cast<const qint16*>(spoken.constData());
        qsizetype last = spoken.size() / 2 - 1;
        while (last > 0 && std::abs(int(s[last])) < 300) {
            --last;
        }
        lineEndsS.push_back(double(pcm.size() / 2 + last + 1) / 16000.0);
        pcm += spoken;
    }
    void pause(double seconds) { pcm += test::silencePcm16(seconds); }
};

struct RoadResult {
    std::vector<double> arrivalS; // each transcript's arrival since the start of the talk
    std::vector<double> lagS;     // and after the end of the last line it covers
    std::vector<double> closeS;   // the detector closing after the end of each line
    double stallMs = 0;
    double lastAfterTalkS = 0; // the last transcript after the end of the last line
    std::size_t decodes = 0;
    double audioDecodedS = 0;
    double decodeMeanS = 0;
};

// Feeds the talk at real time in chunks of chunkMs (100 ms unless given) through the
// detector, the pipeline and the recognizer, and waits for every transcript.
RoadResult feedAtRealTime(const Talk& talk, std::shared_ptr<SegmentTranscriber> transcriber, int chunkMs = 100)
{
    auto& m = Material::get();
    LoopWatch watch;
    auto counting = std::make_shared<CountingTranscriber>(std::move(transcriber));
    auto detector =
        std::make_shared<FlipDetector>(std::make_shared<SherpaVAD>(QStringLiteral(LUMRO_SILERO_MODEL), m.api), watch);
    ASRPipeline pipeline(counting, detector);
    pipeline.markInitialized();
    pipeline.listen();
    std::vector<std::pair<double, double>> arrivals; // (arrival, submission of its last segment)
    bool busy = false;
    qint64 startEpochMs = 0;
    auto sub = pipeline.decoded().subscribe([&](const DecodedTranscript& t) {
        arrivals.emplace_back(watch.msNow(), double(t.speechEndedAt.toMSecsSinceEpoch() - startEpochMs));
    });
    auto busySub = pipeline.processing().subscribe([&](const bool& p) { busy = p; });

    // Creating the detector blocks the loop for 0.1 s or so: that is the set-up, not the road.
    QCoreApplication::processEvents();
    watch.restartStalls();
    const double start = watch.msNow();
    startEpochMs = QDateTime::currentMSecsSinceEpoch();
    const qsizetype chunk = qsizetype(chunkMs) * 32;
    for (qsizetype at = 0; at < talk.pcm.size(); at += chunk) {
        const double due = start + double(at / chunk + 1) * chunkMs; // the chunk's last sample is spoken
        watch.runUntil([&] { return watch.msNow() >= due; });
        pipeline.feedAudio(talk.pcm.mid(at, chunk));
    }
    QCoreApplication::processEvents();
    watch.runUntil([&] { return !busy; });

    RoadResult r;
    r.stallMs = watch.longestMs();
    r.decodes = counting->audioSeconds.size();
    for (double s : counting->audioSeconds) {
        r.audioDecodedS += s;
    }
    for (double s : counting->decodeSeconds) {
        r.decodeMeanS += s / double(counting->decodeSeconds.size());
    }
    // A transcript covers every line that ended before its last segment was submitted.
    std::size_t covered = 0;
    for (const auto& [arrival, submitted] : arrivals) {
        while (covered < talk.lineEndsS.size() && talk.lineEndsS[covered] * 1000.0 < submitted) {
            ++covered;
        }
        if (covered > 0) {
            r.arrivalS.push_back((arrival - start) / 1000.0);
            r.lagS.push_back(r.arrivalS.back() - talk.lineEndsS[covered - 1]);
        }
    }
    std::size_t c = 0;
    for (const double end : talk.lineEndsS) {
        while (c < detector->closedAtMs.size() && detector->closedAtMs[c] < start + end * 1000.0) {
            ++c;
        }
        if (c < detector->closedAtMs.size()) {
            r.closeS.push_back((detector->closedAtMs[c] - start) / 1000.0 - end);
        }
    }
    if (!arrivals.empty()) {
        r.lastAfterTalkS = (arrivals.back().first - start) / 1000.0 - talk.lineEndsS.back();
    }
    pipeline.dispose();
    return r;
}

// The longest gap of the 1 ms timer over 10 s of an idle loop: what the machine's load alone
// costs the loop, for the stall figures above and below.
void BM_IdleLoopStall(benchmark::State& state)
{
    double stall = 0;
    for (auto _ : state) {
        LoopWatch watch;
        const double until = watch.msNow() + 10000;
        watch.runUntil([&] { return watch.msNow() >= until; });
        stall = std::max(stall, watch.longestMs());
    }
    state.counters["max_loop_stall_ms"] = stall;
}
BENCHMARK(BM_IdleLoopStall)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One line ({0}: 2.5 s, 1: 5.2 s) after a second of silence, then 3 s of silence: the end of
// the line to the detector closing its segment and to its transcript (15 tokens).
void BM_SmallEndOfLineAtRealTime(benchmark::State& state)
{
    auto& m = Material::get();
    const QByteArray first = test::speakPcm16(QStringLiteral("roll for initiative, the goblins attack"), m.dir.path());
    const QByteArray second = test::speakPcm16(QStringLiteral("the dragon sleeps under the mountain"), m.dir.path());
    Talk talk;
    talk.pause(1);
    if (state.range(0) == 0) {
        talk.line(first);
    } else {
        talk.line(first + second);
    }
    talk.pause(3);
    std::vector<double> close, transcript, stall;
    for (auto _ : state) {
        const RoadResult r = feedAtRealTime(talk, loadSmall(QStringLiteral("en")));
        close.push_back(largest(r.closeS));
        transcript.push_back(largest(r.lagS));
        stall.push_back(r.stallMs);
    }
    state.counters["detector_close_s"] = mean(close);
    state.counters["transcript_s"] = mean(transcript);
    state.counters["transcript_max_s"] = largest(transcript);
    state.counters["max_loop_stall_ms"] = largest(stall);
}
BENCHMARK(BM_SmallEndOfLineAtRealTime)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// The same 2.5 s line with the tiny model, so that only the detector and our own road are
// left, in chunks of {0} ms as the capture delivers them.
void BM_TinyEndOfLineAtRealTime(benchmark::State& state)
{
    auto& m = Material::get();
    Talk talk;
    talk.pause(1);
    talk.line(m.speech);
    talk.pause(3);
    std::vector<double> close, transcript, decode;
    for (auto _ : state) {
        const RoadResult r =
            feedAtRealTime(talk, test::runTask(SherpaTranscriber::create(m.api, m.files, SherpaTranscriber::speechWorker())),
                int(state.range(0)));
        close.push_back(largest(r.closeS));
        transcript.push_back(largest(r.lagS));
        decode.push_back(r.decodeMeanS);
    }
    state.counters["detector_close_s"] = mean(close);
    state.counters["decode_s"] = mean(decode);
    state.counters["transcript_s"] = mean(transcript);
    state.counters["transcript_max_s"] = largest(transcript);
}
BENCHMARK(BM_TinyEndOfLineAtRealTime)->Arg(125)->Arg(100)->Arg(32)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();

// Two minutes of talk at real time: {0} lines of about 1 s with pauses of 1.1 s, {1} lines of
// 2.5, 3.6 and 5.2 s with the same pauses. How far the transcripts fall behind the end of
// the line they cover, and how long after the talk the last one arrives.
void BM_SmallBusyTable(benchmark::State& state)
{
    auto& m = Material::get();
    std::vector<QByteArray> lines;
    if (state.range(0) == 0) {
        for (const char* t : {"goblins attack", "I cast fireball", "roll it", "the goblins attack"}) {
            lines.push_back(test::speakPcm16(QString::fromUtf8(t), m.dir.path()));
        }
    } else {
        lines.push_back(test::speakPcm16(QStringLiteral("roll for initiative, the goblins attack"), m.dir.path()));
        lines.push_back(test::speakPcm16(
            QStringLiteral("the dragon sleeps under the mountain and the knights wait at the gate"), m.dir.path()));
        lines.push_back(lines[0] + test::speakPcm16(QStringLiteral("the dragon sleeps under the mountain"), m.dir.path()));
    }
    Talk talk;
    talk.pause(1);
    for (std::size_t i = 0; talk.pcm.size() < 120 * 16000 * 2; ++i) {
        talk.line(lines[i % lines.size()]);
        talk.pause(1.1);
    }
    for (auto _ : state) {
        const RoadResult r = feedAtRealTime(talk, loadSmall(QStringLiteral("en")));
        state.counters["lines"] = double(talk.lineEndsS.size());
        state.counters["decodes"] = double(r.decodes);
        state.counters["decode_mean_s"] = r.decodeMeanS;
        state.counters["audio_decoded_s"] = r.audioDecodedS;
        // The longest lag among the transcripts arriving in each half minute of the talk.
        for (int q = 0; q < 4; ++q) {
            double worst = 0;
            for (std::size_t i = 0; i < r.lagS.size(); ++i) {
                if (r.arrivalS[i] >= q * 30.0 && (q == 3 || r.arrivalS[i] < (q + 1) * 30.0)) {
                    worst = std::max(worst, r.lagS[i]);
                }
            }
            state.counters[QStringLiteral("lag_max_%1s_s").arg((q + 1) * 30).toStdString()] = worst;
        }
        state.counters["last_after_talk_s"] = r.lastAfterTalkS;
        state.counters["max_loop_stall_ms"] = r.stallMs;
    }
}
BENCHMARK(BM_SmallBusyTable)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
