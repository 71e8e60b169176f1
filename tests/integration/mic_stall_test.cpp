// A recording device that does not answer its start, through the real recording plugin: a
// pipe source that another program (parec) records from and nobody writes to. Qt's start of a
// second recording on it waits until samples come. The source sits in a PulseAudio server of
// the test's own, so no other client's traffic ends the wait early; the process talks to that
// server alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "app/platform/channel_clients.h"
#include "plugins/audio_recorder_plugin.h"
#include "tests/support/error_code.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"

using namespace lumro;
using test::waitUntil;

namespace {

// A PulseAudio server of its own with the pipe source "silent" and parec recording from it.
class SilentSource {
public:
    static constexpr const char* kName = "silent";

    SilentSource()
    {
        const QString socket = _dir.filePath(QStringLiteral("native"));
        QFile config(_dir.filePath(QStringLiteral("default.pa")));
        if (config.open(QIODevice::WriteOnly)) {
            config.write("load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.toUtf8() + "\n"
                + "load-module module-pipe-source source_name=" + kName
                + " file=" + _dir.filePath(QStringLiteral("fifo")).toUtf8() + " format=s16le rate=16000 channels=1\n");
            config.close();
        }
        _env = QProcessEnvironment::systemEnvironment();
        for (const char* folder : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
            _env.insert(QString::fromLatin1(folder), _dir.path());
        }
        _env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socket);
        _server.setProcessEnvironment(_env);
        _server.setProcessChannelMode(QProcess::MergedChannels);
        _server.start(QStringLiteral("pulseaudio"),
            {QStringLiteral("-n"), QStringLiteral("-F"), config.fileName(), QStringLiteral("--daemonize=no"),
                QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                QStringLiteral("--system=false")});
        if (!waitUntil([&] { return QFile::exists(socket) || _server.state() == QProcess::NotRunning; })) {
            return;
        }
        // This process's sound system (made at its first use) connects to this server.
        qputenv("PULSE_SERVER", _env.value(QStringLiteral("PULSE_SERVER")).toUtf8());
        _other.setProcessEnvironment(_env);
        _other.setStandardOutputFile(QProcess::nullDevice());
        _other.start(QStringLiteral("parec"),
            {QStringLiteral("-d"), QString::fromLatin1(kName), QStringLiteral("--rate=16000"),
                QStringLiteral("--channels=1"), QStringLiteral("--format=s16le")});
    }
    ~SilentSource()
    {
        stopOtherRecorder();
        _server.kill();
        _server.waitForFinished();
    }
    SilentSource(const SilentSource&) = delete;
    SilentSource& operator=(const SilentSource&) = delete;

    [[nodiscard]] QString serverLog() { return QString::fromUtf8(_server.readAll()); }
    [[nodiscard]] qint64 serverPid() const { return _server.processId(); }

    // How many recordings are taken from the source.
    [[nodiscard]] int recordings() const
    {
        const QByteArray index = listed("sources").value(0).split('\t').value(0);
        int n = 0;
        for (const QByteArray& output : listed("source-outputs")) {
            n += !index.isEmpty() && output.split('\t').value(1) == index;
        }
        return n;
    }
    // A second of silence: ends a start that waits.
    void feed() const
    {
        const int fd = ::open(_dir.filePath(QStringLiteral("fifo")).toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            const QByteArray zeros(32000, '\0');
            [[maybe_unused]] const ssize_t n = ::write(fd, zeros.constData(), static_cast<size_t>(zeros.size()));
            ::close(fd);
        }
    }
    void stopOtherRecorder()
    {
        _other.kill();
        _other.waitForFinished();
    }

private:
    // The lines of "pactl list short KIND"; of "sources", the source's alone.
    [[nodiscard]] QList<QByteArray> listed(const char* kind) const
    {
        QProcess list;
        list.setProcessEnvironment(_env);
        list.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QString::fromLatin1(kind)});
        list.waitForFinished();
        QList<QByteArray> lines;
        for (const QByteArray& line : list.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty() && (qstrcmp(kind, "sources") != 0 || line.split('\t').value(1) == kName)) {
                lines << line;
            }
        }
        return lines;
    }

    QTemporaryDir _dir;
    QProcessEnvironment _env;
    QProcess _server;
    QProcess _other;
};

} // namespace

