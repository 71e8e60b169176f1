// The pending-change overlay and the ask-before screens as logic: the selection and what
// each tap and the button send, the delayed apply of a single proposal, the 20 s dismissal
// and its restart, the hint counter, the border's light segment, and which screen stores
// the flags (and the offer's dismissal) when.
#include <gtest/gtest.h>

#include <cmath>

#include <QSignalSpy>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/services/backend_functions.h"
#include "app/services/prompted_changes_service.h"
#include "app/services/room_service.h"
#include "app/widgets/pending_change_overlay.h"
#include "app/widgets/prompted_changes_dialogs.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

using namespace lumro;

namespace {

using Types = std::vector<const char*>;

// Builds an immutable proposal with its kinds in the order mood, location, scene; nullopt leaves a
// kind out. proposal("Fighting", nullopt) offers a mood alone, so the overlay treats it as a
// single item. Each call makes a new object, so two calls with equal texts give equal contents
// behind different pointers.
std::shared_ptr<const PendingChange> proposal(std::optional<QString> mood, std::optional<QString> location,
    std::optional<QString> scene = std::nullopt)
{
    return std::make_shared<const PendingChange>(std::move(mood), std::move(location), std::move(scene));
}

// Runs the real AppState and RoomService on fakes, so a test acts by setting pendingChangeNotifier
// or calling the overlay and checks what reached the sender. Time moves only through
// clock.advance, which makes checks one millisecond before and at a deadline exact. Members are
// built in declaration order and state is built from several of them, so it has to stay below
// them.
class PendingOverlayTest : public ::testing::Test {
protected:
    // The sign-in is drained here so that work it leaves on the event loop is finished before a
    // test builds its overlay.
    void SetUp() override
    {
        cloud.auth.signInAs(CloudUser{"u1", "ann@example.com", {}});
        drainEventLoop();
    }

    // The messages sent since the last call.
    std::vector<Value> sent()
    {
        // Runs what is still queued first; otherwise a message sent through the event loop would
        // be missed here and turn up in the next call.
        drainEventLoop();
        std::vector<Value> out = std::move(sender.sent);
        // A moved-from vector is valid but its contents are unspecified, so it is emptied
        // explicitly to let the next call start from nothing.
        sender.sent.clear();
        return out;
    }

    // The message expected for an apply. The kinds form an array, and arrays compare element by
    // element, so a test using this also checks their order: applied({"location", "mood"}) differs
    // from applied({"mood", "location"}).
    static Value applied(const Types& types)
    {
        Value list = Value::array();
        for (const char* t : types) {
            list.push_back(t);
        }
        return Value::object({{"applyPendingChangeSelection", list}});
    }
    // One and the same message is expected for the time limit, a tap outside and the button with
    // nothing selected.
    static Value dismissed() { return Value::object({{"dismissPendingChange", true}}); }

    // Declared first, so the temporary store is there before the other members are built and is
    // destroyed after them.
    test::TempPreferences preferences;
    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    VirtualClock clock;
    RoomService rooms{cloud.auth, cloud.documents, functions, clock};
    test::FakeTaskMessageSender sender;
    AppState state{sender, rooms, nullptr, clock};
};

// With one item the tap on it is the answer: there is no button, and the apply follows 700 ms
// after the tap. The tap comes at 0 ms and a second one at 400 ms; nothing has gone out at 699 ms
// and one message has at 700 ms. Had the second tap restarted the delay, the message would come at
// 1100 ms.
TEST_F(PendingOverlayTest, OneProposalFlashesAndAppliesOnceAfterItsDelay)
{
    PendingChangeOverlayModel overlay(state, clock);
    EXPECT_FALSE(overlay.shown());
    state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), std::nullopt));
    ASSERT_TRUE(overlay.shown());
    EXPECT_FALSE(overlay.several());
    EXPECT_FALSE(overlay.hasSelection());
    EXPECT_EQ(overlay.hintText(), PendingChangeOverlayModel::kSingleHint);
    ASSERT_EQ(overlay.rowCount(), 1);
    const QModelIndex chip = overlay.index(0);
    EXPECT_EQ(overlay.data(chip, PendingChangeOverlayModel::CaptionRole).toString(), QStringLiteral("Mood"));
    EXPECT_EQ(overlay.data(chip, PendingChangeOverlayModel::ValueRole).toString(), QStringLiteral("Fighting"));

    overlay.pressAction();                          // no button with one item
    overlay.toggleType(QStringLiteral("location")); // not proposed
    EXPECT_TRUE(sent().empty());
    // Neither ignored action may leave a trace: a flash here would tell the user that a choice was
    // taken.
    EXPECT_EQ(overlay.flashOf(QStringLiteral("mood")), std::nullopt);

    overlay.toggleType(QStringLiteral("mood"));
    EXPECT_EQ(overlay.flashOf(QStringLiteral("mood")), ToggleFlashState::on);
    EXPECT_EQ(overlay.data(chip, PendingChangeOverlayModel::FlashRole).toString(), QStringLiteral("on"));
    clock.advance(Millis(400));
    overlay.toggleType(QStringLiteral("mood")); // within the delay: nothing more
    clock.advance(Millis(299));
    EXPECT_TRUE(sent().empty());
    clock.advance(Millis(1));
    EXPECT_EQ(sent(), (std::vector<Value>{applied({"mood"})}));
    // Applying also clears the shared notifier, so the overlay hides through the same value that
    // showed it.
    EXPECT_FALSE(overlay.shown());
    EXPECT_EQ(state.pendingChangeNotifier.value(), nullptr);
    // Runs past the 20 s time limit of the showing that has ended; a dismissal timer left running
    // would send a second answer.
    clock.advance(Millis(30000));
    EXPECT_TRUE(sent().empty());
}

