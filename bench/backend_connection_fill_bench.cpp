// lumro-backend against clients that flood or fill its connections from other loopback
// addresses, the real process on a free loopback port; a victim on 127.0.0.1 meanwhile.
//   pings: 4 signed-in listener connections from 127.0.0.2 to 127.0.0.5 sending ping frames as
//          fast as the server takes them for 15 s (a dropped one comes back); the victim signs
//          in and reads back to back.
//   fill:  20 addresses (127.0.0.2 to 127.0.0.21) x 256 idle keep-alive connections, each
//          answered once; then the victim's sign-ins, each on a new connection.
//   backend_connection_fill_bench [pings|fill|all] [--exe other-lumro-backend]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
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

// Measures how one victim client fares while other loopback addresses hold or flood the server's
// connections. Each scenario starts its own server process on a fresh data directory, creates its
// accounts before any load begins, then times the victim's requests and prints median, p99 and
// failures. The attacking sockets live in this same process and are driven by Qt signals, so they
// make progress only while the thread handles events. The flood therefore has to be topped up and
// reopened between the victim's requests, whereas the idle connections only need to be kept alive
// in a container.
QHostAddress address(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

quint16 start(QProcess& server, const QString& exe, const QString& data)
{
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(exe, QStringList{"--port", "0", "--data-dir", data});
    QByteArray log;
    const QByteArray marker = "listening on ";
    waitUntil([&] {
        log += server.readAll();
        // The line can arrive in pieces, so the output is collected until the newline after the
        // marker is there; parsing earlier could cut the port short.
        return log.contains(marker) && log.indexOf('\n', log.indexOf(marker)) > 0;
    });
    const auto from = log.indexOf(marker) + marker.size();
    return static_cast<quint16>(QUrl(QString::fromUtf8(log.mid(from, log.indexOf(' ', from) - from))).port());
}

void print(const char* what, std::vector<double> ms, int failed)
{
    std::sort(ms.begin(), ms.end());
    // The index is q times the count, cut to a whole number and capped at the last entry: of 33
    // times, the median is entry 16 and p99 entry 32, the longest. With no times it gives -1.
    const auto at = [&](double q) { return ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
    std::printf("  %s: %zu, median %.1f ms, p99 %.1f ms, %d failed\n", what, ms.size(), at(0.5), at(0.99), failed);
}

// A signed-in listener connection that sends pings as fast as the server takes them.
class PingFlood {
public:
    PingFlood(const QHostAddress& from, quint16 port, const std::string& token) : _from(from), _port(port), _token(token)
    {
        // One ping is 10 bytes: two of header, a four-byte mask and four of masked payload.
        QByteArray ping(1, static_cast<char>(0x89));
        ping += static_cast<char>(0x84);
        ping += QByteArray("\x11\x22\x33\x44\x61\x4b\x5d\x23", 8);
        // Ends at 26,215 whole frames, 262,150 bytes. As a burst never ends inside a frame, bursts
        // can be written one after another.
        while (_burst.size() < 256 * 1024) {
            _burst += ping;
        }
        open();
    }
    void keepGoing()
    {
        // Replacing the socket deletes the old one, so this is called from the scenario's loop and
        // not from the socket's own signals. An attempt that failed to connect counts as dropped
        // too.
        if (_socket->state() == QAbstractSocket::UnconnectedState) {
            ++_dropped;
            open();
        }
    }
    [[nodiscard]] qint64 sent() const { return _sent; }
    [[nodiscard]] int dropped() const { return _dropped; }

private:
    void open()
    {
        _socket = std::make_unique<QTcpSocket>();
        QTcpSocket* s = _socket.get();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        // The server's reading sets the pace: the next burst is queued only when less than 256 KiB
        // is waiting, which keeps the buffer near 512 KiB at most. The handler uses this object,
        // so it must not move while the socket lives.
        QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, s](qint64 n) {
            _sent += n;
            if (s->bytesToWrite() < 256 * 1024) {
                s->write(_burst);
            }
        });
        // Binding to the given address with any free port makes the server see the flood as coming
        // from that address.
        s->bind(_from, 0);
        s->connectToHost(QHostAddress::LocalHost, _port);
        s->write(kListenUpgrade);
        s->write(maskedTextFrame(Value{{"type", "auth"}, {"idToken", _token}}));
        s->write(_burst);
    }

    QHostAddress _from;
    quint16 _port;
    std::string _token;
    QByteArray _burst;
    std::unique_ptr<QTcpSocket> _socket;
    // Summed over all reopened sockets, with the upgrade and auth bytes included.
    qint64 _sent = 0;
    int _dropped = 0;
};

