// The screen tint's fade in virtual time: 60 steps over one second from the colour shown,
// a restart in the middle of a fade, the same target twice, the first colour, a fade to none.
#include <gtest/gtest.h>

#include <vector>

#include "app/platform/clock.h"
#include "app/providers/palette_provider.h"

namespace lumro {
namespace {

using namespace std::chrono_literals;

constexpr Argb kColorA = argb(0x20, 0x40, 0x60);
constexpr Argb kColorB = argb(0x80, 0x20, 0xe0);
constexpr Argb kC = argb(0x10, 0xa0, 0x30);

// The members build on one another: the provider takes the clock, and the listener uses both the
// provider and the list. Keep this order, so that the subscription ends before the things it
// touches.
class PaletteProviderTest : public ::testing::Test {
protected:
    VirtualClock clock;
    PaletteProvider palette{clock};
    std::vector<std::optional<Argb>> seen; // the shown colour at each notification
    Subscription listening = palette.addListener([this] { seen.push_back(palette.shownColor()); });

    // Sets color and lets its fade run to the end.
    void settle(std::optional<Argb> color)
    {
        palette.setPalette(color);
        // Exactly the length of a fade, so color is fully reached and no step is left over.
        clock.advance(1s);
        // Drops the notifications of this preparing fade, so that a test counts just its own.
        seen.clear();
    }
};

TEST(LerpArgb, ChannelsMixLinearlyAndTowardsNoneFadesTheAlpha)
{
    EXPECT_EQ(lerpArgb(argb(0, 0, 0), argb(200, 100, 50), 0.5), argb(100, 50, 25));
    EXPECT_EQ(lerpArgb(kColorA, kColorB, 0), kColorA);
    EXPECT_EQ(lerpArgb(kColorA, kColorB, 1), kColorB);
    // Half of a full alpha of 255 is 127.5, which comes out as 128, while the red, green and blue
    // stay as they were.
    EXPECT_EQ(lerpArgb(kColorA, std::nullopt, 0.5), argb(0x20, 0x40, 0x60, 128));
    // Even at the end the mix is a transparent colour and not none, so ending with none is up to
    // the provider.
    EXPECT_EQ(lerpArgb(kColorA, std::nullopt, 1), argb(0x20, 0x40, 0x60, 0));
    // None holds no channels to mix from, so the new colour comes out whole at once.
    EXPECT_EQ(lerpArgb(std::nullopt, kColorB, 0.5), kColorB);
}

TEST_F(PaletteProviderTest, AFadeTakes60StepsOverOneSecond)
{
    settle(kColorA);
    palette.setPalette(kColorB);
    EXPECT_EQ(palette.palette(), kColorB); // the target at once
    EXPECT_EQ(palette.displayedColor(), kColorA);
    // A step lasts 1000/60 ms, about 16.67, so 500 ms are 30 steps.
    clock.advance(500ms);
    EXPECT_EQ(palette.displayedColor(), lerpArgb(kColorA, kColorB, 30.0 / 60));
    // At 999 ms step 59, due at about 983 ms, has run and step 60 has not: the fade must still
    // count as running one millisecond before its end.
    clock.advance(499ms);
    EXPECT_TRUE(palette.isFading());
    EXPECT_EQ(palette.displayedColor(), lerpArgb(kColorA, kColorB, 59.0 / 60));
    clock.advance(1ms);
    EXPECT_FALSE(palette.isFading());
    EXPECT_EQ(palette.displayedColor(), kColorB);
    // One notification for the new target, then one per step.
    ASSERT_EQ(seen.size(), 61U);
    // The notification for the new target comes before the first step, so listeners still read the
    // old colour.
    EXPECT_EQ(seen.front(), kColorA);
    EXPECT_EQ(seen[1], lerpArgb(kColorA, kColorB, 1.0 / 60));
    EXPECT_EQ(seen.back(), kColorB);
    // A finished fade must not leave its timer behind.
    EXPECT_EQ(clock.pendingTimers(), 0U);
}

TEST_F(PaletteProviderTest, FadeTable)
{
    struct Step {
        std::optional<Argb> set; // set this target, then advance
        std::chrono::milliseconds advance;
    };
    // One scenario: a starting colour, then targets with the time each is given. 17 ms is just
    // over one step of 16.67 ms, so it allows exactly one step, while 5 ms allows none and 0 ms
    // shows the state right after the call.
    struct Row {
        const char* name;
        std::optional<Argb> before; // settled first (nothing when none)
        std::vector<Step> steps;
        std::optional<Argb> displayed; // afterwards
        std::optional<Argb> shown;     // displayed, else target
        bool fading;
    };
    const std::optional<Argb> none;
    // The colour at step 30 of 60, from which the mid-fade restart goes on. Red 32 and 128 give
    // 80, green 64 and 32 give 48, blue 96 and 224 give 160.
    const Argb half = *lerpArgb(kColorA, kColorB, 0.5);
    const Row rows[] = {
        {"the first colour shows at once and stays through its fade", none, {{kColorA, 0ms}}, none, kColorA, true},
        {"the first colour after one step", none, {{kColorA, 17ms}}, kColorA, kColorA, true},
        {"the first colour at the end", none, {{kColorA, 1000ms}}, kColorA, kColorA, false},
        {"a restart mid-fade goes on from the colour shown", kColorA, {{kColorB, 500ms}, {kC, 17ms}}, lerpArgb(half, kC, 1.0 / 60),
            lerpArgb(half, kC, 1.0 / 60), true},
        {"a restart mid-fade ends one second after the restart", kColorA, {{kColorB, 500ms}, {kC, 1000ms}}, kC, kC, false},
        {"a restart before the first step starts from the colour shown", kColorA, {{kColorB, 5ms}, {kC, 17ms}},
            lerpArgb(kColorA, kC, 1.0 / 60), lerpArgb(kColorA, kC, 1.0 / 60), true},
        {"a restart before the first colour's first step starts from the old target", none, {{kColorA, 5ms}, {kColorB, 17ms}},
            lerpArgb(kColorA, kColorB, 1.0 / 60), lerpArgb(kColorA, kColorB, 1.0 / 60), true},
        {"the same target twice is one fade", kColorA, {{kColorB, 300ms}, {kColorB, 700ms}}, kColorB, kColorB, false},
        {"the same target as the settled one changes nothing", kColorA, {{kColorA, 500ms}}, kColorA, kColorA, false},
        {"a fade to none makes the colour transparent", kColorA, {{none, 500ms}}, lerpArgb(kColorA, none, 0.5),
            lerpArgb(kColorA, none, 0.5), true},
        {"a fade to none ends with none", kColorA, {{none, 1000ms}}, none, none, false},
        {"from none again: the new colour at once", kColorA, {{none, 1000ms}, {kColorB, 17ms}}, kColorB, kColorB, true},
    };
    // Each row gets its own clock and provider, so no fade or colour carries over from the row
    // before.
    for (const Row& r : rows) {
        VirtualClock rowClock;
        PaletteProvider p(rowClock);
        // Rows without a starting colour use a provider that has never been given one.
        if (r.before) {
            p.setPalette(r.before);
            rowClock.advance(1s);
        }
        // A new target gets a full second of its own, so 500 ms plus 1000 ms ends that fade. The
        // same target twice ends after 300 plus 700 ms, which shows that the second call did not
        // start it again.
        for (const Step& s : r.steps) {
            p.setPalette(s.set);
            rowClock.advance(s.advance);
        }
        EXPECT_EQ(p.displayedColor(), r.displayed) << r.name;
        // The two differ before the first colour's first step: nothing is displayed yet, but the
        // target is already shown.
        EXPECT_EQ(p.shownColor(), r.shown) << r.name;
        EXPECT_EQ(p.isFading(), r.fading) << r.name;
    }
}

TEST_F(PaletteProviderTest, TheSameTargetTwiceNotifiesOnce)
{
    settle(kColorA);
    palette.setPalette(kColorB);
    clock.advance(300ms);
    const std::size_t soFar = seen.size();
    palette.setPalette(kColorB);
    EXPECT_EQ(seen.size(), soFar);
    clock.advance(700ms);
    // One notification for the target and 60 steps; a fade started again at 300 ms would have
    // added more.
    EXPECT_EQ(seen.size(), 61U);
}

TEST_F(PaletteProviderTest, DisposeCancelsTheFade)
{
    settle(kColorA);
    palette.setPalette(kColorB);
    clock.advance(100ms);
    palette.dispose();
    EXPECT_EQ(clock.pendingTimers(), 0U);
    // The colour stays where the fade was cut off, neither jumping to the target nor going back.
    const std::optional<Argb> stopped = palette.displayedColor();
    clock.advance(1s);
    EXPECT_EQ(palette.displayedColor(), stopped);
    // A target set after dispose is ignored, so the one from before remains.
    palette.setPalette(kC);
    EXPECT_EQ(palette.palette(), kColorB);
}

} // namespace
} // namespace lumro
