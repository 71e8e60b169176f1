// The demo catalogue through the playback pipeline: rows read by PlaylistRepository, a
// playlist for a mood and a location, and playSong playing a real track through the real
// audio plugin into PulseAudio's null sink, with its fade-in and its end. With lumro-backend
// in the build, the catalogue is imported into a real backend process, which answers the rows
// and serves the tracks; otherwise rows and tracks come from the import folder's files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include "app/platform/channel_clients.h"
#include "app/platform/http_client.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/playlist_repository.h"
#include "app/providers/playlist_state_provider.h"
#include "app/services/playback_coordinator.h"
#include "plugins/audio_player_plugin.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"
#ifdef LUMRO_BACKEND_EXE
#include "backend/typed_value.h"
#endif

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

[[maybe_unused]] Value readJson(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return Value::parse(f.readAll().toStdString());
}

// The storage object a download address names ("music/a.ogg"), as a local file address.
[[maybe_unused]] std::string localAddress(const std::string& hyperlink, const QString& storage)
{
    const QString url = QString::fromStdString(hyperlink);
    const qsizetype from = url.indexOf(QStringLiteral("/o/")) + 3;
    const QString object = QUrl::fromPercentEncoding(url.mid(from, url.indexOf(QLatin1Char('?')) - from).toUtf8());
    return QUrl::fromLocalFile(storage + QLatin1Char('/') + object).toString().toStdString();
}

#ifdef LUMRO_BACKEND_EXE
// lumro-backend serving an imported folder on a free loopback port.
class BackendProcess {
public:
    BackendProcess()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    ~BackendProcess()
    {
        _process.terminate();
        _process.waitForFinished(10000);
    }
    [[nodiscard]] QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    bool start(const QString& importFolder, const QString& dataDir)
    {
        const QString exe = QStringLiteral(LUMRO_BACKEND_EXE);
        if (QProcess::execute(exe, {QStringLiteral("import"), importFolder, QStringLiteral("--data-dir"), dataDir}) != 0) {
            return false;
        }
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(exe, {QStringLiteral("--address"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                QString::number(port), QStringLiteral("--data-dir"), dataDir});
        return waitUntil([&] {
            _log += _process.readAll();
            return _log.contains("listening on") || _process.state() == QProcess::NotRunning;
        }) && _process.state() == QProcess::Running;
    }

    quint16 port = 0;

private:
    QProcess _process;
    QByteArray _log;
};

// The catalogue as the backend answers it to a signed-in account, into the document fake the
// repository reads (the cloud client's part, done here over the backend's REST shapes).
void readCatalogue(const QString& base, test::FakeCloudDocuments& db)
{
    QtHttpClient http;
    const HttpRequest signUp{QStringLiteral("POST"), base + QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp"),
        {{QStringLiteral("Content-Type"), QStringLiteral("application/json")}},
        R"({"email": "player@example.com", "password": "secret-123", "returnSecureToken": true})", std::nullopt};
    const HttpResponse account = test::runTask(http.send(signUp));
    ASSERT_EQ(account.status, 200) << account.body.toStdString();
    const QString token = QString::fromStdString(Value::parse(account.body.toStdString())["idToken"].get<std::string>());
    for (const char* collection : {"lumro-music", "lumro-ambiance", "lumro-images"}) {
        const HttpRequest get{QStringLiteral("GET"),
            base + QStringLiteral("/v1/projects/lumro-local/databases/(default)/documents/") + QLatin1String(collection),
            {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}}, {}, std::nullopt};
        const HttpResponse answer = test::runTask(http.send(get));
        ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
        const Value documents = Value::parse(answer.body.toStdString())["documents"];
        for (const Value& doc : documents) {
            const std::string name = doc["name"].get<std::string>();
            db.put(QString::fromStdString(name.substr(name.find(collection))), backend::fromTypedFields(doc["fields"]));
        }
    }
}
#endif

} // namespace

TEST(PlaybackPipeline, DemoTrackFadesInAndPlaysToItsEnd)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString demo = QStringLiteral(LUMRO_DEMO_DIR); // its media are kept between runs
    QStringList generate{QStringLiteral(LUMRO_SOURCE_DIR "/scripts/make_demo_catalogue"), QStringLiteral("--out"), demo};
#ifdef LUMRO_BACKEND_EXE
    BackendProcess backend;
    generate << QStringLiteral("--base-url") << backend.base();
#endif
    ASSERT_EQ(QProcess::execute(QStringLiteral("python3"), generate), 0);
#ifdef LUMRO_BACKEND_EXE
    ASSERT_TRUE(backend.start(demo + QStringLiteral("/import"), tmp.filePath(QStringLiteral("data"))));
#endif

    test::FakeCloudDocuments db;
#ifdef LUMRO_BACKEND_EXE
    readCatalogue(backend.base(), db);
#else
    // The import folder's rows, in file order, with the tracks as local files.
    const QString storage = demo + QStringLiteral("/import/storage");
    for (const char* collection : {"lumro-music", "lumro-ambiance", "lumro-images"}) {
        const Value rows = readJson(demo + QStringLiteral("/import/collections/") + QLatin1String(collection) + ".json");
        int n = 0;
        for (Value row : rows) {
            row["Hyperlink"] = localAddress(row["Hyperlink"].get<std::string>(), storage);
            db.put(QStringLiteral("%1/row-%2").arg(QLatin1String(collection)).arg(++n, 5, 10, QLatin1Char('0')), row);
        }
    }
#endif
    PlaylistRepository repository(&db);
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
#ifdef LUMRO_BACKEND_EXE
    EXPECT_TRUE(song.audioPath.startsWith(backend.base())) << song.audioPath.toStdString();
#endif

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