// With several items a tap only edits the selection and the button sends it. All kinds start
// selected; switching one off removes it and switching it on appends it. Two taps on mood
// therefore go from [mood, location] to [location] to [location, mood], and the message carries
// that last order.
TEST_F(PendingOverlayTest, SeveralStartSelectedAndTheButtonSendsTheSelectionInItsOrder)
{
    struct Row {
        const char* name;
        Types toggles;
        Types selected;
        const char* label;
        bool dismisses;
    };
    // An empty selection turns the button into "Close", and the press then sends a dismissal
    // instead of an apply with an empty list. The unproposed scene must neither join the selection
    // nor change the label.
    const Row rows[] = {
        {"untouched", {}, {"mood", "location"}, "Apply", false},
        {"mood off", {"mood"}, {"location"}, "Apply", false},
        {"mood off and on again goes last", {"mood", "mood"}, {"location", "mood"}, "Apply", false},
        {"both off", {"mood", "location"}, {}, "Close", true},
        {"a kind not proposed", {"scene"}, {"mood", "location"}, "Apply", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row has its own model, and the previous row's button press has cleared the change,
        // so every row starts from a fresh proposal with everything selected.
        PendingChangeOverlayModel overlay(state, clock);
        state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), QStringLiteral("Cave")));
        ASSERT_TRUE(overlay.several());
        EXPECT_EQ(overlay.hintText(), PendingChangeOverlayModel::kSeveralHint);
        for (const char* t : r.toggles) {
            overlay.toggleType(QString::fromLatin1(t));
        }
        QStringList expected;
        for (const char* t : r.selected) {
            expected << QString::fromLatin1(t);
        }
        EXPECT_EQ(overlay.selectedTypes(), expected);
        EXPECT_EQ(overlay.actionLabel(), QString::fromLatin1(r.label));
        EXPECT_TRUE(sent().empty()) << "a toggle sends nothing";
        overlay.pressAction();
        EXPECT_EQ(sent(), (std::vector<Value>{r.dismisses ? dismissed() : applied(r.selected)}));
        EXPECT_FALSE(overlay.shown());
    }
}

