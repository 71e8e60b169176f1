// lumro-backend's rooms against their own members: the real process on a free loopback port,
// the members on 127.0.0.2 to 127.0.0.9, the served clients on 127.0.0.1.
//   backend_room_limits_bench [joins|flood|rooms|all] [--exe PATH] [--members N]
//   joins: N accounts (150 when not given) join one room, one after another, while the host's
//     listener holds the room document: the joins answered 200 and the others' answer, the
//     bytes the host's listener got and the room document's size at the end.
//   flood: 48 members of a room, 44 posting lines and 4 sending state changes they may not make
//     (no control), each as fast as the server answers, for 20 s. Meanwhile the host posts a line
//     and updates the room every 0.5 s (the update timed until its own listener shows it) and
//     looks whether its line is among the last 20; another room's host reads its document back to
//     back. Then the lines and refused changes the server took.
//   rooms: a host with 4 rooms of an earlier evening, a member in each, makes tonight's room;
//     the member then writes to each older room and the host makes another room: whether
//     tonight's room goes on.
// --exe: another build of lumro-backend, to compare (as today's main checkout).
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include "bench/backend_bench_server.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/repeating_request.h"

using namespace lumro;
using namespace lumro::test;
using lumro::bench::printTimes;
using lumro::bench::timedMs;

