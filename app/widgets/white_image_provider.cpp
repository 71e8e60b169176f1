/*
 * Decodes an asset picture, scaled if a size is asked for, and turns its pixels white while
 * keeping their alpha. requestImage() opens the asset and whiteFromDevice() does the rest.
 */
#include "app/widgets/white_image_provider.h"

#include <QImageReader>

#include "app/platform/assets.h"

namespace lumro {

WhiteImageProvider::WhiteImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage WhiteImageProvider::whiteFromDevice(QIODevice* device, const QSize& requestedSize)
{
    QImageReader reader(device);
    // A side of 0 or less counts as not given; with neither side given the picture keeps its own
    // size.
    if (requestedSize.width() > 0 || requestedSize.height() > 0) {
        QSize natural = reader.size();
        if (!natural.isValid()) {
            natural = requestedSize;
        }
        QSize target = natural;
        if (requestedSize.width() > 0 && requestedSize.height() > 0) {
            // Fits inside the box: 100x50 asked for as 60x60 becomes 60x30.
            target = natural.scaled(requestedSize, Qt::KeepAspectRatio);
        } else if (requestedSize.height() > 0 && natural.height() > 0) {
            // The missing side follows the aspect: 100x50 with only height 20 asked for becomes
            // 40x20.
            target = QSize(natural.width() * requestedSize.height() / natural.height(), requestedSize.height());
        } else if (requestedSize.width() > 0 && natural.width() > 0) {
            target = QSize(requestedSize.width(), natural.height() * requestedSize.width() / natural.width());
        }
        reader.setScaledSize(target);
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    // The loop below casts each line to QRgb, which needs a format with 32 bits per pixel.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int a = qAlpha(line[x]);
            // Premultiplied colour may not exceed alpha, so half-covered white is 128 in all four
            // channels, not 255 with alpha 128.
            line[x] = qRgba(a, a, a, a); // premultiplied white
        }
    }
    return image;
}

QImage WhiteImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const std::unique_ptr<QIODevice> device = openAsset(id);
    QImage image = device ? whiteFromDevice(device.get(), requestedSize) : QImage();
    if (size) {
        *size = image.size();
    }
    return image;
}

} // namespace lumro