// The second tap must cancel the first flash's timer. Taps come at 0 and 200 ms: the first flash
// would end at 360 ms, yet at 400 ms the item still flashes, and it stops at 560 ms, which is 360
// ms after the second tap.
TEST_F(PendingOverlayTest, AToggleFlashesItsNewStateFor360Milliseconds)
{
    PendingChangeOverlayModel overlay(state, clock);
    state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), QStringLiteral("Cave")));
    // A view repaints a chip only when the model announces the row as changed, so the signal is
    // checked as well as the data.
    QSignalSpy rows(&overlay, &QAbstractItemModel::dataChanged);
    overlay.toggleType(QStringLiteral("mood"));
    EXPECT_EQ(overlay.flashOf(QStringLiteral("mood")), ToggleFlashState::off);
    EXPECT_EQ(overlay.data(overlay.index(0), PendingChangeOverlayModel::SelectedRole).toBool(), false);
    EXPECT_EQ(rows.count(), 1);
    clock.advance(Millis(200));
    overlay.toggleType(QStringLiteral("mood")); // restarts the flash
    EXPECT_EQ(overlay.flashOf(QStringLiteral("mood")), ToggleFlashState::on);
    clock.advance(Millis(200));
    EXPECT_EQ(overlay.flashOf(QStringLiteral("mood")), ToggleFlashState::on) << "the first flash's timer was cancelled";
    clock.advance(Millis(160));
    EXPECT_EQ(overlay.flashOf(QStringLiteral("mood")), std::nullopt);
    EXPECT_EQ(overlay.flashOf(QStringLiteral("location")), std::nullopt);
}

// The limit counts from the showing and starts again only when the text of the proposal changes.
// An update at 15 s with a location added moves the dismissal to 15 + 20 = 35 s; an equal one
// leaves it at 20 s.
TEST_F(PendingOverlayTest, TwentySecondsWithoutAnswerDismissAndANewLabelRestartsThem)
{
    struct Row {
        const char* name;
        std::shared_ptr<const PendingChange> update; // at 15 s
        Millis dismissedAt;
    };
    // The second row is a new object with the same text, so it tells a comparison of contents from
    // one of pointers: by pointer it would count as new and move the dismissal to 35 s.
    const Row rows[] = {
        {"no update", nullptr, Millis(20000)},
        {"the same label again", proposal(QStringLiteral("Fighting"), std::nullopt), Millis(20000)},
        {"a location added", proposal(QStringLiteral("Fighting"), QStringLiteral("Cave")), Millis(35000)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PendingChangeOverlayModel overlay(state, clock);
        state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), std::nullopt));
        clock.advance(Millis(15000));
        // Setting null would clear the change and hide the overlay, so the row without an update
        // skips the call.
        if (r.update) {
            state.pendingChangeNotifier.set(r.update);
        }
        // Stops one millisecond short of the deadline: 15000 ms have passed already, so for 20000
        // this advances 4999 ms, to 19999.
        clock.advance(r.dismissedAt - Millis(15001));
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(overlay.shown());
        clock.advance(Millis(1));
        EXPECT_EQ(sent(), (std::vector<Value>{dismissed()}));
        EXPECT_FALSE(overlay.shown());
    }
}

// A tap on a single item waits 700 ms, and a proposal arriving at 600 ms must win, or the user
// would apply an answer given to the earlier one. The clock then runs to 1600 ms, well past the
// old apply time, and nothing is sent.
TEST_F(PendingOverlayTest, ANewProposalCancelsAWaitingApplyAndSelectsItsItems)
{
    PendingChangeOverlayModel overlay(state, clock);
    state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), std::nullopt));
    overlay.toggleType(QStringLiteral("mood"));
    clock.advance(Millis(600));
    state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), QStringLiteral("Cave")));
    // Both kinds are selected anew; the tap on mood belonged to the earlier proposal and does not
    // switch it off here.
    EXPECT_EQ(overlay.selectedTypes(), (QStringList{"mood", "location"}));
    EXPECT_EQ(overlay.flashOf(QStringLiteral("mood")), std::nullopt);
    clock.advance(Millis(1000));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(overlay.shown());
}

// Hiding has to stop the timers whichever way it happens: by the user's answer, or because the
// notifier turns null while an apply is waiting. In the second case no message may follow, since
// there is nothing left to answer.
TEST_F(PendingOverlayTest, TapsOutsideDismissAndAClearedChangeStopsEveryTimer)
{
    PendingChangeOverlayModel overlay(state, clock);
    overlay.tapOutside(); // nothing shown
    EXPECT_TRUE(sent().empty());
    state.pendingChangeNotifier.set(proposal(std::nullopt, std::nullopt, QStringLiteral("Crypt Delve")));
    overlay.tapOutside();
    EXPECT_EQ(sent(), (std::vector<Value>{dismissed()}));

    // Cleared from elsewhere (the engine's null) while an apply waits.
    const std::size_t othersTimers = clock.pendingTimers();
    state.pendingChangeNotifier.set(proposal(std::nullopt, std::nullopt, QStringLiteral("Crypt Delve")));
    overlay.toggleType(QStringLiteral("scene"));
    state.pendingChangeNotifier.set(nullptr);
    EXPECT_FALSE(overlay.shown());
    EXPECT_EQ(overlay.rowCount(), 0);
    EXPECT_EQ(clock.pendingTimers(), othersTimers);
    // Covers both the waiting apply at 700 ms and the dismissal at 20 s.
    clock.advance(Millis(30000));
    EXPECT_TRUE(sent().empty());

    // An empty change is no proposal.
    state.pendingChangeNotifier.set(proposal(QString(), std::nullopt));
    // The mood here is present but holds an empty text, so having a value in the optional is not
    // enough for the overlay to show.
    EXPECT_FALSE(overlay.shown());
}

