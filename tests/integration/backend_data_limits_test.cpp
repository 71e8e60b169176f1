// lumro-backend as a real process against clients that send or ask for much data: bodies of
// many keys, pages of large documents, rooms and transcript lines made without end, and heavy
// writes. Attackers come from 127.0.0.2 and up, the player who must stay served from
// 127.0.0.1: while and after each attack it signs in, reads and gets a room update in its
// usual time, and the server's memory stays bounded.
//
// The bounds on time are far above what the server takes (a few ms) and far below what the
// attacks took before these limits (seconds), so that a loaded machine does not fail them.
#include <gtest/gtest.h>

#include <algorithm>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "backend/document_store.h"
#include "tests/support/backend_process.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/repeating_request.h"

using namespace lumro;
using namespace lumro::test;

namespace {

constexpr qint64 kReadBoundMs = 1500;   // a read, a room update reaching the listener
constexpr qint64 kSignInBoundMs = 5000; // a sign-in, whose password hash takes its own time

std::string documentName(const std::string& path)
{
    return "projects/lumro-local/databases/(default)/documents/" + path;
}

// The player on 127.0.0.1: an account with a room of its own and a listener on it. Each round
// it signs in, reads its user document and changes the room's mood, timing each step.
class Victim {
public:
    explicit Victim(const QString& base) : _client(base), _listener(base)
    {
        static int victims = 0;
        _email = "victim" + std::to_string(++victims) + "@example.com";
        const HttpReply up = _client.signUp(_email, "secret-1");
        EXPECT_EQ(up.status, 200) << up.body.toStdString();
        _token = up.json().value("idToken", "");
        _docId = _client.userDocId(_token);
        const HttpReply made = _client.post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, _token);
        EXPECT_EQ(made.status, 200) << made.body.toStdString();
        _roomId = made.json().value("roomId", "");
        EXPECT_EQ(_listener.auth(_token)["type"], "auth");
        _listener.listenDocument(1, "rooms/" + _roomId);
        EXPECT_EQ(_listener.next()["exists"], true);
    }

    // One round; false (with a failure recorded) when a step did not work.
    bool round()
    {
        QElapsedTimer timer;
        timer.start();
        const HttpReply in = _client.signIn(_email, "secret-1");
        longestSignInMs = std::max(longestSignInMs, timer.elapsed());
        EXPECT_EQ(in.status, 200) << "sign-in: " << in.body.toStdString();
        timer.restart();
        const HttpReply read = _client.getDocument("users/" + _docId, _token);
        longestReadMs = std::max(longestReadMs, timer.elapsed());
        EXPECT_EQ(read.status, 200) << "read: " << read.body.toStdString();
        timer.restart();
        const int mood = ++_mood % 10;
        const HttpReply update = _client.post(QStringLiteral("/update_room_state"),
            Value{{"roomId", _roomId}, {"updates", {{"mood", mood}}}}, _token);
        EXPECT_EQ(update.status, 200) << "room update: " << update.body.toStdString();
        const Value snapshot = _listener.next(20000);
        longestReadMs = std::max(longestReadMs, timer.elapsed());
        const Value* state = value::find(snapshot, "document");
        for (const char* step : {"fields", "state", "mapValue", "fields", "mood", "integerValue"}) {
            state = state ? value::find(*state, step) : nullptr;
        }
        EXPECT_TRUE(state && *state == std::to_string(mood)) << "room update: " << snapshot.dump().substr(0, 300);
        ++rounds;
        return in.status == 200 && read.status == 200 && update.status == 200 && state && *state == std::to_string(mood);
    }

    // Rounds for the while (at least one), the server's memory sampled after each.
    void roundsFor(int whileMs, qint64 pid)
    {
        QElapsedTimer timer;
        timer.start();
        do {
            if (!round()) {
                return;
            }
            mostMb = std::max(mostMb, residentMb(pid));
        } while (timer.elapsed() < whileMs);
    }

