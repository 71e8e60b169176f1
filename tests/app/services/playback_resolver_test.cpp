/*
 * Checks the decisions that turn a session state and an intent into a resolution: a status with
 * its reason, a commit target, an audio action and the next state. Two builders make the inputs,
 * with solo mode and authority as defaults, so a table row spells out only what matters to it. One
 * table drives the resolver through its decisions, a second test follows positions and log lines,
 * and the last calls the index search of the advance resolver directly.
 */
#include <gtest/gtest.h>

#include "app/services/playback_advance_resolver.h"
#include "app/services/playback_resolver.h"
#include "tests/support/log_capture.h"

using namespace lumro;

namespace {

using Type = PlaybackIntentType;
using Status = PlaybackResolutionStatus;
using Commit = PlaybackCommitTarget;
using Action = PlaybackAudioActionType;

// Tracks "s0".."sN": the ones listed in friendly are stream-friendly.
PlaybackSessionState state(int songs, std::vector<int> friendly, int index = 0, bool filter = false,
    PlaybackSessionMode mode = PlaybackSessionMode::solo, bool paused = false)
{
    PlaybackSessionState s;
    for (int i = 0; i < songs; ++i) {
        // The name carries the index, so an expected track "s2" in a row also says which position
        // was chosen.
        s.playlist.push_back({QStringLiteral("s%1").arg(i), std::ranges::count(friendly, i) > 0});
    }
    s.ambiancePlaylist = {{QStringLiteral("loop"), true}};
    s.currentSongIndex = index;
    s.streamFriendlyFilter = filter;
    s.sessionMode = mode;
    s.isPaused = paused;
    // Not zero, so that a resolution that keeps the position can be told from one that starts a
    // track at its beginning.
    s.playbackPosition = Millis(3000);
    return s;
}

// Direction, position, filter and metadata stay unset. A test that needs one of them sets it on
// the returned intent before resolving.
PlaybackIntent intent(Type type, PlaybackSessionMode mode = PlaybackSessionMode::solo, bool authority = true,
    PlaybackIntentSource source = PlaybackIntentSource::user)
{
    return PlaybackIntent{.type = type,
        .source = source,
        .sessionMode = mode,
        .hasAuthority = authority,
        .reason = QStringLiteral("test")};
}

constexpr auto solo = PlaybackSessionMode::solo;
constexpr auto room = PlaybackSessionMode::room;

// The rows fill this struct by position. A field added or moved here has to be changed in every
// row, and the two closing flags are both bool, so swapping them would still compile.
struct ResolverCase {
    const char* name;
    PlaybackSessionState state;
    PlaybackIntent intent;
    Status status;
    QString reason;
    Commit commit;
    Action action;
    std::optional<QString> track; // the action's track
    int nextIndex;
    // A refusal for lack of authority leaves this as it was in the given state. The two refusals
    // by the stream-friendly filter expect true although their given state was playing.
    bool nextPaused;
    bool updateUi;
};

} // namespace

