// A room across machines: lumro-backend serving HTTPS and WSS on 127.0.0.2 (the serving
// player's machine) with a certificate this test makes, the demo catalogue pointing at its
// https address, and players whose cloud stacks (the real plugins) trust that certificate
// beside the system's. A certificate the players do not trust is refused before anything is
// sent.
#include <algorithm>

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "app/platform/channel_clients.h"
#include "app/platform/exception.h"
#include "app/platform/image_cache.h"
#include "app/platform/tls_trust.h"
#include "app/providers/playlist_repository.h"
#include "plugins/audio_player_plugin.h"
#include "tests/support/log_capture.h"
#include "tests/support/backend_process.h"
#include "tests/support/room_player.h"

using namespace lumro;
using namespace lumro::test;

namespace {

const QString kServingAddress = QStringLiteral("127.0.0.2");

// A self-signed certificate for the serving address, made as a player would with openssl.
struct Certificate {
    QString cert;
    QString key;
    [[nodiscard]] QStringList options() const
    {
        return {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key};
    }
};

Certificate makeCertificate(const QTemporaryDir& dir, const QString& name)
{
    Certificate c{dir.filePath(name + QStringLiteral(".pem")), dir.filePath(name + QStringLiteral(".key"))};
    const int code = QProcess::execute(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + kServingAddress,
            QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:") + kServingAddress, QStringLiteral("-keyout"),
            c.key, QStringLiteral("-out"), c.cert});
    EXPECT_EQ(code, 0);
    QFile::setPermissions(c.key, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return c;
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

std::string failureText(const std::function<void()>& call)
{
    try {
        call();
    } catch (...) {
        return describeException(std::current_exception()).toStdString();
    }
    return "(no failure)";
}

class RoomOverTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        _dir = std::make_unique<QTemporaryDir>();
        _trusted = makeCertificate(*_dir, QStringLiteral("trusted"));
        _changed = makeCertificate(*_dir, QStringLiteral("changed"));
        {
            QTcpServer probe; // the catalogue's addresses name the port, so it is chosen first
            ASSERT_TRUE(probe.listen(QHostAddress(kServingAddress), 0));
            _port = probe.serverPort();
        }
        _base = QStringLiteral("https://%1:%2").arg(kServingAddress).arg(_port);
        const QString demo = QStringLiteral(LUMRO_DEMO_DIR);
        ASSERT_EQ(QProcess::execute(QStringLiteral("python3"),
                      {QStringLiteral(LUMRO_SOURCE_DIR "/scripts/make_demo_catalogue"), QStringLiteral("--out"), demo,
                          QStringLiteral("--base-url"), _base}),
            0);
        ASSERT_EQ(runImport(demo + QStringLiteral("/import"), dataDir()), 0);
        // The players' side: the serving player's certificate beside the system's.
        tls::trustCertificates(fileBytes(_trusted.cert));
        _server = std::make_unique<BackendProcess>(dataDir(), kServingAddress, _trusted.options());
        ASSERT_TRUE(_server->start(_port)) << _server->log().toStdString();
        ASSERT_EQ(_server->base(), _base);
    }
    static void TearDownTestSuite()
    {
        _server.reset();
        _dir.reset();
    }
    static QString dataDir() { return _dir->filePath(QStringLiteral("data")); }

    std::unique_ptr<RoomPlayer> player(const char* name)
    {
        return std::make_unique<RoomPlayer>(_base, functions,
            QStringLiteral("%1%2@example.com").arg(QLatin1String(name)).arg(++_accounts));
    }
    static const Value& roomInfo()
    {
        static const Value info = Value::parse(R"({"mood": 1, "location": 18, "playlist": ["Jig"], "isPaused": false})");
        return info;
    }

    inline static std::unique_ptr<QTemporaryDir> _dir;
    inline static Certificate _trusted;
    inline static Certificate _changed;
    inline static quint16 _port = 0;
    inline static QString _base;
    inline static std::unique_ptr<BackendProcess> _server;
    inline static int _accounts = 0;

    QTemporaryDir local; // one player's plugin and cache folders
    QtHttpClient http;
    BackendFunctions functions{_base, http};
};

} // namespace