    void expectServedInTime(const std::string& what) const
    {
        EXPECT_GT(rounds, 0) << what;
        EXPECT_LT(longestReadMs, kReadBoundMs) << what << ": the longest read or room update";
        EXPECT_LT(longestSignInMs, kSignInBoundMs) << what << ": the longest sign-in";
    }

    qint64 longestReadMs = 0;
    qint64 longestSignInMs = 0;
    double mostMb = 0;
    int rounds = 0;
    [[nodiscard]] const std::string& roomId() const { return _roomId; }
    [[nodiscard]] const std::string& token() const { return _token; }
    BackendClient& client() { return _client; }

private:
    BackendClient _client;
    ListenerClient _listener;
    std::string _email;
    std::string _token;
    std::string _docId;
    std::string _roomId;
    int _mood = 0;
};

class DataLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.log().toStdString();
        client = std::make_unique<BackendClient>(server.base());
    }

    TestAccount newAccount(const std::string& name)
    {
        TestAccount a = client->newAccount(name + std::to_string(++_accounts) + "@example.com");
        EXPECT_FALSE(a.docId.empty()) << a.email;
        return a;
    }
    // A request line and headers for a RepeatingRequest.
    static QByteArray head(const QByteArray& requestLine, const std::string& idToken = {})
    {
        QByteArray h = requestLine + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json";
        if (!idToken.empty()) {
            h += "\r\nAuthorization: Bearer " + QByteArray::fromStdString(idToken);
        }
        return h;
    }
    static QByteArray documents(const std::string& rest = {})
    {
        return "/v1/projects/lumro-local/databases/(default)/documents" + QByteArray::fromStdString(rest);
    }
    HttpReply commit(const Value& writes, const std::string& idToken)
    {
        return client->post(BackendClient::documentsRoot() + ":commit", Value{{"writes", writes}}, idToken);
    }
    // Attackers run while the victim goes round for the while; then they stop.
    void underAttack(Victim& victim, std::vector<std::unique_ptr<RepeatingRequest>>& attackers, int whileMs)
    {
        ASSERT_TRUE(waitUntil(
            [&] { return std::all_of(attackers.begin(), attackers.end(), [](const auto& a) { return a->answers() > 0; }); },
            30000))
            << "every attacker is answered";
        victim.roundsFor(whileMs, server.pid());
        for (auto& a : attackers) {
            a->stop();
        }
    }

    QTemporaryDir dir;
    BackendProcess server{dir.filePath("data")};
    std::unique_ptr<BackendClient> client;
    int _accounts = 0;
};

// An object of 95,000 keys: 1,009 KiB, under the body bound.
QByteArray keyBomb()
{
    QByteArray out = "{";
    for (int i = 0; i < 95000; ++i) {
        out += (i == 0 ? "\"" : ",\"") + QByteArray::number(i, 36).rightJustified(6, '_') + "\":0";
    }
    return out + "}";
}

} // namespace

