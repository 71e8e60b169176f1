// The audio playback and recording plugins on real devices (PulseAudio's null sink and the
// pipe source that scripts/lib/services.sh loads), through real channels.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "app/platform/channel_clients.h"
#include "plugins/audio_player_plugin.h"
#include "plugins/audio_recorder_plugin.h"
#include "tests/support/error_code.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/run_task.h"
#include "tests/support/silence_feeder.h"
#include "tests/support/test_http_server.h"
#include "tests/support/tone_wav.h"

using namespace lumro;
using test::sine;
using test::waitUntil;
using test::wav;

namespace {

constexpr const char* kTestMicSource = "lumro_testmic";

struct AudioPlayerTest : ::testing::Test {
    QTemporaryDir assets;
    std::unique_ptr<test::PluginChannels> channels;
    std::unique_ptr<ChannelAudioPlayerFactory> factory;

    void SetUp() override
    {
        ASSERT_TRUE(assets.isValid());
        QDir(assets.path()).mkpath(QStringLiteral("sounds"));
        QFile f(assets.filePath(QStringLiteral("sounds/tone.wav")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(wav(sine(44100, 1000, 440), 44100));
        f.close();
        channels = std::make_unique<test::PluginChannels>(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName,
            assets.path().toStdString());
        factory = std::make_unique<ChannelAudioPlayerFactory>(borrowedMessenger(channels->app()));
    }
    void TearDown() override
    {
        factory.reset();
        channels.reset();
    }
};

} // namespace

TEST_F(AudioPlayerTest, PlaysToTheEndWithASaneDurationAndPosition)
{
    auto player = factory->create(QStringLiteral("music"));
    std::vector<AudioPlayerState> states;
    auto sub = player->onStateChanged([&](AudioPlayerState s) { states.push_back(s); });
    test::runTask(player->setReleaseMode(ReleaseMode::stop));
    test::runTask(player->play(AudioSource::asset(QStringLiteral("sounds/tone.wav")), 0.5, Millis(0)));
    ASSERT_TRUE(waitUntil([&] { return !states.empty(); }));
    EXPECT_EQ(states.front(), AudioPlayerState::playing);
    const auto duration = test::runTask(player->getDuration());
    ASSERT_TRUE(duration);
    EXPECT_NEAR(static_cast<double>(duration->count()), 1000.0, 60.0);
    const auto position = test::runTask(player->getCurrentPosition());
    ASSERT_TRUE(position);
    EXPECT_GE(position->count(), 0);
    EXPECT_LE(position->count(), duration->count());
    ASSERT_TRUE(waitUntil([&] { return states.back() == AudioPlayerState::completed; }));
    EXPECT_EQ(std::count(states.begin(), states.end(), AudioPlayerState::stopped), 0); // the end reads as completed only
    EXPECT_EQ(player->state(), AudioPlayerState::completed);

    // Resuming a finished track starts it again.
    test::runTask(player->resume());
    ASSERT_TRUE(waitUntil([&] { return states.back() == AudioPlayerState::playing; }));
    test::runTask(player->dispose());
    ASSERT_TRUE(waitUntil([&] { return states.back() == AudioPlayerState::disposed; }));
    EXPECT_EQ(test::codeOf([&] { test::runTask(player->pause()); }), "no_player");
}

TEST_F(AudioPlayerTest, LoopModeStartsOverAfterEachEnd)
{
    auto player = factory->create(QStringLiteral("ambiant"));
    int completions = 0;
    AudioPlayerState last = AudioPlayerState::stopped;
    auto sub = player->onStateChanged([&](AudioPlayerState s) {
        last = s;
        completions += s == AudioPlayerState::completed;
    });
    test::runTask(player->setReleaseMode(ReleaseMode::loop));
    test::runTask(player->play(AudioSource::asset(QStringLiteral("sounds/tone.wav")), 0.3, Millis(0)));
    ASSERT_TRUE(waitUntil([&] { return completions >= 2 && last == AudioPlayerState::playing; }));
    test::runTask(player->stop());
    ASSERT_TRUE(waitUntil([&] { return last == AudioPlayerState::stopped; }));
}

// Played again after its end, in each way the app starts a track over, the track plays its
// length again rather than ending at once. Measured by the clock from the start to the
// reported end: the sink plays in real time, so a turn cannot end sooner than its length, and
// a loaded machine only makes it later (a sampled position can miss most of a turn while the
// test waits for the processor).
TEST_F(AudioPlayerTest, ATrackStartedOverAfterItsEndPlaysAgain)
{
    const QByteArray body = wav(sine(44100, 1000, 440), 44100);
    test::RawServer server("HTTP/1.1 200 OK\r\nContent-Type: audio/x-wav\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    const AudioSource tone = AudioSource::url(server.url());
    auto player = factory->create(QStringLiteral("music"));
    std::vector<AudioPlayerState> states;
    auto sub = player->onStateChanged([&](AudioPlayerState s) { states.push_back(s); });
    test::runTask(player->setReleaseMode(ReleaseMode::stop));
    // Waits for the end and says how long the turn took from now.
    const auto playedUntilTheEnd = [&] {
        states.clear();
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(waitUntil([&] { return std::ranges::count(states, AudioPlayerState::completed) > 0; }));
        return clock.elapsed();
    };
    test::runTask(player->play(tone, 0.3, Millis(0)));
    EXPECT_GE(playedUntilTheEnd(), 500);
    test::runTask(player->stop());
    test::runTask(player->play(tone, 0.3, Millis(0))); // the same source once more
    EXPECT_GE(playedUntilTheEnd(), 500);
    test::runTask(player->resume()); // a finished track resumed
    EXPECT_GE(playedUntilTheEnd(), 500);
    test::runTask(player->setReleaseMode(ReleaseMode::loop));
    test::runTask(player->resume());
    EXPECT_GE(playedUntilTheEnd(), 500);
    EXPECT_GE(playedUntilTheEnd(), 500) << "the loop's second turn";
    test::runTask(player->stop());
}

TEST_F(AudioPlayerTest, SeeksPausesAndRejectsBadSources)
{
    auto player = factory->create(QStringLiteral("music"));
    AudioPlayerState last = AudioPlayerState::stopped;
    auto sub = player->onStateChanged([&](AudioPlayerState s) { last = s; });
    test::runTask(player->play(AudioSource::asset(QStringLiteral("sounds/tone.wav")), 0.5, Millis(0)));
    test::runTask(player->pause());
    ASSERT_TRUE(waitUntil([&] { return last == AudioPlayerState::paused; }));
    test::runTask(player->seek(Millis(600)));
    ASSERT_TRUE(waitUntil([&] {
        const auto p = test::runTask(player->getCurrentPosition());
        return p && std::abs(p->count() - 600) <= 50;
    }));
    test::runTask(player->play(AudioSource::asset(QStringLiteral("sounds/tone.wav")), 0.5, Millis(900)));
    ASSERT_TRUE(waitUntil([&] { return last == AudioPlayerState::completed; }));

    const struct {
        AudioSource source;
        const char* code;
    } cases[] = {
        {AudioSource::asset(QStringLiteral("../outside.wav")), "bad_source"},
        {AudioSource::asset(QStringLiteral("/etc/passwd")), "bad_source"},
        {AudioSource::asset(QStringLiteral("sounds/missing.wav")), "bad_source"},
        {AudioSource::url(QStringLiteral("file:///nonexistent/x.ogg")), "source_error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::codeOf([&] { test::runTask(player->setSource(c.source)); }), c.code)
            << c.source.location.toStdString();
    }
}

namespace {

// The player plugin fetching http(s) sources from a local server (over TLS one the process
// trusts), into downloads of a test's own: the folder and the limits the next plugin gets.
plugins::AudioDownloads gDownloads;
void registerWithTestDownloads(LumroPluginRegistrarRef registrar)
{
    plugins::registerAudioPlayerPlugin(registrar, gDownloads);
}

struct AudioDownloadTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        certificate = std::make_unique<test::TestCertificate>(test::makeTestCertificate());
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(certificate->certificate);
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    static void TearDownTestSuite() { certificate.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(cache.isValid());
        server = std::make_unique<test::TestHttpServer>(*certificate);
        server->routes["/tone.wav"].body = tone;
    }

    // A plugin with downloads under parent, capped at maxBytes a file and keptBytes in all,
    // and its "music" player.
    void start(const QString& parent, qint64 maxBytes = plugins::AudioDownloads::kDefaultMaxBytes,
        qint64 keptBytes = plugins::AudioDownloads::kDefaultKeptBytes)
    {
        gDownloads = {parent.toStdString(), maxBytes, keptBytes};
        channels = std::make_unique<test::PluginChannels>(registerWithTestDownloads, kAudioPlayerPluginName);
        factory = std::make_unique<ChannelAudioPlayerFactory>(borrowedMessenger(channels->app()));
        player = factory->create(QStringLiteral("music"));
    }
    // Why playing the url fails ("plays" when it does not), on the "music" player or another.
    // A short tone may end before a look at the state, so every state it takes counts.
    std::string playFailure(const QString& url, AudioPlayer* on = nullptr)
    {
        AudioPlayer& p = on ? *on : *player;
        bool played = false;
        const Subscription states = p.onStateChanged([&](AudioPlayerState s) {
            played = played || s == AudioPlayerState::playing;
        });
        try {
            test::runTask(p.play(AudioSource::url(url), 0.3, Millis(0)));
        } catch (const ServiceException& e) {
            return e.code() + ": " + e.serviceMessage();
        }
        const bool playing = waitUntil([&] { return played; });
        test::runTask(p.stop());
        return playing ? "plays" : "loaded but never played";
    }
    void TearDown() override
    {
        player.reset();
        factory.reset();
        channels.reset();
    }

    inline static std::unique_ptr<test::TestCertificate> certificate;
    const QByteArray tone = wav(sine(44100, 300, 440), 44100); // about 26 KB
    QTemporaryDir cache;
    std::unique_ptr<test::TestHttpServer> server;
    std::unique_ptr<test::PluginChannels> channels;
    std::unique_ptr<ChannelAudioPlayerFactory> factory;
    std::shared_ptr<AudioPlayer> player;
};

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// The one plugin's own folder under parent, made with its first player.
QString ownFolder(const QString& parent)
{
    QStringList folders;
    EXPECT_TRUE(waitUntil([&] {
        folders = QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return folders.size() == 1;
    })) << folders.join(QLatin1Char(' ')).toStdString();
    return parent + QLatin1Char('/') + folders.value(0);
}

qint64 bytesIn(const QString& folder)
{
    qint64 total = 0;
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files)) {
        total += f.size();
    }
    return total;
}

} // namespace

// The downloads sit under the user's cache folder, in a folder of the program's own that
// goes with it. Folders left by a program that was killed are removed when the next one
// starts; one whose program still runs stays.
TEST_F(AudioDownloadTest, DownloadsLiveUnderTheCacheFolderAndThoseOfAKilledProgramGoAtTheNextStart)
{
    struct CacheHome {
        QByteArray saved = qgetenv("XDG_CACHE_HOME");
        explicit CacheHome(const QString& path) { qputenv("XDG_CACHE_HOME", path.toUtf8()); }
        ~CacheHome() { saved.isNull() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", saved); }
    } cacheHome(cache.path());
    const QString parent = cache.filePath(QStringLiteral("lumro/audio"));
    ASSERT_TRUE(QDir().mkpath(parent + QStringLiteral("/unlocked")));
    ASSERT_TRUE(QDir().mkpath(parent + QStringLiteral("/killed")));
    ASSERT_TRUE(QDir().mkpath(parent + QStringLiteral("/running")));
    for (const char* folder : {"unlocked", "killed", "running"}) {
        QFile song(parent + QLatin1Char('/') + QLatin1String(folder) + QStringLiteral("/music-1"));
        ASSERT_TRUE(song.open(QIODevice::WriteOnly));
        song.write(tone);
    }
    // The lock of a program that has ended: the lock file as Qt writes it, with the process
    // id of a process that has exited.
    QByteArray lockText;
    {
        QLockFile mine(parent + QStringLiteral("/killed.lock"));
        ASSERT_TRUE(mine.tryLock(0));
        QFile written(parent + QStringLiteral("/killed.lock"));
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        lockText = written.readAll();
    }
    QProcess ended;
    ended.start(QStringLiteral("true"));
    ASSERT_TRUE(ended.waitForStarted());
    const qint64 deadPid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished());
    {
        QFile stale(parent + QStringLiteral("/killed.lock"));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(QByteArray::number(deadPid) + lockText.mid(lockText.indexOf('\n')));
    }
    QLockFile running(parent + QStringLiteral("/running.lock")); // a program that still runs
    ASSERT_TRUE(running.tryLock(0));

    {
        test::PluginChannels defaults(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName);
        ChannelAudioPlayerFactory players(borrowedMessenger(defaults.app()));
        auto music = players.create(QStringLiteral("music"));
        test::runTask(music->play(AudioSource::url(server->url(QStringLiteral("/tone.wav"))), 0.3, Millis(0)));
        ASSERT_TRUE(waitUntil([&] { return music->state() == AudioPlayerState::playing; }));
        QStringList now = entries(parent);
        ASSERT_EQ(now.size(), 4) << now.join(QLatin1Char(' ')).toStdString(); // running, its lock, this one's
        EXPECT_TRUE(now.contains(QStringLiteral("running")));
        EXPECT_TRUE(now.contains(QStringLiteral("running.lock")));
        now.removeAll(QStringLiteral("running"));
        now.removeAll(QStringLiteral("running.lock"));
        ASSERT_EQ(now.size(), 2);
        const QString own = now[0].endsWith(QLatin1String(".lock")) ? now[1] : now[0];
        EXPECT_EQ(now, QStringList({own, own + QStringLiteral(".lock")}));
        EXPECT_EQ(QFile::permissions(parent + QLatin1Char('/') + own) & 0x0077, 0) << "only the user reads the songs";
        EXPECT_EQ(entries(parent + QLatin1Char('/') + own), QStringList{QStringLiteral("song-1")});
        EXPECT_EQ(entries(parent + QStringLiteral("/running")), QStringList{QStringLiteral("music-1")});
        test::runTask(music->dispose());
    }
    EXPECT_EQ(entries(parent), QStringList({QStringLiteral("running"), QStringLiteral("running.lock")}))
        << "the plugin's own folder goes with it";
}

// A fetch stops at the limit, whether the length is announced or only the bytes tell, and
// fails on a write that falls short (a full disk); nothing of it stays in the folder.
TEST_F(AudioDownloadTest, AFetchPastTheLimitOrOntoAFullDiskFailsAndLeavesNothing)
{
    server->routes["/unannounced.wav"].body = tone;
    server->routes["/unannounced.wav"].unannounced = true;
    const struct {
        const char* label;
        const char* path;
        qint64 maxBytes;
        const char* expected; // in the failure, or "plays"
    } cases[] = {
        {"within the limit", "/tone.wav", 64 * 1024, "plays"},
        {"within the limit, no length", "/unannounced.wav", 64 * 1024, "plays"},
        {"announced past the limit", "/tone.wav", 16 * 1024, "larger than 16384 bytes"},
        {"no length, the bytes past the limit", "/unannounced.wav", 16 * 1024, "larger than 16384 bytes"},
    };
    for (const auto& c : cases) {
        const QString parent = cache.filePath(QString::fromLatin1(c.label));
        start(parent, c.maxBytes);
        const std::string failure = playFailure(server->url(QString::fromLatin1(c.path)));
        EXPECT_NE(failure.find(c.expected), std::string::npos) << c.label << ": " << failure;
        if (std::string(c.expected) != "plays") {
            EXPECT_EQ(failure.rfind("source_error: ", 0), 0U) << c.label << ": " << failure;
            const QStringList folders = QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            ASSERT_EQ(folders.size(), 1) << c.label;
            EXPECT_TRUE(entries(parent + QLatin1Char('/') + folders[0]).isEmpty()) << c.label;
        }
        TearDown();
    }

    // The download's file is a device that is always full.
    const QString parent = cache.filePath(QStringLiteral("full"));
    start(parent);
    QStringList folders;
    ASSERT_TRUE(waitUntil([&] {
        folders = QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return folders.size() == 1;
    }));
    const QString folder = parent + QLatin1Char('/') + folders[0];
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), folder + QStringLiteral("/song-1.part")));
    const std::string failure = playFailure(server->url(QStringLiteral("/tone.wav")));
    EXPECT_NE(failure.find("cannot write"), std::string::npos) << failure;
    EXPECT_TRUE(entries(folder).isEmpty()) << entries(folder).join(QLatin1Char(' ')).toStdString();
}

