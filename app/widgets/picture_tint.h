// The screen tint of a background picture: the picture decoded at 48 by 48 pixels, a palette
// of at most 8 dominant colours (dominant_colors.h) and the colour that fits the tint target.
#pragma once

#include <optional>

#include <QImage>
#include <QString>

#include "app/platform/async.h"
#include "app/platform/dominant_colors.h"

namespace lumro {

class ImageCache;

namespace picture_tint {

inline constexpr int kDecodeSize = 48;

// The tint of the image's pixels, as they are (no scaling); none when no colour fits.
[[nodiscard]] std::optional<Argb> ofImage(const QImage& image);
// The picture file decoded at 48 by 48, then ofImage. Fails (Exception) when the file does
// not decode. Blocking: runs on any thread.
[[nodiscard]] std::optional<Argb> ofFile(const QString& file);
// The picture at address, through the picture cache, with ofFile on a worker thread; the
// result arrives on the event loop.
Task<std::optional<Argb>> ofAddress(QString address, ImageCache& cache);

} // namespace picture_tint
} // namespace lumro
