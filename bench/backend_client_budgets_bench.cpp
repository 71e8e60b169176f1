// lumro-backend against clients whose floods outlast their connections, the real process on a
// free loopback port: the attack runs in a child process of this program from 127.0.0.2 on,
// while a victim on 127.0.0.1 signs in every 1 s (each on a new connection), reads its user
// document every 0.2 s and writes a room update every 0.5 s, timed until its own listener has it.
//   reping:   one address x 64 listener connections pinging as fast as the server takes them,
//             each opened again at once when it ends; then 8 addresses x 16
//   paced:    128 listener connections of 8 addresses, each 1,000 pings a second (well under
//             1 MiB in 10 s)
//   relisten: 32 signed-in listener connections of one address, each listening to its
//             account's 900 KB document and unlistening, again and again
//   churn:    20 addresses x 256 idle keep-alive connections, each opened again at once when
//             closed; plain and TLS
//   none:     no attack, the victim alone (only when named): what the machine gives it
//   backend_client_budgets_bench [reping|paced|relisten|churn|none|all] [--exe other-lumro-backend] [--seconds 20]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "bench/backend_bench_server.h"
#include "bench/host_probe.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/raw_listener.h"
#include "tests/support/reconnecting_clients.h"

using namespace lumro;
using namespace lumro::test;
using lumro::bench::residentMb;

namespace {

QHostAddress address(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// CPU seconds the process has used (user and system).
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? (fields[11].toDouble() + fields[12].toDouble()) / 100.0 : 0;
}

// A signed-in listener connection that listens to a document and, once its snapshot came,
// unlistens and listens again.
class Relistener {
public:
    Relistener(const QHostAddress& from, quint16 port, const std::string& token, const std::string& path)
        : _auth(maskedTextFrame(Value{{"type", "auth"}, {"idToken", token}})),
          _listen(maskedTextFrame(Value{{"type", "unlisten"}, {"targetId", 1}})
              + maskedTextFrame(Value{{"type", "listen"}, {"targetId", 1}, {"document", path}}))
    {
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] {
            const QByteArray bytes = _socket.readAll();
            // What is sent with the upgrade request may be lost in the hand-over: the messages
            // follow its answer.
            if (_received == 0) {
                _socket.write(_auth + _listen);
            }
            _received += bytes.size();
            _pending += bytes.size();
            // About one snapshot arrived: the next round.
            if (_pending > 900 * 1024) {
                _pending = 0;
                _socket.write(_listen);
            }
        });
        _socket.bind(from, 0);
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.write(kListenUpgrade);
    }
    [[nodiscard]] qint64 received() const { return _received; }
    [[nodiscard]] bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }

private:
    QByteArray _auth;
    QByteArray _listen;
    QTcpSocket _socket;
    qint64 _received = 0;
    qint64 _pending = 0;
};