// A song fetched once plays again from the plugin's folder, on the same player after another
// song and on a new one (a replaced player), over http and https: no second fetch, and the
// kept songs play while their server is gone. Plays of one song at once share one fetch.
TEST_F(AudioDownloadTest, AFetchedSongPlaysAgainWithoutTheNetworkAndPlaysAtOnceShareOneFetch)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto songs = tls ? std::make_unique<test::TestHttpServer>(*certificate) : std::make_unique<test::TestHttpServer>();
        for (const char* path : {"/a.wav", "/b.wav", "/c.wav", "/d.wav"}) {
            songs->routes[path].body = tone;
        }
        const auto url = [&](const char* path) { return songs->url(QString::fromLatin1(path)); };
        start(cache.filePath(tls ? QStringLiteral("https") : QStringLiteral("http")));
        std::shared_ptr<AudioPlayer> replaced = factory->create(QStringLiteral("music_1"));
        for (const char* path : {"/a.wav", "/b.wav", "/a.wav"}) {
            EXPECT_EQ(playFailure(url(path)), "plays") << path;
        }
        EXPECT_EQ(playFailure(url("/a.wav"), replaced.get()), "plays");
        EXPECT_EQ(songs->hits["/a.wav"], 1);
        EXPECT_EQ(songs->hits["/b.wav"], 1);

        bool played[2] = {false, false};
        const Subscription first =
            player->onStateChanged([&](AudioPlayerState s) { played[0] = played[0] || s == AudioPlayerState::playing; });
        const Subscription second =
            replaced->onStateChanged([&](AudioPlayerState s) { played[1] = played[1] || s == AudioPlayerState::playing; });
        Task<> one = player->play(AudioSource::url(url("/c.wav")), 0.3, Millis(0));
        Task<> other = replaced->play(AudioSource::url(url("/c.wav")), 0.3, Millis(0));
        test::runTask(std::move(one));
        test::runTask(std::move(other));
        EXPECT_TRUE(waitUntil([&] { return played[0] && played[1]; })) << "both play";
        EXPECT_EQ(songs->hits["/c.wav"], 1);
        test::runTask(player->stop());
        test::runTask(replaced->stop());

        const QString unfetched = url("/d.wav");
        const std::vector<QString> kept{url("/a.wav"), url("/b.wav"), url("/c.wav")};
        songs.reset(); // the server is gone
        EXPECT_NE(playFailure(unfetched), "plays") << "nothing answers";
        for (const QString& song : kept) {
            EXPECT_EQ(playFailure(song), "plays") << song.toStdString();
        }
        replaced.reset();
        TearDown();
    }
}

