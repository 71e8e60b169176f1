// lumro-backend figures on this machine: latency from a document write to each of 50
// listening clients (median, 99th percentile), and document reads per second.
// Runs the real lumro-backend process on a free loopback port.
#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/backend_bench_server.h"
#include "tests/support/backend_test_client.h"

using namespace lumro;
using namespace lumro::test;

// Times one document's fan-out to many listeners, then its plain read rate, against a spawned
// server. One account creates the document, the listeners subscribe to it, and each write is
// followed until they have all been served or the wait ends. Only then do the reads start, so the
// two loads never overlap.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    constexpr int clients = 50;
    constexpr int writes = 200;
    constexpr int readSeconds = 3;

    // Declared before the process, so it is destroyed after it and the data directory outlives the
    // server using it.
    QTemporaryDir dir;
    QProcess server;
    const QString base = bench::startBackend(server, dir.filePath("data"));

    BackendClient client(base);
    const Value session = client.signUp("bench@example.com", "bench-secret").json();
    const std::string token = session["idToken"];
    const std::string docId = client.userDocId(token);
    const std::string path = "users/" + docId + "/preferences/scenes";
    // Stored as 0 while the timed loop writes 1 to 200, so each timed write changes the value.
    client.patchDocument(path, Value{{"n", {{"integerValue", "0"}}}}, token);

    std::vector<std::unique_ptr<ListenerClient>> listeners;
    for (int i = 0; i < clients; ++i) {
        auto l = std::make_unique<ListenerClient>(base);
        l->auth(token);
        l->listenDocument(1, path);
        // Takes a message before timing begins, so that it cannot pass for the delivery of the
        // first write.
        l->next();
        listeners.push_back(std::move(l));
    }

    std::vector<double> latencies;
    QElapsedTimer clock;
    for (int w = 1; w <= writes; ++w) {
        clock.restart();
        client.patchDocument(path, Value{{"n", {{"integerValue", std::to_string(w)}}}}, token);
        std::vector<bool> done(clients, false);
        int remaining = clients;
        // The condition does the collecting: each poll takes at most one message per listener, and
        // done stops a second sample for the same write. Full delivery gives 200 x 50 = 10,000
        // samples, so the median is at index 5,000 and p99 at 9,900.
        waitUntil([&] {
            for (int i = 0; i < clients; ++i) {
                if (!done[i] && listeners[i]->pending() > 0) {
                    listeners[i]->next(0);
                    latencies.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
                    done[i] = true;
                    --remaining;
                }
            }
            return remaining == 0;
        });
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const double p99 = latencies[latencies.size() * 99 / 100];
    std::printf(
        "listener fan-out to %d clients over %d writes: median %.2f ms, p99 %.2f ms (write sent to snapshot received)\n",
        clients, writes, median, p99);

    // Reads: as many GETs as fit in readSeconds, 6 in flight (the network stack's per-host limit).
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(base + BackendClient::documentsRoot() + "/" + QString::fromStdString(path)));
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));
    int completed = 0;
    int failed = 0;
    QElapsedTimer readClock;
    readClock.start();
    // A named std::function lets the callback start the next request, so six first calls become
    // six chains.
    std::function<void()> issue = [&] {
        QNetworkReply* reply = nam.get(request);
        // reply is captured by value because the local pointer is gone by the time the request
        // finishes.
        QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
            reply->readAll();
            (reply->error() == QNetworkReply::NoError ? completed : failed)++;
            reply->deleteLater();
            if (readClock.elapsed() < readSeconds * 1000) {
                issue();
            }
        });
    };
    for (int i = 0; i < 6; ++i) {
        issue();
    }
    // Keeps the event loop running for 3.5 s: no chain issues a request after 3 s, and the rest
    // lets the last replies arrive.
    waitUntil([&] { return readClock.elapsed() >= readSeconds * 1000 + 500; }, readSeconds * 1000 + 1000);
    std::printf("document reads: %.0f per second (%d in %d s, %d failed)\n", completed / static_cast<double>(readSeconds),
        completed, readSeconds, failed);

    server.terminate();
    server.waitForFinished(5000);
    return 0;
}