namespace {

// An account signed up from a chosen address (one address makes 50 in ten minutes).
TestAccount signUpFrom(const QHostAddress& from, quint16 port, const std::string& email)
{
    QTcpSocket socket;
    socket.bind(from, 0);
    socket.connectToHost(QHostAddress::LocalHost, port);
    const QByteArray body =
        QByteArray::fromStdString(Value{{"email", email}, {"password", "secret-1"}, {"returnSecureToken", true}}.dump());
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        socket.write("POST /identitytoolkit.googleapis.com/v1/accounts:signUp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    });
    const auto whole = [&] {
        const auto end = received.indexOf("\r\n\r\n");
        const auto at = received.toLower().indexOf("content-length:");
        return end >= 0 && at >= 0
            && received.size() - end - 4 >= received.mid(at + 15, received.indexOf("\r\n", at) - at - 15).trimmed().toInt();
    };
    waitUntil(whole, 30000);
    const auto json = value::parse(received.mid(received.indexOf("\r\n\r\n") + 4).toStdString());
    TestAccount a{email, {}, {}, {}};
    if (json && json->is_object()) {
        a.uid = json->value("localId", std::string());
        a.idToken = json->value("idToken", std::string());
    }
    return a;
}

std::string mood(const Value& snapshot)
{
    const Value* v = value::find(snapshot, "document");
    for (const char* step : {"fields", "state", "mapValue", "fields", "mood", "integerValue"}) {
        v = v ? value::find(*v, step) : nullptr;
    }
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A host's room, the host's listener holding its document.
struct HostedRoom {
    HostedRoom(BackendClient& client, const QString& base) : listener(base)
    {
        host = client.newAccount("host@example.com");
        made = client.post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, host.idToken).json();
        id = made.value("roomId", std::string());
        listener.auth(host.idToken);
        listener.listenDocument(1, "rooms/" + id);
        listener.next();
    }
    TestAccount host;
    Value made; // the answer: roomId, code
    std::string id;
    ListenerClient listener;
};

int joins(const QString& base, int members)
{
    BackendClient client(base);
    const quint16 port = static_cast<quint16>(QUrl(base).port());
    HostedRoom room(client, base);
    std::map<int, int> statuses;
    std::string refusal;
    std::size_t bytes = 0;
    std::vector<double> times;
    for (int i = 0; i < members; ++i) {
        const TestAccount a = signUpFrom(loopback(2 + i / 45), port, "m" + std::to_string(i) + "@example.com");
        HttpReply r;
        times.push_back(timedMs([&] {
            r = client.post(QStringLiteral("/join_room"), Value{{"displayName", "M"}, {"code", room.made["code"]}},
                a.idToken);
        }));
        ++statuses[r.status];
        if (r.status != 200) {
            refusal = r.body.toStdString();
        }
        while (room.listener.pending() > 0) {
            bytes += room.listener.next(0).dump().size();
        }
    }
    waitUntil([] { return false; }, 1000);
    while (room.listener.pending() > 0) {
        bytes += room.listener.next(0).dump().size();
    }
    const HttpReply document = client.getDocument("rooms/" + room.id, room.host.idToken);
    std::printf("%d joins:", members);
    for (const auto& [status, n] : statuses) {
        std::printf(" %d answered %d", n, status);
    }
    std::printf("%s%s\n", refusal.empty() ? "" : ", refused with ", refusal.c_str());
    printTimes("joins", times);
    std::printf("host's listener got %.2f MB; the room document is %.0f KB, %zu members\n", static_cast<double>(bytes) / 1e6,
        static_cast<double>(document.body.size()) / 1e3, document.json()["fields"]["members"]["mapValue"]["fields"].size());
    return 0;
}

int flood(const QString& base)
{
    BackendClient client(base);
    const quint16 port = static_cast<quint16>(QUrl(base).port());
    HostedRoom room(client, base);
    const TestAccount other = client.newAccount("other@example.com");
    std::vector<TestAccount> members;
    for (int i = 0; i < 48; ++i) {
        members.push_back(client.newAccount("m" + std::to_string(i) + "@example.com"));
        client.post(QStringLiteral("/join_room"), Value{{"displayName", "M"}, {"code", room.made["code"]}},
            members.back().idToken);
    }
    waitUntil([] { return false; }, 500);
    while (room.listener.pending() > 0) {
        room.listener.next(0);
    }
    std::vector<std::unique_ptr<RepeatingRequest>> attackers;
    for (int i = 0; i < 48; ++i) {
        const bool talks = i < 44;
        attackers.push_back(std::make_unique<RepeatingRequest>(loopback(2 + i % 8), port,
            lumro::bench::requestHead(talks ? "POST /add_room_transcript" : "POST /update_room_state", members[i].idToken),
            QByteArray::fromStdString((talks ? Value{{"roomId", room.id}, {"transcript", "flood"}}
                                             : Value{{"roomId", room.id}, {"updates", {{"mood", 1}}}})
                                          .dump())));
    }
    std::vector<double> updates;
    std::vector<double> reads;
    int inView = 0;
    int posted = 0;
    QElapsedTimer total;
    total.start();
    QElapsedTimer step;
    step.start();
    while (total.elapsed() < 20000) {
        if (step.elapsed() >= 500) {
            step.restart();
            const std::string line = "the host speaks " + std::to_string(++posted);
            client.post(QStringLiteral("/add_room_transcript"), Value{{"roomId", room.id}, {"transcript", line}},
                room.host.idToken);
            const HttpReply view =
                client.runQuery("rooms/" + room.id, lastByField("transcripts", "timestamp", 20), room.host.idToken);
            for (const Value& entry : view.json()) {
                inView += entry["document"]["fields"]["transcript"]["stringValue"] == line;
            }
            const std::string wanted = std::to_string(posted % 10);
            updates.push_back(timedMs([&] {
                client.post(QStringLiteral("/update_room_state"),
                    Value{{"roomId", room.id}, {"updates", {{"mood", posted % 10}}}}, room.host.idToken);
                Value s;
                do {
                    s = room.listener.next(20000);
                } while (!s.is_null() && mood(s) != wanted);
            }));
        }
        reads.push_back(timedMs([&] { client.getDocument("users/" + other.docId, other.idToken); }));
    }
    std::map<int, int> lines;
    std::map<int, int> changes;
    for (int i = 0; i < 48; ++i) {
        for (const int status : {200, 403, 429}) {
            (i < 44 ? lines : changes)[status] += attackers[i]->answersWith(status);
        }
        attackers[i]->stop();
    }
    std::printf("host's line among the last 20 just after posting it: %d of %d\n", inView, posted);
    printTimes("host's room updates to its own listener", updates);
    printTimes("another account's document reads", reads);
    std::printf("44 members' lines: %d taken, %d refused (429); 4 members' refused changes: %d answered 403, %d 429\n",
        lines[200], lines[429], changes[403], changes[429]);
    return 0;
}

int rooms(const QString& base)
{
    BackendClient client(base);
    const TestAccount host = client.newAccount("host@example.com");
    const TestAccount member = client.newAccount("member@example.com");
    const auto make = [&] {
        return client.post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, host.idToken).json();
    };
    std::vector<std::string> older;
    for (int i = 0; i < 4; ++i) {
        const Value r = make();
        older.push_back(r["roomId"]);
        client.post(QStringLiteral("/join_room"), Value{{"code", r["code"]}}, member.idToken);
    }
    const std::string tonight = make()["roomId"];
    for (const auto& id : older) {
        client.post(QStringLiteral("/update_room_state"), Value{{"roomId", id}, {"updates", {{"sceneName", "x"}}}},
            member.idToken);
    }
    make();
    const int status =
        client
            .post(QStringLiteral("/update_room_state"), Value{{"roomId", tonight}, {"updates", {{"mood", 2}}}}, host.idToken)
            .status;
    std::printf("after a member wrote to the host's 4 older rooms and the host made another: tonight's room %s "
                "(its host's next update answered %d)\n",
        status == 200 ? "goes on" : "was ended", status);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::raiseOpenFileLimit();
    const bench::AttackArgs args(app.arguments(), {QStringLiteral("--members")});
    int rc = 0;
    for (const char* mode : {"joins", "flood", "rooms"}) {
        if (!args.runs(mode)) {
            continue;
        }
        QTemporaryDir dir;
        QProcess server;
        const QString base = bench::startBackend(server, dir.filePath("data"), args.exe);
        const std::string m = mode;
        rc |= m == "joins" ? joins(base, args.option(QStringLiteral("--members"), QStringLiteral("150")).toInt())
            : m == "flood" ? flood(base)
                           : rooms(base);
        server.terminate();
        server.waitForFinished(10000);
    }
    return rc;
}
