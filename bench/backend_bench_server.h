// The real lumro-backend for the backend benchmarks: started on a free loopback port, with
// what the benchmarks that speak to it share.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

#include "tests/support/wait_until.h"

namespace lumro::bench {

// Starts the server on dataDir, with extra options; its base address ("http://127.0.0.1:PORT",
// https with TLS). exe: another build of the server, to compare.
inline QString startBackend(QProcess& server, const QString& dataDir, const QString& exe = QStringLiteral(LUMRO_BACKEND_EXE),
    const QStringList& extra = {})
{
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(exe, QStringList{"--port", "0", "--data-dir", dataDir} + extra);
    QByteArray log;
    const QByteArray marker = "listening on ";
    test::waitUntil([&] {
        log += server.readAll();
        return log.contains(marker) && log.indexOf('\n', log.indexOf(marker)) > log.indexOf(marker);
    }, 60000);
    const auto from = log.indexOf(marker) + marker.size();
    return QString::fromUtf8(log.mid(from, log.indexOf(' ', from) - from));
}

// Attack benches open thousands of sockets: the open-file limit goes to its maximum.
inline void raiseOpenFileLimit()
{
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// An attack bench's command line: [--exe FILE] [--NAME VALUE]... [MODE]; MODE is "all" when
// left out. `--NAME VALUE` pairs other than --exe are read with option().
struct AttackArgs {
    QString exe = QStringLiteral(LUMRO_BACKEND_EXE);
    QString mode = QStringLiteral("all");
    QStringList options;

    explicit AttackArgs(const QStringList& args, const QStringList& valued = {})
    {
        for (int i = 1; i < args.size(); ++i) {
            if (args[i] == QLatin1String("--exe") && i + 1 < args.size()) {
                exe = args[++i];
            } else if (valued.contains(args[i]) && i + 1 < args.size()) {
                options << args[i] << args[i + 1];
                ++i;
            } else {
                mode = args[i];
            }
        }
    }
    bool runs(const char* name) const { return mode == QLatin1String(name) || mode == QLatin1String("all"); }
    QString option(const QString& name, const QString& fallback) const
    {
        const auto at = options.indexOf(name);
        return at >= 0 ? options[at + 1] : fallback;
    }
};

// The time the work takes, in ms.
inline double timedMs(const std::function<void()>& work)
{
    QElapsedTimer t;
    t.start();
    work();
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// A request line with the headers of a JSON request of the account, for a RepeatingRequest.
inline QByteArray requestHead(const QByteArray& requestLine, const std::string& idToken)
{
    return requestLine + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer "
        + QByteArray::fromStdString(idToken);
}

// "what: N, median, p99 and longest" of times in ms.
inline void printTimes(const char* what, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("%s: none\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    std::printf("%s: %zu, median %.1f ms, p99 %.1f ms, longest %.1f ms\n", what, ms.size(), at(0.5), at(0.99), ms.back());
}

} // namespace lumro::bench
