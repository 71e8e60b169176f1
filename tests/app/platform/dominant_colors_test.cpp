// The dominant-colour extractor on synthetic pictures: solid colours, splits of two colours,
// near-black, near-white, red and skin-tone pictures, and the tint target's choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/platform/dominant_colors.h"

namespace lumro {
namespace {

constexpr int kSide = 48;

// A 48 by 48 picture whose first share of the pixels (row by row) is a, the rest b.
std::vector<Argb> split(Argb a, Argb b, double shareOfA)
{
    const int total = kSide * kSide;
    const int ofA = static_cast<int>(total * shareOfA);
    std::vector<Argb> pixels(static_cast<std::size_t>(total), b);
    std::fill(pixels.begin(), pixels.begin() + ofA, a);
    return pixels;
}

std::vector<Argb> solid(Argb c)
{
    return split(c, c, 1.0);
}

std::optional<Argb> tintOf(const std::vector<Argb>& pixels)
{
    return dominant_colors::bestFor(dominant_colors::extract(pixels), PaletteTarget::tint());
}

// The colour of an HSL value, by the chroma formula.
Argb fromHsl(double hue, double saturation, double lightness)
{
    const double c = (1 - std::abs(2 * lightness - 1)) * saturation;
    const double h = hue / 60;
    const double x = c * (1 - std::abs(std::fmod(h, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(h)) {
    case 0:
        r = c, g = x;
        break;
    case 1:
        r = x, g = c;
        break;
    case 2:
        g = c, b = x;
        break;
    case 3:
        g = x, b = c;
        break;
    case 4:
        r = x, b = c;
        break;
    default:
        r = c, b = x;
        break;
    }
    const double m = lightness - c / 2;
    const auto ch = [m](double v) { return static_cast<int>(std::lround((v + m) * 255)); };
    return argb(ch(r), ch(g), ch(b));
}

// Steel blue: lightness 0.4, saturation 0.5, hue 210.
constexpr Argb kSteel = argb(0x33, 0x66, 0x99);
// Moss green: lightness 0.35, saturation about 0.48, hue 120.
constexpr Argb kMoss = argb(0x2e, 0x84, 0x2e);
// Brick red (hue 0, saturation 0.6, lightness 0.4): allowed.
constexpr Argb kRed = argb(0xa3, 0x29, 0x29);
// The same lightness and saturation at hue 30 (an amber brown): a skin tone.
constexpr Argb kAmber = argb(0xa3, 0x66, 0x29);
// Pale sky: lightness 0.75, outside the tint target.
constexpr Argb kPale = argb(0xa0, 0xc0, 0xe0);

TEST(DominantColors, HslOfKnownColours)
{
    struct Row {
        Argb color;
        double hue, saturation, lightness;
    };
    const Row rows[] = {
        {kSteel, 210, 0.5, 0.4},
        {kRed, 0, 0.6, 0.4},
        {kAmber, 30, 0.6, 0.4},
        {argb(0x80, 0x80, 0x80), 0, 0, 128 / 255.0},
        {argb(0, 0, 0xff), 240, 1, 0.5},
        {argb(0xff, 0, 0xff), 300, 1, 0.5},
    };
    for (const Row& r : rows) {
        const Hsl hsl = toHsl(r.color);
        EXPECT_NEAR(hsl.hue, r.hue, 0.01) << std::hex << r.color;
        EXPECT_NEAR(hsl.saturation, r.saturation, 0.01) << std::hex << r.color;
        EXPECT_NEAR(hsl.lightness, r.lightness, 0.01) << std::hex << r.color;
    }
}

TEST(DominantColors, TheFilterDropsNearBlackNearWhiteAndSkinTones)
{
    struct Row {
        const char* name;
        Argb color;
        bool allowed;
    };
    const Row rows[] = {
        {"black", argb(0, 0, 0), false},
        {"lightness 0.05", argb(0x0c, 0x0c, 0x0c), false},
        {"just above near black", argb(0x10, 0x10, 0x10), true},
        {"white", argb(0xff, 0xff, 0xff), false},
        {"lightness 0.95", argb(0xf3, 0xf3, 0xf3), false},
        {"just below near white", argb(0xef, 0xef, 0xef), true},
        {"pure red", argb(0xff, 0, 0), true},
        {"brick red, saturation 0.6", kRed, true},
        {"red at hue 350", argb(0xcc, 0x22, 0x3e), true},
        {"muted red, saturation 0.2", argb(0x7a, 0x52, 0x52), true},
        {"red at hue 8", fromHsl(8, 0.6, 0.4), true},
        {"red-orange at hue 12", fromHsl(12, 0.6, 0.4), false},
        {"red-orange at hue 15", argb(0xcc, 0x4c, 0x22), false},
        {"amber at hue 30", kAmber, false},
        {"orange at hue 35", fromHsl(35, 0.6, 0.4), false},
        {"orange at hue 40", fromHsl(40, 0.6, 0.4), true},
        {"skin at hue 25, saturation 0.8", fromHsl(25, 0.8, 0.5), false},
        {"orange at hue 25, saturation 0.9", fromHsl(25, 0.9, 0.5), true},
        {"steel", kSteel, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(dominant_colors::isAllowed(r.color), r.allowed) << r.name;
    }
}

TEST(DominantColors, ASolidPictureGivesItsOwnColour)
{
    struct Row {
        const char* name;
        Argb color;
        std::optional<Argb> tint;
    };
    const Row rows[] = {
        {"steel, inside the target", kSteel, kSteel},
        {"moss, inside the target", kMoss, kMoss},
        {"brick red, inside the target", kRed, kRed},
        {"pale sky, too light for the target", kPale, std::nullopt},
        {"navy, too saturated", argb(0, 0, 0x80), std::nullopt},
        {"grey, too little saturation", argb(0x60, 0x60, 0x60), std::nullopt},
        {"amber, filtered", kAmber, std::nullopt},
    };
    for (const Row& r : rows) {
        const std::vector<Swatch> swatches = dominant_colors::extract(solid(r.color));
        if (dominant_colors::isAllowed(r.color)) {
            ASSERT_EQ(swatches.size(), 1U) << r.name;
            EXPECT_EQ(swatches[0], (Swatch{r.color, kSide * kSide})) << r.name;
        } else {
            EXPECT_TRUE(swatches.empty()) << r.name;
        }
        EXPECT_EQ(tintOf(solid(r.color)), r.tint) << r.name;
    }
}

TEST(DominantColors, NearBlackAndNearWhitePicturesHaveNoColour)
{
    // Dark and light noise within the filtered bands, and a mix of the two.
    std::vector<Argb> dark;
    std::vector<Argb> light;
    for (int i = 0; i < kSide * kSide; ++i) {
        const int v = i % 12;
        dark.push_back(argb(v, v / 2, v));
        light.push_back(argb(255 - v, 250 - v / 2, 255 - v));
    }
    std::vector<Argb> both = dark;
    both.insert(both.end(), light.begin(), light.end());
    for (const auto& pixels : {dark, light, both}) {
        EXPECT_TRUE(dominant_colors::extract(pixels).empty());
        EXPECT_EQ(tintOf(pixels), std::nullopt);
    }
}

TEST(DominantColors, TwoColourSplits)
{
    struct Row {
        const char* name;
        Argb a;
        Argb b;
        double shareOfA;
        std::optional<Argb> tint;
    };
    const Row rows[] = {
        // Both fit about as well: the larger area wins.
        {"steel 70% over moss", kSteel, kMoss, 0.7, kSteel},
        {"steel 30% under moss", kSteel, kMoss, 0.3, kMoss},
        // Only one fits: it wins however small it is.
        {"steel 10% on pale sky", kSteel, kPale, 0.1, kSteel},
        {"moss 20% on white", kMoss, argb(0xff, 0xff, 0xff), 0.2, kMoss},
        {"red 5% on black", kRed, argb(0, 0, 0), 0.05, kRed},
        // The amber half is filtered out, never mixed into the other.
        {"amber 80% with steel", kAmber, kSteel, 0.8, kSteel},
        {"pale sky with white", kPale, argb(0xff, 0xff, 0xff), 0.5, std::nullopt},
    };
    for (const Row& r : rows) {
        const std::vector<Argb> pixels = split(r.a, r.b, r.shareOfA);
        EXPECT_EQ(tintOf(pixels), r.tint) << r.name;
        for (const Swatch& s : dominant_colors::extract(pixels)) {
            EXPECT_TRUE(s.color == r.a || s.color == r.b) << r.name << ": a mixed colour " << std::hex << s.color;
        }
    }
}

TEST(DominantColors, AtMostEightColoursLargestFirstTransparentPixelsSkipped)
{
    // Twelve well apart hues in bands of different sizes, then a transparent band.
    std::vector<Argb> pixels;
    for (int band = 0; band < 12; ++band) {
        pixels.insert(pixels.end(), static_cast<std::size_t>(50 + 10 * band), fromHsl(30.0 * band, 0.6, 0.4));
    }
    pixels.insert(pixels.end(), 5000, argb(0x33, 0x66, 0x99, 0));
    const std::vector<Swatch> swatches = dominant_colors::extract(pixels);
    ASSERT_FALSE(swatches.empty());
    EXPECT_LE(swatches.size(), 8U);
    int total = 0;
    for (std::size_t i = 0; i < swatches.size(); ++i) {
        total += swatches[i].population;
        if (i > 0) {
            EXPECT_GE(swatches[i - 1].population, swatches[i].population);
        }
    }
    // Neither the skin-tone band (hue 30, 60 pixels) nor a transparent pixel is in any
    // swatch; the mean of a box that joined two hues may be filtered too.
    EXPECT_LE(total, static_cast<int>(pixels.size()) - 5000 - 60);
    EXPECT_GT(total, (static_cast<int>(pixels.size()) - 5000) / 2);
    for (const Swatch& s : swatches) {
        EXPECT_TRUE(dominant_colors::isAllowed(s.color)) << std::hex << s.color;
    }
    EXPECT_EQ(dominant_colors::extract(pixels, 3).size(), 3U);
}

TEST(DominantColors, TheTargetScoresClosenessAndSize)
{
    // Two colours of one size: the one nearer the target's middle wins.
    const Argb nearMiddle = argb(0x3a, 0x5f, 0x84); // lightness 0.37, saturation about 0.39
    const Argb nearEdge = argb(0x1f, 0x3b, 0x36);   // lightness 0.18: outside
    const Argb lowEdge = argb(0x4a, 0x52, 0x5a);    // saturation 0.1: outside
    const Argb dimEdge = argb(0x3d, 0x52, 0x29);    // lightness 0.24, saturation 0.33
    EXPECT_EQ(dominant_colors::bestFor({{nearMiddle, 100}, {dimEdge, 100}}, PaletteTarget::tint()), nearMiddle);
    EXPECT_EQ(dominant_colors::bestFor({{dimEdge, 100}, {nearMiddle, 100}}, PaletteTarget::tint()), nearMiddle);
    EXPECT_EQ(dominant_colors::bestFor({{nearEdge, 1000}, {lowEdge, 1000}}, PaletteTarget::tint()), std::nullopt);
    // A much larger colour outweighs a closer one.
    EXPECT_EQ(dominant_colors::bestFor({{dimEdge, 1000}, {nearMiddle, 50}}, PaletteTarget::tint()), dimEdge);
    EXPECT_EQ(dominant_colors::bestFor({}, PaletteTarget::tint()), std::nullopt);
}

TEST(DominantColors, TheTintKeepsRedsDropsSkinTonesAndAimsAtHalfLightness)
{
    // Each picture is two colours inside the tint target; a rule that drops reds instead of
    // skin tones, or scores against the middle of each range, picks the other one.
    struct Row {
        const char* name;
        Argb a;
        Argb b;
        double shareOfA;
        Argb tint;
    };
    const Argb halfway = fromHsl(210, 0.5, 0.49);     // next to 0.5 and 0.5
    const Argb midRange = fromHsl(120, 0.475, 0.35);  // the middle of both ranges
    const Argb nearHalf = fromHsl(200, 0.5, 0.48);
    const Argb dim = fromHsl(150, 0.3, 0.25);
    const Row rows[] = {
        {"brick red 60% with steel", kRed, kSteel, 0.6, kRed},
        {"amber 70% with steel", kAmber, kSteel, 0.7, kSteel},
        {"lightness 0.49 beside the ranges' middle, one size", halfway, midRange, 0.5, halfway},
        {"lightness 0.48 on 40% beside a dim colour", nearHalf, dim, 0.4, nearHalf},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tintOf(split(r.a, r.b, r.shareOfA)), r.tint) << r.name;
    }
}

} // namespace
} // namespace lumro