TEST_F(DataLimits, BodiesOfManyKeysOrValuesAreReadInLinearTimeOrRefusedBeforeTheyAreBuilt)
{
    const TestAccount attacker = newAccount("bomb");
    Victim victim(server.base());
    const QByteArray bomb = keyBomb();
    ASSERT_GT(bomb.size(), 1000 * 1024);
    ASSERT_LT(bomb.size(), 1024 * 1024);
    std::string many = "[0";
    for (int i = 0; i < 300000; ++i) {
        many += ",0";
    }
    many += "]";

    // Without a token a room function reads no body; with one, a body this large is read once.
    std::vector<std::unique_ptr<RepeatingRequest>> attackers;
    attackers.push_back(std::make_unique<RepeatingRequest>(loopback(2), server.port(), head("POST /create_room"), bomb));
    attackers.push_back(std::make_unique<RepeatingRequest>(loopback(3), server.port(),
        head("POST " + documents(":commit"), attacker.idToken), bomb));
    attackers.push_back(std::make_unique<RepeatingRequest>(loopback(4), server.port(),
        head("POST /create_room", attacker.idToken), bomb));
    attackers.push_back(std::make_unique<RepeatingRequest>(loopback(5), server.port(),
        head("POST " + documents(":commit"), attacker.idToken), QByteArray::fromStdString(many)));
    underAttack(victim, attackers, 6000);
    victim.expectServedInTime("under bodies of 95,000 keys and of 300,000 values");
    EXPECT_EQ(attackers[0]->answers(), attackers[0]->answersWith(401)) << "no token, no reading";
    EXPECT_EQ(attackers[1]->answers(), attackers[1]->answersWith(400)) << "no writes in it";
    // Its keys are none of a room's: each makes a plain room, up to the account's share.
    EXPECT_EQ(attackers[2]->answers(), attackers[2]->answersWith(200) + attackers[2]->answersWith(429));
    EXPECT_LE(attackers[2]->answersWith(200), 10);
    EXPECT_EQ(attackers[3]->answers(), attackers[3]->answersWith(400)) << "more values than a body may hold";
    // 1 MiB bodies of small values, parsed in a few ms each, hold no memory after their answer.
    EXPECT_LT(victim.mostMb, 200.0);

    const HttpReply tooMany = client->send("POST", BackendClient::documentsRoot() + ":commit",
        QByteArray::fromStdString(many), BackendClient::bearer(attacker.idToken));
    EXPECT_EQ(tooMany.status, 400);
    EXPECT_EQ(tooMany.json()["error"]["message"], "The body holds more than 100,000 values.");
    Victim after(server.base());
    EXPECT_TRUE(after.round());
    after.expectServedInTime("after the bodies");
}

