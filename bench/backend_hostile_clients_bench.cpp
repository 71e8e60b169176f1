// lumro-backend against hostile clients on eight loopback addresses (127.0.0.2 to 127.0.0.9),
// the real process on a free loopback port; a victim on 127.0.0.1 meanwhile. Prints the
// server's resident memory, the victim's reads (median, p99, failures) and what stays open.
//   flood:     over TLS, `flood` connections (default 8,000) that send a handshake's first byte only,
//              held 12 s; the victim opens a TLS connection per read of a small stored file.
//   readers:   8 connections asking for a 16 MiB stored file 4 times each in one go and 4
//              listener connections of 128 targets on a 100 KiB document, 8 updates of it,
//              none of them reading; the victim reads its document over one keep-alive connection.
//   backend_hostile_clients_bench [flood|readers|all] [--exe other-lumro-backend] [--flood N]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>


#include "bench/backend_bench_server.h"
#include "bench/host_probe.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/raw_listener.h"

using namespace lumro;
using namespace lumro::test;
using lumro::bench::residentMb;

namespace {

QHostAddress attacker(int i)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 8));
}

// The server on a free port; its port, or 0.
quint16 start(QProcess& server, const QString& exe, const QString& data, const QStringList& extra)
{
    // With the channels merged, the marker is found whether the server prints it to standard
    // output or standard error.
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(exe, QStringList{"--port", "0", "--data-dir", data} + extra);
    QByteArray log;
    const QByteArray marker = "listening on ";
    waitUntil([&] {
        log += server.readAll();
        // Output can arrive in pieces, so the marker alone is not enough: the line must be
        // complete, or the port could be cut short.
        return log.contains(marker) && log.indexOf('\n', log.indexOf(marker)) > 0;
    });
    const auto from = log.indexOf(marker) + marker.size();
    return static_cast<quint16>(QUrl(QString::fromUtf8(log.mid(from, log.indexOf(' ', from) - from))).port());
}

// Failed reads leave no time in ms, so the percentiles describe successful reads only and have to
// be read together with the failure count.
struct Reads {
    std::vector<double> ms;
    int failed = 0;
    void print(const char* what)
    {
        std::sort(ms.begin(), ms.end());
        const auto at = [&](double q) {
            // The cap keeps the index inside the vector. With 200 reads, 0.5 picks index 100 and
            // 0.99 picks 198; with a single read both pick index 0, and without any the result is
            // -1.
            return ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))];
        };
        std::printf("  victim %s: %zu reads, median %.1f ms, p99 %.1f ms, %d failed\n", what, ms.size(), at(0.5), at(0.99),
            failed);
    }
};

// Reads for whileMs, each timed; a read that fails or takes over 5 s counts as failed.
template <typename Read>
Reads readFor(int whileMs, Read read)
{
    Reads r;
    QElapsedTimer total;
    total.start();
    // The time is checked between reads only, so the last read can run past whileMs.
    while (total.elapsed() < whileMs) {
        QElapsedTimer one;
        one.start();
        if (read()) {
            r.ms.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
        } else {
            ++r.failed;
        }
    }
    return r;
}

// One TLS connection, one GET of a stored file, the whole answer.
bool tlsRead(quint16 port)
{
    QSslSocket s;
    // The server runs with a self-signed certificate, which peer verification would reject.
    s.setPeerVerifyMode(QSslSocket::VerifyNone);
    s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForEncrypted(5000)) {
        return false;
    }
    s.write("GET /v0/b/lumro-local/o/music%2Fsmall.bin?alt=media HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray got;
    QElapsedTimer t;
    t.start();
    // The answer is complete once 1,024 bytes follow the blank line, which must match the size of
    // the file that flood stores. If the blank line starts at offset 200, that takes 200 + 4 +
    // 1,024 = 1,228 bytes.
    while (t.elapsed() < 5000 && !(got.contains("\r\n\r\n") && got.size() >= got.indexOf("\r\n\r\n") + 4 + 1024)) {
        // Passes what is left of the 5 s, so that an answer in many pieces does not get a fresh
        // limit for each.
        if (!s.waitForReadyRead(5000 - static_cast<int>(t.elapsed()))) {
            break;
        }
        got += s.readAll();
    }
    return got.startsWith("HTTP/1.1 200") && got.size() >= got.indexOf("\r\n\r\n") + 4 + 1024;
}

