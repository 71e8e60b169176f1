/*
 * Reduces a picture to a few representative colours by median cut and picks the one that suits a
 * target best. extract() counts the opaque enough pixels in a coarse colour histogram, drops
 * unwanted buckets, and splits the rest into boxes whose averages become swatches, largest
 * population first. bestFor() then scores such swatches by saturation, lightness and population.
 * Both judge colours through toHsl(), and no state is kept between calls.
 */
#include "app/platform/dominant_colors.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lumro {
namespace {

// Pixels are counted in buckets of 5 bits per channel; a bucket keeps the exact sums of
// its pixels, so a one-colour bucket gives back its colour to the bit. Only the buckets that
// occur are kept (a small picture fills few of the 32768).
constexpr int kBits = 5;
constexpr int kLevels = 1 << kBits;

struct Bucket {
    int index = 0; // in the quantised cube
    int count = 0;
    // 64 bits wide because a channel sum of int would overflow from 8421505 pixels of value 255
    // on.
    std::int64_t r = 0;
    std::int64_t g = 0;
    std::int64_t b = 0;
    // Adding half the count rounds to the nearest value: a sum of 11 over 4 pixels gives (11 + 2)
    // / 4 = 3. The count must not be zero.
    [[nodiscard]] Argb mean() const
    {
        const auto avg = [this](std::int64_t sum) { return static_cast<int>((sum + count / 2) / count); };
        return argb(avg(r), avg(g), avg(b));
    }
};

// Keeps the top five bits, so 0..255 becomes 0..31; 200 becomes 25.
int quantised(int channel)
{
    return channel >> (8 - kBits);
}

// Packs red highest and blue lowest: red 255, green 0, blue 8 gives 31 * 1024 + 0 + 1 = 31745.
int bucketIndex(Argb c)
{
    return (quantised(redOf(c)) << (2 * kBits)) | (quantised(greenOf(c)) << kBits) | quantised(blueOf(c));
}

// Undoes bucketIndex() for one channel, 0 being red and 2 blue: 31745 gives 31 for channel 0 and 1
// for channel 2.
int bucketChannel(int index, int channel)
{
    return (index >> ((2 - channel) * kBits)) & (kLevels - 1);
}

// A box of buckets in the quantised colour cube.
struct Box {
    std::vector<int> buckets; // positions in the histogram
    int population = 0;
    std::array<int, 3> lo{};
    std::array<int, 3> hi{};

    // Must run again whenever buckets changes, since population and bounds are not kept up to date
    // otherwise. The bounds start inverted so that the first bucket sets both.
    void fit(const std::vector<Bucket>& histogram)
    {
        lo = {kLevels, kLevels, kLevels};
        hi = {-1, -1, -1};
        population = 0;
        for (const int i : buckets) {
            const Bucket& b = histogram[static_cast<std::size_t>(i)];
            population += b.count;
            for (int c = 0; c < 3; ++c) {
                lo[static_cast<std::size_t>(c)] = std::min(lo[static_cast<std::size_t>(c)], bucketChannel(b.index, c));
                hi[static_cast<std::size_t>(c)] = std::max(hi[static_cast<std::size_t>(c)], bucketChannel(b.index, c));
            }
        }
    }
    // Bounds are inclusive, so a box with a single level has side 1 and a flat box still has a
    // volume above zero.
    [[nodiscard]] int side(int c) const { return hi[static_cast<std::size_t>(c)] - lo[static_cast<std::size_t>(c)] + 1; }
    [[nodiscard]] std::int64_t volume() const { return std::int64_t{side(0)} * side(1) * side(2); }
    [[nodiscard]] int longestChannel() const
    {
        int best = 0;
        for (int c = 1; c < 3; ++c) {
            if (side(c) > side(best)) {
                best = c;
            }
        }
        return best;
    }