TEST_F(DataLimits, PagesAndQueriesOfLargeDocumentsAreBoundedInBytes)
{
    const TestAccount attacker = newAccount("pages");
    const std::string collection = "users/" + attacker.docId + "/big";
    constexpr int kDocuments = 100;
    for (int i = 0; i < kDocuments; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "d%03d", i);
        const Value fields{{"n", {{"integerValue", std::to_string(i)}}},
            {"s", {{"stringValue", std::string(1000 * 1000, static_cast<char>('a' + i % 26))}}}};
        ASSERT_EQ(client->patchDocument(collection + "/" + id, fields, attacker.idToken).status, 200) << i;
    }
    Victim victim(server.base());
    const double before = residentMb(server.pid());

    // Each asks for the whole collection, 100 MB, again and again.
    std::vector<std::unique_ptr<RepeatingRequest>> attackers;
    for (int i = 0; i < 4; ++i) {
        attackers.push_back(std::make_unique<RepeatingRequest>(loopback(2 + i), server.port(),
            head("GET " + documents("/" + collection), attacker.idToken), QByteArray()));
    }
    underAttack(victim, attackers, 6000);
    victim.expectServedInTime("while pages of large documents are read");
    for (const auto& a : attackers) {
        EXPECT_EQ(a->answers(), a->answersWith(200));
        // The bytes count the answer under way too (one at a time), which weighs more the fewer
        // answers a loaded machine gave.
        EXPECT_GT(a->answers(), 0);
        EXPECT_LT(a->bytesReceived(), (a->answers() + 1) * static_cast<qint64>(backend::kMaxPageBytes + 4096))
            << "a page ends at its byte budget";
    }
    // Four answers of 1 MiB under way, against 330 MB for each before.
    EXPECT_LT(victim.mostMb, before + 120) << "from " << before << " MB";

    // The pages hold every document once, in order.
    int seen = 0;
    std::string token;
    for (int pages = 0; pages < 200; ++pages) {
        const HttpReply page = client->send("GET",
            BackendClient::documentsRoot() + "/" + QString::fromStdString(collection)
                + (token.empty() ? QString() : "?pageToken=" + QString::fromStdString(token)),
            {}, BackendClient::bearer(attacker.idToken));
        ASSERT_EQ(page.status, 200);
        ASSERT_LT(page.body.size(), backend::kMaxPageBytes + 4096);
        const Value body = page.json();
        for (const auto& d : body["documents"]) {
            ASSERT_EQ(d["fields"]["n"]["integerValue"], std::to_string(seen++));
        }
        token = body.value("nextPageToken", "");
        if (token.empty()) {
            break;
        }
    }
    EXPECT_EQ(seen, kDocuments);

    // A query reads the whole collection to order it (by the large field, or by a field whose
    // name SQLite's paths cannot hold, which parses every document): 100 MB a query before.
    const auto queryBy = [&](int n, const std::string& field) {
        const Value q{{"structuredQuery", lastByField("big", field, 1)}};
        return std::make_unique<RepeatingRequest>(loopback(10 + n), server.port(),
            head("POST " + documents("/users/" + attacker.docId + ":runQuery"), attacker.idToken),
            QByteArray::fromStdString(q.dump()));
    };
    attackers.clear();
    for (int i = 0; i < 4; ++i) {
        attackers.push_back(queryBy(i, i % 2 == 0 ? "s" : "`q\\\"`"));
    }
    Victim queried(server.base());
    underAttack(queried, attackers, 6000);
    queried.expectServedInTime("while queries read a collection of large documents");
    for (const auto& a : attackers) {
        EXPECT_EQ(a->answers(), a->answersWith(400)) << "a query of more than its share of bytes to read";
    }
    // A listener's query is refused as well, and its connection goes on.
    ListenerClient listener(server.base());
    EXPECT_EQ(listener.auth(attacker.idToken)["type"], "auth");
    listener.listenQuery(7, "users/" + attacker.docId, lastByField("big", "s", 1));
    const Value refused = listener.next();
    EXPECT_EQ(refused["code"], "invalid-argument") << refused.dump().substr(0, 300);
    listener.listenDocument(8, "users/" + attacker.docId);
    EXPECT_EQ(listener.next()["targetId"], 8);
    EXPECT_TRUE(Victim(server.base()).round());
}

