// The real lumro-backend process on a loopback port (a free one unless given), for
// integration tests, and its import command.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <csignal>

#include <sys/resource.h>

#include "tests/support/backend_test_client.h"
#include "tests/support/wait_until.h"

namespace lumro::test {

class BackendProcess {
public:
    // address: where it listens; extra: more options (--tls-cert ... for HTTPS).
    explicit BackendProcess(QString dataDir, QString address = QStringLiteral("127.0.0.1"), QStringList extra = {})
        : _dataDir(std::move(dataDir)), _address(std::move(address)), _extra(std::move(extra))
    {
    }
    ~BackendProcess() { stop(); }
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    // Starts the process with at most this many open files (its hard limit), from the next start on.
    void limitOpenFiles(rlim_t files)
    {
        _process.setChildProcessModifier([files] {
            const rlimit limit{files, files};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
    }

    bool start(quint16 port = 0)
    {
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStringLiteral(LUMRO_BACKEND_EXE),
            QStringList{QStringLiteral("--address"), _address, QStringLiteral("--port"), QString::number(port),
                QStringLiteral("--data-dir"), _dataDir}
                + _extra);
        const QByteArray marker = "listening on ";
        const qsizetype from = _log.size();
        const bool up = waitUntil([&] {
            _log += _process.readAll();
            const auto at = _log.indexOf(marker, from);
            return (at >= 0 && _log.indexOf('\n', at) > 0) || _process.state() == QProcess::NotRunning;
        });
        const auto at = _log.indexOf(marker, from);
        if (!up || at < 0) {
            return false;
        }
        const auto begin = at + marker.size();
        _base = QString::fromLatin1(_log.mid(begin, _log.indexOf(' ', begin) - begin));
        _port = static_cast<quint16>(QUrl(_base).port());
        return _port != 0;
    }
    void stop()
    {
        if (_process.state() != QProcess::NotRunning) {
            thaw(); // a stopped process would not end
            _process.terminate();
            _process.waitForFinished(10000);
        }
        _log += _process.readAll();
    }
    [[nodiscard]] bool running() const { return _process.state() == QProcess::Running; }
    // A laptop that sleeps: the process stops answering (SIGSTOP) and goes on (SIGCONT).
    void freeze() { ::kill(static_cast<pid_t>(pid()), SIGSTOP); }
    void thaw() { ::kill(static_cast<pid_t>(pid()), SIGCONT); }
    // The process dies at once (SIGKILL), as when its machine loses power.
    void kill()
    {
        _process.kill();
        _process.waitForFinished(10000);
        _log += _process.readAll();
    }
    // "http://127.0.0.1:<port>", or the https address of a TLS backend.
    [[nodiscard]] QString base() const { return _base; }
    [[nodiscard]] quint16 port() const { return _port; }
    [[nodiscard]] qint64 pid() const { return _process.processId(); }
    QByteArray log()
    {
        _log += _process.readAll();
        return _log;
    }

private:
    QString _dataDir;
    QString _address;
    QStringList _extra;
    QString _base;
    QProcess _process;
    QByteArray _log;
    quint16 _port = 0;
};

// One file of an import folder (its folders made as needed).
inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// n bytes of a fixed pattern that no short run repeats in place.
inline QByteArray patternBytes(int n)
{
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return out;
}

// Runs `lumro-backend import folder` into dataDir; the exit code.
inline int runImport(const QString& folder, const QString& dataDir)
{
    return QProcess::execute(QStringLiteral(LUMRO_BACKEND_EXE),
        {QStringLiteral("import"), folder, QStringLiteral("--data-dir"), dataDir});
}

} // namespace lumro::test
