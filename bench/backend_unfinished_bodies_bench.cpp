// lumro-backend against connections that never finish their requests: 1,500 connections from
// eight loopback addresses (127.0.0.2 to 127.0.0.9), each sending 1,000,000 bytes of a
// 1,040,000-byte body and then nothing. Prints the server's resident memory before and once
// the bytes are in, how many connections the server closed, and whether it still answers.
// Runs the real lumro-backend process on a free loopback port.
//   backend_unfinished_bodies_bench [connections, default 1500]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>


#include "bench/backend_bench_server.h"
#include "bench/host_probe.h"
#include "tests/support/backend_test_client.h"

using namespace lumro;
using namespace lumro::test;
using lumro::bench::residentMb;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1500;
    bench::raiseOpenFileLimit();
    QTemporaryDir dir;
    QProcess server;
    const QString base = bench::startBackend(server, dir.filePath("data"));
    const quint16 port = static_cast<quint16>(QUrl(base).port());
    const double before = residentMb(server.processId());

    const QByteArray head = "PATCH /v1/projects/lumro-local/databases/(default)/documents/users/x/sessions/s HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1040000\r\n\r\n";
    const QByteArray part(1000 * 1000, 'a');
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < connections; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 8)), 0);
        s->connectToHost(QHostAddress::LocalHost, port);
        if (!s->waitForConnected(5000)) {
            std::fprintf(stderr, "connection %d failed: %s\n", i, qPrintable(s->errorString()));
            break;
        }
        s->write(head + part);
        sockets.push_back(std::move(s));
        if (i % 50 == 49) {
            waitUntil([] { return false; }, 20);
        }
    }
    // Until every byte has left this process (or its connection was closed), at most 60 s.
    waitUntil(
        [&] {
            return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) {
                return s->bytesToWrite() == 0 || s->state() != QAbstractSocket::ConnectedState;
            });
        },
        60000);
    waitUntil([] { return false; }, 2000);
    const double after = residentMb(server.processId());
    const auto closed = std::count_if(sockets.begin(), sockets.end(),
        [](const auto& s) { return s->state() != QAbstractSocket::ConnectedState; });
    BackendClient client(base);
    const int status = client.lookup("not-a-token").status;
    std::printf("%d connections with unfinished bodies: resident memory %.0f MB before, %.0f MB after; %lld closed by "
                "the server; a request from 127.0.0.1 meanwhile answered %d\n",
        static_cast<int>(sockets.size()), before, after, static_cast<long long>(closed), status);
    sockets.clear();
    server.terminate();
    server.waitForFinished(5000);
    return 0;
}
