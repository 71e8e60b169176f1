// lumro-backend against listeners that ask for much: the real process on a free loopback port,
// attackers on 127.0.0.2 to 127.0.0.9, the served client on 127.0.0.1. Attackers read and drop
// what they get.
//   backend_listen_burst_bench burst [--exe PATH]
//     4 connections of one account each send 256 listens of its own 1,000 KiB document in
//     one go; meanwhile another account reads a document back to back. Prints the reads'
//     median, p99 and longest time and the server's resident memory (before, highest, after).
//   backend_listen_burst_bench accounts [updates] [--exe PATH]
//     16 member accounts of one small room with 4 connections each, each connection listening
//     256 times to the room document; the host then updates the room 20 times (or as many as
//     given). Prints the time
//     from each update to the host's own listener getting it (median, p99, longest).
//   backend_listen_burst_bench collection [--exe PATH]
//     One account's collection of 9,999 documents: a collection read, a query of the last 20,
//     and writes to it while a listener holds that query (to the listener's snapshot).
// --exe: another build of lumro-backend, to compare (as today's main checkout).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include "bench/backend_bench_server.h"
#include "bench/host_probe.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/raw_listener.h"

using namespace lumro;
using namespace lumro::test;
using lumro::bench::printTimes;
using lumro::bench::residentMb;

namespace {

// Until the attackers have had nothing new for two seconds (at most limitMs); meanwhile work().
void untilQuiet(const std::vector<std::unique_ptr<RawListener>>& attackers, const std::function<void()>& work,
    int limitMs = 120000)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    qint64 last = -1;
    while (total.elapsed() < limitMs) {
        qint64 now = 0;
        for (const auto& a : attackers) {
            now += a->received();
        }
        if (now != last) {
            last = now;
            quiet.restart();
        } else if (now > 0 && quiet.elapsed() > 2000) {
            return;
        }
        work();
    }
}

int burst(QProcess& server, const QString& base)
{
    BackendClient client(base);
    const quint16 port = static_cast<quint16>(QUrl(base).port());
    const TestAccount attacker = client.newAccount("attacker@example.com");
    const TestAccount victim = client.newAccount("victim@example.com");
    const std::string big = "users/" + attacker.docId + "/big/d";
    for (const char* field : {"a", "b"}) {
        const Value fields{{field, {{"stringValue", std::string(500 * 1024, field[0])}}}};
        client.patchDocument(big, fields, attacker.idToken, QStringLiteral("?updateMask.fieldPaths=") + field);
    }
    const double before = residentMb(server.processId());
    std::vector<std::unique_ptr<RawListener>> attackers;
    for (int i = 0; i < 4; ++i) {
        attackers.push_back(std::make_unique<RawListener>(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)), port));
        waitUntil([&] { return attackers.back()->upgraded(); });
    }
    for (auto& a : attackers) {
        std::vector<Value> messages{Value{{"type", "auth"}, {"idToken", attacker.idToken}}};
        for (int t = 0; t < 256; ++t) {
            messages.push_back(Value{{"type", "listen"}, {"targetId", t}, {"document", big}});
        }
        a->send(messages);
    }
    std::vector<double> reads;
    double highest = before;
    untilQuiet(attackers, [&] {
        QElapsedTimer t;
        t.start();
        client.getDocument("users/" + victim.docId, victim.idToken);
        reads.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        highest = std::max(highest, residentMb(server.processId()));
    });
    qint64 received = 0;
    for (const auto& a : attackers) {
        received += a->received();
    }
    printTimes("reads from 127.0.0.1 during the burst", reads);
    std::printf("resident memory: %.0f MB before, %.0f MB at most, %.0f MB after; %.0f MB sent to the attackers\n", before,
        highest, residentMb(server.processId()), static_cast<double>(received) / 1e6);
    return 0;
}

