/*
 * Paints an asset picture as a finished tile. requestImage() takes the key and options from the id
 * and decodes the picture, then tilePicture() scales, tints and clips it; a failed read stays a
 * null image all the way through.
 */
#include "app/widgets/tile_image_provider.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QUrlQuery>

#include "app/platform/assets.h"

namespace lumro {

TileImageProvider::TileImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage TileImageProvider::tilePicture(const QImage& picture, const QSize& tile, bool selected, double radius)
{
    // A null picture has width 0, which the height below is divided by.
    if (picture.isNull() || tile.isEmpty()) {
        return {};
    }
    QImage out(tile, QImage::Format_ARGB32_Premultiplied);
    // A new QImage starts with undefined pixels, and the corners outside the clip are never
    // painted.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(tile)), radius, radius);
    painter.setClipPath(shape);
    // The tile's width, the picture's aspect, centred on the tile's height.
    const double height = static_cast<double>(tile.width()) * picture.height() / picture.width();
    // A 400x300 picture on a 200x100 tile gets height 150 and top -25, losing 25 pixels above and
    // below. A 400x100 one gets height 50 and top 25, so the bands around it show just the tint.
    painter.drawImage(QRectF(0, (tile.height() - height) / 2, tile.width(), height), picture);
    painter.fillRect(out.rect(), selected ? QColor::fromRgbF(0, 0, 0, 0.35F) : QColor::fromRgbF(1, 1, 1, 0.4F));
    return out;
}

QImage TileImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const QUrl url(id);
    const QUrlQuery query(url);
    QImage image;
    if (const std::unique_ptr<QIODevice> device = openAsset(url.path())) {
        QImageReader reader(device.get());
        const QImage picture = reader.read();
        // No size yet (the tile is still being laid out): the picture's own, until it has one.
        image = tilePicture(picture, requestedSize.isEmpty() ? picture.size() : requestedSize,
            query.queryItemValue(QStringLiteral("selected")) == QLatin1String("1"),
            query.queryItemValue(QStringLiteral("radius")).toDouble());
    }
    if (size) {
        *size = image.size();
    }
    return image;
}

} // namespace lumro
