// Speech-model provisioning from a compressed asset: the longest event-loop stall while a
// 50 MiB zstd asset (incompressible bytes, as int8 weights nearly are) is decompressed into
// the model folder, against the same work done in one go on the loop. Goal: under 50 ms.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "app/platform/zstd_library.h"
#include "app/services/sherpa_model_service.h"
#include "tests/support/run_task.h"
#include "tests/support/zstd_frames.h"

using namespace lumro;

namespace {

// Measures how long the event loop goes unserved while a compressed asset becomes a model file.
// Material builds the asset once and both benchmarks share it, so generating and compressing the
// bytes stays outside their loops. Each round takes a new temporary folder and a new StallWatch,
// does the work while the loop turns, then reads the watch. The figure to compare is the
// max_loop_stall_ms counter, the worst gap over the rounds, rather than the time per iteration.
constexpr qint64 kAssetBytes = 50 * 1024 * 1024;

struct Material {
    QTemporaryDir dir;
    QString assetPath;
    qint64 contentSize = 0;

    // contentSize is the size before compression, which the service is told to expect and the
    // finished file is checked against. The QFile closes as the constructor ends, which flushes
    // the frame before a benchmark opens it.
    Material()
    {
        const QByteArray content = test::incompressibleBytes(kAssetBytes);
        contentSize = content.size();
        assetPath = dir.filePath(QStringLiteral("base-encoder.onnx.zstd"));
        QFile asset(assetPath);
        asset.open(QIODevice::WriteOnly);
        asset.write(test::zstdFrame(content));
    }
    static Material& get()
    {
        static Material m;
        return m;
    }
};

// The longest gap between ticks of a 1 ms timer while run() goes on.
struct StallWatch {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    // The tick handler runs only when the loop gets control, so blocking work shows up as a late
    // tick: ticks at 3 ms and 83 ms give a gap of 80 ms. The handler captures this, so the watch
    // must stay where it was built.
    StallWatch()
    {
        clock.start();
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            longest = std::max(longest, clock.nsecsElapsed() - last);
            last = clock.nsecsElapsed();
        });
        tick.start(1);
    }
    // Counts the gap still open since the last tick too, so a stall that no tick has followed yet
    // is not lost.
    [[nodiscard]] double longestMs()
    {
        longest = std::max(longest, clock.nsecsElapsed() - last);
        return double(longest) / 1e6;
    }
};

class NoDownloads final : public HttpDownloadClient {
public:
    std::unique_ptr<HttpDownload> get(const QUrl&) override { throw Exception("no downloads in this benchmark"); }
};

void BM_LoopStallWhileAFiftyMebibyteAssetIsProvisioned(benchmark::State& state)
{
    auto& m = Material::get();
    double worstMs = 0;
    for (auto _ : state) {
        // With a new folder each round the encoder is absent again, so every round has the
        // decompression to do.
        QTemporaryDir support;
        SherpaModelSettings settings = SherpaModelSettings::defaults();
        settings.configuredVariant = QStringLiteral("base");
        settings.supportDir = support.path();
        settings.expectedModelSizes = {{QStringLiteral("base-encoder.onnx"), m.contentSize}};
        // Everything but the encoder is in place already.
        const QString models = support.path() + QStringLiteral("/sherpa_models/");
        QDir().mkpath(models + QStringLiteral("v1-whisper-base"));
        QDir().mkpath(models + QStringLiteral("silero_vad"));
        for (const QString& file : {QStringLiteral("v1-whisper-base/base-decoder.onnx"),
                 QStringLiteral("v1-whisper-base/base-tokens.txt"), QStringLiteral("silero_vad/silero_vad.onnx")}) {
            QFile f(models + file);
            f.open(QIODevice::WriteOnly);
            f.write("x");
        }
        SherpaModelSources sources;
        sources.http = std::make_shared<NoDownloads>();
        // Ignores the requested name and opens the one prepared file; a failed open gives a null
        // device.
        sources.openAsset = [&m](const QString&) -> std::unique_ptr<QIODevice> {
            auto file = std::make_unique<QFile>(m.assetPath);
            return file->open(QIODevice::ReadOnly) ? std::move(file) : nullptr;
        };
        SherpaModelService service(settings, sources);
        StallWatch watch;
        test::runTask(service.ensureModels(), std::chrono::minutes(2));
        worstMs = std::max(worstMs, watch.longestMs());
        // A round that wrote no encoder, or a partial one, would report a flattering stall, so it
        // ends the benchmark before the counter is set.
        if (QFileInfo(service.pathFor(QStringLiteral("base-encoder.onnx"))).size() != m.contentSize) {
            state.SkipWithError("the encoder was not provisioned");
            return;
        }
    }
    state.counters["max_loop_stall_ms"] = worstMs;
}
BENCHMARK(BM_LoopStallWhileAFiftyMebibyteAssetIsProvisioned)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// For comparison: the asset read, decompressed and written in one go on the loop.
void BM_LoopStallWhenTheSameAssetIsDecompressedOnTheLoop(benchmark::State& state)
{
    auto& m = Material::get();
    const std::shared_ptr<const ZstdLibrary> zstd = ZstdLibrary::instance();
    double worstMs = 0;
    for (auto _ : state) {
        QTemporaryDir out;
        StallWatch watch;
        bool done = false;
        // Run from a timer event, the whole job sits inside one handler and no tick can fire until
        // it returns. Both files close inside the handler, so the final flush counts as part of
        // the stall.
        QTimer::singleShot(0, [&] {
            QFile in(m.assetPath);
            in.open(QIODevice::ReadOnly);
            QFile target(out.filePath(QStringLiteral("base-encoder.onnx")));
            target.open(QIODevice::WriteOnly);
            benchmark::DoNotOptimize(zstd->decompressStream(in, target));
            done = true;
        });
        while (!done) {
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        worstMs = std::max(worstMs, watch.longestMs());
    }
    state.counters["max_loop_stall_ms"] = worstMs;
}
BENCHMARK(BM_LoopStallWhenTheSameAssetIsDecompressedOnTheLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