// A showing runs from hidden to hidden, and the count goes up once in each. Four rounds with an
// update inside each leave the counter at 4, not 8; the fourth is counted too although its hint
// stays hidden.
TEST_F(PendingOverlayTest, TheHintShowsOnTheFirstThreeShowingsOnly)
{
    PendingChangeOverlayModel overlay(state, clock);
    std::vector<bool> hints;
    for (int i = 0; i < 4; ++i) {
        state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), std::nullopt));
        // Lets the work of this showing finish before the update comes, so the two steps are
        // handled as separate events.
        drainEventLoop();
        // An update within a showing is not counted.
        state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), QStringLiteral("Cave")));
        drainEventLoop();
        hints.push_back(overlay.showHint());
        state.pendingChangeNotifier.set(nullptr);
        EXPECT_FALSE(overlay.showHint());
    }
    EXPECT_EQ(hints, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(preferences.store().getInt(PromptedChangesService::overlayViewCountKey), 4);
}

// The notifier does not change after the model is built, so the constructor itself must read the
// current value, select its items and start the dismissal time.
TEST_F(PendingOverlayTest, ABuiltModelTakesAChangeAlreadyPending)
{
    state.pendingChangeNotifier.set(proposal(QStringLiteral("Fighting"), QStringLiteral("Cave")));
    PendingChangeOverlayModel overlay(state, clock);
    EXPECT_TRUE(overlay.shown());
    EXPECT_EQ(overlay.selectedTypes(), (QStringList{"mood", "location"}));
    clock.advance(PendingChangeOverlayModel::kAutoDismiss);
    EXPECT_EQ(sent(), (std::vector<Value>{dismissed()}));
}

