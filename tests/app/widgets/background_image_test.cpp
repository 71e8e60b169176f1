// The background picture's state in virtual time: the 220 ms wait before an extraction, the
// generation counter that lets only the latest one set the tint, the picture already applied,
// a cleared picture, failures, a state that went away; and what the view shows while the
// picture loads, fails and falls back.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "app/app_state.h"
#include "app/platform/clock.h"
#include "app/platform/event_loop.h"
#include "app/platform/exception.h"
#include "app/providers/palette_provider.h"
#include "app/widgets/background_image_widget.h"

namespace lumro {
namespace {

using namespace std::chrono_literals;
using View = BackgroundImageState::View;

const QString kForest = QStringLiteral("https://pictures.example/forest.jpg");
const QString kCave = QStringLiteral("https://pictures.example/cave.jpg");
const QString kCity = QStringLiteral("https://pictures.example/city.jpg");
constexpr Argb kGreen = argb(0x2e, 0x84, 0x2e);
constexpr Argb kGrey = argb(0x40, 0x50, 0x70);

// A background picture on fakes: its own picture source, tint and clock.
struct Stage {
    VirtualClock clock;
    PaletteProvider palette{clock};
    ShownImageSource image;

    // Extractions and downloads as they were asked for; each waits for the test to finish it.
    std::vector<QString> extractions;
    std::vector<Completer<std::optional<Argb>>> extracting;
    std::map<QString, Completer<QString>> fetching;

    std::unique_ptr<BackgroundImageState> state = makeState();

    std::unique_ptr<BackgroundImageState> makeState()
    {
        BackgroundImageSources sources;
        sources.image = &image;
        sources.palette = &palette;
        sources.clock = &clock;
        sources.fetch = [this](QString address) -> Task<QString> {
            Completer<QString> file = fetching[address];
            co_return co_await file;
        };
        sources.extract = [this](QString address) -> Task<std::optional<Argb>> {
            extractions.push_back(address);
            extracting.emplace_back();
            Completer<std::optional<Argb>> result = extracting.back();
            co_return co_await result;
        };
        return std::make_unique<BackgroundImageState>(std::move(sources));
    }