// The kept songs stay within their bound, the one played longest ago going first.
TEST_F(AudioDownloadTest, KeptSongsStayWithinTheBoundThePlayedLongestAgoGoingFirst)
{
    for (const char* path : {"/a.wav", "/b.wav", "/c.wav"}) {
        server->routes[path].body = tone;
    }
    const qint64 bound = tone.size() * 5 / 2; // two songs and a half
    const QString parent = cache.filePath(QStringLiteral("bound"));
    start(parent, plugins::AudioDownloads::kDefaultMaxBytes, bound);
    const QString folder = ownFolder(parent);
    const struct {
        const char* path;
        int hits; // of the path after its play
    } plays[] = {
        {"/a.wav", 1},
        {"/b.wav", 1},
        {"/a.wav", 1}, // a is now played later than b
        {"/c.wav", 1}, // b goes
        {"/a.wav", 1},
        {"/b.wav", 2}, // fetched again; c goes
        {"/c.wav", 2},
    };
    for (const auto& p : plays) {
        EXPECT_EQ(playFailure(server->url(QString::fromLatin1(p.path))), "plays") << p.path;
        EXPECT_EQ(server->hits[p.path], p.hits) << p.path;
        EXPECT_LE(bytesIn(folder), bound) << p.path;
    }
    EXPECT_EQ(bytesIn(folder), 2 * tone.size()) << "two songs fit";
}