void pings(const QString& exe)
{
    std::printf("pings\n");
    // Declared before the process, so the directory is removed after the process object is gone.
    QTemporaryDir dir;
    QProcess server;
    const quint16 port = start(server, exe, dir.filePath("data"));
    const qint64 pid = server.processId();
    BackendClient client(QStringLiteral("http://127.0.0.1:%1").arg(port));
    const std::string token = client.signUp("flood@example.com", "secret-1").json().value("idToken", "");
    const std::string own = client.signUp("victim@example.com", "secret-1").json().value("idToken", "");
    const std::string docId = client.userDocId(own);
    std::vector<std::unique_ptr<PingFlood>> flood;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(std::make_unique<PingFlood>(address(2 + i), port, token));
    }
    std::vector<double> signIns;
    std::vector<double> reads;
    // Failed sign-ins and failed reads share this count, which is printed with the sign-ins.
    int failed = 0;
    double most = 0;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < 15000) {
        for (auto& f : flood) {
            // Runs once a round, so a dropped connection stays closed until the sign-in and five
            // reads under way are done.
            f->keepGoing();
        }
        QElapsedTimer one;
        one.start();
        if (client.signIn("victim@example.com", "secret-1").status == 200) {
            signIns.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
        } else {
            ++failed;
        }
        for (int i = 0; i < 5; ++i) {
            one.restart();
            if (client.getDocument("users/" + docId, own).status == 200) {
                reads.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
            } else {
                ++failed;
            }
        }
        // Sampled between rounds; a peak inside a request can go unseen.
        most = std::max(most, residentMb(pid));
    }
    qint64 sent = 0;
    int dropped = 0;
    for (const auto& f : flood) {
        sent += f->sent();
        dropped += f->dropped();
    }
    std::printf("  ping bytes taken by the server: %.0f MiB; flooding connections dropped (and opened again): %d\n",
        static_cast<double>(sent) / (1024 * 1024), dropped);
    print("victim sign-ins", signIns, failed);
    print("victim reads", reads, 0);
    std::printf("  resident memory, most: %.0f MB\n", most);
    server.terminate();
    server.waitForFinished();
}

void fill(const QString& exe)
{
    std::printf("fill\n");
    QTemporaryDir dir;
    QProcess server;
    const quint16 port = start(server, exe, dir.filePath("data"));
    const qint64 pid = server.processId();
    // Content-Length must equal the body's 15 bytes, or the server would wait for more or take the
    // rest as another request. Without "Connection: close", HTTP/1.1 leaves the connection open
    // after the answer.
    const QByteArray lookup = "POST /identitytoolkit.googleapis.com/v1/accounts:lookup HTTP/1.1\r\nHost: a\r\n"
                              "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"idToken\":\"x\"}";
    BackendClient setup(QStringLiteral("http://127.0.0.1:%1").arg(port));
    setup.signUp("victim@example.com", "secret-1");
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int from = 2; from < 22; ++from) {
        for (int i = 0; i < 256; ++i) {
            auto& s = held.emplace_back(std::make_unique<QTcpSocket>());
            // The handler captures the socket's pointer, because the reference into the vector is
            // invalid once the vector grows.
            QTcpSocket* raw = s.get();
            QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw] { raw->readAll(); });
            s->bind(address(from), 0);
            s->connectToHost(QHostAddress::LocalHost, port);
            s->write(lookup);
        }
        // The condition is never true, so this waits the full 50 ms, spreading the 5,120
        // connections over 20 batches.
        waitUntil([] { return false; }, 50);
    }
    waitUntil([] { return false; }, 2000);
    // Counts at the moment of the call; the two printed counts show whether attacking connections
    // were closed during the sign-ins.
    const auto open = [&] {
        return std::count_if(held.begin(), held.end(), [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    };
    std::printf("  attacking connections open: %ld of %zu; resident memory %.0f MB\n", static_cast<long>(open()), held.size(),
        residentMb(pid));
    std::vector<double> signIns;
    int failed = 0;
    for (int i = 0; i < 33; ++i) {
        BackendClient fresh(setup.base());
        QElapsedTimer one;
        one.start();
        if (fresh.signIn("victim@example.com", "secret-1").status == 200) {
            signIns.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
        } else {
            ++failed;
        }
    }
    print("victim sign-ins, each on a new connection", signIns, failed);
    std::printf("  attacking connections open after: %ld\n", static_cast<long>(open()));
    server.terminate();
    server.waitForFinished();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Comes before any server starts, as a child process inherits the limit: both ends hold
    // thousands of sockets in the fill.
    bench::raiseOpenFileLimit();
    const bench::AttackArgs args(app.arguments());
    if (args.runs("pings")) {
        pings(args.exe);
    }
    if (args.runs("fill")) {
        fill(args.exe);
    }
    return 0;
}
