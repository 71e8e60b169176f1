// The demo catalogue through the playback pipeline: the catalogue imported into a real
// lumro-backend process, its rows read by PlaylistRepository through the real cloud plugins
// with a signed-in account, a playlist for a mood and a location, and playSong playing a
// served track through the real audio plugin into PulseAudio's null sink, with its fade-in
// and its end.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "app/platform/channel_clients.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/playlist_repository.h"
#include "app/providers/playlist_state_provider.h"
#include "app/services/playback_coordinator.h"
#include "plugins/audio_player_plugin.h"
#include "tests/support/backend_process.h"
#include "tests/support/cloud_app.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"

using namespace lumro;
using test::waitUntil;

namespace {

// Passes every call to the real player and keeps the volumes it was given.
class VolumeRecorder final : public AudioPlayer {
public:
    VolumeRecorder(std::shared_ptr<AudioPlayer> inner, std::vector<double>* volumes)
        : _inner(std::move(inner)), _volumes(volumes)
    {
    }
    QString playerId() const override { return _inner->playerId(); }
    AudioPlayerState state() const override { return _inner->state(); }
    std::optional<AudioSource> source() const override { return _inner->source(); }
    Subscription onStateChanged(StateListener l) override { return _inner->onStateChanged(std::move(l)); }
    Task<> setReleaseMode(ReleaseMode m) override { return _inner->setReleaseMode(m); }
    Task<> setSource(AudioSource s) override { return _inner->setSource(std::move(s)); }
    Task<> play(AudioSource s, double v, Millis p) override
    {
        _volumes->push_back(v);
        return _inner->play(std::move(s), v, p);
    }
    Task<> pause() override { return _inner->pause(); }
    Task<> resume() override { return _inner->resume(); }
    Task<> stop() override { return _inner->stop(); }
    Task<> seek(Millis p) override { return _inner->seek(p); }
    Task<> setVolume(double v) override
    {
        _volumes->push_back(v);
        return _inner->setVolume(v);
    }
    Task<std::optional<Millis>> getCurrentPosition() override { return _inner->getCurrentPosition(); }
    Task<std::optional<Millis>> getDuration() override { return _inner->getDuration(); }
    Task<> dispose() override { return _inner->dispose(); }

private:
    std::shared_ptr<AudioPlayer> _inner;
    std::vector<double>* _volumes;
};

class RecordingFactory final : public AudioPlayerFactory {
public:
    explicit RecordingFactory(AudioPlayerFactory& inner) : _inner(inner) {}
    std::shared_ptr<AudioPlayer> create(QString playerId) override
    {
        return std::make_shared<VolumeRecorder>(_inner.create(playerId), &volumes[playerId]);
    }
    std::map<QString, std::vector<double>> volumes;

private:
    AudioPlayerFactory& _inner;
};

} // namespace

TEST(PlaybackPipeline, DemoTrackFadesInAndPlaysToItsEnd)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString demo = QStringLiteral(LUMRO_DEMO_DIR); // its media are kept between runs
    // The catalogue's download addresses name the backend, so its port is chosen first.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QString data = tmp.filePath(QStringLiteral("data"));
    test::BackendProcess backend(data);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    ASSERT_EQ(QProcess::execute(QStringLiteral("python3"), {QStringLiteral(LUMRO_SOURCE_DIR "/scripts/make_demo_catalogue"),
                                   QStringLiteral("--out"), demo, QStringLiteral("--base-url"), base}), 0);
    ASSERT_EQ(test::runImport(demo + QStringLiteral("/import"), data), 0);
    ASSERT_TRUE(backend.start(port)) << backend.log().toStdString();

    test::CloudApp app(backend.base(), tmp.filePath(QStringLiteral("account")));
    test::runTask(app.cloud->auth.createUserWithEmailAndPassword(QStringLiteral("player@example.com"), QStringLiteral("secret-123")));
    PlaylistRepository repository(&app.cloud->documents);
    test::runTask(repository.initialize());
    ASSERT_EQ(repository.music().size(), 16u);
    ASSERT_EQ(repository.ambiance().size(), 12u);
    ASSERT_EQ(repository.images().size(), 12u);

    PlaylistStateProvider playlists(repository.music(), repository.ambiance(), repository.images());
    test::runTask(playlists.loadByMoodLocation(GameMood::Casual, GameLocation::Tavern, false));
    ASSERT_FALSE(playlists.musicPlaylist().empty());
    ASSERT_NE(playlists.currentAmbianceNotifier.value(), nullptr);
    ASSERT_NE(playlists.currentImageNotifier.value(), nullptr);
    EXPECT_TRUE(playlists.currentImageNotifier.value()->credit().has_value());
    const Song song = *playlists.currentSongNotifier.value();
    EXPECT_TRUE(song.audioPath.startsWith(backend.base())) << song.audioPath.toStdString();

    test::PluginChannels channels(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName, tmp.path().toStdString());
    ChannelAudioPlayerFactory plugin(channels.app());
    RecordingFactory factory(plugin);
    AudioCoordinationProvider audio(factory);
    test::runTask(audio.initialize());
    std::vector<Value> messages;
    PlaybackCoordinator coordinator(
        audio, [] { return std::optional<QString>(); }, [] { return false; },
        [&](const Value& m) { messages.push_back(m); }, {});

    std::vector<PlayerState> states;
    auto sub = audio.musicPlayerStateNotifier.listen([&](PlayerState s) { states.push_back(s); });
    ASSERT_EQ(test::runTask(coordinator.playSong(song, false, true)), AudioPlaybackResult::played);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["song"], song.displayName.toStdString());

    const auto& volumes = factory.volumes[QStringLiteral("music")];
    ASSERT_TRUE(waitUntil([&] { return !volumes.empty() && volumes.back() == LumroPlayer::kDefaultVolume; }))
        << "the fade-in reaches the channel's volume";
    EXPECT_EQ(volumes.front(), 0.0) << "the track starts silent";
    EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end())) << "and only gets louder";
    EXPECT_GE(volumes.size(), 10u);

    ASSERT_TRUE(waitUntil([&] { return audio.musicPlayerStateNotifier.value() == PlayerState::completed; }, 30000));
    EXPECT_EQ(states.front(), PlayerState::loading);
    EXPECT_TRUE(std::ranges::count(states, PlayerState::playing) == 1);
    test::runTask(audio.initialize()); // disposes both channels
}