// A download that fails, is cut short or is given up is not played or kept, over http and
// https: the next play fetches the song again.
TEST_F(AudioDownloadTest, AFailedOrCutDownloadIsNotKept)
{
    const struct {
        const char* label;
        int status;
        QByteArray body;
        qint64 announcedLength;
    } cases[] = {
        {"cut short", 200, tone.left(tone.size() / 2), tone.size()},
        {"refused", 503, "busy", -1},
    };
    for (const bool tls : {false, true}) {
        auto songs = tls ? std::make_unique<test::TestHttpServer>(*certificate) : std::make_unique<test::TestHttpServer>();
        for (const auto& c : cases) {
            const std::string label = std::string(c.label) + (tls ? " over https" : " over http");
            const QString parent = cache.filePath(QString::fromStdString(label));
            start(parent);
            test::TestHttpServer::Route& route = songs->routes["/song.wav"];
            route.status = c.status;
            route.body = c.body;
            route.announcedLength = c.announcedLength;
            songs->hits.clear();
            const QString url = songs->url(QStringLiteral("/song.wav"));
            const std::string failure = playFailure(url);
            EXPECT_NE(failure.find("cannot fetch"), std::string::npos) << label << ": " << failure;
            EXPECT_TRUE(entries(ownFolder(parent)).isEmpty()) << label;

            route = {};
            route.body = tone;
            EXPECT_EQ(playFailure(url), "plays") << label;
            EXPECT_EQ(songs->hits["/song.wav"], 2) << label;
            TearDown();
        }

        // A download given up half way, when its player moves on to another song.
        const QString parent = cache.filePath(tls ? QStringLiteral("given up over https") : QStringLiteral("given up"));
        start(parent);
        test::TestHttpServer::Route& slow = songs->routes["/slow.wav"];
        slow.body = tone.left(tone.size() / 2);
        slow.announcedLength = tone.size();
        slow.stall = true;
        Task<> givenUp = player->play(AudioSource::url(songs->url(QStringLiteral("/slow.wav"))), 0.3, Millis(0));
        ASSERT_TRUE(waitUntil([&] { return songs->hits["/slow.wav"] == 1; }));
        EXPECT_EQ(playFailure(songs->url(QStringLiteral("/song.wav"))), "plays");
        EXPECT_EQ(test::codeOf([&] { test::runTask(std::move(givenUp)); }), "source_error");
        EXPECT_EQ(entries(ownFolder(parent)), QStringList{QStringLiteral("song-2")}) << "only the song played";
        TearDown();
    }
}