    // Adds up the pixel sums instead of averaging the bucket means, so each bucket weighs as much
    // as it has pixels.
    [[nodiscard]] Swatch swatch(const std::vector<Bucket>& histogram) const
    {
        Bucket sum;
        for (const int i : buckets) {
            const Bucket& b = histogram[static_cast<std::size_t>(i)];
            sum.count += b.count;
            sum.r += b.r;
            sum.g += b.g;
            sum.b += b.b;
        }
        return {sum.mean(), sum.count};
    }
};

// Splits box along its longest side at the population median; both halves keep at least one
// bucket. The box must hold two buckets or more.
Box split(Box& box, const std::vector<Bucket>& histogram)
{
    const int channel = box.longestChannel();
    // A counting sort by the channel's level keeps the boxes' order otherwise.
    const auto level = [&histogram, channel](int i) {
        return bucketChannel(histogram[static_cast<std::size_t>(i)].index, channel);
    };
    // Counts go one slot higher, so after the running sum start[l] is the first position of level
    // l. Levels 2, 0, 2 give start[0] = 0 and start[2] = 1: level 0 goes to position 0, the others
    // to 1 and 2. The extra slot takes the count of level 31.
    std::array<std::size_t, kLevels + 1> start{};
    for (const int i : box.buckets) {
        ++start[static_cast<std::size_t>(level(i)) + 1];
    }
    for (std::size_t l = 1; l < start.size(); ++l) {
        start[l] += start[l - 1];
    }
    std::vector<int> sorted(box.buckets.size());
    for (const int i : box.buckets) {
        sorted[start[static_cast<std::size_t>(level(i))]++] = i;
    }
    box.buckets = std::move(sorted);
    const int half = box.population / 2;
    int seen = 0;
    std::size_t cut = 1;
    // Stops before the last bucket so the upper half is never empty. Counts 6, 1, 3 have half 5
    // and are cut after the first; counts 1, 1, 8 never reach it in the loop and are cut after the
    // second.
    for (std::size_t i = 0; i + 1 < box.buckets.size(); ++i) {
        seen += histogram[static_cast<std::size_t>(box.buckets[i])].count;
        cut = i + 1;
        if (seen >= half) {
            break;
        }
    }
    Box upper;
    upper.buckets.assign(box.buckets.begin() + static_cast<std::ptrdiff_t>(cut), box.buckets.end());
    box.buckets.resize(cut);
    box.fit(histogram);
    upper.fit(histogram);
    return upper;
}

// 1 for an exact match, falling evenly to 0 at a distance of 1.
double closeness(double value, double target)
{
    return 1.0 - std::abs(value - target);
}

} // namespace

Hsl toHsl(Argb color)
{
    const double r = redOf(color) / 255.0;
    const double g = greenOf(color) / 255.0;
    const double b = blueOf(color) / 255.0;
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    const double delta = max - min;
    Hsl out;
    out.lightness = (max + min) / 2;
    // Greys leave here with the default hue and saturation. Black and white are among them, so the
    // division below never meets a zero divisor.
    if (delta <= 0) {
        return out;
    }
    out.saturation = delta / (1 - std::abs(2 * out.lightness - 1));
    double hue = 0;
    if (max == r) {
        hue = (g - b) / delta; // -1..1
    } else if (max == g) {
        hue = (b - r) / delta + 2;
    } else {
        hue = (r - g) / delta + 4;
    }
    out.hue = hue * 60;
    // Reds leaning to blue come out negative: red 255, green 0, blue 128 gives about -30, which
    // becomes 330.
    if (out.hue < 0) {
        out.hue += 360;
    }
    return out;
}

// The limits themselves are rejected too. Within the skin hues only weak saturation is refused, so
// a vivid orange or red can pass.
bool dominant_colors::isAllowed(Argb color)
{
    const Hsl hsl = toHsl(color);
    if (hsl.lightness <= kNearBlackLightness || hsl.lightness >= kNearWhiteLightness) {
        return false;
    }
    const bool skinHue = hsl.hue >= kSkinToneMinHue && hsl.hue <= kSkinToneMaxHue;
    return !(skinHue && hsl.saturation <= kSkinToneMaxSaturation);
}