// Maps a distance along the outline to a point, taking it modulo the perimeter, here 2 x (100 +
// 50) = 300. Distance 200 is past the top (100) and the right side (50), so it lies 50 back along
// the bottom at (50, 50). 310 wraps to 10, and -10 to 290, which is 10 below the top left corner.
TEST(PendingBorder, PointsRunClockwiseFromTheTopLeftAndWrap)
{
    const QSizeF rect(100, 50);
    struct Row {
        double distance;
        QPointF at;
    };
    const Row rows[] = {
        {0, {0, 0}},
        {40, {40, 0}},
        {100, {100, 0}},
        {120, {100, 20}},
        {150, {100, 50}},
        {200, {50, 50}},
        {260, {0, 40}},
        {300, {0, 0}},
        {310, {10, 0}},
        {-10, {0, 10}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(pending_border::pointAlong(rect, r.distance), r.at) << r.distance;
    }
}

// The opacity climbs evenly to 0.17 at 0.4, stays there until 0.6 and falls evenly to 0 at 1.
// Halfway up, at 0.2, and halfway down, at 0.8, it is 0.085. A fraction beyond the end gives 0 and
// not a negative value.
TEST(PendingBorder, OpacityRisesHoldsAndFalls)
{
    const std::pair<double, double> rows[] = {{0, 0}, {0.2, 0.085}, {0.4, 0.17}, {0.5, 0.17}, {0.6, 0.17}, {0.8, 0.085},
        {1, 0}, {1.5, 0}};
    for (const auto& [fraction, opacity] : rows) {
        EXPECT_NEAR(pending_border::opacityAt(fraction), opacity, 1e-9) << fraction;
    }
}

// The start is progress times the perimeter of the inset rectangle. At 800 it lies at x = 30 + 800
// = 830, 100 short of the corner, so 600 go down the right side. At 3000 it is on the left side,
// 120 below the start, so y = 150 and the segment wraps. A 130 x 110 overlay leaves a 70 x 50
// outline of 240, which caps the length there.
TEST(PendingBorder, TheSegmentIs700PixelsAlongTheInsetRectangle)
{
    struct Row {
        const char* name;
        QSizeF overlay;
        double progress;
        QPointF first;
        double length;
    };
    // Inset rectangle of 960 x 720: 900 x 660 from (30, 30), perimeter 3120.
    const Row rows[] = {
        {"from the start", {960, 720}, 0, {30, 30}, 700},
        {"round the top right corner", {960, 720}, 800.0 / 3120, {830, 30}, 700},
        {"wrapping past the start", {960, 720}, 3000.0 / 3120, {30, 150}, 700},
        {"a rectangle shorter than the segment", {130, 110}, 0, {30, 30}, 240},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The segment comes as a run of strokes, each with one opacity, which is how the fade
        // along it is expressed.
        const std::vector<BorderStroke> strokes = pending_border::segment(r.overlay, r.progress);
        ASSERT_FALSE(strokes.empty());
        EXPECT_NEAR(strokes.front().points.front().x(), r.first.x(), 1e-6);
        EXPECT_NEAR(strokes.front().points.front().y(), r.first.y(), 1e-6);
        double length = 0;
        for (std::size_t i = 0; i < strokes.size(); ++i) {
            const std::vector<QPointF>& p = strokes[i].points;
            for (std::size_t k = 1; k < p.size(); ++k) {
                // Adding up straight distances also proves that corners have points of their own:
                // a line cutting across a corner would make the sum shorter than 700.
                length += std::hypot(p[k].x() - p[k - 1].x(), p[k].y() - p[k - 1].y());
                // Every point lies on the inset outline.
                const bool onVertical =
                    std::abs(p[k].x() - 30) < 1e-6 || std::abs(p[k].x() - (r.overlay.width() - 30)) < 1e-6;
                const bool onHorizontal =
                    std::abs(p[k].y() - 30) < 1e-6 || std::abs(p[k].y() - (r.overlay.height() - 30)) < 1e-6;
                EXPECT_TRUE(onVertical || onHorizontal) << p[k].x() << "," << p[k].y();
            }
            // The sum above covers only distances inside a stroke, so a gap between two strokes
            // has to be caught separately.
            if (i > 0) {
                EXPECT_EQ(p.front(), strokes[i - 1].points.back()) << "strokes join";
            }
        }
        EXPECT_NEAR(length, r.length, 1e-6);
        // Both ends fade out; the bound is loose because a stroke has a single opacity for its
        // whole length and need not be exactly 0.
        EXPECT_LT(strokes.front().opacity, 0.01);
        EXPECT_LT(strokes.back().opacity, 0.01);
    }
    // An inset of 30 on each side uses up the whole width of 60, so no outline is left and nothing
    // is drawn.
    EXPECT_TRUE(pending_border::segment(QSizeF(60, 400), 0.5).empty());
}

// Adds reading back the stored flags to the overlay's fixture, whose state and temporary
// preferences the two screens use.
class AskBeforeTest : public PendingOverlayTest {
protected:
    // The order is location, mood, scene, while the switches are mostly listed mood first; the
    // braced values in the tests depend on it. {true, false, true} means location on, mood off,
    // scene on.
    struct Stored {
        bool location, mood, scene;
        bool operator==(const Stored&) const = default;
    };
    // Goes through the service's getters, which give the default for a flag never stored. The
    // result alone cannot tell a stored value from a default; written() does that.
    Stored stored()
    {
        return {test::runTask(PromptedChangesService::getAskBeforeLocation()),
            test::runTask(PromptedChangesService::getAskBeforeMood()),
            test::runTask(PromptedChangesService::getAskBeforeScene())};
    }
    // The store gives an empty optional for an absent key, so a stored false still counts as
    // written.
    bool written(const QString& key) { return preferences.store().getBool(key).has_value(); }
};

// Nothing stored means mood and location off and scene on. The second half stores the opposite for
// mood and scene only, so location shows that a missing flag keeps its default beside stored ones.
TEST_F(AskBeforeTest, BothScreensOpenOnTheStoredFlagsOrTheFreshDefaults)
{
    {
        PromptedChangesModalModel modal(state);
        PreferencesOverlayModel dialog;
        // The flags arrive through the event loop, so loaded() and the values are checked only
        // after it has run.
        drainEventLoop();
        // Both models are cast to their common base because a braced list in a range-for needs one
        // element type.
        for (const AskBeforeFlags* flags : {static_cast<AskBeforeFlags*>(&modal), static_cast<AskBeforeFlags*>(&dialog)}) {
            EXPECT_TRUE(flags->loaded());
            EXPECT_FALSE(flags->askBeforeMood());
            EXPECT_FALSE(flags->askBeforeLocation());
            EXPECT_TRUE(flags->askBeforeScene());
        }
    }
    test::runTask(PromptedChangesService::setAskBeforeMood(true));
    test::runTask(PromptedChangesService::setAskBeforeScene(false));
    // Flags are read when a screen opens, so a new model is needed to see the values stored above.
    PromptedChangesModalModel modal(state);
    drainEventLoop();
    EXPECT_TRUE(modal.askBeforeMood());
    EXPECT_FALSE(modal.askBeforeLocation());
    EXPECT_FALSE(modal.askBeforeScene());
}

// Switches change only the open screen, and close() stores all the flags together. Closing with
// nothing toggled therefore still writes the defaults, which is why the mood key must exist
// afterwards in every row.
TEST_F(AskBeforeTest, TheOfferStoresTheFlagsOnlyWhenClosedAndLeavesItsDismissalFlag)
{
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, bool>> switches;
        Stored expected;
    };
    const Row rows[] = {
        {"nothing toggled", {}, {false, false, true}},
        {"mood and location on, scene off", {{"mood", true}, {"location", true}, {"scene", false}}, {true, true, false}},
        {"toggled and back", {{"mood", true}, {"mood", false}}, {false, false, true}},
        {"an unknown kind", {{"weather", true}}, {false, false, true}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Without the removals a row would open on the flags stored by the row before, and the
        // check that nothing is stored yet would fail from the second row on.
        preferences.store().remove(PromptedChangesService::askBeforeMoodKey);
        preferences.store().remove(PromptedChangesService::askBeforeLocationKey);
        preferences.store().remove(PromptedChangesService::askBeforeSceneKey);
        preferences.store().remove(PromptedChangesService::modalDismissedKey);
        state.showPromptedChangesModalNotifier.set(true);
        PromptedChangesModalModel modal(state);
        drainEventLoop();
        QSignalSpy closed(&modal, &PromptedChangesModalModel::closed);
        for (const auto& [kind, on] : r.switches) {
            modal.setAskBefore(QString::fromLatin1(kind), on);
        }
        drainEventLoop();
        EXPECT_FALSE(written(PromptedChangesService::askBeforeMoodKey)) << "a switch alone stores nothing";
        EXPECT_TRUE(state.showPromptedChangesModalNotifier.value());

        modal.close();
        // A second close, such as a tap outside during the closing, must not signal again; closed
        // is expected once.
        modal.close(); // once
        drainEventLoop();
        EXPECT_EQ(stored(), r.expected);
        EXPECT_TRUE(written(PromptedChangesService::askBeforeMoodKey));
        EXPECT_FALSE(written(PromptedChangesService::modalDismissedKey))
            << "closing the offer leaves the dismissed flag alone: the offer may come again";
        EXPECT_FALSE(state.showPromptedChangesModalNotifier.value());
        EXPECT_EQ(closed.count(), 1);
    }
}

// Unlike the offer, this dialog has no closing step that stores. From the defaults {false, false,
// true}, location on gives {true, false, true} and scene off gives {true, false, false}; the
// unknown kind then changes nothing.
TEST_F(AskBeforeTest, ThePreferencesDialogStoresEachSwitchAtOnce)
{
    PreferencesOverlayModel dialog;
    drainEventLoop();
    dialog.setAskBefore(QStringLiteral("location"), true);
    drainEventLoop();
    EXPECT_EQ(stored(), (Stored{true, false, true}));
    dialog.setAskBefore(QStringLiteral("scene"), false);
    drainEventLoop();
    EXPECT_EQ(stored(), (Stored{true, false, false}));
    dialog.setAskBefore(QStringLiteral("weather"), true);
    drainEventLoop();
    EXPECT_EQ(stored(), (Stored{true, false, false}));
    EXPECT_FALSE(written(PromptedChangesService::modalDismissedKey));
}

} // namespace