int accounts(const QString& base, int count)
{
    BackendClient client(base);
    const quint16 port = static_cast<quint16>(QUrl(base).port());
    const TestAccount host = client.newAccount("host@example.com");
    const HttpReply room = client.post(QStringLiteral("/create_room"), Value{{"displayName", "Host"}}, host.idToken);
    const std::string roomId = room.json().value("roomId", "");
    const std::string code = room.json().value("code", "");
    std::vector<std::unique_ptr<RawListener>> attackers;
    for (int a = 0; a < 16; ++a) {
        const TestAccount member = client.newAccount("member" + std::to_string(a) + "@example.com");
        client.post(QStringLiteral("/join_room"), Value{{"displayName", "M" + std::to_string(a)}, {"code", code}},
            member.idToken);
        for (int c = 0; c < 4; ++c) {
            attackers.push_back(
                std::make_unique<RawListener>(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + (a * 4 + c) % 8)), port));
            waitUntil([&] { return attackers.back()->upgraded(); });
            std::vector<Value> messages{Value{{"type", "auth"}, {"idToken", member.idToken}}};
            for (int t = 0; t < 256; ++t) {
                messages.push_back(Value{{"type", "listen"}, {"targetId", t}, {"document", "rooms/" + roomId}});
            }
            attackers.back()->send(messages);
        }
    }
    untilQuiet(attackers, [] { waitUntil([] { return false; }, 20); });
    ListenerClient watcher(base);
    watcher.auth(host.idToken);
    watcher.listenDocument(1, "rooms/" + roomId);
    watcher.next();
    std::vector<double> updates;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer t;
        t.start();
        client.post(QStringLiteral("/update_room_state"), Value{{"roomId", roomId}, {"updates", {{"mood", i % 8}}}},
            host.idToken);
        watcher.next();
        updates.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    printTimes("room updates to the host's listener, 16 accounts x 4 x 256 listens", updates);
    return 0;
}

int collection(const QString& base)
{
    BackendClient client(base);
    const TestAccount a = client.newAccount("many@example.com");
    const std::string folder = "users/" + a.docId;
    const int stored = 9999;
    for (int from = 0; from < stored; from += 500) {
        Value writes = Value::array();
        for (int i = from; i < std::min(stored, from + 500); ++i) {
            const Value fields{{"n", {{"integerValue", std::to_string(i)}}}, {"text", {{"stringValue", "line of text"}}}};
            writes.push_back(Value{{"update",
                {{"name", "projects/lumro-local/databases/(default)/documents/" + folder + "/many/d" + std::to_string(i)},
                    {"fields", fields}}}});
        }
        client.post(BackendClient::documentsRoot() + ":commit", Value{{"writes", writes}}, a.idToken);
    }
    const auto timed = [](const std::function<void()>& work) {
        QElapsedTimer t;
        t.start();
        work();
        return static_cast<double>(t.nsecsElapsed()) / 1e6;
    };
    std::vector<double> pages;
    std::vector<double> queries;
    for (int i = 0; i < 20; ++i) {
        pages.push_back(timed([&] {
            client.send("GET", BackendClient::documentsRoot() + "/" + QString::fromStdString(folder) + "/many", {},
                BackendClient::bearer(a.idToken));
        }));
        queries.push_back(timed([&] { client.runQuery(folder, lastByField("many", "n", 20), a.idToken); }));
    }
    printTimes("collection GET of 9,999 documents", pages);
    printTimes("runQuery of the last 20", queries);
    ListenerClient listener(base);
    listener.auth(a.idToken);
    listener.listenQuery(1, folder, lastByField("many", "n", 20));
    listener.next();
    std::vector<double> writes;
    for (int i = 0; i < 50; ++i) {
        writes.push_back(timed([&] {
            client.patchDocument(folder + "/many/d" + std::to_string(i),
                Value{{"n", {{"integerValue", std::to_string(stored + i)}}}}, a.idToken);
            listener.next();
        }));
    }
    printTimes("writes with a listener of the last 20, to its snapshot", writes);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.size() > 1 ? args[1] : QStringLiteral("burst");
    const auto exeAt = args.indexOf(QStringLiteral("--exe"));
    const QString exe = exeAt > 0 && exeAt + 1 < args.size() ? args[exeAt + 1] : QStringLiteral(LUMRO_BACKEND_EXE);
    QTemporaryDir dir;
    QProcess server;
    const QString base = bench::startBackend(server, dir.filePath("data"), exe);
    const int updates = args.size() > 2 && args[2].toInt() > 0 ? args[2].toInt() : 20;
    const int rc = mode == QLatin1String("accounts") ? accounts(base, updates)
        : mode == QLatin1String("collection")        ? collection(base)
                                                     : burst(server, base);
    server.terminate();
    server.waitForFinished(10000);
    return rc;
}