void flood(const QString& exe, int connections)
{
    QTemporaryDir dir;
    QProcess importer;
    const QString import = dir.filePath("import");
    QDir().mkpath(import + "/storage/music");
    QFile small(import + "/storage/music/small.bin");
    small.open(QIODevice::WriteOnly);
    small.write(QByteArray(1024, 'x'));
    // Closing flushes the content to disk before the importer, a separate process, reads it.
    small.close();
    // Blocks until the import has ended, so the data is in place before the server starts on the
    // same directory.
    QProcess::execute(exe, {"import", import, "--data-dir", dir.filePath("data")});
    QProcess server;
    const quint16 port = start(server, exe, dir.filePath("data"), {"--tls-self-signed"});
    const qint64 pid = server.processId();
    std::printf("flood: %d TLS connections that send a handshake's first byte only\n", connections);
    std::printf("  resident memory before: %.0f MB\n", residentMb(pid));
    readFor(1000, [&] { return tlsRead(port); }).print("alone");
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < connections; ++i) {
        auto& s = sockets.emplace_back(std::make_unique<QTcpSocket>());
        s->bind(attacker(i), 0);
        s->connectToHost(QHostAddress::LocalHost, port);
        s->write("\x16"); // the first byte of a handshake, and no more
        // Connecting and writing are asynchronous, so after each 200 sockets the event loop gets
        // 10 ms to carry them out.
        if (i % 200 == 199) {
            waitUntil([] { return false; }, 10);
        }
    }
    double most = 0;
    const auto open = [&] {
        return std::count_if(sockets.begin(), sockets.end(),
            [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    };
    QElapsedTimer held;
    held.start();
    Reads during;
    // The hold is cut into slices of about 500 ms so that memory can be sampled between them; the
    // printed maximum is the highest of these samples.
    while (held.elapsed() < 12000) {
        Reads r = readFor(500, [&] { return tlsRead(port); });
        during.ms.insert(during.ms.end(), r.ms.begin(), r.ms.end());
        during.failed += r.failed;
        most = std::max(most, residentMb(pid));
    }
    std::printf("  resident memory, most while held: %.0f MB; open after 12 s: %ld\n", most, static_cast<long>(open()));
    during.print("during the flood");
    // Destroying the sockets closes their connections; the pause then gives the server time to
    // release what they held.
    sockets.clear();
    waitUntil([] { return false; }, 3000);
    std::printf("  resident memory 3 s after the flood closed: %.0f MB\n", residentMb(pid));
    server.terminate();
    server.waitForFinished();
}

void readers(const QString& exe)
{
    QTemporaryDir dir;
    const QString import = dir.filePath("import");
    QDir().mkpath(import + "/storage/music");
    QFile big(import + "/storage/music/big.bin");
    big.open(QIODevice::WriteOnly);
    big.write(QByteArray(16 * 1024 * 1024, 'b'));
    big.close();
    QProcess::execute(exe, {"import", import, "--data-dir", dir.filePath("data")});
    QProcess server;
    const quint16 port = start(server, exe, dir.filePath("data"), {});
    const qint64 pid = server.processId();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    BackendClient client(base);
    const Value up = client.signUp("reader@example.com", "bench-secret").json();
    const std::string token = up["idToken"];
    const std::string docId = client.userDocId(token);
    const std::string path = "users/" + docId + "/sessions/big";
    const auto write = [&](char fill) {
        client.patchDocument(path, Value{{"text", {{"stringValue", std::string(100 * 1024, fill)}}}}, token);
    };
    write('a');
    const auto victimRead = [&] { return client.getDocument("users/" + docId, token).status == 200; };
    std::printf("readers: 8 connections x 4 GETs of a 16 MiB file, 4 listeners x 128 targets on 100 KiB, not reading\n");
    std::printf("  resident memory before: %.0f MB\n", residentMb(pid));
    readFor(1000, victimRead).print("alone");

    QByteArray gets;
    // All four requests go out in one write without waiting for answers, so each connection asks
    // for 64 MiB and the eight together for 512 MiB.
    for (int i = 0; i < 4; ++i) {
        gets += "GET /v0/b/lumro-local/o/music%2Fbig.bin?alt=media HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 12; ++i) {
        auto& s = sockets.emplace_back(std::make_unique<QTcpSocket>());
        // Once 4 KiB are buffered, Qt stops reading from the socket, so further data backs up
        // towards the server even while this event loop runs.
        s->setReadBufferSize(4096);
        s->bind(attacker(i), 0);
        s->connectToHost(QHostAddress::LocalHost, port);
        s->waitForConnected(5000);
        // Sockets 0 to 7 request files and 8 to 11 become listeners. The counts at the end split
        // the vector at the same index.
        if (i < 8) {
            s->write(gets);
            continue;
        }
        s->write(kListenUpgrade);
        // WebSocket frames may follow only after the upgrade is answered, so the reply is awaited
        // and then dropped.
        waitUntil([&] { return s->bytesAvailable() > 0; }, 5000);
        s->read(s->bytesAvailable());
        const auto frame = [&](const Value& m) { s->write(maskedTextFrame(m)); };
        frame(Value{{"type", "auth"}, {"idToken", token}});
        // Four listeners with 128 targets each make 512 subscriptions to one document, so
        // delivering a 100 KiB update to them all takes about 50 MiB.
        for (int t = 0; t < 128; ++t) {
            frame(Value{{"type", "listen"}, {"targetId", t}, {"document", path}});
        }
    }
    double most = 0;
    Reads during;
    for (int update = 0; update < 8; ++update) {
        // Fills the text with 'b' to 'i' in turn, so each update differs from the one before and
        // from the initial 'a'.
        write(static_cast<char>('b' + update));
        Reads r = readFor(500, victimRead);
        during.ms.insert(during.ms.end(), r.ms.begin(), r.ms.end());
        during.failed += r.failed;
        most = std::max(most, residentMb(pid));
    }
    std::printf("  resident memory, most during the 8 updates: %.0f MB\n", most);
    during.print("during the updates");
    // After the time a connection may wait without progress, which of them are still open.
    waitUntil([] { return false; }, 12000);
    // Reading resumes here, because a socket with unread data may not yet have noticed that the
    // server closed it. A limit of 0 means unlimited, and the direct readAll takes what was
    // buffered before the handler was connected.
    for (auto& s : sockets) {
        s->setReadBufferSize(0);
        QObject::connect(s.get(), &QTcpSocket::readyRead, s.get(), [raw = s.get()] { raw->readAll(); });
        s->readAll();
    }
    waitUntil([] { return false; }, 1000);
    const auto open = std::count_if(sockets.begin(), sockets.begin() + 8,
        [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    const auto listening = std::count_if(sockets.begin() + 8, sockets.end(),
        [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    std::printf("  12 s later: %ld of 8 file connections and %ld of 4 listeners open, resident memory %.0f MB\n",
        static_cast<long>(open), static_cast<long>(listening), residentMb(pid));
    server.terminate();
    server.waitForFinished();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Has to come before the sockets are opened, since each one takes a file descriptor in this
    // process.
    bench::raiseOpenFileLimit();
    const bench::AttackArgs args(app.arguments(), {QStringLiteral("--flood")});
    if (args.runs("flood")) {
        // toInt gives 0 for text that is not a number, which runs the scenario without any
        // flooding connections.
        flood(args.exe, args.option(QStringLiteral("--flood"), QStringLiteral("8000")).toInt());
    }
    if (args.runs("readers")) {
        readers(args.exe);
    }
    return 0;
}
