// The real lumro-backend as a child process on a free loopback port, for cross-process tests
// and timings. LUMRO_BACKEND_EXE names the executable.
#pragma once

#include <QProcess>

#include "tests/backend/backend_test_client.h"
#include "tests/support/wait_until.h"

namespace lumro::test {

class BackendProcess {
public:
    explicit BackendProcess(QString dataDir) : _dataDir(std::move(dataDir)) {}
    ~BackendProcess() { stop(); }
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    // Returns true only once the port is known. If the process ends early or never reports an
    // address, the result is false and log() holds what it printed.
    bool start(quint16 port = 0)
    {
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStringLiteral(LUMRO_BACKEND_EXE),
                       {QStringLiteral("--address"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(port),
                        QStringLiteral("--data-dir"), _dataDir});
        const QByteArray marker = "listening on http://127.0.0.1:";
        // Output can arrive in pieces, so the wait also asks for the line break after the marker;
        // otherwise half a port number might be read.
        const bool up = waitUntil([&] {
            _log += _process.readAll();
            return (_log.contains(marker) && _log.indexOf('\n', _log.indexOf(marker)) > 0) || _process.state() == QProcess::NotRunning;
        });
        const auto at = _log.indexOf(marker);
        if (!up || at < 0) {
            return false;
        }
        const auto from = at + marker.size();
        _port = static_cast<quint16>(_log.mid(from, _log.indexOf(' ', from) - from).toUInt());
        return _port != 0;
    }
    void stop()
    {
        // A process that is not running is left alone, so the destructor can follow an explicit
        // stop().
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            _process.waitForFinished(10000);
        }
        _log += _process.readAll();
    }
    [[nodiscard]] QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }
    [[nodiscard]] quint16 port() const { return _port; }
    QByteArray log()
    {
        _log += _process.readAll();
        return _log;
    }

private:
    QString _dataDir;
    QProcess _process;
    // Reading empties the process's buffer, so all output is gathered here.
    QByteArray _log;
    quint16 _port = 0;
};

} // namespace lumro::test