// The start fails after a few seconds (that answer comes from the event loop, which runs all
// along); once the device answers again a new recording starts and stops on it.
TEST(RecorderStall, AStartTheDeviceDoesNotAnswerFailsWhileTheLoopRuns)
{
    SilentSource silent;
    ASSERT_TRUE(waitUntil([&] { return silent.recordings() == 1; })) << "the pipe source with parec recording from it\n"
                                                                     << silent.serverLog().toStdString();
    test::PluginChannels channels(AudioRecorderPluginRegisterWithRegistrar, kAudioRecorderPluginName);
    ChannelAudioRecorder recorder(borrowedMessenger(channels.app()));
    const auto devices = test::runTask(recorder.listInputDevices());
    ASSERT_TRUE(std::ranges::any_of(devices, [](const InputDevice& d) { return d.id == SilentSource::kName; }));
    RecordConfig config;
    config.deviceId = QString::fromLatin1(SilentSource::kName);

    // Should the start hold the loop, samples after 25 s end its wait and it succeeds.
    std::string code;
    {
        std::jthread watchdog([&silent](const std::stop_token& stop) {
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, stop, std::chrono::seconds(25), [] { return false; }) && !stop.stop_requested()) {
                silent.feed();
            }
        });
        code = test::codeOf([&] { (void)test::runTask(recorder.startStream(config)); });
    }
    EXPECT_EQ(code, "start_failed");

    silent.stopOtherRecorder();
    silent.feed(); // the start given up ends its wait, then its recording
    ASSERT_TRUE(waitUntil([&] { return silent.recordings() == 0; })) << "parec and the start given up have gone";
    auto stream = test::runTask(recorder.startStream(config));
    bool ended = false;
    auto sub = stream->listen({}, {}, [&] { ended = true; });
    test::runTask(recorder.stop());
    EXPECT_TRUE(waitUntil([&] { return ended; }));
}

// Run by the next test in a process of its own: it ends while a start still waits.
TEST(RecorderStall, ProgramEndingWhileAStartWaits)
{
    const QString pidFile = qEnvironmentVariable("LUMRO_STALL_SERVER_PID_FILE");
    if (pidFile.isEmpty()) {
        GTEST_SKIP() << "run by RecorderStall.AProgramEndsWithItsStatusWhileAStartWaits";
    }
    SilentSource silent;
    QFile pid(pidFile);
    ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
    pid.write(QByteArray::number(silent.serverPid()));
    pid.close();
    ASSERT_TRUE(waitUntil([&] { return silent.recordings() == 1; }));
    test::PluginChannels channels(AudioRecorderPluginRegisterWithRegistrar, kAudioRecorderPluginName);
    ChannelAudioRecorder recorder(borrowedMessenger(channels.app()));
    RecordConfig config;
    config.deviceId = QString::fromLatin1(SilentSource::kName);
    ASSERT_EQ(test::codeOf([&] { (void)test::runTask(recorder.startStream(config)); }), "start_failed");
    std::exit(3); // the start still waits, and the server is there
}

// Qt's teardown of its sound system aborts while a start waits in it: the program ends
// before that teardown, with its own status.
TEST(RecorderStall, AProgramEndsWithItsStatusWhileAStartWaits)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("server.pid"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUMRO_STALL_SERVER_PID_FILE"), pidFile);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=RecorderStall.ProgramEndingWhileAStartWaits")});
    const bool ended = child.waitForFinished(60000);
    const QString output = QString::fromUtf8(child.readAll());
    QFile pid(pidFile);
    if (pid.open(QIODevice::ReadOnly)) {
        // The child's server, left behind by the way it ends.
        const qint64 server = pid.readAll().toLongLong();
        if (server > 0) {
            ::kill(static_cast<pid_t>(server), SIGKILL);
        }
    }
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 3) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("a recording device never answered"))) << output.toStdString();
}
