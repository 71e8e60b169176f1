// lumro-backend as a real process against clients whose budgets outlast their connections:
// an address (or account) that reconnects brings no new share, every frame counts (pings
// too), what a listener asks the server to send counts against the one that asked, addresses
// that churn at the totals are held back, and making room never takes the listener
// connections a table of players needs. Attackers come from 127.0.0.2 on, the client that
// must stay served from 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTimer>
#include <QTemporaryDir>


#include "tests/support/backend_process.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/raw_listener.h"
#include "tests/support/reconnecting_clients.h"

using namespace lumro;
using namespace lumro::test;

namespace {

QHostAddress address(int n)
{
    return QHostAddress(QStringLiteral("127.0.%1.%2").arg(1 + n / 250).arg(1 + n % 250));
}

// What became of one listener connection: refused at once, dropped before its last message
// was answered, or served whole.
enum class Outcome { Refused, Dropped, Served };

const char* name(Outcome o)
{
    return o == Outcome::Refused ? "refused" : o == Outcome::Dropped ? "dropped" : "served";
}

// A listener connection from `from` that signs in (with a token), sends frames, then a
// message of an unknown type, whose error answer tells that everything before it was handled.
Outcome oneConnection(const QHostAddress& from, quint16 port, const std::string& token, const QByteArray& frames)
{
    FramedListener l(from, port);
    if (!waitUntil([&] { return l.upgraded() || l.refused(); }, 10000) || !l.upgraded()) {
        return Outcome::Refused;
    }
    if (!token.empty()) {
        l.auth(token);
        if (!waitUntil([&] { return l.signedIn() || l.refused(); }, 10000) || !l.signedIn()) {
            return Outcome::Dropped;
        }
    }
    l.sendFrames(frames);
    l.send(Value{{"type", "probe"}, {"targetId", "probe"}});
    const auto answered = [&] {
        return std::any_of(l.texts().begin(), l.texts().end(), [](const QByteArray& t) { return t.contains("probe"); });
    };
    waitUntil([&] { return answered() || l.refused(); }, 20000);
    return answered() ? Outcome::Served : Outcome::Dropped;
}

} // namespace

TEST(ClientBudgets, AnAddressAndAnAccountKeepTheirBudgetAcrossConnections)
{
    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    BackendClient client(server.base());
    const TestAccount account = client.newAccount("budget@example.com");
    // A document of about 900 KB, each listen of it a snapshot of that size.
    const std::string big = "users/" + account.docId + "/big/d";
    ASSERT_EQ(client.patchDocument(big, Value{{"text", {{"stringValue", std::string(900 * 1024, 'a')}}}}, account.idToken)
                  .status,
        200);
    QByteArray listens;
    for (int i = 0; i < 4; ++i) {
        listens += maskedTextFrame(Value{{"type", "listen"}, {"targetId", i}, {"document", big}});
        listens += maskedTextFrame(Value{{"type", "unlisten"}, {"targetId", i}});
    }
    struct Case {
        const char* what;
        QByteArray frames; // what each connection sends, under a connection's own share
        bool signIn;
    };
    const Case cases[] = {
        {"400 small messages a connection", maskedTextFrame(Value{{"type", "unlisten"}, {"targetId", 1}}).repeated(400), false},
        {"400 pings a connection", maskedPing().repeated(400), false},
        {"4 listens of a 900 KB document a connection", listens, true},
    };
    int from = 2;
    for (const Case& c : cases) {
        // One connection after another from one address, each sending what one may, then going.
        const QHostAddress attacker = loopback(from++);
        std::vector<Outcome> outcomes;
        std::string seen;
        for (int i = 0; i < 5; ++i) {
            outcomes.push_back(oneConnection(attacker, server.port(), c.signIn ? account.idToken : std::string(), c.frames));
            seen += std::string(name(outcomes.back())) + " ";
        }
        EXPECT_EQ(outcomes[0], Outcome::Served) << c.what << ": " << seen;
        const auto firstEnded = std::find_if(outcomes.begin(), outcomes.end(), [](Outcome o) { return o != Outcome::Served; });
        if (firstEnded == outcomes.end()) {
            ADD_FAILURE() << c.what << ": every connection brought a new share: " << seen;
            continue;
        }
        EXPECT_LE(firstEnded - outcomes.begin(), 2) << c.what << ": " << seen;
        EXPECT_TRUE(std::none_of(firstEnded, outcomes.end(), [](Outcome o) { return o == Outcome::Served; }))
            << c.what << ": the address was served again within its window: " << seen;
    }
    // What the attacks were held to is theirs: the client on 127.0.0.1 is served.
    EXPECT_LT(timedServed(server.base(), "after the budgets ran out"), servedWithinMs);
}

