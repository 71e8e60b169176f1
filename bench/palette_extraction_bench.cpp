// The screen tint of a 1920 by 1080 background picture: decoding at 48 by 48 with the palette
// and target (what runs on the worker thread), its parts, a full-size decode for comparison,
// and the whole road through the picture cache and the worker thread with the longest stall
// of the event loop while it runs (goal: under one frame, 16 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTimer>

#include "app/platform/dominant_colors.h"
#include "app/platform/image_cache.h"
#include "app/widgets/picture_tint.h"
#include "tests/support/fake_http_download.h"

using namespace lumro;

namespace {

// A 1920 by 1080 JPEG of soft colour bands with grain, like a photo's spread of colours.
const QString& pictureFile()
{
    static QTemporaryDir dir;
    static const QString file = [] {
        QImage image(1920, 1080, QImage::Format_RGB32);
        std::uint32_t noise = 12345;
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                noise = noise * 1664525U + 1013904223U;
                const int grain = static_cast<int>(noise >> 28) - 8;
                const double u = x / 1920.0;
                const double v = y / 1080.0;
                const auto ch = [grain](double f) { return std::clamp(static_cast<int>(f * 255) + grain, 0, 255); };
                line[x] = qRgb(ch(0.5 + 0.4 * std::sin(6 * u + 2 * v)), ch(0.45 + 0.35 * std::sin(4 * v - 3 * u + 1)),
                    ch(0.4 + 0.3 * std::cos(5 * u * v + 2)));
            }
        }
        const QString path = dir.filePath(QStringLiteral("picture.jpg"));
        image.save(path, "JPEG", 90);
        return path;
    }();
    return file;
}

std::vector<Argb> pixelsAt48()
{
    QImageReader reader(pictureFile());
    reader.setScaledSize(QSize(48, 48));
    const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
    std::vector<Argb> pixels;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        pixels.insert(pixels.end(), line, line + image.width());
    }
    return pixels;
}

// The longest gap between the ticks of a 1 ms timer on the event loop from start() to
// stop(): how long the loop could not draw.
class StallMeter {
public:
    StallMeter()
    {
        _ticker.setTimerType(Qt::PreciseTimer);
        _ticker.setInterval(1);
        QObject::connect(&_ticker, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        _longestMs = 0;
        _sinceTick.start();
        _ticker.start();
    }
    double stop()
    {
        _ticker.stop();
        tick();
        return _longestMs;
    }

private:
    void tick()
    {
        _longestMs = std::max(_longestMs, static_cast<double>(_sinceTick.nsecsElapsed()) / 1e6);
        _sinceTick.restart();
    }
    QTimer _ticker;
    QElapsedTimer _sinceTick;
    double _longestMs = 0;
};

struct Outcome {
    bool done = false;
    std::optional<Argb> tint;
};

Task<> tintInto(QString address, ImageCache* cache, Outcome* out)
{
    out->tint = co_await picture_tint::ofAddress(std::move(address), *cache);
    out->done = true;
}

} // namespace

// What the worker thread does for one picture: decode at 48 by 48, palette, target.
static void BM_TintOf1080pFile(benchmark::State& state)
{
    const QString& file = pictureFile();
    for (auto _ : state) {
        benchmark::DoNotOptimize(picture_tint::ofFile(file));
    }
}
BENCHMARK(BM_TintOf1080pFile)->Unit(benchmark::kMillisecond);

// Its parts: the scaled decode alone, the palette and target on the 2304 pixels alone.
static void BM_DecodeAt48(benchmark::State& state)
{
    const QString& file = pictureFile();
    for (auto _ : state) {
        QImageReader reader(file);
        reader.setScaledSize(QSize(48, 48));
        benchmark::DoNotOptimize(reader.read());
    }
}
BENCHMARK(BM_DecodeAt48)->Unit(benchmark::kMillisecond);

static void BM_PaletteOf48x48(benchmark::State& state)
{
    const std::vector<Argb> pixels = pixelsAt48();
    state.counters["pixels"] = static_cast<double>(pixels.size());
    state.counters["swatches"] = static_cast<double>(dominant_colors::extract(pixels).size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(dominant_colors::bestFor(dominant_colors::extract(pixels), PaletteTarget::tint()));
    }
}
BENCHMARK(BM_PaletteOf48x48)->Unit(benchmark::kMicrosecond);

// For comparison: the picture decoded at full size and reduced afterwards.
static void BM_FullDecodeThenScale(benchmark::State& state)
{
    const QString& file = pictureFile();
    for (auto _ : state) {
        const QImage full(file);
        benchmark::DoNotOptimize(full.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
}
BENCHMARK(BM_FullDecodeThenScale)->Unit(benchmark::kMillisecond);

// The whole road on the event loop: the picture cache (downloading the first time, from the
// folder afterwards) and the worker thread. A 1 ms timer on the loop measures the longest
// gap between its ticks while the extraction runs: the stall the screen would see.
static void BM_TintThroughCacheAndWorker(benchmark::State& state)
{
    QTemporaryDir cacheDir;
    auto downloads = std::make_shared<test::FakeHttpDownloadClient>();
    QFile file(pictureFile());
    file.open(QIODevice::ReadOnly);
    downloads->answers[QStringLiteral("picture.jpg")] = test::FakeDownloadAnswer{200, -2, {file.readAll()}, false};
    ImageCache cache(cacheDir.path(), ImageCache::kDefaultMaxBytes, downloads);
    const QString address = QStringLiteral("https://pictures.invalid/picture.jpg");

    double longestStallMs = 0;
    StallMeter meter;
    for (auto _ : state) {
        Outcome outcome;
        meter.start();
        startDetached(tintInto(address, &cache, &outcome));
        while (!outcome.done) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        longestStallMs = std::max(longestStallMs, meter.stop());
        benchmark::DoNotOptimize(outcome.tint);
    }
    state.counters["longest_stall_ms"] = longestStallMs;
    state.counters["downloads"] = downloads->requests[QStringLiteral("picture.jpg")];
}
BENCHMARK(BM_TintThroughCacheAndWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// The noise floor of the stall measure: the same 1 ms timer for as long, with no work.
static void BM_LoopStallIdle(benchmark::State& state)
{
    double longestStallMs = 0;
    StallMeter meter;
    for (auto _ : state) {
        QElapsedTimer running;
        running.start();
        meter.start();
        while (running.elapsed() < 17) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        longestStallMs = std::max(longestStallMs, meter.stop());
    }
    state.counters["longest_stall_ms"] = longestStallMs;
}
BENCHMARK(BM_LoopStallIdle)->Unit(benchmark::kMillisecond)->UseRealTime();