// The child process: runs one attack for the given seconds, then prints what it got.
int attack(const QStringList& args)
{
    const QString mode = args.value(0);
    const auto port = static_cast<quint16>(args.value(1).toUInt());
    const int seconds = args.value(2).toInt();
    const std::string token = args.value(3).toStdString();
    const std::string path = args.value(4).toStdString();
    QElapsedTimer timer;
    timer.start();
    const auto runFor = [&](const std::function<void()>& step) {
        while (timer.elapsed() < seconds * 1000) {
            step();
            waitUntil([] { return false; }, 5);
        }
    };
    if (mode.startsWith(QLatin1String("reping")) || mode == QLatin1String("paced")) {
        const int addresses = mode == QLatin1String("reping1") ? 1 : 8;
        const int each = mode == QLatin1String("reping1") ? 64 : 16;
        std::vector<std::unique_ptr<PingFlood>> flood;
        for (int a = 0; a < addresses; ++a) {
            flood.push_back(std::make_unique<PingFlood>(address(2 + a), port, each, mode == QLatin1String("paced") ? 100 : 0));
        }
        runFor([&] {
            for (auto& f : flood) {
                f->keepGoing();
            }
        });
        qint64 answered = 0;
        int upgrades = 0;
        int refused = 0;
        for (const auto& f : flood) {
            answered += f->received();
            upgrades += f->upgrades();
            refused += f->refused();
        }
        std::printf("  attack: %d connections taken, %d refused, %.1f MiB of pongs\n", upgrades, refused,
            static_cast<double>(answered) / (1024 * 1024));
    } else if (mode == QLatin1String("relisten")) {
        std::vector<std::unique_ptr<Relistener>> many;
        for (int i = 0; i < 32; ++i) {
            many.push_back(std::make_unique<Relistener>(address(2), port, token, path));
        }
        runFor([] {});
        qint64 received = 0;
        long open = 0;
        for (const auto& r : many) {
            received += r->received();
            open += r->connected() ? 1 : 0;
        }
        std::printf("  attack: %.1f MB of snapshots received; %ld of 32 connections open at the end\n",
            static_cast<double>(received) / 1e6, open);
    } else if (mode.startsWith(QLatin1String("none"))) {
        runFor([] {});
        std::printf("  attack: none\n");
    } else {
        const bool tls = mode == QLatin1String("churn-tls");
        std::vector<std::unique_ptr<Churn>> churn;
        for (int from = 2; from < 22; ++from) {
            churn.push_back(std::make_unique<Churn>(address(from), port, 256, tls));
            waitUntil([] { return false; }, 50);
        }
        runFor([&] {
            for (auto& c : churn) {
                c->keepGoing();
            }
        });
        int answers = 0;
        int reopened = 0;
        long open = 0;
        for (const auto& c : churn) {
            answers += c->answers();
            reopened += c->reopened();
            open += c->open();
        }
        std::printf("  attack: %ld connections open, %d opened again (%.0f a second), %d answered\n", open, reopened,
            reopened / static_cast<double>(seconds), answers);
    }
    std::fflush(stdout);
    return 0;
}

struct Victim {
    std::vector<double> signIns, reads, rooms;
    int failed = 0;
};

// The victim, signed in with a room and its listener before the attack begins.
struct VictimSession {
    explicit VictimSession(const QString& base) : client(base), listener(base)
    {
        const auto text = [](const HttpReply& r, const char* key) {
            const Value j = r.json();
            return j.is_object() ? j.value(key, std::string()) : std::string();
        };
        token = text(client.signIn(email, "secret-1"), "idToken");
        docId = client.userDocId(token);
        roomId = text(client.post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, token), "roomId");
        listener.auth(token);
        listener.listenDocument(1, "rooms/" + roomId);
        listener.next();
    }
    const std::string email = "victim@example.com";
    BackendClient client;
    ListenerClient listener;
    std::string token;
    std::string docId;
    std::string roomId;
};

// The victim's round for the given seconds while the attack runs.
Victim victimRounds(const QString& base, VictimSession& session, int seconds)
{
    Victim v;
    BackendClient& client = session.client;
    ListenerClient& listener = session.listener;
    const std::string& email = session.email;
    const std::string& token = session.token;
    const std::string& docId = session.docId;
    const std::string& roomId = session.roomId;
    QElapsedTimer total;
    total.start();
    qint64 nextRead = 0;
    qint64 nextRoom = 0;
    qint64 nextSignIn = 0;
    int mood = 0;
    const auto ms = [](const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; };
    while (total.elapsed() < seconds * 1000) {
        QElapsedTimer one;
        one.start();
        // Reads and room updates first: a sign-in (hashed on the workers) may take longer than a turn.
        if (total.elapsed() >= nextRead) {
            nextRead = total.elapsed() + 200;
            client.getDocument("users/" + docId, token).status == 200 ? v.reads.push_back(ms(one)) : void(++v.failed);
        } else if (total.elapsed() >= nextRoom) {
            nextRoom = total.elapsed() + 500;
            mood = (mood + 1) % 10;
            const bool ok = client.post(QStringLiteral("/update_room_state"),
                                     Value{{"roomId", roomId}, {"updates", {{"mood", mood}}}}, token)
                                .status
                == 200;
            const Value update = ok ? listener.next() : Value();
            const bool seen = update.is_object() && update.dump().find("\"integerValue\":\"" + std::to_string(mood) + "\"") != std::string::npos;
            seen ? v.rooms.push_back(ms(one)) : void(++v.failed);
        } else if (total.elapsed() >= nextSignIn) {
            nextSignIn = total.elapsed() + 1000;
            BackendClient fresh(base);
            fresh.signIn(email, "secret-1").status == 200 ? v.signIns.push_back(ms(one)) : void(++v.failed);
        } else {
            waitUntil([] { return false; }, 5);
        }
    }
    return v;
}

