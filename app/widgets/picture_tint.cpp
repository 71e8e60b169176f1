#include "app/widgets/picture_tint.h"

#include <functional>
#include <span>
#include <vector>

#include <QImageReader>

#include "app/platform/exception.h"
#include "app/platform/image_cache.h"
#include "app/platform/worker_thread.h"

namespace lumro {
namespace {

// One thread for every extraction, apart from the speech recognizer's.
WorkerThread& worker()
{
    static WorkerThread thread;
    return thread;
}

} // namespace

std::optional<Argb> picture_tint::ofImage(const QImage& image)
{
    const QImage argbImage = image.convertToFormat(QImage::Format_ARGB32);
    std::vector<Argb> pixels;
    pixels.reserve(static_cast<std::size_t>(argbImage.width()) * static_cast<std::size_t>(argbImage.height()));
    for (int y = 0; y < argbImage.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argbImage.constScanLine(y));
        pixels.insert(pixels.end(), line, line + argbImage.width());
    }
    return dominant_colors::bestFor(dominant_colors::extract(pixels), PaletteTarget::tint());
}

std::optional<Argb> picture_tint::ofFile(const QString& file)
{
    QImageReader reader(file);
    reader.setScaledSize(QSize(kDecodeSize, kDecodeSize));
    const QImage image = reader.read();
    if (image.isNull()) {
        throw Exception(QStringLiteral("Cannot decode %1: %2").arg(file, reader.errorString()));
    }
    return ofImage(image);
}

Task<std::optional<Argb>> picture_tint::ofAddress(QString address, ImageCache& cache)
{
    const QString file = co_await cache.file(address);
    // A named job: g++ 12 destroys a lambda converted to the job inside the co_await
    // expression twice (here it freed the path's text while the worker still read it).
    std::function<std::optional<Argb>()> job = [file] { return ofFile(file); };
    Task<std::optional<Argb>> running = worker().run<std::optional<Argb>>(std::move(job));
    const std::optional<Argb> tint = co_await running;
    co_return tint;
}

} // namespace lumro
