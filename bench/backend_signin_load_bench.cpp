// lumro-backend under a crowd of sign-ins: the latency of catalogue reads (median, 99th
// percentile) while 100 sign-ins are checked side by side, and the sign-in rate. Runs the
// real lumro-backend process on a free loopback port, with its real password cost.
//   backend_signin_load_bench [path of another lumro-backend, to compare]
#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/backend_bench_server.h"
#include "tests/support/backend_test_client.h"

using namespace lumro;
using namespace lumro::test;

namespace {

double percentile(std::vector<double> values, int p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(p) / 100)];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString exe = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(LUMRO_BACKEND_EXE);
    constexpr int signIns = 100;
    constexpr int rounds = 3;

    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("import/collections"));
    QFile catalogue(dir.filePath("import/collections/lumro-music.json"));
    catalogue.open(QIODevice::WriteOnly);
    Value rows = Value::array();
    for (int i = 0; i < 60; ++i) {
        rows.push_back(Value{{"Display Name", "Song " + std::to_string(i) + " | Artist"},
            {"Hyperlink", "http://127.0.0.1:8787/v0/b/lumro-local/o/music%2Fsong" + std::to_string(i) + ".ogg?alt=media"},
            {"Casual", i % 2 == 0}, {"Tavern", i % 3 == 0}});
    }
    catalogue.write(QByteArray::fromStdString(rows.dump()));
    catalogue.close();
    QProcess::execute(exe, {"import", dir.filePath("import"), "--data-dir", dir.filePath("data")});

    QProcess server;
    const QString base = bench::startBackend(server, dir.filePath("data"), exe);

    BackendClient client(base);
    const std::string token = client.signUp("reader@example.com", "bench-secret").json()["idToken"];
    const QString path = BackendClient::documentsRoot() + "/lumro-music";
    auto read = [&] {
        QElapsedTimer t;
        t.start();
        const HttpReply r = client.send("GET", path, {}, BackendClient::bearer(token));
        if (r.status != 200) {
            std::fprintf(stderr, "catalogue read failed: %d\n", r.status);
        }
        return static_cast<double>(t.nsecsElapsed()) / 1e6;
    };
    std::vector<double> quiet;
    for (int i = 0; i < 200; ++i) {
        quiet.push_back(read());
    }

    std::vector<double> loaded;
    std::vector<double> rates;
    double aloneRate = 0;
    // Round 0 runs the sign-ins alone; the others read the catalogue meanwhile.
    for (int round = 0; round <= rounds; ++round) {
        // Each sign-in on a connection of its own, to addresses without accounts (checked
        // against a hash all the same), so no slow-down of one address comes into it.
        std::vector<std::unique_ptr<QNetworkAccessManager>> nams;
        int answered = 0;
        QElapsedTimer crowd;
        crowd.start();
        for (int i = 0; i < signIns; ++i) {
            auto& nam = nams.emplace_back(std::make_unique<QNetworkAccessManager>());
            QNetworkRequest request(QUrl(base + "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword"));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            const Value body{{"email", "crowd" + std::to_string(round) + "-" + std::to_string(i) + "@example.com"},
                {"password", "bench-secret"}};
            QNetworkReply* reply = nam->post(request, QByteArray::fromStdString(body.dump()));
            QObject::connect(reply, &QNetworkReply::finished, [&answered] { ++answered; });
        }
        if (round == 0) {
            waitUntil([&] { return answered == signIns; }, 600000);
            aloneRate = signIns / (static_cast<double>(crowd.nsecsElapsed()) / 1e9);
            continue;
        }
        while (answered < signIns) {
            loaded.push_back(read());
        }
        rates.push_back(signIns / (static_cast<double>(crowd.nsecsElapsed()) / 1e9));
    }

    std::printf("catalogue read (60 rows), nothing else running: median %.2f ms, p99 %.2f ms\n", percentile(quiet, 50),
        percentile(quiet, 99));
    std::printf("catalogue read while %d sign-ins run, %zu reads over %d rounds: median %.2f ms, p99 %.2f ms (goal: p99 "
                "under 100 ms)\n",
        signIns, loaded.size(), rounds, percentile(loaded, 50), percentile(loaded, 99));
    std::printf(
        "sign-ins, %d side by side at the interactive password cost: %.1f per second alone, %.1f per second while reads "
        "go on\n",
        signIns, aloneRate, percentile(rates, 50));
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}