void run(const QString& exe, const char* title, const QString& mode, int seconds, bool tls = false)
{
    std::printf("%s\n", title);
    std::fflush(stdout);
    QTemporaryDir dir;
    QProcess server;
    const QString base =
        bench::startBackend(server, dir.filePath("data"), exe, tls ? QStringList{"--tls-self-signed"} : QStringList{});
    const auto port = static_cast<quint16>(QUrl(base).port());
    const qint64 pid = server.processId();
    BackendClient setup(base);
    if (setup.signUp("victim@example.com", "secret-1").status != 200) {
        std::printf("  the server at %s cannot be reached\n", qPrintable(base));
        server.terminate();
        server.waitForFinished();
        return;
    }
    const TestAccount attacker = setup.newAccount("attacker@example.com");
    const std::string path = "users/" + attacker.docId + "/big/d";
    setup.patchDocument(path, Value{{"text", {{"stringValue", std::string(900 * 1024, 'a')}}}}, attacker.idToken);
    VictimSession session(base);
    // The churn is timed once its connections are all open and taking each other's places.
    const int settleMs = mode.startsWith(QLatin1String("churn")) ? 8000 : 1000;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        {"--attack", mode, QString::number(port), QString::number(seconds + settleMs / 1000 + 1),
            QString::fromStdString(attacker.idToken),
            QString::fromStdString(path)});
    child.waitForStarted();
    waitUntil([] { return false; }, settleMs);
    const double cpuBefore = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    double most = 0;
    QTimer memory;
    QObject::connect(&memory, &QTimer::timeout, [&] { most = std::max(most, residentMb(pid)); });
    memory.start(200);
    const Victim v = victimRounds(base, session, seconds);
    const double busy = (cpuSeconds(pid) - cpuBefore) / (static_cast<double>(wall.elapsed()) / 1000.0);
    memory.stop();
    child.waitForFinished(60000);
    bench::printTimes("  victim sign-ins", v.signIns);
    bench::printTimes("  victim reads", v.reads);
    bench::printTimes("  victim room updates to its own listener", v.rooms);
    std::printf("  victim failures: %d; server CPU %.0f %% of a core; resident memory, most: %.0f MB\n", v.failed, busy * 100,
        most);
    QByteArray log = server.readAll();
    std::printf("  server log: %lld lines with \"Dropping a listener connection\"\n",
        static_cast<long long>(log.count("Dropping a listener connection")));
    std::fflush(stdout);
    server.terminate();
    server.waitForFinished();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::raiseOpenFileLimit();
    QStringList args = app.arguments();
    if (args.size() > 1 && args[1] == QLatin1String("--attack")) {
        return attack(args.mid(2));
    }
    // The victim trusts its own server's self-signed certificate.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslConfiguration::setDefaultConfiguration(trusting);
    const bench::AttackArgs options(args, {QStringLiteral("--seconds")});
    const int seconds = options.option(QStringLiteral("--seconds"), QStringLiteral("20")).toInt();
    if (options.runs("reping")) {
        run(options.exe, "reping: one address x 64 connections", QStringLiteral("reping1"), seconds);
        run(options.exe, "reping: 8 addresses x 16 connections", QStringLiteral("reping8"), seconds);
    }
    if (options.runs("paced")) {
        run(options.exe, "paced: 8 addresses x 16 connections, 1,000 pings a second each", QStringLiteral("paced"), seconds);
    }
    if (options.runs("relisten")) {
        run(options.exe, "relisten: 32 connections of one address", QStringLiteral("relisten"), seconds);
    }
    if (options.runs("churn")) {
        run(options.exe, "churn: 20 addresses x 256 idle keep-alive connections", QStringLiteral("churn"), seconds);
        run(options.exe, "churn over TLS", QStringLiteral("churn-tls"), seconds, true);
    }
    if (options.mode == QLatin1String("none")) {
        run(options.exe, "no attack", QStringLiteral("none"), seconds);
        run(options.exe, "no attack, over TLS", QStringLiteral("none-tls"), seconds, true);
    }
    return 0;
}