    void show(const QString& path) { image.set(std::make_shared<const ShownImage>(ShownImage{path, std::nullopt})); }
    void clear() { image.set(nullptr); }
    // Finishes extraction i and lets its awaiter run.
    void finish(std::size_t i, std::optional<Argb> color)
    {
        extracting.at(i).complete(color);
        drainEventLoop();
    }
    void fail(std::size_t i)
    {
        extracting.at(i).failWith(Exception("Cannot decode"));
        drainEventLoop();
    }
    // Shows path and lets its extraction run to the end with color.
    void applied(const QString& path, Argb color)
    {
        show(path);
        clock.advance(BackgroundImageState::kExtractionDelay);
        finish(extracting.size() - 1, color);
        clock.advance(1s); // the fade
    }
};

class BackgroundImageTest : public ::testing::Test, protected Stage {};

TEST_F(BackgroundImageTest, TwoPicturesWithin220msExtractOnlyTheSecond)
{
    show(kForest);
    clock.advance(219ms);
    show(kCave);
    clock.advance(219ms);
    EXPECT_TRUE(extractions.empty());
    clock.advance(1ms);
    EXPECT_EQ(extractions, (std::vector<QString>{kCave}));
    finish(0, kGrey);
    EXPECT_EQ(palette.palette(), kGrey);
    EXPECT_EQ(state->appliedPath(), kCave);
    clock.advance(10s);
    EXPECT_EQ(extractions.size(), 1U);
}

TEST_F(BackgroundImageTest, TheSamePictureAgainIsNotExtractedAgain)
{
    applied(kForest, kGreen);
    ASSERT_EQ(extractions.size(), 1U);
    show(kForest); // every new picture notifies, the same path too
    clock.advance(1s);
    EXPECT_EQ(extractions.size(), 1U);

    // Nor while its wait runs: the wait is not restarted either.
    show(kCave);
    clock.advance(100ms);
    show(kCave);
    clock.advance(120ms);
    EXPECT_EQ(extractions, (std::vector<QString>{kForest, kCave}));
}

TEST_F(BackgroundImageTest, OnlyTheLatestExtractionSetsTheTint)
{
    struct Row {
        const char* name;
        std::function<void(Stage&)> meanwhile; // while the forest is extracted
        std::optional<Argb> tint;              // after the forest's result came
        int extractions;
    };
    const Row rows[] = {
        {"nothing else: the forest's colour", [](Stage&) {}, kGreen, 1},
        {"the picture cleared: dropped, the tint stays", [](Stage& t) { t.clear(); }, kGrey, 1},
        {"another picture scheduled: dropped", [](Stage& t) { t.show(kCity); }, kGrey, 2},
        {"the state went away: dropped", [](Stage& t) { t.state.reset(); }, kGrey, 1},
    };
    for (const Row& r : rows) {
        Stage t;
        t.applied(kCave, kGrey);
        t.show(kForest);
        t.clock.advance(220ms);
        ASSERT_EQ(t.extractions.size(), 2U) << r.name;
        r.meanwhile(t);
        t.finish(1, kGreen);
        t.clock.advance(1s);
        EXPECT_EQ(t.palette.palette(), r.tint) << r.name;
        EXPECT_EQ(t.palette.displayedColor(), r.tint) << r.name;
        EXPECT_EQ(static_cast<int>(t.extractions.size()) - 1, r.extractions) << r.name;
    }
}

TEST_F(BackgroundImageTest, ClearingForgetsThePicturesSoTheyAreExtractedAgain)
{
    applied(kForest, kGreen);
    const int before = state->generation();
    clear();
    EXPECT_GT(state->generation(), before);
    EXPECT_EQ(state->appliedPath(), std::nullopt);
    EXPECT_EQ(state->scheduledPath(), std::nullopt);
    EXPECT_EQ(palette.palette(), kGreen); // the tint is not reset

    // A pending extraction goes with the picture.
    show(kCave);
    clock.advance(100ms);
    clear();
    clock.advance(1s);
    EXPECT_EQ(extractions.size(), 1U);

    show(kForest);
    clock.advance(220ms);
    EXPECT_EQ(extractions, (std::vector<QString>{kForest, kForest}));
}

TEST_F(BackgroundImageTest, NoFittingColourFadesTheTintOut)
{
    applied(kForest, kGreen);
    show(kCave);
    clock.advance(220ms);
    finish(1, std::nullopt);
    EXPECT_EQ(palette.palette(), std::nullopt);
    clock.advance(1s);
    EXPECT_EQ(palette.shownColor(), std::nullopt);
    EXPECT_EQ(state->appliedPath(), kCave);
}

TEST_F(BackgroundImageTest, AFailedExtractionKeepsTheTintAndIsTriedAgain)
{
    applied(kForest, kGreen);
    show(kCave);
    clock.advance(220ms);
    fail(1);
    EXPECT_EQ(palette.palette(), kGreen);
    EXPECT_EQ(state->appliedPath(), kForest);
    show(kCave);
    clock.advance(220ms);
    ASSERT_EQ(extractions.size(), 3U);
    finish(2, kGrey);
    EXPECT_EQ(palette.palette(), kGrey);
}

TEST_F(BackgroundImageTest, AStateThatWentAwayStartsNoExtraction)
{
    show(kForest);
    clock.advance(100ms);
    state.reset();
    EXPECT_EQ(clock.pendingTimers(), 0U);
    clock.advance(1s);
    EXPECT_TRUE(extractions.empty());
    show(kCave); // no longer listened to
    clock.advance(1s);
    EXPECT_TRUE(extractions.empty());
}

TEST_F(BackgroundImageTest, TheViewWhileThePictureLoadsFailsAndFallsBack)
{
    EXPECT_EQ(state->view(), View::Empty);

    show(kForest);
    EXPECT_EQ(state->view(), View::Loading);
    EXPECT_TRUE(state->pictureUrl().isEmpty());
    fetching[kForest].complete(QStringLiteral("/cache/forest"));
    drainEventLoop();
    const QUrl forest = QUrl::fromLocalFile(QStringLiteral("/cache/forest"));
    EXPECT_EQ(state->pictureUrl(), forest);
    EXPECT_EQ(state->view(), View::Loading);                                   // until the view has drawn it
    state->pictureLoaded(QUrl::fromLocalFile(QStringLiteral("/cache/other"))); // not the one shown
    EXPECT_EQ(state->view(), View::Loading);
    state->pictureLoaded(forest);
    EXPECT_EQ(state->view(), View::Picture);

    // The same picture again keeps what is drawn.
    show(kForest);
    EXPECT_EQ(state->view(), View::Picture);

    // A picture the cache cannot get: the fallback, then the error view when that fails.
    show(kCave);
    EXPECT_EQ(state->view(), View::Loading);
    EXPECT_TRUE(state->pictureUrl().isEmpty());
    fetching[kCave].failWith(Exception("HTTP 404"));
    drainEventLoop();
    const View fallback = state->fallbackUrl().isEmpty() ? View::Failed : View::Fallback;
    EXPECT_EQ(state->view(), fallback);
    state->fallbackFailed();
    EXPECT_EQ(state->view(), View::Failed);

    // A picture the view cannot decode falls back too.
    show(kCity);
    fetching[kCity].complete(QStringLiteral("/cache/city"));
    drainEventLoop();
    state->pictureFailed(QUrl::fromLocalFile(QStringLiteral("/cache/city")));
    EXPECT_EQ(state->view(), fallback);

    // No picture: nothing drawn.
    show(kForest);
    clear();
    EXPECT_EQ(state->view(), View::Empty);
    EXPECT_TRUE(state->pictureUrl().isEmpty());
}

TEST_F(BackgroundImageTest, ALateDownloadForAnEarlierPictureIsIgnored)
{
    show(kForest);
    show(kCave);
    fetching[kForest].complete(QStringLiteral("/cache/forest"));
    drainEventLoop();
    EXPECT_TRUE(state->pictureUrl().isEmpty());
    fetching[kCave].complete(QStringLiteral("/cache/cave"));
    drainEventLoop();
    EXPECT_EQ(state->pictureUrl(), QUrl::fromLocalFile(QStringLiteral("/cache/cave")));
}

} // namespace
} // namespace lumro