TEST(PlaybackResolver, DecisionTable)
{
    const PlaybackResolver resolver{Logger(QStringLiteral("LumroTaskPlaybackResolver"))};
    // The two room intents differ only in the flag and show when authority is asked for. Switching
    // the filter on at track 0, which is not friendly, would mean moving to track 2, so it is
    // rejected. Switching it off moves nothing and is accepted, with no commit.
    PlaybackIntent filterOn = intent(Type::setStreamFriendlyFilter, room, false);
    filterOn.streamFriendlyFilter = true;
    PlaybackIntent filterOff = filterOn;
    filterOff.streamFriendlyFilter = false;
    // Differs from the refused setPlaylist row in its source and its isPaused flag. It is accepted
    // without authority, goes from index 2 back to 0 and takes its pause from the metadata.
    PlaybackIntent roomPaused = intent(Type::setPlaylist, room, false, PlaybackIntentSource::roomSnapshot);
    roomPaused.metadata["isPaused"] = true;
    PlaybackIntent soloFilterOn = intent(Type::setStreamFriendlyFilter);
    soloFilterOn.streamFriendlyFilter = true;

    // In the accepted rows the commit target follows mode and authority: local in solo, room with
    // authority, none in a room without it. Skipping wraps at both ends, 2 to 0 and 0 to 2 with
    // three tracks. With the filter on it passes over tracks that are not friendly: from 0 with
    // only 3 friendly it lands on 3, and with only the current track friendly it comes round to
    // that one and plays it again.
    const ResolverCase cases[] = {
        {"solo play", state(3, {}, 1), intent(Type::play), Status::accepted, "play", Commit::local, Action::play, "s1", 1,
            false, false},
        {"play on empty playlist", state(0, {}), intent(Type::play), Status::noop, "empty playlist for play", Commit::none,
            Action::none, {}, 0, false, false},
        {"room play with authority", state(3, {}, 2, false, room), intent(Type::play, room), Status::accepted, "play",
            Commit::room, Action::play, "s2", 2, false, false},
        {"room skip without authority", state(3, {}, 0, false, room), intent(Type::skipNext, room, false), Status::rejected,
            "no playback authority for skipNext", Commit::none, Action::none, {}, 0, false, false},
        {"room pause without authority keeps the state", state(3, {}, 0, false, room), intent(Type::pause, room, false),
            Status::rejected, "no playback authority for pause", Commit::none, Action::none, {}, 0, false, false},
        {"room stop without authority keeps the state", state(3, {}, 0, false, room), intent(Type::stop, room, false),
            Status::rejected, "no playback authority for stop", Commit::none, Action::none, {}, 0, false, false},
        {"room resume without authority keeps the state", state(3, {}, 0, false, room, true),
            intent(Type::resume, room, false), Status::rejected, "no playback authority for resume", Commit::none,
            Action::none, {}, 0, true, false},
        {"solo pause", state(3, {}), intent(Type::pause), Status::accepted, "pause", Commit::local, Action::pause, {}, 0,
            true, false},
        {"skip wraps forward", state(3, {}, 2), intent(Type::skipNext), Status::accepted, "skipNext", Commit::local,
            Action::play, "s0", 0, false, true},
        {"skip back wraps", state(3, {}, 0), intent(Type::skipPrevious), Status::accepted, "skipPrevious", Commit::local,
            Action::play, "s2", 2, false, true},
        {"filter skips to the next friendly track", state(4, {3}, 0, true), intent(Type::skipNext), Status::accepted,
            "skipNext", Commit::local, Action::play, "s3", 3, false, true},
        {"filter blocks every track", state(3, {}, 1, true), intent(Type::skipNext), Status::rejected,
            "stream-friendly invariant blocked skipNext", Commit::none, Action::none, {}, 1, true, false},
        {"one friendly track at the current index", state(3, {1}, 1, true), intent(Type::trackCompleted), Status::accepted,
            "trackCompleted", Commit::local, Action::play, "s1", 1, false, true},
        {"skip on empty playlist", state(0, {}), intent(Type::loadRecoveryAdvance), Status::noop,
            "empty playlist for loadRecoveryAdvance", Commit::none, Action::none, {}, 0, false, false},
        {"room setPlaylist without authority", state(3, {}, 2, false, room), intent(Type::setPlaylist, room, false),
            Status::rejected, "no playback authority for setPlaylist", Commit::none, Action::none, {}, 2, false, false},
        {"room snapshot setPlaylist without authority", state(3, {}, 2, false, room), roomPaused, Status::accepted,
            "setPlaylist", Commit::none, Action::none, {}, 0, true, true},
        {"filter on without authority must advance", state(3, {2}, 0, false, room), filterOn, Status::rejected,
            "no playback authority for setStreamFriendlyFilterAdvance", Commit::none, Action::none, {}, 0, false, false},
        {"filter off without authority", state(3, {}, 0, true, room), filterOff, Status::accepted, "setStreamFriendlyFilter",
            Commit::none, Action::none, {}, 0, false, false},
        {"solo filter on advances", state(3, {2}, 0), soloFilterOn, Status::accepted, "setStreamFriendlyFilterAdvance",
            Commit::local, Action::play, "s2", 2, false, true},
        {"room snapshot outside a room", state(3, {}), intent(Type::applyRoomSnapshot, room), Status::noop,
            "room snapshot ignored outside room mode", Commit::none, Action::none, {}, 0, false, false},
        {"room snapshot against the filter", state(3, {}, 0, true, room), intent(Type::applyRoomSnapshot, room, false),
            Status::rejected, "room snapshot violates stream-friendly invariant", Commit::none, Action::none, {}, 0, true,
            false},
        {"room snapshot playing", state(3, {}, 1, false, room), intent(Type::applyRoomSnapshot, room, false),
            Status::accepted, "applyRoomSnapshot", Commit::none, Action::play, "s1", 1, false, true},
        {"room snapshot paused", state(3, {}, 1, false, room, true), intent(Type::applyRoomSnapshot, room, false),
            Status::accepted, "applyRoomSnapshot", Commit::none, Action::pause, {}, 1, true, true},
        {"room seek without authority", state(3, {}, 0, false, room), intent(Type::seekToRoomPosition, room, false),
            Status::rejected, "no playback authority for seekToRoomPosition", Commit::none, Action::none, {}, 0, false,
            false},
    };
    for (const ResolverCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PlaybackResolution r = resolver.resolve(c.state, c.intent);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.commitTarget, c.commit);
        EXPECT_EQ(r.audioAction.type, c.action);
        // Reduced to an optional name, so an unexpected track and an absent one both fail in the
        // same comparison.
        EXPECT_EQ(r.audioAction.track ? std::optional<QString>(r.audioAction.track->name) : std::nullopt, c.track);
        EXPECT_EQ(r.nextState.currentSongIndex, c.nextIndex);
        EXPECT_EQ(r.nextState.isPaused, c.nextPaused);
        EXPECT_EQ(r.updateUiMetadata, c.updateUi);
        // The index and the pause are checked above; comparing the log fields extends the check to
        // whatever else they hold of the state.
        if (c.status == Status::rejected && c.reason.startsWith(QStringLiteral("no playback authority"))) {
            EXPECT_EQ(r.nextState.toLogFields(), c.state.toLogFields()) << "a refused change never applies";
        }
    }
}

