// lumro-backend against clients that send or ask for much data: the real process on a free
// loopback port, attackers on 127.0.0.2 to 127.0.0.5, the served client on 127.0.0.1.
//   backend_data_limits_bench [keys|pages|all] [--exe PATH]
//   keys: bodies of one object of 10,000, 25,000, 50,000 and 95,000 keys posted to
//     /create_room without a token and to documents:commit with one, each on a connection of
//     its own: the time of each answer. Then 4 attackers post the 95,000-key body back to back
//     for 10 s while another account reads a document back to back: the reads' median, p99
//     and longest.
//   pages: one account's collection of 100 documents of 1 MB: one read of the collection (its
//     time, bytes and the server's memory at most), then 4 attackers read it back to back for
//     10 s while another account reads its document: the reads' times and the server's memory
//     (at most, and 3 s after). Then the same for a query of its last document by the 1 MB
//     field.
// --exe: another build of lumro-backend, to compare (as today's main checkout).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "bench/backend_bench_server.h"
#include "bench/host_probe.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/repeating_request.h"

using namespace lumro;
using namespace lumro::test;
using lumro::bench::printTimes;
using lumro::bench::residentMb;
using lumro::bench::timedMs;

namespace {

QByteArray keyBody(int keys)
{
    QByteArray out = "{";
    for (int i = 0; i < keys; ++i) {
        out += (i == 0 ? "\"" : ",\"") + QByteArray::number(i, 36).rightJustified(6, '_') + "\":0";
    }
    return out + "}";
}

// Reads of the victim's document back to back for the while, timed.
std::vector<double> readsFor(BackendClient& client, const TestAccount& victim, int whileMs,
    const std::function<void()>& each)
{
    std::vector<double> reads;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < whileMs) {
        reads.push_back(timedMs([&] { client.getDocument("users/" + victim.docId, victim.idToken); }));
        each();
    }
    return reads;
}

int keys(const QString& base)
{
    BackendClient client(base);
    const quint16 port = static_cast<quint16>(QUrl(base).port());
    const TestAccount attacker = client.newAccount("attacker@example.com");
    const TestAccount victim = client.newAccount("victim@example.com");
    const QString commit = BackendClient::documentsRoot() + ":commit";
    // One request on a connection of its own, sent whole, to its answer.
    const auto once = [&](const QByteArray& requestHead, const QByteArray& body) {
        return timedMs([&] {
            RepeatingRequest r(QHostAddress(QStringLiteral("127.0.0.2")), port, requestHead, body);
            waitUntil([&] { return r.answers() > 0; }, 120000);
        });
    };
    for (const int n : {10000, 25000, 50000, 95000}) {
        const QByteArray body = keyBody(n);
        const double create =
            once("POST /create_room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close",
                body);
        const double committed = once(lumro::bench::requestHead("POST " + commit.toUtf8(), attacker.idToken), body);
        std::printf("%d keys (%.0f KiB): /create_room without a token %.1f ms, documents:commit %.1f ms\n", n,
            body.size() / 1024.0, create, committed);
    }
    std::vector<std::unique_ptr<RepeatingRequest>> attackers;
    for (int i = 0; i < 4; ++i) {
        attackers.push_back(std::make_unique<RepeatingRequest>(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)), port,
            lumro::bench::requestHead(i % 2 == 0 ? "POST /create_room" : "POST " + commit.toUtf8(), attacker.idToken),
            keyBody(95000)));
    }
    printTimes("reads from 127.0.0.1 while 4 attackers post 95,000 keys", readsFor(client, victim, 10000, [] {}));
    int answered = 0;
    for (const auto& a : attackers) {
        answered += a->answers();
    }
    std::printf("attackers' bodies answered: %d\n", answered);
    return 0;
}

int pages(QProcess& server, const QString& base)
{
    BackendClient client(base);
    const quint16 port = static_cast<quint16>(QUrl(base).port());
    const TestAccount attacker = client.newAccount("attacker@example.com");
    const TestAccount victim = client.newAccount("victim@example.com");
    const std::string collection = "users/" + attacker.docId + "/big";
    for (int i = 0; i < 100; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "d%03d", i);
        client.patchDocument(collection + "/" + id,
            Value{{"s", {{"stringValue", std::string(1000 * 1000, static_cast<char>('a' + i % 26))}}}}, attacker.idToken);
    }
    const qint64 pid = server.processId();
    const double before = residentMb(pid);
    double most = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { most = std::max(most, residentMb(pid)); });
    sampler.start(20);
    HttpReply one;
    const double ms = timedMs([&] {
        one = client.send("GET", BackendClient::documentsRoot() + "/" + QString::fromStdString(collection), {},
            BackendClient::bearer(attacker.idToken));
    });
    std::printf("one read of the collection: %.1f ms, %.1f MB, %zu documents; resident memory %.0f MB before, %.0f MB "
                "at most\n",
        ms, one.body.size() / 1e6, one.json()["documents"].size(), before, most);

    // 4 attackers send the request back to back for 10 s while the victim reads.
    const auto attack = [&](const char* what, const QByteArray& requestHead, const QByteArray& body) {
        std::vector<std::unique_ptr<RepeatingRequest>> attackers;
        for (int i = 0; i < 4; ++i) {
            attackers.push_back(std::make_unique<RepeatingRequest>(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)),
                port, requestHead, body));
        }
        most = residentMb(pid);
        printTimes(what, readsFor(client, victim, 10000, [] {}));
        qint64 received = 0;
        int answered = 0;
        for (auto& a : attackers) {
            received += a->bytesReceived();
            answered += a->answers();
            a->stop();
        }
        const double during = most;
        waitUntil([] { return false; }, 3000);
        std::printf("attackers: %d answers, %.0f MB; resident memory %.0f MB at most, %.0f MB 3 s after\n", answered,
            static_cast<double>(received) / 1e6, during, residentMb(pid));
    };
    attack("reads from 127.0.0.1 while 4 attackers read the collection",
        lumro::bench::requestHead("GET " + (BackendClient::documentsRoot() + "/").toUtf8()
                + QByteArray::fromStdString(collection),
            attacker.idToken),
        QByteArray());

    const QString queryPath =
        BackendClient::documentsRoot() + "/users/" + QString::fromStdString(attacker.docId) + ":runQuery";
    const Value query{{"structuredQuery", lastByField("big", "s", 1)}};
    HttpReply queried;
    const double queryMs = timedMs([&] { queried = client.post(queryPath, query, attacker.idToken); });
    std::printf("one query of the collection's last document by its large field: %.1f ms, status %d\n", queryMs,
        queried.status);
    attack("reads from 127.0.0.1 while 4 attackers query the collection",
        lumro::bench::requestHead("POST " + queryPath.toUtf8(), attacker.idToken), QByteArray::fromStdString(query.dump()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bench::AttackArgs args(app.arguments());
    int rc = 0;
    for (const char* mode : {"keys", "pages"}) {
        if (!args.runs(mode)) {
            continue;
        }
        QTemporaryDir dir;
        QProcess server;
        const QString base = bench::startBackend(server, dir.filePath("data"), args.exe);
        rc |= mode == std::string("pages") ? pages(server, base) : keys(base);
        server.terminate();
        server.waitForFinished(10000);
    }
    return rc;
}
