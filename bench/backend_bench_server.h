// The real lumro-backend for the backend benchmarks: started on a free loopback port.
#pragma once

#include <QProcess>
#include <QString>

#include "tests/support/wait_until.h"

namespace lumro::bench {

// Starts the server on dataDir; its base address ("http://127.0.0.1:PORT"). exe: another
// build of the server, to compare.
inline QString startBackend(QProcess& server, const QString& dataDir, const QString& exe = QStringLiteral(LUMRO_BACKEND_EXE))
{
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(exe, {"--port", "0", "--data-dir", dataDir});
    QByteArray log;
    const QByteArray marker = "listening on http://127.0.0.1:";
    test::waitUntil([&] {
        log += server.readAll();
        return log.contains(marker) && log.indexOf('\n', log.indexOf(marker)) > log.indexOf(marker);
    });
    const auto from = log.indexOf(marker) + marker.size();
    return QStringLiteral("http://127.0.0.1:") + QString::fromUtf8(log.mid(from, log.indexOf(' ', from) - from));
}

} // namespace lumro::bench
