// A PulseAudio server of a test's own with one null sink, and what that sink's monitor hears.
// A program given the server's address (PULSE_SERVER) plays into that sink and no one else
// does, so a test reads its own program's sound whatever other tests play meanwhile.
//
// The monitor is read in 20 ms windows, each stamped with the wall-clock time it was heard at
// (ms since the epoch) and carrying its loudness and its pitch: tracks made with chirp() tell
// by their pitch where in the track they are.
#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/wait_until.h"

namespace lumro::test {

// 16-bit mono PCM of a rising tone: fromHz at its start, rising by hzPerSecond, so a window
// of it tells where in the track it is (positionOf).
inline QByteArray chirp(int sampleRate, int milliseconds, double fromHz, double hzPerSecond)
{
    QByteArray pcm;
    const int n = sampleRate * milliseconds / 1000;
    pcm.reserve(2 * n);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const auto v = static_cast<qint16>(12000 * std::sin(2 * M_PI * (fromHz * t + hzPerSecond * t * t / 2)));
        pcm.append(static_cast<char>(v & 0xFF));
        pcm.append(static_cast<char>((v >> 8) & 0xFF));
    }
    return pcm;
}

// Where in a chirp() track a pitch is heard, in ms.
inline qint64 positionOf(double hz, double fromHz, double hzPerSecond)
{
    return std::llround((hz - fromHz) / hzPerSecond * 1000);
}

class SoundServer {
public:
    SoundServer()
    {
        const QString socket = _dir.filePath(QStringLiteral("native"));
        _address = QStringLiteral("unix:") + socket;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), _dir.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("PULSE_SERVER"));
        _server.setProcessEnvironment(env);
        _server.setProcessChannelMode(QProcess::MergedChannels);
        _server.setStandardOutputFile(_dir.filePath(QStringLiteral("server.log")));
        _server.start(QStringLiteral("pulseaudio"),
            {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=false"),
                QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=out")});
        _ready = _server.waitForStarted() && waitUntil([&] {
            if (_server.state() != QProcess::Running) {
                return false;
            }
            QProcess info;
            info.setStandardOutputFile(QProcess::nullDevice());
            info.setStandardErrorFile(QProcess::nullDevice());
            info.start(QStringLiteral("pactl"), {QStringLiteral("--server=") + _address, QStringLiteral("info")});
            return info.waitForFinished(5000) && info.exitStatus() == QProcess::NormalExit && info.exitCode() == 0;
        }, 15000);
        if (!_ready) {
            return;
        }
        // A silent stream keeps the sink running, so the monitor delivers its time whole.
        _silence.setStandardInputFile(QStringLiteral("/dev/zero"));
        _silence.start(QStringLiteral("pacat"), {QStringLiteral("--server=") + _address, QStringLiteral("--playback"),
                                                    QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                                    QStringLiteral("--rate=8000"), QStringLiteral("--channels=1")});
        _ready = _silence.waitForStarted();
    }
    ~SoundServer()
    {
        for (QProcess* p : {&_silence, &_server}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000)) {
                    p->kill();
                    p->waitForFinished(3000);
                }
            }
        }
    }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    [[nodiscard]] bool ready() const { return _ready; }
    [[nodiscard]] const QString& address() const { return _address; }
    // The environment of a program that plays into this server.
    [[nodiscard]] QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), _address);
        return env;
    }

private:
    QTemporaryDir _dir;
    QString _address;
    QProcess _server;
    QProcess _silence;
    bool _ready = false;
};

class SinkMonitor {
public:
    static constexpr int kRate = 8000;
    static constexpr int kWindowSamples = kRate / 50; // 20 ms

    struct Window {
        qint64 ms;  // when its last sample was heard
        double rms; // of 16-bit samples; a full-scale chirp() track at volume 1 is about 8500
        std::optional<double> hz;
    };

    explicit SinkMonitor(const SoundServer& server)
    {
        QObject::connect(&_recorder, &QProcess::readyReadStandardOutput, [this] { _read(); });
        _recorder.start(QStringLiteral("parec"), {QStringLiteral("--server=") + server.address(),
                                                    QStringLiteral("--device=out.monitor"), QStringLiteral("--raw"),
                                                    QStringLiteral("--format=s16le"), QStringLiteral("--rate=8000"),
                                                    QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
        _recorder.waitForStarted();
    }
    ~SinkMonitor()
    {
        _recorder.kill();
        _recorder.waitForFinished(3000);
    }
    SinkMonitor(const SinkMonitor&) = delete;
    SinkMonitor& operator=(const SinkMonitor&) = delete;

    [[nodiscard]] const std::vector<Window>& windows() const { return _windows; }
    // Waits until the monitor has delivered what was heard up to ms.
    bool heardUntil(qint64 ms, int limitMs = 20000)
    {
        return waitUntil([&] { return !_windows.empty() && _windows.back().ms >= ms; }, limitMs);
    }
    // The longest stretch within [fromMs, toMs] that is quieter than rms (ms).
    [[nodiscard]] qint64 longestSilence(qint64 fromMs, qint64 toMs, double rms = kAudible) const
    {
        qint64 longest = 0;
        qint64 since = -1; // the start of the quiet stretch under way
        for (const Window& w : _windows) {
            if (w.ms < fromMs || w.ms > toMs) {
                continue;
            }
            if (w.rms < rms) {
                since = since < 0 ? w.ms - 20 : since;
                longest = std::max(longest, w.ms - since);
            } else {
                since = -1;
            }
        }
        return longest;
    }
    // The pitch heard at ms (none in silence or while two tracks overlap beyond telling).
    [[nodiscard]] std::optional<double> pitchAt(qint64 ms) const
    {
        for (const Window& w : _windows) {
            if (w.ms >= ms) {
                return w.rms >= kAudible ? w.hz : std::nullopt;
            }
        }
        return std::nullopt;
    }

    static constexpr double kAudible = 150; // a fade-in passes it within its first 50 ms

private:
    void _read()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        _pending += _recorder.readAllStandardOutput();
        const qsizetype samples = _pending.size() / 2;
        qsizetype done = 0;
        for (; done + kWindowSamples <= samples; done += kWindowSamples) {
            const auto* s = reinterpret_cast<const qint16*>(_pending.constData()) + done;
            const qint64 heardAt = now - (samples - done - kWindowSamples) * 1000 / kRate;
            _windows.push_back({heardAt, rmsOf(s), pitchOf(s)});
        }
        _pending.remove(0, done * 2);
    }
    static double rmsOf(const qint16* s)
    {
        double sum = 0;
        for (int i = 0; i < kWindowSamples; ++i) {
            sum += static_cast<double>(s[i]) * s[i];
        }
        return std::sqrt(sum / kWindowSamples);
    }
    // From the first to the last rising zero crossing, each placed between its two samples.
    static std::optional<double> pitchOf(const qint16* s)
    {
        double first = 0;
        double last = 0;
        int crossings = 0;
        for (int i = 1; i < kWindowSamples; ++i) {
            if (s[i - 1] < 0 && s[i] >= 0) {
                const double at = i - 1 + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
                first = crossings == 0 ? at : first;
                last = at;
                ++crossings;
            }
        }
        if (crossings < 3 || last <= first) {
            return std::nullopt;
        }
        return (crossings - 1) * kRate / (last - first);
    }

    QProcess _recorder;
    QByteArray _pending;
    std::vector<Window> _windows;
};

} // namespace lumro::test