TEST_F(DataLimits, RoomsAndTranscriptLinesOfOneAccountStayBoundedAndRoomsInUseGoOn)
{
    Victim victim(server.base());
    const TestAccount host = newAccount("host");
    const TestAccount guest = newAccount("guest");
    // Rooms the host's program made and left open, then the one in use.
    std::vector<std::string> idle;
    for (int i = 0; i < 5; ++i) {
        const HttpReply made = client->post(QStringLiteral("/create_room"), Value{{"displayName", "Host"}}, host.idToken);
        ASSERT_EQ(made.status, 200);
        idle.push_back(made.json()["roomId"]);
    }
    const HttpReply tonight = client->post(QStringLiteral("/create_room"), Value{{"displayName", "Host"}}, host.idToken);
    ASSERT_EQ(tonight.status, 200);
    const std::string used = tonight.json()["roomId"];
    const Value code = tonight.json()["code"];
    ASSERT_EQ(client->post(QStringLiteral("/join_room"), Value{{"displayName", "Guest"}, {"code", code}}, guest.idToken)
                  .status,
        200);
    ListenerClient guestListener(server.base());
    ASSERT_EQ(guestListener.auth(guest.idToken)["type"], "auth");
    guestListener.listenDocument(1, "rooms/" + used);
    ASSERT_EQ(guestListener.next()["exists"], true);

    // The host's account makes rooms as fast as it can, and three members post the longest
    // lines as fast as they can.
    std::vector<TestAccount> talkers{guest, newAccount("talker"), newAccount("talker")};
    for (std::size_t i = 1; i < talkers.size(); ++i) {
        ASSERT_EQ(client->post(QStringLiteral("/join_room"), Value{{"displayName", "T"}, {"code", code}}, talkers[i].idToken)
                      .status,
            200);
    }
    std::vector<std::unique_ptr<RepeatingRequest>> attackers;
    attackers.push_back(std::make_unique<RepeatingRequest>(loopback(2), server.port(),
        head("POST /create_room", host.idToken), R"({"displayName": "Host"})"));
    const std::string line(2000, 'w');
    for (std::size_t i = 0; i < talkers.size(); ++i) {
        attackers.push_back(std::make_unique<RepeatingRequest>(loopback(3 + static_cast<int>(i)), server.port(),
            head("POST /add_room_transcript", talkers[i].idToken),
            QByteArray::fromStdString(Value{{"roomId", used}, {"transcript", line}}.dump())));
    }
    QElapsedTimer attack;
    attack.start();
    underAttack(victim, attackers, 5000);
    const qint64 windows = attack.elapsed() / 10000 + 1; // of the room's lines, 10 s each
    victim.expectServedInTime("while rooms and lines are made without end");
    EXPECT_EQ(attackers[0]->answersWith(200), 4) << "an account makes 10 rooms in ten minutes";
    EXPECT_EQ(attackers[0]->answers(), attackers[0]->answersWith(200) + attackers[0]->answersWith(429));
    std::size_t lines = 0;
    for (std::size_t i = 1; i < attackers.size(); ++i) {
        lines += attackers[i]->answersWith(200);
        EXPECT_EQ(attackers[i]->answers(), attackers[i]->answersWith(200) + attackers[i]->answersWith(429));
    }
    EXPECT_GE(lines, 19u);
    EXPECT_LE(lines, 19u * windows) << "the members' lines a room takes in 10 s";

    // The room kept them all; the app's last 20 are there.
    const HttpReply kept = client->runQuery("rooms/" + used,
        Value{{"from", Value::array({Value{{"collectionId", "transcripts"}}})},
            {"orderBy", Value::array({Value{{"field", {{"fieldPath", "timestamp"}}}}})}},
        guest.idToken);
    ASSERT_EQ(kept.status, 200) << kept.body.left(300).toStdString();
    EXPECT_EQ(kept.json().size(), lines);
    EXPECT_EQ(client->runQuery("rooms/" + used, lastByField("transcripts", "timestamp", 20), guest.idToken).json().size(),
        std::min<std::size_t>(lines, 20));

    // The rooms the host made within the hour are in use: none was ended to make room.
    for (const auto& id : idle) {
        const HttpReply room = client->getDocument("rooms/" + id, host.idToken);
        EXPECT_EQ(room.json()["fields"]["ended"]["booleanValue"], false) << id;
    }
    ASSERT_EQ(client
                  ->post(QStringLiteral("/update_room_state"), Value{{"roomId", used}, {"updates", {{"mood", 4}}}},
                      host.idToken)
                  .status,
        200);
    Value snapshot;
    ASSERT_TRUE(waitUntil([&] {
        snapshot = guestListener.next(1000);
        return snapshot.is_null()
            || snapshot["document"]["fields"]["state"]["mapValue"]["fields"]["mood"]["integerValue"] == "4";
    }));
    EXPECT_FALSE(snapshot.is_null()) << "the room in use goes on";
    EXPECT_EQ(snapshot["document"]["fields"]["ended"]["booleanValue"], false);
    EXPECT_TRUE(victim.round());
}