TEST_F(RoomOverTls, PlayersShareARoomAndTheGuestPlaysAndShowsTheCatalogueFromTheServingPlayer)
{
    auto host = player("host");
    auto guest = player("guest");
    const Value made = runTask(host->rooms.createRoom(roomInfo(), false));
    runTask(guest->rooms.joinRoom(QString::fromStdString(made["code"].get<std::string>())));
    ASSERT_TRUE(waitUntil([&] {
        return host->rooms.membersNotifier.value().size() == 2 && guest->state() && guest->state()->mood == 1;
    }));

    ASSERT_TRUE(runTask(host->rooms.updateRoomState(Value{{"mood", 3}})));
    EXPECT_TRUE(waitUntil([&] { return guest->state()->mood == 3; })) << "over the guest's WSS listener";
    runTask(guest->rooms.addRoomTranscript(QStringLiteral("the goblins attack")));
    EXPECT_TRUE(waitUntil([&] {
        const auto& lines = host->rooms.transcriptsNotifier.value();
        return !lines.empty() && lines.back().transcript == QLatin1String("the goblins attack");
    }));

    PlaylistRepository catalogue(&guest->app.cloud->documents);
    runTask(catalogue.initialize());
    ASSERT_FALSE(catalogue.music().empty());
    ASSERT_FALSE(catalogue.images().empty());
    const Song& song = catalogue.music().front();
    ASSERT_TRUE(song.audioPath.startsWith(_base + QLatin1Char('/'))) << song.audioPath.toStdString();

    PluginChannels channels(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName, local.path().toStdString());
    ChannelAudioPlayerFactory players(channels.app());
    const std::shared_ptr<AudioPlayer> music = players.create(QStringLiteral("music"));
    runTask(music->play(AudioSource::url(song.audioPath), 0.5, Millis(0)));
    EXPECT_TRUE(waitUntil([&] { return music->state() == AudioPlayerState::playing; })) << "the song plays";
    runTask(music->dispose());

    ImageCache pictures(local.filePath(QStringLiteral("images")), ImageCache::kDefaultMaxBytes,
        std::make_shared<QtHttpDownloadClient>());
    const QString picture = runTask(pictures.file(catalogue.images().front().imagePath));
    EXPECT_FALSE(QImage(picture).isNull()) << "the picture shows";
}

TEST_F(RoomOverTls, AChangedOrUntrustedCertificateIsRefusedBeforeAnythingIsSent)
{
    auto host = player("host");
    const Value made = runTask(host->rooms.createRoom(roomInfo(), false));
    PlaylistRepository catalogue(&host->app.cloud->documents);
    runTask(catalogue.initialize());
    ASSERT_FALSE(catalogue.music().empty());
    ASSERT_FALSE(catalogue.images().empty());

    // The serving player's backend comes back with a certificate nobody pinned.
    _server->stop();
    BackendProcess changed(dataDir(), kServingAddress, _changed.options());
    ASSERT_TRUE(changed.start(_port)) << changed.log().toStdString();

    const std::string refused = "SSL handshake failed";
    LogCapture log{LogLevel::Warning};
    EXPECT_FALSE(runTask(host->rooms.updateRoomState(Value{{"mood", 6}})));
    EXPECT_TRUE(std::ranges::any_of(log.records, [&](const QString& r) {
        return r.startsWith(QLatin1String("RoomService SEVERE Error updating room state: ")) && r.contains(refused.c_str());
    })) << log.records.join(QLatin1Char('\n')).toStdString();

    QTemporaryDir strangerHome;
    const QString newcomer = QStringLiteral("newcomer%1@example.com").arg(++_accounts);
    {
        CloudApp stranger(_base, strangerHome.path());
        try {
            runTask(stranger.cloud->auth.createUserWithEmailAndPassword(newcomer, QStringLiteral("secret-pass")));
            ADD_FAILURE() << "signed up through a certificate nobody pinned";
        } catch (const ServiceException& e) {
            // The text the log-in page shows.
            EXPECT_NE(e.serviceMessage().find(refused), std::string::npos) << e.serviceMessage();
        }
    }

    PluginChannels channels(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName, local.path().toStdString());
    ChannelAudioPlayerFactory players(channels.app());
    const std::shared_ptr<AudioPlayer> music = players.create(QStringLiteral("music"));
    const std::string song = failureText(
        [&] { runTask(music->play(AudioSource::url(catalogue.music().front().audioPath), 0.5, Millis(0))); });
    EXPECT_NE(song.find(refused), std::string::npos) << song;
    runTask(music->dispose());

    ImageCache pictures(local.filePath(QStringLiteral("images")), ImageCache::kDefaultMaxBytes,
        std::make_shared<QtHttpDownloadClient>());
    const std::string picture = failureText([&] { runTask(pictures.file(catalogue.images().front().imagePath)); });
    EXPECT_NE(picture.find(refused), std::string::npos) << picture;

    // Back with the pinned certificate: neither the refused sign-up nor the refused update
    // had reached the server.
    changed.stop();
    ASSERT_TRUE(_server->start(_port)) << _server->log().toStdString();
    CloudApp stranger(_base, strangerHome.path());
    runTask(stranger.cloud->auth.createUserWithEmailAndPassword(newcomer, QStringLiteral("secret-pass")));
    auto guest = player("guest");
    runTask(guest->rooms.joinRoom(QString::fromStdString(made["code"].get<std::string>())));
    ASSERT_TRUE(waitUntil([&] { return guest->state() != nullptr; }));
    EXPECT_EQ(guest->state()->mood, 1);
}
