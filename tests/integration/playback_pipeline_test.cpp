// The demo catalogue through the playback pipeline: the catalogue imported into a real
// lumro-backend process, its rows read by PlaylistRepository through the real cloud plugins
// with a signed-in account, a playlist for a mood and a location, and playSong playing a
// served track through the real audio plugin into PulseAudio's null sink, with its fade-in
// and its end. Then the engine's playback on short generated tracks through the real audio
// plugin: a playlist that moves on by itself, and a reload that wins over a skip.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "app/platform/channel_clients.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/playlist_repository.h"
#include "app/providers/playlist_state_provider.h"
#include "app/services/engine_playback.h"
#include "app/services/playback_coordinator.h"
#include "plugins/audio_player_plugin.h"
#include "tests/support/backend_process.h"
#include "tests/support/cloud_app.h"
#include "tests/support/forwarding_audio_player.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"
#include "tests/support/tone_wav.h"
#include "tests/support/qt_print.h"

using namespace lumro;
using test::waitUntil;

namespace {

// Passes every call to the real player and keeps the volumes it was given.
class VolumeRecorder final : public test::ForwardingAudioPlayer {
public:
    // The vector belongs to the factory that made this recorder; only its address is kept here, so
    // the factory has to outlive the player.
    VolumeRecorder(std::shared_ptr<AudioPlayer> inner, std::vector<double>* volumes)
        : ForwardingAudioPlayer(std::move(inner)), _volumes(volumes)
    {
    }
    // This is not a coroutine: it notes the volume and hands back the inner player's task. The
    // volume is therefore recorded at the moment of the call, before anyone awaits the result, and
    // the list keeps the order of the calls.
    Task<> play(AudioSource s, double v, Millis p) override
    {
        _volumes->push_back(v);
        return ForwardingAudioPlayer::play(std::move(s), v, p);
    }
    Task<> setVolume(double v) override
    {
        _volumes->push_back(v);
        return ForwardingAudioPlayer::setVolume(v);
    }

private:
    std::vector<double>* _volumes;
};

// Wraps another factory so that a test can read the volumes by player id, while the players
// themselves stay the real ones.
class RecordingFactory final : public AudioPlayerFactory {
public:
    explicit RecordingFactory(AudioPlayerFactory& inner) : _inner(inner) {}
    std::shared_ptr<AudioPlayer> create(QString playerId) override
    {
        // The address stays good while other ids are added, because a std::map does not move its
        // elements. A second player with the same id appends to the same list instead of starting
        // a new one.
        return std::make_shared<VolumeRecorder>(_inner.create(playerId), &volumes[playerId]);
    }
    std::map<QString, std::vector<double>> volumes;

private:
    AudioPlayerFactory& _inner;
};

// A WAV of a sine.
QByteArray toneWav(int milliseconds, double frequency)
{
    // Both calls must get the same sample rate, or the tone's length and pitch would differ from
    // what was asked.
    return test::wav(test::sine(22050, milliseconds, frequency), 22050);
}

// Builds a row in which the named columns are true. The others are absent rather than false, so
// flags({"Casual"}) holds one key.
Value flags(std::initializer_list<const char*> columns)
{
    Value row = Value::object();
    for (const char* c : columns) {
        row[c] = true;
    }
    return row;
}

// The engine's playback over the real audio plugin, on tracks written into its asset folder.
struct EngineOnThePlugin {
    // The order matters: files first, then the channels that serve them, the player factory on
    // those channels, the audio provider, the engine state and last the playback. Each step uses
    // the ones before it.
    explicit EngineOnThePlugin(int trackMs)
    {
        EXPECT_TRUE(assets.isValid());
        // QFile does not create missing folders, so opening tracks/one.wav for writing would fail
        // without this.
        QDir(assets.path()).mkpath(QStringLiteral("tracks"));
        std::vector<Song> catalogue;
        // Three songs are Casual and only "battle" is Fighting, so a change to the Fighting mood
        // has a single song to choose.
        const std::vector<std::pair<const char*, double>> tones{{"one", 440}, {"two", 550}, {"three", 660}, {"battle", 330}};
        for (const auto& [name, frequency] : tones) {
            const QString file = QStringLiteral("tracks/%1.wav").arg(QString::fromLatin1(name));
            QFile f(assets.filePath(file));
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(toneWav(trackMs, frequency));
            const bool battle = QString::fromLatin1(name) == QStringLiteral("battle");
            // The stored path is relative to the asset folder, which is handed to the plugin
            // channels as their root below.
            catalogue.emplace_back(QString::fromLatin1(name), QStringLiteral("Tone"), file, QString::fromLatin1(name),
                battle ? flags({"Fighting", "Unspecified"}) : flags({"Casual", "Unspecified"}));
        }
        channels = std::make_unique<test::PluginChannels>(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName,
            assets.path().toStdString());
        plugin = std::make_unique<ChannelAudioPlayerFactory>(borrowedMessenger(channels->app()));
        audio = std::make_unique<AudioCoordinationProvider>(*plugin);
        test::runTask(audio->initialize());
        state = std::make_unique<EngineState>(*audio);
        // Keeps just the messages that name a song; the tests compare these names with what was
        // really heard.
        state->sendToUi = [this](Value m) {
            if (m.contains("song")) {
                announced.push_back(QString::fromStdString(m["song"].get<std::string>()));
            }
        };
        QFile loop(assets.filePath(QStringLiteral("tracks/hum.wav")));
        EXPECT_TRUE(loop.open(QIODevice::WriteOnly));
        loop.write(toneWav(3000, 110));
        // The ambiance and the image carry both moods, so neither is missing when a test changes
        // from Casual to Fighting.
        const Value everywhere = flags({"Casual", "Fighting", "Unspecified"});
        state->playlistState = std::make_unique<PlaylistStateProvider>(catalogue,
            std::vector<Ambiance>{Ambiance(QStringLiteral("hum"), QStringLiteral("tracks/hum.wav"), everywhere)},
            std::vector<LumroImage>{LumroImage(QStringLiteral("inn.png"), QStringLiteral("inn.png"), everywhere)});
        // The order is fixed here, not drawn from the catalogue, so the tests can expect one, two,
        // three by name.
        state->playlistState->setPlaylistFromRoom({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")},
            {QStringLiteral("hum")}, 0, 0, std::nullopt, std::nullopt, std::nullopt);
        heardSubscription = audio->musicPlayerStateNotifier.listen([this](PlayerState s) {
            if (s == PlayerState::playing && audio->musicPlayer()) {
                // Drops the folder: "tracks/one.wav" is recorded as "one.wav". A player without a
                // path is recorded as an empty string.
                heard.push_back(audio->musicPlayer()->currentPath().value_or(QString()).section(QLatin1Char('/'), 1));
            }
        });
        playback = std::make_unique<EnginePlayback>(*state);
        // The listeners are attached before any test sends an intent, so the first song's state
        // changes already reach the engine.
        playback->listenToMusicPlayerState();
        playback->listenToCurrentTracks();
        playback->listenToSceneState();
    }
    // The playback stops listening first, while the state and the audio provider it refers to
    // still exist. Only then are the players torn down, so their last state changes do not set the
    // engine going again.
    ~EngineOnThePlugin()
    {
        playback->dispose();
        test::runTask(audio->initialize()); // disposes both channels
    }

    // Compares the path as well as the state, since "playing" alone would also be true of the song
    // before.
    [[nodiscard]] bool playing(const char* name) const
    {
        const auto* music = audio->musicPlayer();
        return music && music->state() == PlayerState::playing
            && music->currentPath() == QStringLiteral("tracks/%1.wav").arg(QString::fromLatin1(name));
    }

    // Members are destroyed from the bottom up, so the subscription goes first and the asset
    // folder last. Moving a line here can leave an object with a reference to one already gone.
    QTemporaryDir assets;
    std::unique_ptr<test::PluginChannels> channels;
    std::unique_ptr<ChannelAudioPlayerFactory> plugin;
    std::unique_ptr<AudioCoordinationProvider> audio;
    std::unique_ptr<EngineState> state;
    std::unique_ptr<EnginePlayback> playback;
    QStringList announced; // the "song" messages, in order
    QStringList heard;     // the tracks that reached playing, in order
    Subscription heardSubscription;
};

PlaybackIntent playIntent(const EngineState& state)
{
    Value metadata = Value::object();
    metadata["emitBeforePlay"] = true;
    return state.taskPlaybackIntent(QStringLiteral("postInitInitialPlay"), PlaybackIntentSource::system,
        PlaybackIntentType::play, PlaybackDirection::forward, metadata);
}

} // namespace

TEST(EnginePlaybackOnThePlugin, APlaylistOfThreeMovesOnByItself)
{
    // Short tracks let the whole round of three, and the start of the next, pass within the waits.
    EngineOnThePlugin engine(1200);
    test::runTask(engine.playback->handlePlaybackIntent(playIntent(*engine.state)));
    for (const char* name : {"one", "two", "three"}) {
        ASSERT_TRUE(waitUntil([&] { return engine.playing(name); }, 15000)) << name << " never played";
    }
    // "three" was seen playing just before, so "one" can only be playing here because the list
    // wrapped round.
    ASSERT_TRUE(waitUntil([&] { return engine.playing("one"); }, 15000)) << "after the last song the first follows";
    // Only the first four are compared, because the playlist keeps running and a fifth may already
    // have come.
    EXPECT_EQ(engine.announced.mid(0, 4), (QStringList{"one", "two", "three", "one"}));
    EXPECT_EQ(engine.heard.mid(0, 4), (QStringList{"one.wav", "two.wav", "three.wav", "one.wav"}));
    EXPECT_FALSE(engine.state->loadStoppedAt.has_value());
}

TEST(EnginePlaybackOnThePlugin, ASkipDuringAReloadPlaysTheReloadedSong)
{
    // Long enough that no song ends by itself during the test; each change of song comes from the
    // skip or the reload.
    EngineOnThePlugin engine(8000);
    test::runTask(engine.playback->handlePlaybackIntent(playIntent(*engine.state)));
    ASSERT_TRUE(waitUntil([&] { return engine.playing("one"); }));
    QTest::qWait(500);

    bool skipEnded = false;
    // The lambda captures nothing and takes all it needs as parameters, so the coroutine does not
    // depend on the closure object. The playback and the flag are references and must live until
    // it ends.
    auto skip = [](EnginePlayback& playback, PlaybackIntent intent, bool& ended) -> Task<> {
        co_await playback.handlePlaybackIntent(std::move(intent));
        ended = true;
    };
    startDetached(skip(*engine.playback,
        engine.state->taskPlaybackIntent(QStringLiteral("manualSkipNext"), PlaybackIntentSource::user,
            PlaybackIntentType::skipNext),
        skipEnded));
    // Checked without running the event loop in between: the skip has already gone as far as its
    // fade, so the mood change below lands in the middle of it.
    ASSERT_EQ(engine.audio->musicPlayerStateNotifier.value(), PlayerState::loading) << "the skip fades the old song out";
    startDetached(engine.state->sceneState.setMood(GameMood::Fighting));

    // Waiting for "battle" alone is not enough, since an unfinished skip could still start its own
    // song afterwards. The further wait gives such a late start time to show.
    ASSERT_TRUE(waitUntil([&] { return engine.playing("battle") && skipEnded; }));
    QTest::qWait(1500);
    EXPECT_TRUE(engine.playing("battle"));
    EXPECT_EQ(engine.heard, (QStringList{"one.wav", "battle.wav"})) << "the skip's song never started";
    EXPECT_EQ(engine.announced.last(), "battle");
    EXPECT_EQ(engine.state->currentSong()->displayName, "battle");
}

TEST(PlaybackPipeline, DemoTrackFadesInAndPlaysToItsEnd)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString demo = QStringLiteral(LUMRO_DEMO_DIR); // its media are kept between runs
    // The catalogue's download addresses name the backend, so its port is chosen first.
    quint16 port = 0;
    {
        // Port 0 lets the system choose a free one. The block closes the probe, so the port can be
        // bound again when the backend starts.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QString data = tmp.filePath(QStringLiteral("data"));
    test::BackendProcess backend(data);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    ASSERT_EQ(QProcess::execute(QStringLiteral("python3"),
                  {QStringLiteral(LUMRO_SOURCE_DIR "/scripts/make_demo_catalogue"), QStringLiteral("--out"), demo,
                      QStringLiteral("--base-url"), base}),
        0);
    // The import fills the data folder before the backend is started on it.
    ASSERT_EQ(test::runImport(demo + QStringLiteral("/import"), data), 0);
    ASSERT_TRUE(backend.start(port)) << backend.log().toStdString();

    test::CloudApp app(backend.base(), tmp.filePath(QStringLiteral("account")));
    // The data folder is new in every run, so the account can be created each time without meeting
    // an older one.
    test::runTask(app.cloud->auth.createUserWithEmailAndPassword(QStringLiteral("player@example.com"),
        QStringLiteral("secret-123")));
    PlaylistRepository repository(&app.cloud->documents);
    test::runTask(repository.initialize());
    ASSERT_EQ(repository.music().size(), 16u);
    ASSERT_EQ(repository.ambiance().size(), 12u);
    ASSERT_EQ(repository.images().size(), 12u);

    PlaylistStateProvider playlists(repository.music(), repository.ambiance(), repository.images());
    test::runTask(playlists.loadByMoodLocation(GameMood::Casual, GameLocation::Tavern, false));
    // These are ASSERTs because the lines below dereference the values; a failed EXPECT would go
    // on into a null pointer.
    ASSERT_FALSE(playlists.musicPlaylist().empty());
    ASSERT_NE(playlists.currentAmbianceNotifier.value(), nullptr);
    ASSERT_NE(playlists.currentImageNotifier.value(), nullptr);
    EXPECT_TRUE(playlists.currentImageNotifier.value()->credit().has_value());
    const Song song = *playlists.currentSongNotifier.value();
    EXPECT_TRUE(song.audioPath.startsWith(backend.base())) << song.audioPath.toStdString();

    test::PluginChannels channels(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName, tmp.path().toStdString());
    ChannelAudioPlayerFactory plugin(borrowedMessenger(channels.app()));
    // Sits between the provider and the plugin, so the sound is real and the volumes can still be
    // read.
    RecordingFactory factory(plugin);
    AudioCoordinationProvider audio(factory);
    test::runTask(audio.initialize());
    std::vector<Value> messages;
    PlaybackCoordinator coordinator(
        audio, [] { return std::optional<QString>(); }, [] { return false; }, [&](const Value& m) { messages.push_back(m); },
        {});

    std::vector<PlayerState> states;
    // Attached after initialize, so the list starts with the states that playSong causes.
    auto sub = audio.musicPlayerStateNotifier.listen([&](PlayerState s) { states.push_back(s); });
    ASSERT_EQ(test::runTask(coordinator.playSong(song, false, true)), AudioPlaybackResult::played);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["song"], song.displayName.toStdString());

    // A reference, not a copy: the fade adds to this list while the wait below runs the event
    // loop. An unknown id would give an empty list, hence the check before back().
    const auto& volumes = factory.volumes[QStringLiteral("music")];
    ASSERT_TRUE(waitUntil([&] { return !volumes.empty() && volumes.back() == LumroPlayer::kDefaultVolume; }))
        << "the fade-in reaches the channel's volume";
    EXPECT_EQ(volumes.front(), 0.0) << "the track starts silent";
    // Equal neighbours pass, so 0, 0.1, 0.1, 0.2 is accepted while any step down fails. The count
    // below tells a gradual fade from a jump straight to the end volume.
    EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end())) << "and only gets louder";
    EXPECT_GE(volumes.size(), 10u);

    ASSERT_TRUE(waitUntil([&] { return audio.musicPlayerStateNotifier.value() == PlayerState::completed; }, 30000));
    EXPECT_EQ(states.front(), PlayerState::loading);
    // Exactly one "playing" means the track ran through without being started again.
    EXPECT_TRUE(std::ranges::count(states, PlayerState::playing) == 1);
    test::runTask(audio.initialize()); // disposes both channels
}
