/*
 * Checks how a coordinator decides whether a requested song really starts, and what it reports and
 * syncs around that start. Tests call playSong over an audio provider built on fake players and a
 * virtual clock, advance the time by hand and push player states from below. The coordinator's
 * callbacks fill two lists, messages and syncs. A start can be refused by the coordinator's
 * duplicate rule or by the channel underneath, so tests read the result together with the play
 * count and the log. Set-up must come first, because it creates the player the tests steer.
 */
#include <gtest/gtest.h>

#include "app/services/playback_coordinator.h"
#include "tests/support/channel_fixture.h"
#include "tests/support/log_capture.h"

namespace lumro {
namespace {

using test::finished;
using test::started;

// Builds everything from one short name: "a" gives a path ending in a.ogg and the identifier "a |
// Artist", the text expected in messages and log lines.
Song song(const char* name)
{
    const QString n = QString::fromLatin1(name);
    return Song(n, QStringLiteral("Artist"), QStringLiteral("http://127.0.0.1:8787/") + n + QStringLiteral(".ogg"),
        n + QStringLiteral(" | Artist"), Value::object());
}

class PlaybackCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        finished(audio.initialize());
        finished(audio.setMusicVolume(0.75)); // creates the music plugin player
    }

    test::FakeAudioPlayer& music() { return *factory.players.at(0); }
    // The blank after "play" keeps out calls whose names merely begin that way. The count runs
    // over the whole test, so later checks compare it with an earlier value.
    int plays() const
    {
        return static_cast<int>(std::ranges::count_if(factory.players.at(0)->calls,
            [](const QString& c) { return c.startsWith(QStringLiteral("play ")); }));
    }

    // Tests that look for INFO lines open a LogCapture of their own.
    test::LogCapture quiet{LogLevel::Warning};
    VirtualClock clock;
    test::FakeAudioPlayerFactory factory;
    AudioCoordinationProvider audio{factory, clock};
    std::vector<Value> messages;
    std::vector<qint64> syncs;
    // Declared last because it refers to audio and clock and its callbacks write to messages and
    // syncs. The fixed "loop.ogg" comes back as ambiancePath in the messages.
    PlaybackCoordinator coordinator{audio, [] { return std::optional<QString>(QStringLiteral("loop.ogg")); },
        [] { return false; }, [this](const Value& m) { messages.push_back(m); },
        [this](qint64 position) -> Task<> {
            syncs.push_back(position);
            co_return;
        },
        clock};
};

TEST_F(PlaybackCoordinatorTest, DuplicateStartWithinTwoSecondsIsSkipped)
{
    test::LogCapture logs;
    EXPECT_EQ(finished(coordinator.playSong(song("a"), false, true)), AudioPlaybackResult::played);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], Value::parse(R"({"song": "a | Artist", "songPath": "http://127.0.0.1:8787/a.ogg",
        "ambiancePath": "loop.ogg", "isStreamFriendly": false})"));

    // 1500 ms is inside the two-second window.
    clock.advance(Millis(1500));
    clock.jumpWallClock(Millis(-60000)); // the wall clock plays no part
    EXPECT_EQ(finished(coordinator.playSong(song("a"), true, true)), AudioPlaybackResult::skipped);
    EXPECT_EQ(plays(), 1) << "the channel was not asked";
    EXPECT_EQ(messages.size(), 2u) << "emitBeforePlay still reports the song";
    EXPECT_TRUE(logs.hasRecord(QStringLiteral("PlaybackCoordinator INFO Skipping duplicate start for 'a | Artist'")));

    music().emitState(AudioPlayerState::completed); // the channel itself would not skip
    clock.advance(Millis(1000));
    EXPECT_EQ(finished(coordinator.playSong(song("a"), false, true)), AudioPlaybackResult::played);
    EXPECT_EQ(plays(), 2);

    clock.advance(Millis(500));
    music().emitState(AudioPlayerState::paused);
    // Advancing by nothing moves no time but lets the pending state change arrive. The paused
    // state must be known before the next call, which is only 500 ms after the last start.
    clock.advance(Millis(0));
    EXPECT_EQ(finished(coordinator.playSong(song("a"), false, true)), AudioPlaybackResult::played)
        << "a paused channel starts again at once";
    EXPECT_EQ(plays(), 3);
}

