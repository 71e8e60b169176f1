/*
 * Runs the audio coordinator against fake players on a virtual clock. Each test gets its own
 * fixture, awaits operations through finished(), and then compares the notifiers with what the
 * fake players recorded. After playing or pausing, the tests advance the clock by zero before they
 * read the mirrored state, so events already due are delivered without time passing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/providers/audio_coordination_provider.h"
#include "tests/support/channel_fixture.h"

namespace lumro {
namespace {

using test::finished;

class AudioCoordinationTest : public ::testing::Test {
protected:
    VirtualClock clock;
    test::FakeAudioPlayerFactory factory;
    // Declared last because it is built from the factory and the clock: they are constructed
    // before it and destroyed after it.
    AudioCoordinationProvider audio{factory, clock};
};

TEST_F(AudioCoordinationTest, MusicOperationsNeedInitialize)
{
    EXPECT_THROW(finished(audio.playMusic(QStringLiteral("a.ogg"), false, false)), Exception);
    EXPECT_THROW(finished(audio.setMusicVolume(0.5)), Exception);
    EXPECT_DOUBLE_EQ(audio.musicVolumeNotifier.value(), 0.5) << "stored before failing";
    EXPECT_EQ(finished(audio.getMusicPosition()), std::nullopt);
    // Unlike the music calls, ambiance playback and stopAllAudio do not throw before initialize;
    // they finish without creating a player.
    finished(audio.playAmbiance(QStringLiteral("b.ogg"), false));
    finished(audio.stopAllAudio());
    EXPECT_TRUE(factory.players.empty());
}

TEST_F(AudioCoordinationTest, ChannelsAreNamedAndMirrored)
{
    finished(audio.initialize());
    EXPECT_EQ(finished(audio.playMusic(QStringLiteral("a.ogg"), false, false)), AudioPlaybackResult::played);
    finished(audio.playAmbiance(QStringLiteral("b.ogg"), false));
    // The indices below follow creation order, music first, so swapping the two play calls above
    // would swap them.
    ASSERT_EQ(factory.players.size(), 2u);
    EXPECT_EQ(factory.players[0]->playerId(), QStringLiteral("music"));
    EXPECT_EQ(factory.players[1]->playerId(), QStringLiteral("ambiant"));
    EXPECT_EQ(factory.players[1]->releaseMode, ReleaseMode::loop);
    clock.advance(Millis(0));
    EXPECT_EQ(audio.musicPlayerStateNotifier.value(), PlayerState::playing);
    EXPECT_EQ(audio.ambiancePlayerState(), PlayerState::playing);

    finished(audio.pauseAmbiance());
    clock.advance(Millis(0));
    EXPECT_EQ(audio.ambiancePlayerState(), PlayerState::paused);

    // Clears the record of the earlier play call, so anything found afterwards can only come from
    // resumeMusic.
    factory.players[0]->calls.clear();
    finished(audio.resumeMusic(false));
    EXPECT_TRUE(factory.players[0]->calls.isEmpty()) << "resume does nothing while playing";

    finished(audio.stopAllAudio());
    EXPECT_EQ(factory.players[0]->calls.back(), QStringLiteral("stop"));
    EXPECT_EQ(factory.players[1]->calls.back(), QStringLiteral("stop"));

    // A second initialize disposes both earlier players and puts the music state back to idle.
    finished(audio.initialize());
    EXPECT_TRUE(factory.players[0]->disposed);
    EXPECT_TRUE(factory.players[1]->disposed);
    EXPECT_EQ(audio.musicPlayerStateNotifier.value(), PlayerState::idle);
}

TEST_F(AudioCoordinationTest, VolumesAreClampedBeforeTheyReachThePlugin)
{
    finished(audio.initialize());
    finished(audio.playMusic(QStringLiteral("a.ogg"), false, false));
    finished(audio.playAmbiance(QStringLiteral("b.ogg"), false));
    struct Case {
        double given;
        double applied;
    };
    // NaN needs its own case because its comparisons are false, so a plain range check would let
    // it through; here it must become 0.0.
    for (const Case c : {Case{1.7, 1.0}, Case{-0.2, 0.0}, Case{std::nan(""), 0.0}, Case{0.4, 0.4}}) {
        finished(audio.setMusicVolume(c.given));
        finished(audio.setAmbianceVolume(c.given));
        EXPECT_DOUBLE_EQ(audio.musicVolumeNotifier.value(), c.applied) << c.given;
        EXPECT_DOUBLE_EQ(audio.ambianceVolumeNotifier.value(), c.applied) << c.given;
        EXPECT_DOUBLE_EQ(factory.players[0]->volume, c.applied) << c.given;
        EXPECT_DOUBLE_EQ(factory.players[1]->volume, c.applied) << c.given;
    }
    EXPECT_EQ(audio.listSpeakers(), QStringList{QStringLiteral("default")});
}

} // namespace
} // namespace lumro