TEST(AudioRecorderPlugin, RecordsSixteenKilohertzMonoChunksFromThePipeSource)
{
    test::PluginChannels channels(AudioRecorderPluginRegisterWithRegistrar, kAudioRecorderPluginName);
    ChannelAudioRecorder recorder(borrowedMessenger(channels.app()));
    const auto devices = test::runTask(recorder.listInputDevices());
    const bool present = std::any_of(devices.begin(), devices.end(),
        [](const InputDevice& d) { return d.id == QLatin1String(kTestMicSource); });
    ASSERT_TRUE(present) << "no input device " << kTestMicSource << ": start_test_services loads it";

    RecordConfig config;
    config.deviceId = QString::fromLatin1(kTestMicSource);
    std::shared_ptr<AudioChunkStream> stream;
    {
        const test::SilenceFeeder feeding(test::testMicFifo());
        stream = test::runTask(recorder.startStream(config));
    }
    QByteArray received;
    int chunks = 0;
    bool ended = false;
    auto sub = stream->listen(
        [&](const QByteArray& c) {
            received += c;
            ++chunks;
        },
        {}, [&] { ended = true; });

    const QByteArray signal = sine(16000, 1000, 523.25);
    const int fd = ::open(test::testMicFifo(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "cannot open " << test::testMicFifo();
    qsizetype written = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (written < signal.size()) {
            const ssize_t n = ::write(fd, signal.constData() + written, static_cast<size_t>(signal.size() - written));
            if (n > 0) {
                written += n;
            }
        }
        return written == signal.size() && received.contains(signal.right(3200));
    }));
    ::close(fd);
    EXPECT_TRUE(received.contains(signal)) << "the whole signal arrives, in order";

    test::runTask(recorder.stop());
    ASSERT_TRUE(waitUntil([&] { return ended; }));
}

TEST(AudioRecorderPlugin, RefusesAFormatTheDeviceCannotRecord)
{
    test::PluginChannels channels(AudioRecorderPluginRegisterWithRegistrar, kAudioRecorderPluginName);
    ChannelAudioRecorder recorder(borrowedMessenger(channels.app()));
    RecordConfig config;
    config.numChannels = 0;
    EXPECT_EQ(test::codeOf([&] { (void)test::runTask(recorder.startStream(config)); }), "bad_args");
}
