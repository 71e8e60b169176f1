// The picture of a mood or location tile as the tile shows it, for QML
// ("image://tile/<asset key>?selected=<0|1>&radius=<pixels>"): scaled to the tile's width and
// centred on its height, darkened with black at 35% when selected or lightened with white at
// 40% when not, and cut to the tile's rounded rectangle with smooth edges. One picture of
// the tile's size, so the tile needs no layer and no mask of its own.
#pragma once

#include <QQuickImageProvider>

namespace lumro {

class TileImageProvider final : public QQuickImageProvider {
public:
    static constexpr const char* kName = "tile";

    TileImageProvider();
    // requestedSize: the tile in pixels (none: the picture's own size). A missing or
    // unreadable picture gives a null image.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The same for a picture already read.
    [[nodiscard]] static QImage tilePicture(const QImage& picture, const QSize& tile, bool selected, double radius);
};

} // namespace lumro
