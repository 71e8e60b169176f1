// A room across machines: lumro-backend serving HTTPS and WSS on 127.0.0.2 (the serving
// player's machine) with a certificate this test makes, the demo catalogue pointing at its
// https address, and players given that address and certificate at start, as the program is
// (LUMRO_BACKEND_URL, LUMRO_BACKEND_CERTIFICATE): their cloud stacks (the real plugins), HTTP
// client, picture downloads and song fetches trust it alone at that address, and only the
// system's authorities elsewhere. A certificate the players do not trust is refused before
// anything is sent.
#include <algorithm>

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>

#include "app/platform/backend_deployment.h"
#include "app/platform/channel_clients.h"
#include "app/platform/cloud_channels.h"
#include "app/platform/exception.h"
#include "app/platform/image_cache.h"
#include "app/providers/playlist_repository.h"
#include "plugins/audio_player_plugin.h"
#include "tests/support/backend_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/room_player.h"
#include "tests/support/room_program_driver.h"

using namespace lumro;
using namespace lumro::test;

namespace {

const QString kServingAddress = QStringLiteral("127.0.0.2");
// Another machine of the network, which the serving player's certificate must not vouch for.
const QString kOtherAddress = QStringLiteral("127.0.0.9");

// A self-signed certificate for the serving address, made as a player would with openssl.
struct Certificate {
    QString cert;
    QString key;
    [[nodiscard]] QStringList options() const
    {
        return {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key};
    }
};

// names: its subject alternative names; signer: the certificate whose key signs it (none:
// self-signed). A plain openssl req -x509 makes an authority (CA:TRUE).
Certificate makeCertificate(const QTemporaryDir& dir, const QString& name,
    const QString& names = QStringLiteral("IP:") + kServingAddress, const Certificate* signer = nullptr)
{
    Certificate c{dir.filePath(name + QStringLiteral(".pem")), dir.filePath(name + QStringLiteral(".key"))};
    QStringList args{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
        QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + name,
        QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + names, QStringLiteral("-keyout"), c.key,
        QStringLiteral("-out"), c.cert};
    if (signer) {
        args << QStringLiteral("-CA") << signer->cert << QStringLiteral("-CAkey") << signer->key;
    }
    const int code = QProcess::execute(QStringLiteral("openssl"), args);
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
        // The serving player's certificate also names the other machine: only the address it
        // is pinned for may rely on it.
        _trusted = makeCertificate(*_dir, QStringLiteral("trusted"),
            QStringLiteral("IP:%1,IP:%2").arg(kServingAddress, kOtherAddress));
        _changed = makeCertificate(*_dir, QStringLiteral("changed"));
        _signedForOther = makeCertificate(*_dir, QStringLiteral("signed"), QStringLiteral("IP:") + kOtherAddress, &_trusted);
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
        // The players' side, given at start: the serving player's address and certificate.
        qputenv("LUMRO_BACKEND_URL", _base.toUtf8());
        qputenv("LUMRO_BACKEND_CERTIFICATE", _trusted.cert.toUtf8());
        ASSERT_EQ(backendDeployment().functionsUrl, _base);
        ASSERT_EQ(deploymentCloudOptions().serviceUrl, _base.toStdString());
        ASSERT_EQ(deploymentCloudOptions().backendCertificate, fileBytes(_trusted.cert).toStdString());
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

    // Every kind of connection to base (the cloud stack, a backend function, a picture, a
    // song) fails its handshake before anything is sent.
    void expectEveryConnectionRefused(const QString& base)
    {
        const std::string refused = "SSL handshake failed";
        QTemporaryDir home;
        CloudApp stranger(base, home.path());
        try {
            runTask(stranger.cloud->auth.createUserWithEmailAndPassword(
                QStringLiteral("refused%1@example.com").arg(++_accounts), QStringLiteral("secret-pass")));
            ADD_FAILURE() << "signed up at " << base.toStdString();
        } catch (const ServiceException& e) {
            EXPECT_NE(e.serviceMessage().find(refused), std::string::npos) << e.serviceMessage();
        }

        BackendFunctions elsewhere{base, http};
        const std::string call = failureText([&] { runTask(elsewhere.get(QStringLiteral("/get_llm_prompts"), {})); });
        EXPECT_NE(call.find(refused), std::string::npos) << call;

        ImageCache pictures(local.filePath(QStringLiteral("images")), ImageCache::kDefaultMaxBytes,
            std::make_shared<QtHttpDownloadClient>());
        const std::string picture = failureText([&] { runTask(pictures.file(base + QStringLiteral("/picture.png"))); });
        EXPECT_NE(picture.find(refused), std::string::npos) << picture;

        PluginChannels channels(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName, local.path().toStdString());
        ChannelAudioPlayerFactory players(borrowedMessenger(channels.app()));
        const std::shared_ptr<AudioPlayer> music = players.create(QStringLiteral("music"));
        const std::string song =
            failureText([&] { runTask(music->play(AudioSource::url(base + QStringLiteral("/song.mp3")), 0.5, Millis(0))); });
        EXPECT_NE(song.find(refused), std::string::npos) << song;
        runTask(music->dispose());
    }

    inline static std::unique_ptr<QTemporaryDir> _dir;
    inline static Certificate _trusted;
    inline static Certificate _changed;
    inline static Certificate _signedForOther;
    inline static quint16 _port = 0;
    inline static QString _base;
    inline static std::unique_ptr<BackendProcess> _server;
    inline static int _accounts = 0;

    QTemporaryDir local; // one player's plugin and cache folders
    QtHttpClient http;
    BackendFunctions functions{backendDeployment().functionsUrl, http};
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

    ASSERT_TRUE(host->write(Value{{"mood", 3}}));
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
    ChannelAudioPlayerFactory players(borrowedMessenger(channels.app()));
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
    EXPECT_FALSE(host->write(Value{{"mood", 6}}));
    EXPECT_TRUE(std::ranges::any_of(log.records, [&](const QString& r) {
        return r.startsWith(QLatin1String("RoomService WARNING Error updating room state: ")) && r.contains(refused.c_str());
    })) << log.records.join(QLatin1Char('\n')).toStdString();
    host->writer.dispose(); // no retry: what that one attempt reached is looked at below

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
    ChannelAudioPlayerFactory players(borrowedMessenger(channels.app()));
    const std::shared_ptr<AudioPlayer> music = players.create(QStringLiteral("music"));
    const std::string song =
        failureText([&] { runTask(music->play(AudioSource::url(catalogue.music().front().audioPath), 0.5, Millis(0))); });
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

TEST_F(RoomOverTls, ThePinnedCertificateVouchesForTheServingPlayersAddressAlone)
{
    // Another machine's TLS server, first with a certificate that the pinned one signed for it,
    // then with the pinned certificate itself (which names that machine too): every kind of
    // connection to it verifies against the system's authorities alone, and refuses it.
    QTemporaryDir otherData;
    for (const Certificate* presented : {&_signedForOther, &_trusted}) {
        SCOPED_TRACE(presented->cert.toStdString());
        BackendProcess other(otherData.path(), kOtherAddress, presented->options());
        ASSERT_TRUE(other.start()) << other.log().toStdString();
        expectEveryConnectionRefused(other.base());
    }
}

TEST_F(RoomOverTls, AtTheServingAddressThePinnedCertificateAloneCountsAndElsewhereTheSystemsAuthorities)
{
    // An authority the process trusts as it trusts the system's: in its default configuration.
    const Certificate authority = makeCertificate(*_dir, QStringLiteral("authority"), QStringLiteral("DNS:authority"));
    const Certificate vouched = makeCertificate(*_dir, QStringLiteral("vouched"),
        QStringLiteral("IP:%1,IP:%2").arg(kServingAddress, kOtherAddress), &authority);
    struct SystemAuthority {
        QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        explicit SystemAuthority(const QString& cert)
        {
            QSslConfiguration trusting = saved;
            trusting.addCaCertificates(cert, QSsl::Pem);
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
        ~SystemAuthority() { QSslConfiguration::setDefaultConfiguration(saved); }
    } system(authority.cert);

    // The serving player's address and port answered with the authority's certificate.
    _server->stop();
    {
        BackendProcess vouchedFor(dataDir(), kServingAddress, vouched.options());
        ASSERT_TRUE(vouchedFor.start(_port)) << vouchedFor.log().toStdString();
        expectEveryConnectionRefused(_base);
    }
    ASSERT_TRUE(_server->start(_port)) << _server->log().toStdString();
    EXPECT_EQ(failureText([&] { runTask(functions.get(QStringLiteral("/get_llm_prompts"), {})); }), "(no failure)")
        << "the pinned certificate still counts";

    // Another machine with that certificate: the system's authorities vouch for it.
    QTemporaryDir otherData;
    BackendProcess other(otherData.path(), kOtherAddress, vouched.options());
    ASSERT_TRUE(other.start()) << other.log().toStdString();
    QTemporaryDir home;
    CloudApp stranger(other.base(), home.path());
    runTask(stranger.cloud->auth.createUserWithEmailAndPassword(
        QStringLiteral("elsewhere%1@example.com").arg(++_accounts), QStringLiteral("secret-pass")));
    QtHttpDownloadClient downloads;
    std::unique_ptr<HttpDownload> model = downloads.get(QUrl(other.base() + QStringLiteral("/model.onnx")));
    EXPECT_EQ(runTask(model->head()).status, 404) << "a model download reaches it";
}

// Two programs of the room (each its own process with its engine, as lumro-room-program runs
// one), given the serving player's address and certificate at start: a song the room starts is
// heard from its beginning on both, however long the old song's fade and the TLS connections
// take.
TEST_F(RoomOverTls, ASongTheRoomStartsIsHeardFromItsBeginningOnBothPrograms)
{
    const auto program = [&](const char* name) {
        const QString id = QStringLiteral("%1%2").arg(QLatin1String(name)).arg(++_accounts);
        auto p = std::make_unique<RoomProgramProcess>(QStringLiteral(LUMRO_ROOM_PROGRAM), _base,
            id + QStringLiteral("@example.com"), local.filePath(id));
        EXPECT_TRUE(p->waitFor([](const Value& e) { return e.contains("ready"); }, 0, 60000)) << name << " never ready";
        return p;
    };
    auto host = program("host");
    auto guest = program("guest");
    const auto made = host->call(Value::object({{"create", true}}));
    ASSERT_TRUE(made && !made->contains("error")) << (made ? made->dump() : "no reply");
    const auto joined = guest->call(Value::object({{"join", (*made)["code"]}}));
    ASSERT_TRUE(joined && !joined->contains("error")) << (joined ? joined->dump() : "no reply");
    ASSERT_TRUE(waitUntil([&] {
        const auto status = host->call(Value::object({{"status", true}}));
        return status && (*status)["members"] == 2;
    }));
    for (const Value& change : {Value::object({{"next", true}}), Value::object({{"mood", 2}})}) {
        SCOPED_TRACE(change.dump());
        waitUntil([] { return false; }, 2500);
        const qint64 at = nowMs();
        host->send(change);
        for (RoomProgramProcess* p : {host.get(), guest.get()}) {
            SCOPED_TRACE(p == host.get() ? "host" : "guest");
            const auto starts = startsFrom(*p, at);
            ASSERT_FALSE(starts.empty()) << p->log();
            const qint64 from = heardFrom(*p, starts.front());
            EXPECT_GE(from, 0);
            EXPECT_LT(from, 250) << "heard from " << from << " ms into " << starts.front().path.toStdString();
        }
    }
}
