/*
 * Tests how SceneStateProvider applies a new mood or location. The listeners of the value hear of
 * it first, in the order they were added; then the history gains an entry and its own listeners
 * are told. Setting the value already held does neither. A Recorder writes the notifications of
 * all three holders into one list, so that their order across holders can be compared.
 */
#include <gtest/gtest.h>

#include "app/providers/scene_state_provider.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

using namespace lumro;

namespace {

// A trigger holds a mood on the left or a location on the right, and a dash marks a missing
// utterance: "Tavern/to the inn" or "Casual/-".
QString describe(const Trigger& t)
{
    const QString value = t.value.isLeft() ? moodName(*t.value.left()) : locationName(*t.value.right());
    return value + u'/' + t.utterance.value_or(QStringLiteral("-"));
}

QStringList describe(const std::vector<Trigger>& history)
{
    QStringList out;
    for (const Trigger& t : history) {
        out << describe(t);
    }
    return out;
}

// Every notification of the three holders, in the order they came.
struct Recorder {
    // The listeners capture this, so a Recorder has to stay where it was built and must not be
    // copied or moved.
    explicit Recorder(SceneStateProvider& s) : state(s)
    {
        subs.push_back(s.mood.listen([this](GameMood m) {
            // The history size is read inside the value listener to prove that the new entry has
            // not been added yet at that moment.
            seen << QStringLiteral("mood %1 (history %2)").arg(moodName(m)).arg(state.history.value().size());
        }));
        subs.push_back(s.mood.listen([this](GameMood m) { seen << QStringLiteral("second mood listener ") + moodName(m); }));
        subs.push_back(s.location.listen([this](GameLocation l) {
            seen << QStringLiteral("location %1 (history %2)").arg(locationName(l)).arg(state.history.value().size());
        }));
        subs.push_back(s.history.listen([this](const std::vector<Trigger>& h) {
            seen << QStringLiteral("history ") + describe(h.back());
        }));
    }
    SceneStateProvider& state;
    std::vector<Subscription> subs;
    QStringList seen;
};

} // namespace

TEST(SceneStateProvider, AChangeNotifiesTheValueListenersInOrderThenTheHistory)
{
    SceneStateProvider state;
    Recorder rec(state);
    // A new provider already has a history: one entry for each starting value, neither with an
    // utterance.
    EXPECT_EQ(describe(state.history.value()), (QStringList{"Casual/-", "Unspecified/-"}));

    {
        Task<> unwaited = state.setMood(GameMood::Casual);
        (void)unwaited;
    }
    EXPECT_TRUE(rec.seen.isEmpty()) << "the seed value is already held";

    {
        // The task is dropped without being awaited. The mood listeners see history size 2, the
        // two starting entries, and the third follows after them.
        Task<> unwaited = state.setMood(GameMood::Fighting, QStringLiteral("roll initiative"));
        (void)unwaited;
    }
    // Applied within the call, before anything runs on the event loop.
    EXPECT_EQ(rec.seen,
        (QStringList{"mood Fighting (history 2)", "second mood listener Fighting", "history Fighting/roll initiative"}));

    rec.seen.clear();
    // A different utterance alone is no change: the mood is the same, so "again" never reaches the
    // history.
    test::runTask(state.setMood(GameMood::Fighting, QStringLiteral("again")));
    test::runTask(state.setMood(GameMood::Casual));
    test::runTask(state.setLocation(GameLocation::Tavern, QStringLiteral("to the inn")));
    test::runTask(state.setLocation(GameLocation::Tavern));
    EXPECT_EQ(rec.seen,
        (QStringList{"mood Casual (history 3)", "second mood listener Casual", "history Casual/-",
            "location Tavern (history 4)", "history Tavern/to the inn"}));
    EXPECT_EQ(describe(state.history.value()),
        (QStringList{"Casual/-", "Unspecified/-", "Fighting/roll initiative", "Casual/-", "Tavern/to the inn"}));
}

TEST(SceneStateProvider, NullLocationIsRefusedAndChangesNothing)
{
    SceneStateProvider state;
    // Moves away from the starting location, so that a refusal which reset the value would show.
    // It also brings the history to three entries.
    test::runTask(state.setLocation(GameLocation::Cave));
    Recorder rec(state);

    try {
        test::runTask(state.setLocation(GameLocation::Null, QStringLiteral("nowhere")));
        // Reached just when nothing was thrown; without it the test would pass silently.
        ADD_FAILURE() << "Null was accepted";
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Invalid argument(s): Invalid location: GameLocation.Null");
    }
    EXPECT_EQ(state.location.value(), GameLocation::Cave);
    EXPECT_EQ(state.history.value().size(), 3u);
    EXPECT_TRUE(rec.seen.isEmpty());

    // A caller that does not wait sees the refusal reported.
    test::LogCapture logs;
    // Nobody awaits this task, so the error goes to the log instead of to a caller. It may come
    // later, hence the wait of up to two seconds.
    startDetached(state.setLocation(GameLocation::Null));
    test::waitUntil([&] { return !logs.lines.isEmpty(); }, 2000);
    EXPECT_EQ(logs.lines, QStringList{"Uncaught error: Invalid argument(s): Invalid location: GameLocation.Null"});
}

TEST(SceneStateProvider, DisposeDropsTheValueListenersOnly)
{
    SceneStateProvider state;
    Recorder rec(state);
    test::runTask(state.dispose());
    // The setters go on working after dispose: the values change and the history grows, but of the
    // three holders only the history still has its listener.
    test::runTask(state.setMood(GameMood::Ominous));
    test::runTask(state.setLocation(GameLocation::Swamp));
    EXPECT_EQ(rec.seen, (QStringList{"history Ominous/-", "history Swamp/-"}));
    EXPECT_EQ(state.mood.value(), GameMood::Ominous);
}
