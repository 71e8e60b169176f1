// The audio playback and recording plugins on real devices (PulseAudio's null sink and the
// pipe source that scripts/lib/services.sh loads), through real channels.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "app/platform/channel_clients.h"
#include "plugins/audio_player_plugin.h"
#include "plugins/audio_recorder_plugin.h"
#include "tests/support/error_code.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/run_task.h"
#include "tests/support/tone_wav.h"

using namespace lumro;
using test::sine;
using test::waitUntil;
using test::wav;

namespace {

constexpr const char* kTestMicSource = "lumro_testmic";
constexpr const char* kTestMicFifo = "/tmp/lumro-testmic.fifo";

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
        factory = std::make_unique<ChannelAudioPlayerFactory>(channels->app());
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

TEST(AudioRecorderPlugin, RecordsSixteenKilohertzMonoChunksFromThePipeSource)
{
    test::PluginChannels channels(AudioRecorderPluginRegisterWithRegistrar, kAudioRecorderPluginName);
    ChannelAudioRecorder recorder(channels.app());
    const auto devices = test::runTask(recorder.listInputDevices());
    const bool present = std::any_of(devices.begin(), devices.end(),
        [](const InputDevice& d) { return d.id == QLatin1String(kTestMicSource); });
    ASSERT_TRUE(present) << "no input device " << kTestMicSource << ": start_test_services loads it";

    RecordConfig config;
    config.deviceId = QString::fromLatin1(kTestMicSource);
    auto stream = test::runTask(recorder.startStream(config));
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
    const int fd = ::open(kTestMicFifo, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "cannot open " << kTestMicFifo;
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
    ChannelAudioRecorder recorder(channels.app());
    RecordConfig config;
    config.numChannels = 0;
    EXPECT_EQ(test::codeOf([&] { (void)test::runTask(recorder.startStream(config)); }), "bad_args");
}