TEST_F(DataLimits, MembersFloodingLinesAndRefusedChangesLeaveTheHostsLinesInViewAndTheHostServed)
{
    Victim victim(server.base());
    const TestAccount host = newAccount("host");
    const HttpReply made = client->post(QStringLiteral("/create_room"), Value{{"displayName", "Gm"}}, host.idToken);
    ASSERT_EQ(made.status, 200);
    const std::string roomId = made.json()["roomId"];
    ListenerClient hostListener(server.base());
    ASSERT_EQ(hostListener.auth(host.idToken)["type"], "auth");
    hostListener.listenDocument(1, "rooms/" + roomId);
    ASSERT_EQ(hostListener.next()["exists"], true);
    // 48 members from other machines: 44 post lines as fast as they can, 4 send changes they
    // may not make (they have no control) as fast as they can.
    std::vector<TestAccount> members;
    for (int i = 0; i < 48; ++i) {
        members.push_back(newAccount("member"));
        ASSERT_EQ(client
                      ->post(QStringLiteral("/join_room"), Value{{"displayName", "M"}, {"code", made.json()["code"]}},
                          members.back().idToken)
                      .status,
            200);
    }
    std::vector<std::unique_ptr<RepeatingRequest>> attackers;
    QElapsedTimer attack;
    attack.start();
    for (int i = 0; i < 48; ++i) {
        const bool talks = i < 44;
        attackers.push_back(std::make_unique<RepeatingRequest>(loopback(2 + i % 8), server.port(),
            head(talks ? "POST /add_room_transcript" : "POST /update_room_state", members[i].idToken),
            QByteArray::fromStdString((talks ? Value{{"roomId", roomId}, {"transcript", "flood"}}
                                             : Value{{"roomId", roomId}, {"updates", {{"mood", 1}}}})
                                          .dump())));
    }
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(attackers.begin(), attackers.end(), [](const auto& a) { return a->answers() > 0; }); },
        30000));

    // The host speaks and changes the room; another room's host is served meanwhile.
    int inView = 0;
    qint64 longestUpdateMs = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string line = "the host speaks " + std::to_string(i);
        ASSERT_EQ(client
                      ->post(QStringLiteral("/add_room_transcript"), Value{{"roomId", roomId}, {"transcript", line}},
                          host.idToken)
                      .status,
            200);
        const HttpReply view =
            client->runQuery("rooms/" + roomId, lastByField("transcripts", "timestamp", 20), host.idToken);
        for (const Value& entry : view.json()) {
            inView += entry["document"]["fields"]["transcript"]["stringValue"] == line;
        }
        QElapsedTimer update;
        update.start();
        ASSERT_EQ(client
                      ->post(QStringLiteral("/update_room_state"), Value{{"roomId", roomId}, {"updates", {{"mood", i}}}},
                          host.idToken)
                      .status,
            200);
        // The members' joins came before.
        Value snapshot;
        do {
            snapshot = hostListener.next(20000);
        } while (!snapshot.is_null()
            && snapshot["document"]["fields"]["state"]["mapValue"]["fields"]["mood"]["integerValue"] != std::to_string(i));
        longestUpdateMs = std::max(longestUpdateMs, update.elapsed());
        EXPECT_FALSE(snapshot.is_null()) << "the host's update reaches its listener";
        EXPECT_TRUE(victim.round());
    }
    const qint64 windows = attack.elapsed() / 10000 + 1; // of 10 s
    for (auto& a : attackers) {
        a->stop();
    }
    EXPECT_EQ(inView, 10) << "the host's line among the last 20 just after it was posted";
    EXPECT_LT(longestUpdateMs, kReadBoundMs) << "the host's update to its own listener";
    victim.expectServedInTime("while a room's members flood it");
    int lines = 0;
    for (int i = 0; i < 44; ++i) {
        lines += attackers[i]->answersWith(200);
        EXPECT_EQ(attackers[i]->answers(), attackers[i]->answersWith(200) + attackers[i]->answersWith(429));
    }
    EXPECT_LE(lines, 19 * windows) << "the members' lines a room takes in 10 s";
    for (int i = 44; i < 48; ++i) {
        EXPECT_LE(attackers[i]->answersWith(403), 20 * windows) << "the changes an account may ask for in 10 s";
        EXPECT_GT(attackers[i]->answersWith(429), 0);
        EXPECT_EQ(attackers[i]->answers(), attackers[i]->answersWith(403) + attackers[i]->answersWith(429));
    }
}

