// Pictures of the asset folder drawn in white, for QML ("image://white/<asset key>"): every
// pixel keeps its coverage (alpha) and becomes white, as a white colour filter draws it.
// Works on every scene-graph backend (no shader effect).
#pragma once

#include <QQuickImageProvider>

class QIODevice;

namespace lumro {

class WhiteImageProvider final : public QQuickImageProvider {
public:
    static constexpr const char* kName = "white";

    WhiteImageProvider();
    // id: the asset key ("assets/images/logo.svg"), read as the asset store reads it;
    // requestedSize scales it (vector pictures render at that size). A missing or
    // unreadable picture gives a null image.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The same for a picture read from device.
    [[nodiscard]] static QImage whiteFromDevice(QIODevice* device, const QSize& requestedSize);
};

} // namespace lumro