TEST(PlaybackResolver, PositionsAndLogLines)
{
    test::LogCapture logs;
    const PlaybackResolver resolver{Logger(QStringLiteral("R"))};
    PlaybackIntent seek = intent(Type::seekToRoomPosition, room, true);
    // The state stands at 3000 ms, so 42000 in the result can only have come from the intent.
    seek.playbackPosition = Millis(42000);
    const auto seeked = resolver.resolve(state(3, {}, 0, false, room), seek);
    EXPECT_EQ(seeked.audioAction.position, Millis(42000));
    EXPECT_EQ(seeked.nextState.playbackPosition, Millis(42000));

    const auto snapshot = resolver.resolve(state(3, {}, 0, false, room), intent(Type::applyRoomSnapshot, room));
    EXPECT_EQ(snapshot.audioAction.position, Millis(3000)) << "a room snapshot resumes at the room's position";
    EXPECT_EQ(snapshot.audioAction.ambiance->name, QStringLiteral("loop"));

    const auto skipped = resolver.resolve(state(3, {}), intent(Type::skipNext));
    // The given state was at 3000 ms; the track skipped to starts from its beginning.
    EXPECT_EQ(skipped.audioAction.position, Millis(0));
    // Each resolve logs the intent and then the resolution, so three calls make six records and
    // the last call owns 4 and 5. The assertion has to be fatal, since those indexes are read
    // next.
    ASSERT_EQ(logs.records.size(), 6);
    EXPECT_TRUE(logs.records[4].startsWith(QStringLiteral("R INFO {\"playbackIntent\":{\"type\":\"skipNext\"")));
    EXPECT_TRUE(logs.records[5].startsWith(QStringLiteral("R INFO {\"playbackResolution\":{\"status\":\"accepted\"")));
}

TEST(PlaybackAdvanceResolver, NextIndex)
{
    const auto all = [](int) { return true; };
    const auto none = [](int) { return false; };
    struct Case {
        int current;
        bool forward;
        std::function<bool(int)> test;
        int count;
        int expected;
    };
    // An empty list gives 0, which is no valid index, so a caller has to look at the count first.
    // When no track passes the test, the current index comes back, 2 here, just as it would if
    // only the current track passed. In the last row the search from 1 tries 2, 3 and 4, wraps,
    // and stops at 0.
    const Case cases[] = {
        {0, true, all, 0, 0},
        {0, true, all, 1, 0},
        {4, true, all, 5, 0},
        {0, false, all, 5, 4},
        {9, true, all, 5, 0},  // clamped to 4, then wraps
        {9, false, all, 5, 3}, // clamped to 4
        {2, true, none, 5, 2},
        {1, true, [](int i) { return i == 0; }, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlaybackAdvanceResolver::nextIndex(c.current, c.forward, c.test, c.count), c.expected)
            << c.current << (c.forward ? " forward of " : " backward of ") << c.count;
    }
}
