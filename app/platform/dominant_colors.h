// Dominant colours of a small picture: a palette of at most a few colours by median cut,
// without colours near black, near white or on the red line of skin and brown tones, and the
// palette colour that best fits a target range of lightness and saturation. Plain pixels in,
// plain colours out, so it runs on any thread.
//
// The thresholds (HSL, lightness and saturation in 0..1, hue in degrees):
// - near black: lightness at most 0.05; near white: lightness at least 0.95;
// - skin and brown tones: hue from 10 to 37 with saturation at most 0.82 (pure reds and
//   strongly saturated oranges stay);
// - pixels with alpha below 128 count as absent.
// A target keeps only colours inside both ranges and scores each as
//   0.24 * saturation closeness + 0.52 * lightness closeness + 0.24 * population share,
// where a closeness is 1 minus the distance to the target value and the share is the
// colour's pixel count over the largest colour's; the best score wins, ties go to the larger
// colour.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumro {

// A colour as 0xAARRGGBB.
using Argb = std::uint32_t;

[[nodiscard]] constexpr Argb argb(int r, int g, int b, int a = 255)
{
    return (static_cast<Argb>(a & 0xff) << 24) | (static_cast<Argb>(r & 0xff) << 16) | (static_cast<Argb>(g & 0xff) << 8)
        | static_cast<Argb>(b & 0xff);
}
[[nodiscard]] constexpr int alphaOf(Argb c)
{
    return static_cast<int>((c >> 24) & 0xff);
}
[[nodiscard]] constexpr int redOf(Argb c)
{
    return static_cast<int>((c >> 16) & 0xff);
}
[[nodiscard]] constexpr int greenOf(Argb c)
{
    return static_cast<int>((c >> 8) & 0xff);
}
[[nodiscard]] constexpr int blueOf(Argb c)
{
    return static_cast<int>(c & 0xff);
}

struct Hsl {
    double hue = 0;        // degrees, 0 up to 360
    double saturation = 0; // 0..1
    double lightness = 0;  // 0..1
};
[[nodiscard]] Hsl toHsl(Argb color);

// One palette colour: the mean of the pixels it stands for, and how many there were.
struct Swatch {
    Argb color = 0;
    int population = 0;
    bool operator==(const Swatch&) const = default;
};

// A range of lightness and saturation, with the values scored best inside it.
struct PaletteTarget {
    double minLightness = 0;
    double targetLightness = 0.5;
    double maxLightness = 1;
    double minSaturation = 0;
    double targetSaturation = 0.5;
    double maxSaturation = 1;

    // The screen tint: lightness 0.2 to 0.5, saturation 0.2 to 0.75; it sets only limits, so
    // both aim at the usual 0.5.
    [[nodiscard]] static PaletteTarget tint() { return {0.2, 0.5, 0.5, 0.2, 0.5, 0.75}; }
};

namespace dominant_colors {

inline constexpr int kDefaultMaxColors = 8;
inline constexpr double kNearBlackLightness = 0.05;
inline constexpr double kNearWhiteLightness = 0.95;
inline constexpr double kSkinToneMinHue = 10;
inline constexpr double kSkinToneMaxHue = 37;
inline constexpr double kSkinToneMaxSaturation = 0.82;
inline constexpr double kSaturationWeight = 0.24;
inline constexpr double kLightnessWeight = 0.52;
inline constexpr double kPopulationWeight = 0.24;
inline constexpr int kMinAlpha = 128;

// The default filter: false for colours near black, near white or of skin and brown tones.
[[nodiscard]] bool isAllowed(Argb color);

// At most maxColors swatches of the allowed pixels, largest first; empty when none is
// allowed.
[[nodiscard]] std::vector<Swatch> extract(std::span<const Argb> pixels, int maxColors = kDefaultMaxColors);

// The swatch colour that best fits target, or none when no swatch lies inside its ranges.
[[nodiscard]] std::optional<Argb> bestFor(const std::vector<Swatch>& swatches, const PaletteTarget& target);

} // namespace dominant_colors
} // namespace lumro