TEST(ClientBudgets, ReconnectingPingFloodsAreHeldBackAndNoOneWaits)
{
    raiseOpenFileLimit();
    struct Case {
        const char* what;
        int addresses;
        int connections; // of each address
    };
    const Case cases[] = {{"one address, 16 connections", 1, 16}, {"8 addresses, 4 connections each", 8, 4}};
    for (const Case& c : cases) {
        QTemporaryDir dir;
        BackendProcess server(dir.filePath("data"));
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        std::vector<std::unique_ptr<PingFlood>> flood;
        for (int a = 0; a < c.addresses; ++a) {
            flood.push_back(std::make_unique<PingFlood>(loopback(2 + a), server.port(), c.connections));
        }
        QTimer reconnect;
        QObject::connect(&reconnect, &QTimer::timeout, [&] {
            for (auto& f : flood) {
                f->keepGoing();
            }
        });
        reconnect.start(5);
        QElapsedTimer timer;
        timer.start();
        EXPECT_LT(timedServed(server.base(), c.what), servedWithinMs) << c.what << ": while the flood runs";
        waitUntil([&] { return timer.elapsed() > 6000; }, 8000);
        reconnect.stop();
        qint64 answered = 0;
        int refused = 0;
        int upgrades = 0;
        for (const auto& f : flood) {
            answered += f->received();
            refused += f->refused();
            upgrades += f->upgrades();
        }
        // Each address gets its budget's pongs in a window, however often it comes back: a few
        // KB. Without a budget across connections each connection took 1 MiB of pings before
        // it was dropped, and came back for another. A slow machine stretches the run into a
        // further window, with a budget of its own; each connection taken may also get its
        // closing frame (at most 127 bytes).
        const qint64 windows = timer.elapsed() / 10000 + 1;
        EXPECT_LT(answered, 64 * 1024 * c.addresses * windows + 127 * qint64{upgrades})
            << c.what << ": the server answered the flood's pings (" << upgrades << " connections taken, " << refused
            << " refused)";
        EXPECT_GT(refused, 0) << c.what << ": the flood's reconnects were all taken";
        EXPECT_TRUE(server.running()) << c.what;
    }
}

TEST(ClientBudgets, AddressesChurningAtTheTotalsAreHeldBack)
{
    // Under a 256-file limit the server holds 144 connections, 16 of one address: twelve
    // addresses of 16 each, opening again at once what is closed, are more than the total.
    struct Case {
        const char* what;
        bool tls;
    };
    const Case cases[] = {{"idle keep-alive connections", false}, {"idle keep-alive connections over TLS", true}};
    for (const Case& c : cases) {
        QTemporaryDir dir;
        BackendProcess server(dir.filePath("data"), QStringLiteral("127.0.0.1"),
            c.tls ? QStringList{QStringLiteral("--tls-self-signed")} : QStringList{});
        server.limitOpenFiles(256);
        ASSERT_TRUE(server.start()) << c.what << server.log().toStdString();
        std::vector<std::unique_ptr<Churn>> churn;
        for (int from = 2; from < 14; ++from) {
            churn.push_back(std::make_unique<Churn>(loopback(from), server.port(), 16, c.tls));
        }
        QTimer reconnect;
        QObject::connect(&reconnect, &QTimer::timeout, [&] {
            for (auto& ch : churn) {
                ch->keepGoing();
            }
        });
        reconnect.start(5);
        const auto answers = [&] {
            int n = 0;
            for (const auto& ch : churn) {
                n += ch->answers();
            }
            return n;
        };
        // The first round fills the total and the addresses take each other's places until
        // they hold alike; then the connections opened again are answered no more.
        waitUntil([] { return false; }, 3000);
        const int settled = answers();
        if (c.tls) {
            EXPECT_TRUE(answeredOverTls(server.port())) << c.what;
        } else {
            EXPECT_LT(timedServed(server.base(), c.what), servedWithinMs) << c.what;
        }
        waitUntil([] { return false; }, 4000);
        long open = 0;
        int reopened = 0;
        for (const auto& ch : churn) {
            open += ch->open();
            reopened += ch->reopened();
        }
        reconnect.stop();
        EXPECT_GT(open, 100) << c.what << ": the attack holds the total";
        // Without holding back, every connection closed to make room came back at once and
        // closed another: hundreds of answers a second.
        EXPECT_LT(answers() - settled, 100) << c.what << ": connections opened again were taken (" << reopened
                                            << " opened again)";
        EXPECT_TRUE(server.running()) << c.what;
    }
}