// The window is measured in microseconds: up to 2 s exactly is a duplicate, a microsecond more
// is not, although it still reads as 2000 whole milliseconds. (The channel still plays the
// song, so past the window its own rule leaves it playing.)
TEST_F(PlaybackCoordinatorTest, TheDuplicateWindowEndsAfterTwoSecondsToTheMicrosecond)
{
    const struct {
        std::int64_t gapMicros;
        bool duplicate;
    } cases[] = {
        {1'999'999, true},
        {2'000'000, true},
        {2'000'001, false},
        {2'000'999, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gapMicros);
        // Ends the previous case's song; otherwise the channel would still be playing it and would
        // refuse the start below.
        music().emitState(AudioPlayerState::completed);
        clock.advance(Millis(10000)); // well away from the previous case
        ASSERT_EQ(finished(coordinator.playSong(song("w"), false, true)), AudioPlaybackResult::played);
        clock.advance(Micros(c.gapMicros));
        // Opened after the first start, so it holds only what the second one logs.
        test::LogCapture logs;
        // Skipped for every gap, since the channel is still playing the song. Only the log line
        // tells whether the coordinator or the channel refused.
        EXPECT_EQ(finished(coordinator.playSong(song("w"), false, true)), AudioPlaybackResult::skipped);
        EXPECT_EQ(logs.hasRecord(QStringLiteral("PlaybackCoordinator INFO Skipping duplicate start for 'w | Artist'")),
            c.duplicate);
    }
}

// A song that has ended (or stopped) within the window starts again: nothing plays that start
// any more. A restart is never a duplicate either.
TEST_F(PlaybackCoordinatorTest, ASongThatNoLongerPlaysIsNoDuplicate)
{
    for (const AudioPlayerState gone : {AudioPlayerState::completed, AudioPlayerState::stopped}) {
        SCOPED_TRACE(static_cast<int>(gone));
        music().emitState(AudioPlayerState::completed);
        clock.advance(Millis(10000));
        ASSERT_EQ(finished(coordinator.playSong(song("e"), false, true)), AudioPlaybackResult::played);
        const int before = plays();
        clock.advance(Millis(1500));
        music().emitState(gone);
        clock.advance(Millis(0));
        // Makes sure the new state has arrived; without it the next start would be judged against
        // a song still seen as playing.
        ASSERT_NE(audio.musicPlayerStateNotifier.value(), PlayerState::playing);
        EXPECT_EQ(finished(coordinator.playSong(song("e"), false, true)), AudioPlaybackResult::played);
        EXPECT_EQ(plays(), before + 1);
    }
    // Only 500 ms after the last start and with the song still playing, a plain start would be
    // skipped here. The restart flag is what gets it through.
    clock.advance(Millis(500));
    const int before = plays();
    // Started but not awaited, because the fade-out ends only when the clock is advanced. The
    // extra 200 ms leaves a margin past it.
    auto restarted = started(coordinator.playSong(song("e"), false, true, {.restart = true}));
    clock.advance(LumroPlayer::kDefaultFadeOutDuration + Millis(200)); // it fades out first
    EXPECT_EQ(*restarted, AudioPlaybackResult::played);
    EXPECT_EQ(plays(), before + 1) << "the playing song starts again";
}

TEST_F(PlaybackCoordinatorTest, SupersededStartSendsNothingAfterItsStart)
{
    test::LogCapture logs;
    // Holds the first song while it loads, so the second request arrives before the first has
    // begun to play.
    music().gate.hold(QStringLiteral("setSource"));
    auto first = started(coordinator.playSong(song("a"), false, true, {.syncRoomAfterPlay = true}));
    auto second =
        started(coordinator.playSong(song("b"), false, true, {.roomPlaybackPosition = 1200, .syncRoomAfterPlay = true}));
    music().gate.release(QStringLiteral("setSource"));
    clock.advance(Millis(0));
    EXPECT_EQ(*first, AudioPlaybackResult::superseded);
    EXPECT_EQ(*second, AudioPlaybackResult::played);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["song"], "b | Artist");
    // The position tells whose sync ran: the first request gave none and would have added 0, as
    // the last test shows.
    EXPECT_EQ(syncs, std::vector<qint64>{1200});
    EXPECT_TRUE(
        logs.hasRecord(QStringLiteral("PlaybackCoordinator INFO Ignoring superseded playback result for 'a | Artist'")));
}

TEST_F(PlaybackCoordinatorTest, FailedStartNeitherReportsNorSyncs)
{
    music().gate.failNext(QStringLiteral("setSource"), QStringLiteral("gone"));
    EXPECT_EQ(finished(coordinator.playSong(song("a"), false, true, {.syncRoomAfterPlay = true})),
        AudioPlaybackResult::failed);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(syncs.empty());
    // The failure was for one call only, so this start works. With emitBeforePlay set, the message
    // goes out ahead of the start and is not repeated after it.
    EXPECT_EQ(finished(coordinator.playSong(song("b"), true, true, {.syncRoomAfterPlay = true})),
        AudioPlaybackResult::played);
    EXPECT_EQ(messages.size(), 1u) << "reported before the start only";
    EXPECT_EQ(syncs, std::vector<qint64>{0});
}

} // namespace
} // namespace lumro
