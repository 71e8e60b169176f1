// lumro-backend's listener fan-out at room scale: one room-state update delivered to 1, 10,
// 50, 200 and 1,000 listeners of the room document (20 listener connections per account,
// every account a member), the time from the update to the last listener's snapshot (median
// and 99th percentile over the updates) and the longest step of the server's event loop
// meanwhile. The server runs in this process on a thread of its own, so that its loop can be
// watched; the listeners are plain WebSocket clients that only count the frames they get.
//   backend_room_fanout_bench [updates per size, default 100] [--glib]
// --glib runs GLib's event loop instead of Qt's own, which lumro-backend runs (backend/main.cpp).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>


#include "bench/backend_bench_server.h"
#include "backend/backend.h"
#include "backend/backend_server.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/raw_listener.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// The server and a watch on its event loop: a 1 ms timer whose late ticks tell how long the
// loop was busy with something else.
class ServerThread : public QThread {
public:
    explicit ServerThread(QString storage) : _storage(std::move(storage)) {}
    quint16 port() const { return _port; }
    // The longest step since the last call, in milliseconds.
    double takeLongestStepMs() { return static_cast<double>(_longestNs.exchange(0)) / 1e6; }
    void stop()
    {
        quit();
        wait();
    }
    QSemaphore ready;

protected:
    void run() override
    {
        backend::BackendConfig config;
        config.storageDir = _storage;
        config.passwordCost = backend::PasswordCost::minimal();
        backend::Backend backend(config);
        // Every listener comes from this one address: its share is the whole server's.
        backend::ConnectionLimits limits;
        limits.connectionsPerPeer = limits.connectionsTotal;
        limits.listenersPerPeer = backend::BackendServer::maxListenerConnections;
        backend::BackendServer server(backend, nullptr, limits);
        _port = server.start(QHostAddress::LocalHost, 0);
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            const qint64 step = now - last - 1'000'000;
            last = now;
            qint64 seen = _longestNs.load();
            while (step > seen && !_longestNs.compare_exchange_weak(seen, step)) {}
        });
        tick.start();
        ready.release();
        exec();
    }

private:
    QString _storage;
    std::atomic<quint16> _port{0};
    std::atomic<qint64> _longestNs{0};
};

// A listener that speaks just enough WebSocket: masked text frames out, frames in counted.
class CountingListener {
public:
    explicit CountingListener(quint16 port)
    {
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { take(_socket.readAll()); });
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(5000);
        _socket.write(kListenUpgrade);
    }
    [[nodiscard]] bool upgraded() const { return _upgraded; }
    [[nodiscard]] int frames() const { return _frames; }
    void send(const Value& message) { _socket.write(maskedTextFrame(message)); }

private:
    void take(const QByteArray& bytes)
    {
        _buffer += bytes;
        if (!_upgraded) {
            const auto end = _buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            _upgraded = _buffer.startsWith("HTTP/1.1 101");
            _buffer.remove(0, end + 4);
        }
        // Frames from the server: unmasked, lengths of 7, 16 or 64 bits.
        while (_buffer.size() >= 2) {
            const auto len7 = static_cast<unsigned char>(_buffer[1]) & 0x7f;
            qsizetype header = 2;
            quint64 length = len7;
            if (len7 == 126) {
                header = 4;
                if (_buffer.size() < header) {
                    return;
                }
                length = (static_cast<quint64>(static_cast<unsigned char>(_buffer[2])) << 8)
                    | static_cast<unsigned char>(_buffer[3]);
            } else if (len7 == 127) {
                header = 10;
                if (_buffer.size() < header) {
                    return;
                }
                length = 0;
                for (int i = 2; i < 10; ++i) {
                    length = (length << 8) | static_cast<unsigned char>(_buffer[i]);
                }
            }
            if (static_cast<quint64>(_buffer.size()) < header + length) {
                return;
            }
            _buffer.remove(0, header + static_cast<qsizetype>(length));
            ++_frames;
        }
    }

    QTcpSocket _socket;
    QByteArray _buffer;
    bool _upgraded = false;
    int _frames = 0;
};

double percentile(std::vector<double> values, int p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(p) / 100)];
}

} // namespace

int main(int argc, char** argv)
{
    int updates = 100;
    bool glib = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--glib") == 0) {
            glib = true;
        } else {
            updates = std::max(1, std::atoi(argv[i]));
        }
    }
    if (!glib) {
        qputenv("QT_NO_GLIB", "1");
    }
    QCoreApplication app(argc, argv);
    constexpr int perAccount = 20;
    // Each listener is two open files here: its socket and the server's.
    bench::raiseOpenFileLimit();

    QTemporaryDir dir;
    ServerThread server(dir.filePath("storage"));
    server.start();
    server.ready.acquire();
    BackendClient client(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));

    const std::string hostToken = client.signUp("host@example.com", "bench-secret").json()["idToken"];
    const Value room = client.post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, hostToken).json();
    const std::string roomId = room["roomId"];
    const std::string code = room["code"];

    std::vector<std::string> tokens;
    std::vector<std::unique_ptr<CountingListener>> listeners;
    std::printf("listeners | update to last snapshot, median | p99 | per listener (median) | longest loop step\n");
    for (const int size : {1, 10, 50, 200, 1000}) {
        while (static_cast<int>(listeners.size()) < size) {
            const int i = static_cast<int>(listeners.size());
            if (i % perAccount == 0) {
                const std::string email = "member" + std::to_string(i / perAccount) + "@example.com";
                tokens.push_back(client.signUp(email, "bench-secret").json()["idToken"]);
                client.post(QStringLiteral("/join_room"), Value{{"displayName", "P"}, {"code", code}}, tokens.back());
            }
            auto l = std::make_unique<CountingListener>(server.port());
            waitUntil([&] { return l->upgraded(); });
            l->send(Value{{"type", "auth"}, {"idToken", tokens.back()}});
            l->send(Value{{"type", "listen"}, {"targetId", 1}, {"document", "rooms/" + roomId}});
            waitUntil([&] { return l->frames() >= 2; });
            listeners.push_back(std::move(l));
        }
        // New members change the room document: let those snapshots arrive first.
        waitUntil([] { return false; }, 300);
        std::vector<double> toLast;
        server.takeLongestStepMs();
        for (int u = 0; u < updates; ++u) {
            std::vector<int> before;
            for (const auto& l : listeners) {
                before.push_back(l->frames());
            }
            QElapsedTimer clock;
            clock.start();
            client.post(QStringLiteral("/update_room_state"),
                Value{{"roomId", roomId}, {"updates", {{"mood", u % 7}, {"playbackPosition", u}}}}, hostToken);
            const bool all = waitUntil(
                [&] {
                    for (std::size_t i = 0; i < listeners.size(); ++i) {
                        if (listeners[i]->frames() <= before[i]) {
                            return false;
                        }
                    }
                    return true;
                },
                30000);
            if (!all) {
                std::fprintf(stderr, "an update did not reach every listener\n");
                return 1;
            }
            toLast.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        }
        const double median = percentile(toLast, 50);
        std::printf("%5d | %.2f ms | %.2f ms | %.1f us | %.2f ms\n", size, median, percentile(toLast, 99),
            median * 1000.0 / size, server.takeLongestStepMs());
        std::fflush(stdout);
    }
    listeners.clear();
    server.stop();
    return 0;
}