TEST(ClientBudgets, MakingRoomForListenersSparesWhatATableOfPlayersNeeds)
{
    raiseOpenFileLimit();
    QTemporaryDir dir;
    BackendProcess server(dir.filePath("data"));
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    BackendClient client(server.base());
    // A table of 10 players on one machine, each program with its one listener on the room.
    const QHostAddress table = loopback(2);
    std::vector<TestAccount> players;
    for (int i = 0; i < 10; ++i) {
        players.push_back(client.newAccount("player" + std::to_string(i) + "@example.com"));
    }
    const HttpReply made = client.post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, players[0].idToken);
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    const std::string roomId = made.json()["roomId"];
    for (std::size_t i = 1; i < players.size(); ++i) {
        ASSERT_EQ(client
                      .post(QStringLiteral("/join_room"), Value{{"displayName", "P"}, {"code", made.json()["code"]}},
                          players[i].idToken)
                      .status,
            200);
    }
    const auto joinTable = [&](const TestAccount& player) {
        auto l = std::make_unique<FramedListener>(table, server.port());
        waitUntil([&] { return l->upgraded() || l->refused(); }, 10000);
        l->auth(player.idToken);
        l->send(Value{{"type", "listen"}, {"targetId", 1}, {"document", "rooms/" + roomId}});
        waitUntil([&] { return l->texts().size() >= 2 || l->refused(); }, 10000);
        return l;
    };
    std::vector<std::unique_ptr<FramedListener>> seats;
    for (const TestAccount& p : players) {
        seats.push_back(joinTable(p));
    }
    ASSERT_TRUE(std::all_of(seats.begin(), seats.end(), [](const auto& l) { return l->signedIn(); }));

    // Beside it 200 addresses with 5 signed-in listeners each, two addresses an account: the
    // listener total less 14.
    std::vector<std::string> tokens(100);
    {
        std::vector<std::unique_ptr<SourcedRequest>> signUps;
        for (std::size_t a = 0; a < tokens.size(); ++a) {
            const QByteArray body = QByteArray::fromStdString(Value{{"email", "many" + std::to_string(a) + "@example.com"},
                {"password", "secret-1"}, {"returnSecureToken", true}}.dump());
            signUps.push_back(std::make_unique<SourcedRequest>(loopback(10 + static_cast<int>(a) / 40), server.port(),
                "POST", QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp"), body));
        }
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(signUps.begin(), signUps.end(), [](const auto& r) { return r->done(); });
        }, 120000));
        for (std::size_t a = 0; a < tokens.size(); ++a) {
            tokens[a] = signUps[a]->json().value("idToken", std::string());
            ASSERT_FALSE(tokens[a].empty()) << signUps[a]->status();
        }
    }
    std::vector<std::unique_ptr<FramedListener>> many;
    for (int a = 0; a < 200; ++a) {
        for (int i = 0; i < 5; ++i) {
            auto& l = many.emplace_back(std::make_unique<FramedListener>(address(a), server.port()));
            waitUntil([&] { return l->upgraded() || l->refused(); }, 10000);
            l->auth(tokens[static_cast<std::size_t>(a / 2)]);
        }
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(many.begin(), many.end(), [](const auto& l) { return l->signedIn() || l->refused(); });
    }, 30000));
    ASSERT_EQ(std::count_if(many.begin(), many.end(), [](const auto& l) { return l->signedIn(); }), 1000);

    // 30 more from new addresses: the last 16 find the total reached.
    std::vector<std::unique_ptr<FramedListener>> late;
    for (int i = 0; i < 30; ++i) {
        auto& l = late.emplace_back(std::make_unique<FramedListener>(address(400 + i), server.port()));
        waitUntil([&] { return l->upgraded() || l->refused(); }, 10000);
    }
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(std::count_if(late.begin(), late.end(), [](const auto& l) { return l->upgraded() && !l->refused(); }), 30)
        << "room was made from the addresses holding more than they need";
    EXPECT_EQ(std::count_if(seats.begin(), seats.end(), [](const auto& l) { return l->signedIn(); }), 10)
        << "the table lost listener connections to make room";
    // A player whose program reconnects finds its place again.
    seats.back() = nullptr;
    waitUntil([] { return false; }, 300);
    seats.back() = joinTable(players.back());
    EXPECT_TRUE(seats.back()->signedIn()) << "a player of the table cannot come back";
    EXPECT_LT(timedServed(server.base(), "beside the full listener total"), servedWithinMs);
}