std::vector<Swatch> dominant_colors::extract(std::span<const Argb> pixels, int maxColors)
{
    std::vector<std::pair<int, Argb>> keyed;
    keyed.reserve(pixels.size());
    for (const Argb p : pixels) {
        if (alphaOf(p) >= kMinAlpha) {
            keyed.emplace_back(bucketIndex(p), p);
        }
    }
    // Sorting puts equal indexes side by side, so one pass builds the histogram. Order within a
    // bucket does not matter, as only sums are kept.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Bucket> histogram;
    for (const auto& [index, p] : keyed) {
        if (histogram.empty() || histogram.back().index != index) {
            histogram.push_back(Bucket{.index = index});
        }
        Bucket& b = histogram.back();
        ++b.count;
        b.r += redOf(p);
        b.g += greenOf(p);
        b.b += blueOf(p);
    }
    Box all;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
        if (isAllowed(histogram[i].mean())) {
            // Boxes hold positions, not copies, so the histogram must not change from here on.
            all.buckets.push_back(static_cast<int>(i));
        }
    }
    // An empty box must not go further: its swatch would divide by a count of zero.
    if (all.buckets.empty() || maxColors <= 0) {
        return {};
    }
    all.fit(histogram);
    std::vector<Box> boxes{std::move(all)};
    // The widest box is split first (ties: the fuller one), until maxColors or single buckets.
    while (static_cast<int>(boxes.size()) < maxColors) {
        auto widest = boxes.end();
        for (auto it = boxes.begin(); it != boxes.end(); ++it) {
            if (it->buckets.size() < 2) {
                continue;
            }
            if (widest == boxes.end() || it->volume() > widest->volume()
                || (it->volume() == widest->volume() && it->population > widest->population)) {
                widest = it;
            }
        }
        if (widest == boxes.end()) {
            break;
        }
        // The new half is a separate value, because push_back() may move the boxes and leave
        // widest dangling.
        Box upper = split(*widest, histogram);
        boxes.push_back(std::move(upper));
    }
    std::vector<Swatch> swatches;
    for (const Box& box : boxes) {
        // A box's mean can drift into a filtered colour though its buckets are allowed.
        if (const Swatch s = box.swatch(histogram); isAllowed(s.color)) {
            swatches.push_back(s);
        }
    }
    // There may be fewer swatches than maxColors. Equal populations keep the order of their boxes.
    std::stable_sort(swatches.begin(), swatches.end(),
        [](const Swatch& a, const Swatch& b) { return a.population > b.population; });
    return swatches;
}

std::optional<Argb> dominant_colors::bestFor(const std::vector<Swatch>& swatches, const PaletteTarget& target)
{
    // Taken over all swatches, including those outside the target's limits: 50 pixels against a
    // largest of 200 contribute 0.25 of the population weight.
    int largest = 0;
    for (const Swatch& s : swatches) {
        largest = std::max(largest, s.population);
    }
    std::optional<Argb> best;
    double bestScore = -1;
    int bestPopulation = 0;
    for (const Swatch& s : swatches) {
        const Hsl hsl = toHsl(s.color);
        // The limits are a hard filter before scoring; when no swatch passes, the result is
        // nullopt.
        if (hsl.lightness < target.minLightness || hsl.lightness > target.maxLightness
            || hsl.saturation < target.minSaturation || hsl.saturation > target.maxSaturation) {
            continue;
        }
        const double score = kSaturationWeight * closeness(hsl.saturation, target.targetSaturation)
            + kLightnessWeight * closeness(hsl.lightness, target.targetLightness)
            + kPopulationWeight * (largest > 0 ? static_cast<double>(s.population) / largest : 0.0);
        // Equal scores go to the larger population; if that is equal too, the earlier swatch
        // stays.
        if (score > bestScore || (score == bestScore && s.population > bestPopulation)) {
            best = s.color;
            bestScore = score;
            bestPopulation = s.population;
        }
    }
    return best;
}

} // namespace lumro
