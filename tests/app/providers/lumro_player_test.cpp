/*
 * Drives LumroPlayer against fake audio players and a virtual clock, so that fades, time limits
 * and overlapping plays run without real waiting. A test starts a play, moves the clock, then
 * compares the calls the fake recorded, its volume and the channel's state. The fake's gate can
 * hold or fail a named method, which is how a stalled or broken preparation is staged. States that
 * the fake reports reach the channel when the clock is advanced, even by zero, so tests settle
 * before they read the state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/channel_fixture.h"
#include "tests/support/log_capture.h"

namespace lumro {
namespace {

using test::finished;
using test::started;

const QString kA = QStringLiteral("http://127.0.0.1:8787/a.ogg");
const QString kB = QStringLiteral("http://127.0.0.1:8787/b.ogg");

// The channel's name, music, also shows in its log texts and in the ids of replacement players:
// music_1, then music_2.
class LumroPlayerTest : public ::testing::Test {
protected:
    // Lets every held call go on, so no coroutine is left waiting when the test ends.
    void TearDown() override
    {
        // Covers replaced players too, since the factory's list keeps them and an old preparation
        // may still be waiting on one.
        for (const auto& p : factory.players) {
            for (const char* method : {"setSource", "seek"}) {
                p->gate.release(QString::fromLatin1(method));
            }
        }
        // One minute outlasts the 8 s preparation limit, the 5 s seek limit and the fades, so
        // their timers run out here.
        clock.advance(Millis(60000));
    }
    void settle() { clock.advance(Millis(0)); }
    // Index 0 is the first player made, and replacements follow it. at() throws when that player
    // does not exist.
    std::shared_ptr<test::FakeAudioPlayer> plugin(std::size_t i = 0) { return factory.players.at(i); }

    test::LogCapture quiet{LogLevel::Warning};
    VirtualClock clock;
    test::FakeAudioPlayerFactory factory;
    // Declared last so that it is destroyed first, while the factory and clock it was given still
    // exist.
    LumroPlayer channel{QStringLiteral("music"), factory, clock};
};

TEST_F(LumroPlayerTest, PlayPreparesStartsSilentAndFadesIn)
{
    auto result = started(channel.play(kA, true));
    ASSERT_EQ(*result, AudioPlaybackResult::played);
    // The order matters: the volume goes to 0 before the source is set, and the play call itself
    // carries volume 0 and position 0, so nothing is heard before the fade-in.
    EXPECT_EQ(plugin()->calls,
        (QStringList{"setVolume 0", "stop", "setReleaseMode stop", "setSource url:" + kA, "play url:" + kA + " 0 0"}));
    EXPECT_EQ(channel.state(), PlayerState::loading);
    settle();
    EXPECT_EQ(channel.state(), PlayerState::playing);

    clock.advance(Millis(500));
    // The fade-in is linear over 2000 ms up to 0.75, so after 500 ms a quarter of it is reached:
    // 0.1875.
    EXPECT_DOUBLE_EQ(plugin()->volume, 0.25 * 0.75);
    clock.advance(Millis(1500));
    EXPECT_DOUBLE_EQ(plugin()->volume, 0.75);
    const auto calls = plugin()->calls.size();
    clock.advance(Millis(1000));
    EXPECT_EQ(plugin()->calls.size(), calls) << "the fade-in ended at its target";

    // Asking for the track that is already playing is answered without a single call to the
    // player.
    EXPECT_EQ(*started(channel.play(kA, true)), AudioPlaybackResult::skipped);
    EXPECT_EQ(plugin()->calls.size(), calls);

    // Ended at its full volume, nothing fades out: the next track is still prepared silent.
    plugin()->emitState(AudioPlayerState::completed);
    settle();
    plugin()->calls.clear();
    finished(channel.play(kB, true));
    EXPECT_EQ(plugin()->calls,
        (QStringList{"setVolume 0", "stop", "setReleaseMode stop", "setSource url:" + kB, "play url:" + kB + " 0 0"}));
}

// A path under assets/ is opened as a bundled asset, while an absolute file path goes the same way
// as a web address.
TEST_F(LumroPlayerTest, SourceKindFollowsThePath)
{
    finished(channel.play(QStringLiteral("assets/music/x.ogg"), false));
    finished(channel.play(QStringLiteral("/tmp/x.ogg"), false));
    EXPECT_TRUE(plugin()->calls.contains(QStringLiteral("setSource asset:assets/music/x.ogg")));
    EXPECT_TRUE(plugin()->calls.contains(QStringLiteral("setSource url:/tmp/x.ogg")));
}

TEST_F(LumroPlayerTest, FadeOutIsLinearOverOneSecondThenTheNextTrackFadesIn)
{
    finished(channel.play(kA, true));
    // Lets the fade-in finish, so the fade-out below starts from the full 0.75.
    clock.advance(Millis(2000));
    plugin()->calls.clear();
    auto result = started(channel.play(kB, true));
    // The play has no result yet, because it waits for the old track's fade-out before it prepares
    // the new one.
    EXPECT_FALSE(result->has_value());
    clock.advance(Millis(1000));
    ASSERT_EQ(*result, AudioPlaybackResult::played);
    QStringList expected;
    // Ten steps of 100 ms: step 0 sends the full 0.75 again, step 1 sends 0.675, and step 9 sends
    // 0.075. One setVolume 0 then follows, shared by the end of the fade and the start of the
    // preparation.
    for (int step = 0; step < 10; ++step) {
        expected << QStringLiteral("setVolume ") + QString::number(0.75 * (1.0 - step / 10.0));
    }
    expected << "setVolume 0"
             << "stop"
             << "setReleaseMode stop"
             << "setSource url:" + kB << "play url:" + kB + " 0 0";
    EXPECT_EQ(plugin()->calls, expected);
    clock.advance(Millis(2000));
    EXPECT_DOUBLE_EQ(plugin()->volume, 0.75);
}

TEST_F(LumroPlayerTest, ATrackThatEndsDuringItsFadeOutLetsTheNextStartThen)
{
    finished(channel.play(kA, true));
    clock.advance(Millis(2000));
    auto result = started(channel.play(kB, true));
    clock.advance(Millis(300));
    // The old track ends 300 ms into its one-second fade. Within the next 100 ms the waiting play
    // must notice and go ahead, instead of fading a silent player for another 700 ms.
    plugin()->emitState(AudioPlayerState::completed);
    clock.advance(Millis(100));
    ASSERT_TRUE(result->has_value()) << "the fade went on past the track's end";
    EXPECT_EQ(*result, AudioPlaybackResult::played);
    EXPECT_TRUE(plugin()->calls.endsWith("play url:" + kB + " 0 0"));
    // Exactly 0 shows that the new track's fade-in has not taken a step yet.
    EXPECT_EQ(plugin()->volume, 0.0);
}

TEST_F(LumroPlayerTest, VolumeChangeDuringFadeInAppliesAtOnceAndEndsTheFade)
{
    finished(channel.play(kA, false));
    clock.advance(Millis(500));
    finished(channel.setVolume(0.5));
    EXPECT_DOUBLE_EQ(plugin()->volume, 0.5);
    // Long enough for a fade that was still running to move the volume away from 0.5.
    clock.advance(Millis(2000));
    EXPECT_DOUBLE_EQ(plugin()->volume, 0.5);
    EXPECT_DOUBLE_EQ(channel.targetVolume(), 0.5);
}

TEST_F(LumroPlayerTest, NewerPlaySupersedesOneStillPreparing)
{
    // Set before the first play, because that is when the channel gets its player and the hook
    // runs.
    factory.onCreate = [](test::FakeAudioPlayer& p) { p.gate.hold(QStringLiteral("setSource")); };
    auto first = started(channel.play(kA, false));
    auto second = started(channel.play(kB, false));
    // Both plays use the same player. Once the gate opens, the first finds that a newer play has
    // taken over and ends without its play call.
    plugin()->gate.release(QStringLiteral("setSource"));
    settle();
    EXPECT_EQ(*first, AudioPlaybackResult::superseded);
    EXPECT_EQ(*second, AudioPlaybackResult::played);
    EXPECT_FALSE(plugin()->calls.contains("play url:" + kA + " 0 0"));
    EXPECT_TRUE(plugin()->calls.contains("play url:" + kB + " 0 0"));
    EXPECT_EQ(channel.currentPath(), kB);
}

TEST_F(LumroPlayerTest, HangingPreparationTimesOutAndReplacesThePlayer)
{
    test::LogCapture logs;
    factory.onCreate = [](test::FakeAudioPlayer& p) { p.gate.hold(QStringLiteral("setSource")); };
    // Each round stalls for the whole 8000 ms limit and adds one player. Afterwards index 0 is the
    // disposed first player, index 1 is music_1, which stalled in the second round, and index 2 is
    // music_2, now in use.
    for (const char* name : {"music_1", "music_2"}) {
        auto result = started(channel.play(kA, false));
        clock.advance(Millis(7999));
        EXPECT_FALSE(result->has_value());
        clock.advance(Millis(1));
        EXPECT_EQ(*result, AudioPlaybackResult::timedOut);
        EXPECT_EQ(channel.state(), PlayerState::stopped);
        EXPECT_EQ(factory.last()->playerId(), QString::fromLatin1(name));
    }
    EXPECT_TRUE(plugin(0)->disposed);
    EXPECT_TRUE(logs.records.contains(QStringLiteral(
        "LumroPlayer WARNING music source preparation failed; resetting player: TimeoutException: music source "
        "preparation timed out")));

    // The stalled preparation going on later touches neither channel nor new player.
    plugin(2)->gate.release(QStringLiteral("setSource"));
    // The play that waited on this player has already answered timedOut, so when it goes on it
    // must stop before its play call and leave the state alone.
    plugin(0)->gate.release(QStringLiteral("setSource"));
    settle();
    EXPECT_FALSE(plugin(0)->calls.contains("play url:" + kA + " 0 0"));
    EXPECT_TRUE(plugin(2)->calls.isEmpty());
    EXPECT_EQ(channel.state(), PlayerState::stopped);
}

TEST_F(LumroPlayerTest, SupersededPlayThatTimesOutLeavesTheNewerPlayersAlone)
{
    factory.onCreate = [](test::FakeAudioPlayer& p) { p.gate.hold(QStringLiteral("setSource")); };
    auto first = started(channel.play(kA, false));
    clock.advance(Millis(4000));
    auto second = started(channel.play(kB, false));
    // The clock now stands at 8000 ms, the limit of the first play but just half of the second's.
    // The first must answer superseded and must not reset the player, which the second is still
    // waiting on.
    clock.advance(Millis(4000));
    EXPECT_EQ(*first, AudioPlaybackResult::superseded);
    EXPECT_EQ(factory.players.size(), 1u) << "the newer play still uses its player";
    // At 12000 ms the second play reaches its own limit, and that is what brings in the
    // replacement.
    clock.advance(Millis(4000));
    EXPECT_EQ(*second, AudioPlaybackResult::timedOut);
    EXPECT_EQ(factory.players.size(), 2u);
}

// An error from the player, unlike a stall, is answered at once. The path is forgotten and the
// player replaced by music_1, just as after a timeout.
TEST_F(LumroPlayerTest, FailedPreparationReportsFailed)
{
    factory.onCreate = [](test::FakeAudioPlayer& p) { p.gate.failNext(QStringLiteral("setSource"), "no such file"); };
    EXPECT_EQ(*started(channel.play(kA, false)), AudioPlaybackResult::failed);
    EXPECT_EQ(channel.state(), PlayerState::stopped);
    EXPECT_FALSE(channel.currentPath().has_value());
    EXPECT_EQ(factory.last()->playerId(), QStringLiteral("music_1"));
}

TEST_F(LumroPlayerTest, CompletionMapsToCompletedOrPlayingWhenLooping)
{
    for (bool looping : {false, true}) {
        finished(channel.play(looping ? kB : kA, false, looping));
        settle();
        plugin()->emitState(AudioPlayerState::completed);
        settle();
        EXPECT_EQ(channel.state(), looping ? PlayerState::playing : PlayerState::completed) << looping;
    }
    // In loop mode a completed event marks the end of one pass, so the channel stays at playing.
    EXPECT_EQ(plugin()->releaseMode, ReleaseMode::loop);
    plugin()->emitState(AudioPlayerState::disposed);
    settle();
    EXPECT_EQ(channel.state(), PlayerState::playing) << "disposed changes nothing";
}

TEST_F(LumroPlayerTest, ResumeAtTheEndStartsOverAtTheTargetVolume)
{
    finished(channel.play(kA, false));
    settle();
    // A position equal to the duration counts as the end, so resume seeks to 0 and issues a new
    // play at the target volume instead of a plain resume.
    plugin()->position = Millis(30000);
    plugin()->duration = Millis(30000);
    plugin()->calls.clear();
    finished(channel.resume());
    EXPECT_EQ(plugin()->calls, (QStringList{"seek 0", "play url:" + kA + " 0.75 0", "setVolume 0.75"}));

    finished(channel.pause());
    settle();
    EXPECT_EQ(channel.state(), PlayerState::paused);
    plugin()->calls.clear();
    // After the restart the track no longer counts as ended, so this takes the ordinary path:
    // resume, then the volume.
    finished(channel.resume());
    EXPECT_EQ(plugin()->calls, (QStringList{"resume", "setVolume 0.75"}));
}

TEST_F(LumroPlayerTest, StopForgetsThePathAndSeekHasALimit)
{
    finished(channel.play(kA, false));
    finished(channel.stop());
    EXPECT_FALSE(channel.currentPath().has_value());
    settle();
    EXPECT_EQ(channel.state(), PlayerState::stopped);

    plugin()->gate.hold(QStringLiteral("seek"));
    auto error = std::make_shared<std::exception_ptr>();
    // The lambda captures nothing and takes the task and the error slot by value, so both live in
    // the coroutine itself for as long as it waits.
    auto seek = [](Task<> t, std::shared_ptr<std::exception_ptr> e) -> Task<> {
        try {
            co_await t;
        } catch (...) {
            *e = std::current_exception();
        }
    };
    startDetached(seek(channel.seek(Millis(1000)), error));
    clock.advance(Millis(5000));
    // Must be an ASSERT: rethrowing an empty exception_ptr is undefined behaviour.
    ASSERT_TRUE(*error);
    EXPECT_THROW(std::rethrow_exception(*error), TimeoutException);
}

TEST(ClampVolume, InfinitiesClampAndNaNCountsAsSilence)
{
    EXPECT_EQ(clampVolume(1.7), 1.0);
    EXPECT_EQ(clampVolume(-0.2), 0.0);
    // NaN compares false with both bounds, so a plain range check would pass it through; it needs
    // a rule of its own.
    EXPECT_EQ(clampVolume(std::nan("")), 0.0);
    EXPECT_EQ(clampVolume(INFINITY), 1.0);
    EXPECT_EQ(clampVolume(-INFINITY), 0.0);
    EXPECT_EQ(clampVolume(0.3), 0.3);
}

} // namespace
} // namespace lumro