TEST_F(DataLimits, HeavyWritesAreBoundedAndLeaveOthersServed)
{
    const TestAccount attacker = newAccount("writer");
    const std::string folder = "users/" + attacker.docId;
    const auto manyWrites = [&](int n) {
        Value writes = Value::array();
        for (int i = 0; i < n; ++i) {
            writes.push_back(Value{{"update",
                {{"name", documentName(folder + "/w/d" + std::to_string(i))},
                    {"fields", {{"n", {{"integerValue", "1"}}}}}}}});
        }
        return Value{{"writes", writes}};
    };
    const auto manyFields = [](int n) {
        Value fields = Value::object();
        for (int i = 0; i < n; ++i) {
            fields["f" + std::to_string(i)] = Value{{"integerValue", "1"}};
        }
        return fields;
    };
    Victim victim(server.base());

    std::vector<std::unique_ptr<RepeatingRequest>> attackers;
    for (int i = 0; i < 2; ++i) {
        attackers.push_back(std::make_unique<RepeatingRequest>(loopback(2 + i), server.port(),
            head("POST " + documents(":commit"), attacker.idToken), QByteArray::fromStdString(manyWrites(6000).dump())));
        attackers.push_back(std::make_unique<RepeatingRequest>(loopback(4 + i), server.port(),
            head("PATCH " + documents("/" + folder + "/wide/d" + std::to_string(i)), attacker.idToken),
            QByteArray::fromStdString(Value{{"fields", manyFields(20000)}}.dump())));
    }
    underAttack(victim, attackers, 6000);
    victim.expectServedInTime("under heavy writes");
    for (std::size_t i = 0; i < attackers.size(); i += 2) {
        EXPECT_EQ(attackers[i]->answers(), attackers[i]->answersWith(400)) << "6,000 writes in one commit";
        EXPECT_EQ(attackers[i + 1]->answers(), attackers[i + 1]->answersWith(200)) << "20,000 fields fit";
    }
    EXPECT_LT(victim.mostMb, 200.0);

    // What one commit or document may hold; what the program writes is far below.
    const Value large{{"s", {{"stringValue", std::string(1000 * 1000, 'x')}}}};
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_EQ(client->patchDocument(folder + "/large/" + id, large, attacker.idToken).status, 200);
    }
    Value masked = Value::array();
    for (const char* id : {"a", "b", "c"}) {
        masked.push_back(Value{
            {"update", {{"name", documentName(folder + "/large/" + id)}, {"fields", {{"t", {{"stringValue", "x"}}}}}}},
            {"updateMask", {{"fieldPaths", Value::array({"t"})}}}});
    }
    struct Case {
        const char* what;
        HttpReply reply;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"500 writes", client->post(BackendClient::documentsRoot() + ":commit", manyWrites(500), attacker.idToken), 200, ""},
        {"501 writes", client->post(BackendClient::documentsRoot() + ":commit", manyWrites(501), attacker.idToken), 400,
            "A commit holds at most 500 writes; this one holds 501."},
        {"20,001 fields", client->patchDocument(folder + "/wide/over", manyFields(20001), attacker.idToken), 400,
            "cannot be written because it holds 20,001 fields, more than the 20,000 allowed."},
        {"masked writes to three documents of 1 MB", commit(masked, attacker.idToken), 400,
            "A commit may read and write at most 4,194,304 bytes of documents."},
        {"the same to two of them", commit(Value::array({masked[0], masked[1]}), attacker.idToken), 200, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body.left(300).toStdString();
        if (c.status != 200) {
            const std::string message = c.reply.json()["error"]["message"];
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        }
    }
    EXPECT_TRUE(Victim(server.base()).round());
}
