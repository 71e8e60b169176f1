/*
 * Checks what ListenerHub sends to its connections when documents change, when access ends and
 * when a client falls behind. No network is involved: tests pass message text to hub.receive(),
 * and the callback given to hub.open() parses each reply into a queue that the test empties.
 * Writes go straight to the store, and the hub turns them into snapshots or errors for the targets
 * concerned. The store, the accounts and the hub share one clock, nowMs, which tests move by hand.
 * Some tests also collect the work the hub puts off through deferWith() and run it one step at a
 * time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "backend/access_rules.h"
#include "backend/listener_hub.h"
#include "backend/sqlite_db.h"
#include "backend/wire_format.h"

using namespace lumro;
using namespace lumro::backend;

namespace {

// Members are built in the order declared and each service takes references to earlier ones, so
// the database must stay first and the hub last.
struct Hub : ::testing::Test {
    // In milliseconds, this is 2023-11-14T22:13:20Z, which the readTime test relies on.
    std::int64_t nowMs = 1'700'000'000'000;
    Database db{":memory:"};
    // The store's clock counts in microseconds, hence the factor of 1000; the accounts and the hub
    // take milliseconds.
    DocumentStore store{db, [this] { return nowMs * 1000; }};
    AccountService accounts{db, TokenSigner(), [this] { return nowMs; }, PasswordCost::minimal(), "lumro-local"};
    AccessRules rules{accounts, store};
    ListenerHub hub{store, accounts, rules, "lumro-local", [this] { return nowMs; }};

    // The callbacks given to the hub keep a raw pointer to the Client, so it lives on the heap at
    // a fixed address and has to exist for as long as the hub may send to it.
    struct Client {
        int id = 0;
        std::deque<Value> received;
        std::size_t unsent = 0;          // what its socket holds unsent, for connectWithSocket
        std::vector<std::string> closed; // why the hub closed it
        Value take()
        {
            // front() on an empty deque is undefined, so a missing message comes back as an empty
            // Value.
            if (received.empty()) {
                return Value();
            }
            Value v = received.front();
            received.pop_front();
            return v;
        }
    };

    // Opens a connection and signs it in. The reply to the sign-in is taken off the queue here, so
    // the first take() in a test sees the answer to the test's own request.
    std::unique_ptr<Client> connect(const std::string& idToken)
    {
        auto c = std::make_unique<Client>();
        Client* raw = c.get();
        c->id = hub.open([raw](const std::string& text) { raw->received.push_back(Value::parse(text)); });
        hub.receive(c->id, Value{{"type", "auth"}, {"idToken", idToken}}.dump());
        EXPECT_EQ(c->take()["type"], "auth");
        return c;
    }
    // A client whose socket says how much it holds unsent, and who is told when it is closed.
    std::unique_ptr<Client> connectWithSocket(const std::string& idToken)
    {
        auto c = std::make_unique<Client>();
        Client* raw = c.get();
        c->id = hub.open([raw](const std::string& text) { raw->received.push_back(Value::parse(text)); }, "10.0.0.1",
            [raw](const std::string& reason) { raw->closed.push_back(reason); }, [raw] { return raw->unsent; });
        hub.receive(c->id, Value{{"type", "auth"}, {"idToken", idToken}}.dump());
        EXPECT_EQ(c->take()["type"], "auth");
        return c;
    }
    void listenDoc(Client& c, int target, const std::string& path)
    {
        hub.receive(c.id, Value{{"type", "listen"}, {"targetId", target}, {"document", path}}.dump());
    }
    // Listens to the last two transcripts of a room by timestamp. With timestamps 1, 2 and 3
    // stored, the snapshot holds 2 and 3, in ascending order.
    void listenTranscripts(Client& c, int target, const std::string& roomId)
    {
        const Value sq{{"from", Value::array({Value{{"collectionId", "transcripts"}}})},
            {"orderBy", Value::array({Value{{"field", {{"fieldPath", "timestamp"}}}}})}, {"limitToLast", 2}};
        hub.receive(c.id,
            Value{{"type", "listen"}, {"targetId", target},
                {"query", {{"parent", "rooms/" + roomId}, {"structuredQuery", sq}}}}
                .dump());
    }
    static Value plain(const Value& snapshot) { return fromTypedFields(snapshot["document"]["fields"]); }
    static std::vector<Value> texts(const Value& snapshot)
    {
        std::vector<Value> out;
        for (const auto& d : snapshot["documents"]) {
            out.push_back(fromTypedFields(d["fields"])["text"]);
        }
        return out;
    }
};

} // namespace

TEST_F(Hub, DocumentListenersGetTheStateAtOnceThenEachChangeInOrder)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const std::string path = "users/" + ann.account.uid + "/preferences/scenes";
    auto c = connect(ann.idToken);

    listenDoc(*c, 1, path);
    // A document that does not exist still gets a first snapshot, with its full name and exists
    // set to false.
    const Value first = c->take();
    EXPECT_EQ(first["type"], "snapshot");
    EXPECT_EQ(first["targetId"], 1);
    EXPECT_EQ(first["exists"], false);
    EXPECT_EQ(first["name"], "projects/lumro-local/databases/(default)/documents/" + path);

    for (int i = 1; i <= 3; ++i) {
        store.set(path, toTypedFields(Value{{"n", i}}));
    }
    store.remove(path);
    // The three writes and the removal were all made before anything was read, so four separate
    // messages show that changes are not merged while the client keeps up.
    for (int i = 1; i <= 3; ++i) {
        const Value s = c->take();
        EXPECT_EQ(s["exists"], true);
        EXPECT_EQ(plain(s)["n"], i);
    }
    EXPECT_EQ(c->take()["exists"], false);
    EXPECT_TRUE(c->received.empty());

    hub.receive(c->id, Value{{"type", "unlisten"}, {"targetId", 1}}.dump());
    store.set(path, toTypedFields(Value{{"n", 4}}));
    // The write after unlisten must leave the queue empty.
    EXPECT_TRUE(c->received.empty());
}

TEST_F(Hub, EverySnapshotTellsTheBackendsTimeItWentOutAt)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const std::string path = "users/" + ann.account.uid + "/preferences/scenes";
    auto c = connect(ann.idToken);
    listenDoc(*c, 1, path);
    EXPECT_EQ(c->take()["readTime"], "2023-11-14T22:13:20Z");
    nowMs += 1500;
    store.set(path, toTypedFields(Value{{"n", 1}}));
    // The clock moved by 1500 ms, so 22:13:20 becomes 22:13:21.500, and the fraction appears only
    // when there is one.
    EXPECT_EQ(c->take()["readTime"], "2023-11-14T22:13:21.500Z");
}

TEST_F(Hub, OtherAccountsDocumentsAndForeignRoomsAreRefused)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const Session bob = accounts.signUp("bob@example.com", "secret1");
    // Ann is the only member of the room, so Bob has an account but no right to read it.
    store.set("rooms/r1", toTypedFields(Value{{"members", {{ann.account.uid, {{"role", "host"}}}}}}));
    auto c = connect(bob.idToken);

    // A room that exists and one that does not are refused with the same code, so the answer does
    // not tell Bob which rooms there are.
    const std::string targets[] = {"users/" + ann.account.uid + "/preferences/scenes",
        "users/" + accounts.userDocId(ann.account.uid) + "/sessions/s1", "rooms/r1", "rooms/missing", "anything/else"};
    int id = 0;
    for (const auto& t : targets) {
        listenDoc(*c, ++id, t);
        const Value m = c->take();
        EXPECT_EQ(m["type"], "error") << t;
        EXPECT_EQ(m["targetId"], id);
        EXPECT_EQ(m["code"], "permission-denied") << t;
    }
    // The transcripts query is refused on the same grounds as the room document itself.
    listenTranscripts(*c, 99, "r1");
    EXPECT_EQ(c->take()["code"], "permission-denied");

    // Unauthenticated connections read nothing, not even the catalogue.
    auto anonymous = std::make_unique<Client>();
    Client* raw = anonymous.get();
    // This connection is opened by hand because connect() would sign it in.
    anonymous->id = hub.open([raw](const std::string& text) { raw->received.push_back(Value::parse(text)); });
    listenDoc(*anonymous, 1, "lumro-music/row-00001");
    EXPECT_EQ(anonymous->take()["code"], "permission-denied");
}

TEST_F(Hub, RoomTranscriptQueriesFollowChangesAndEndWhenTheMemberLeaves)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    store.set("rooms/r1", toTypedFields(Value{{"members", {{ann.account.uid, {{"role", "host"}}}}}}));
    auto c = connect(ann.idToken);
    listenTranscripts(*c, 7, "r1");
    // A query without results is answered too, with an empty list, so the client knows that it has
    // been served.
    EXPECT_EQ(texts(c->take()), std::vector<Value>{});

    for (int i = 1; i <= 3; ++i) {
        store.set("rooms/r1/transcripts/t" + std::to_string(i),
            toTypedFields(Value{{"text", "line " + std::to_string(i)}, {"timestamp", i}}));
    }
    EXPECT_EQ(texts(c->take()), (std::vector<Value>{"line 1"}));
    EXPECT_EQ(texts(c->take()), (std::vector<Value>{"line 1", "line 2"}));
    // The third line pushes the first out of the window of two.
    EXPECT_EQ(texts(c->take()), (std::vector<Value>{"line 2", "line 3"}));
    // A write to another collection or a change outside the last two sends nothing.
    store.set("rooms/r2/transcripts/x", toTypedFields(Value{{"text", "elsewhere"}, {"timestamp", 9}}));
    // The transcript in the other room has timestamp 9 and would enter the window if the parent
    // path were ignored.
    EXPECT_TRUE(c->received.empty());

    // Taking Ann out of the member list touches no transcript, yet it must end the target at once.
    // The write to t4 afterwards shows that the target is gone and not just silent.
    store.set("rooms/r1", toTypedFields(Value{{"members", Value::object()}}));
    const Value m = c->take();
    EXPECT_EQ(m["type"], "error");
    EXPECT_EQ(m["targetId"], 7);
    EXPECT_EQ(m["code"], "permission-denied");
    store.set("rooms/r1/transcripts/t4", toTypedFields(Value{{"text", "line 4"}, {"timestamp", 4}}));
    EXPECT_TRUE(c->received.empty());
}

TEST_F(Hub, ListenersEndWhenTheTokenExpiresAndBadRequestsAreAnswered)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const std::string path = "users/" + ann.account.uid;
    auto c = connect(ann.idToken);
    listenDoc(*c, 1, path);
    EXPECT_EQ(c->take()["type"], "snapshot");

    // Bad input gets an error reply and the connection stays open, as the next requests show.
    hub.receive(c->id, "not json");
    EXPECT_EQ(c->take()["code"], "invalid-argument");
    // Target 1 is in use. The second listen is refused without disturbing the first, which is
    // still there to receive the expiry error below.
    listenDoc(*c, 1, path);
    EXPECT_EQ(c->take()["code"], "already-exists");
    listenDoc(*c, 2, "users/../x");
    EXPECT_EQ(c->take()["code"], "invalid-argument");

    // One hour takes the token past its lifetime. The write that follows brings target 1 an error
    // in place of the snapshot.
    nowMs += 3600 * 1000;
    store.set(path, toTypedFields(Value{{"n", 1}}));
    const Value m = c->take();
    EXPECT_EQ(m["targetId"], 1);
    EXPECT_EQ(m["code"], "unauthenticated");

    hub.receive(c->id, Value{{"type", "auth"}, {"idToken", "forged.token.here"}}.dump());
    EXPECT_EQ(c->take()["code"], "unauthenticated");
}

TEST_F(Hub, ConnectionsWithoutAnAccountAreFoundByPeerAndByTime)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    auto sink = [](const std::string&) {};
    const int first = hub.open(sink, "10.0.0.1");
    nowMs += 1;
    const int second = hub.open(sink, "10.0.0.1");
    const int elsewhere = hub.open(sink, "10.0.0.2");
    auto signedIn = connect(ann.idToken);
    // Signing in keeps a connection out of this list, and the peer address keeps out the one from
    // 10.0.0.2.
    EXPECT_EQ(hub.unauthenticatedFrom("10.0.0.1"), (std::vector<int>{first, second}))
        << "the longest without an account first";

    nowMs += 9999;
    // The first connection is now exactly 10000 ms old and the next two 9999 ms, so only the first
    // is listed. The limit is inclusive: one more millisecond brings in the others.
    EXPECT_EQ(hub.unauthenticatedFor(10000), (std::vector<int>{first}));
    nowMs += 1;
    EXPECT_EQ(hub.unauthenticatedFor(10000), (std::vector<int>{first, second, elsewhere}));
    // Signing in takes a connection off the list, signing out or an expired token puts it back.
    hub.receive(first, Value{{"type", "auth"}, {"idToken", ann.idToken}}.dump());
    EXPECT_EQ(hub.unauthenticatedFrom("10.0.0.1"), (std::vector<int>{second}));
    // A null token signs out. This connection was not signed in, so it must stay listed once and
    // not twice.
    hub.receive(second, Value{{"type", "auth"}, {"idToken", nullptr}}.dump());
    EXPECT_EQ(hub.unauthenticatedFrom("10.0.0.1"), (std::vector<int>{second}));
    nowMs += 3600 * 1000;
    // Ann's token was issued before the first connection was opened and has now expired, so the
    // two connections signed in with it count again beside the other two, which makes four.
    EXPECT_EQ(hub.unauthenticatedFor(1000).size(), 4u);
    hub.close(elsewhere);
    EXPECT_EQ(hub.unauthenticatedFrom("10.0.0.2"), std::vector<int>{});
    // Expiry alone sends nothing to a connection without targets.
    EXPECT_EQ(signedIn->received.size(), 0u);
}

TEST_F(Hub, ALargeFanOutGoesOutOverStepsInEachConnectionsOrderEndingOnTheLatest)
{
    // Holds the work the hub puts off. Nothing in it runs until the test calls it, so the state
    // between two steps can be looked at.
    std::deque<std::function<void()>> later;
    hub.deferWith([&](std::function<void()> work) { later.push_back(std::move(work)); });
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const Session bob = accounts.signUp("bob@example.com", "secret1");
    const std::string path = "lumro-music/row-00001";
    // With 36 connections more than one step serves, a single change cannot reach them all at
    // once.
    const std::size_t count = ListenerHub::connectionsPerStep + 36;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(connect(i % 2 ? ann.idToken : bob.idToken));
        listenDoc(*clients.back(), 1, path);
        EXPECT_EQ(clients.back()->take()["exists"], false);
    }
    // Counts the clients with something unread. Because collect() empties the queues between
    // steps, the count after a step is the number of connections that step served.
    auto reached = [&] {
        std::size_t n = 0;
        for (const auto& c : clients) {
            n += c->received.empty() ? 0 : 1;
        }
        return n;
    };

    store.set(path, toTypedFields(Value{{"n", 1}}));
    EXPECT_EQ(reached(), ListenerHub::connectionsPerStep) << "the others wait for the next step";
    // A newer change replaces the snapshots still waiting; an answer to the connection's own
    // message goes behind what waits for it.
    store.set(path, toTypedFields(Value{{"n", 2}}));
    std::vector<std::vector<Value>> got(count);
    auto collect = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            while (!clients[i]->received.empty()) {
                got[i].push_back(clients[i]->take());
            }
        }
    };
    collect();
    // A connection with exactly one message so far got the first change and still has the second
    // one waiting.
    const auto waiting = std::find_if(got.begin(), got.end(), [](const auto& g) { return g.size() == 1; });
    ASSERT_NE(waiting, got.end()) << "a connection that got 1 waits for 2";
    const std::size_t asking = static_cast<std::size_t>(waiting - got.begin());
    // The answer for target 2 could be made now, but it has to go behind the waiting snapshot of
    // target 1.
    listenDoc(*clients[asking], 2, path);
    EXPECT_TRUE(clients[asking]->received.empty());
    for (int steps = 0; !later.empty(); ++steps) {
        // Stops the test if the hub keeps putting off work without end.
        ASSERT_LT(steps, 10);
        auto work = std::move(later.front());
        later.pop_front();
        work();
        EXPECT_LE(reached(), ListenerHub::connectionsPerStep);
        collect();
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<Value> ns;
        for (const Value& m : got[i]) {
            // The asking connection also holds an answer for target 2, which is not part of the
            // change sequence compared here.
            if (m["targetId"] == 1) {
                ns.push_back(plain(m)["n"]);
            }
        }
        // Connections are served in the order they were opened. Those in the first step saw 1 and
        // then 2; for the rest, 2 replaced 1 before it was sent.
        const bool waited = i >= ListenerHub::connectionsPerStep;
        EXPECT_EQ(ns, waited ? std::vector<Value>{2} : (std::vector<Value>{1, 2})) << "connection " << i;
    }
    // In order, the asking connection got the first change, the second change and the answer to
    // its own listen.
    ASSERT_EQ(got[asking].size(), 3u);
    EXPECT_EQ(got[asking][1]["targetId"], 1);
    EXPECT_EQ(got[asking][2]["targetId"], 2);
    EXPECT_EQ(plain(got[asking][2])["n"], 2);
}

TEST_F(Hub, AQueryTargetKeepsItsResultUpToDateThroughEveryKindOfChange)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const std::string folder = "users/" + ann.account.uid + "/notes";
    const auto query = [&](const char* direction, const char* limitKind, int n) {
        return Value{{"from", Value::array({Value{{"collectionId", "notes"}}})},
            {"orderBy", Value::array({Value{{"field", {{"fieldPath", "at"}}}, {"direction", direction}}})}, {limitKind, n}};
    };
    // The windows cover both ends in both directions. The one of 50 is larger than the collection
    // gets in this test, so it covers a window that is not full.
    const Value queries[] = {query("ASCENDING", "limitToLast", 3), query("ASCENDING", "limit", 3),
        query("DESCENDING", "limit", 3), query("DESCENDING", "limitToLast", 3), query("ASCENDING", "limit", 50)};
    for (int i = 0; i < 6; ++i) {
        store.set(folder + "/n" + std::to_string(i), toTypedFields(Value{{"text", i}, {"at", i * 10}}));
    }
    auto c = connect(ann.idToken);
    std::vector<Query> parsed;
    for (std::size_t i = 0; i < std::size(queries); ++i) {
        hub.receive(c->id,
            Value{{"type", "listen"}, {"targetId", i},
                {"query", {{"parent", "users/" + ann.account.uid}, {"structuredQuery", queries[i]}}}}
                .dump());
        // The same query is parsed here as well, so that the store can run it afresh for
        // comparison after each change.
        parsed.push_back(parseStructuredQuery(queries[i], "users/" + ann.account.uid));
    }
    // The latest snapshot of each target, under its targetId, which is also the index of its
    // query.
    std::map<int, std::vector<std::string>> shown;
    // Path and fields are joined into one string, so a wrong order, a missing document and
    // outdated contents all show up as a difference.
    const auto paths = [](const std::vector<Document>& docs) {
        std::vector<std::string> out;
        for (const auto& d : docs) {
            out.push_back(d.path + "@" + d.fields.dump());
        }
        return out;
    };
    const auto takeAll = [&] {
        while (!c->received.empty()) {
            const Value m = c->take();
            ASSERT_EQ(m["type"], "snapshot") << m.dump();
            std::vector<std::string> got;
            for (const auto& d : m["documents"]) {
                const std::string name = d["name"];
                // "/documents/" is 11 characters long, so what follows is the path relative to the
                // database, in the same form as Document::path.
                got.push_back(name.substr(name.find("/documents/") + 11) + "@" + d["fields"].dump());
            }
            shown[m["targetId"].get<int>()] = got;
        }
    };
    // Each change, wherever it falls in each window, leaves every target showing what a
    // query run afresh gives.
    const std::vector<std::function<void()>> changes = {
        [&] {
            // The notes stand at 0, 10, 20, 30, 40 and 50. A note at 100 turns the ascending last
            // three into 40, 50, 100 and leaves the first three as they were.
            store.set(folder + "/n9", toTypedFields(Value{{"text", 9}, {"at", 100}}));
        }, // after all
        [&] {
            // At -5 it comes before 0, so the ascending first three become -5, 0, 10 and the note
            // at 20 drops out.
            store.set(folder + "/m0", toTypedFields(Value{{"text", 0}, {"at", -5}}));
        }, // before all
        [&] {
            store.set(folder + "/m1", toTypedFields(Value{{"text", 1}, {"at", 25}}));
        },                                           // in the middle
        [&] { (void)store.remove(folder + "/n9"); }, // the last one goes
        [&] { (void)store.remove(folder + "/m0"); }, // the first one goes
        [&] {
            // The note goes from 20 to 1000, so it may leave one window and enter another in a
            // single change.
            store.set(folder + "/n2", toTypedFields(Value{{"text", 2}, {"at", 1000}}));
        }, // moves to the end
        [&] {
            // The note loses the field that the queries order by.
            store.set(folder + "/n5", toTypedFields(Value{{"text", "no order field"}}));
        },
        [&] {
            // The position stays at 30 and only the text changes, so a window that holds the note
            // must still be refreshed.
            store.set(folder + "/n3", toTypedFields(Value{{"text", "new text"}, {"at", 30}}));
        },
        [&] { (void)store.remove(folder + "/n1"); },
        [&] {
            // The order field comes back with 26, which puts the note between those at 25 and 30.
            store.set(folder + "/n5", toTypedFields(Value{{"text", 5}, {"at", 26}}));
        },
        [&] {
            // This is another collection under the same parent, so it must not alter any result.
            store.set("users/" + ann.account.uid + "/other/x", toTypedFields(Value{{"at", 1}}));
        },
    };
    // The first snapshots have to be in place before the loop, since a change outside a target's
    // window may send it nothing.
    takeAll();
    for (std::size_t step = 0; step < changes.size(); ++step) {
        changes[step]();
        takeAll();
        // Targets that got no snapshot are compared as well, so a snapshot wrongly left out is
        // caught like a wrong one.
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(shown[static_cast<int>(i)], paths(store.runQuery(parsed[i]))) << "change " << step << ", query " << i;
        }
    }
}

TEST_F(Hub, OneConnectionHoldsAFewTargetsOfOneDocumentOrQuery)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    store.set("rooms/r1", toTypedFields(Value{{"members", {{ann.account.uid, {{"role", "host"}}}}}}));
    auto c = connect(ann.idToken);
    for (int i = 0; i < static_cast<int>(ListenerHub::maxTargetsPerSnapshot); ++i) {
        listenDoc(*c, i, "rooms/r1");
        // Query targets are numbered from 1000 so that they do not collide with the document
        // targets. Both kinds are filled up to their own limit.
        listenTranscripts(*c, 1000 + i, "r1");
        EXPECT_EQ(c->take()["type"], "snapshot");
        EXPECT_EQ(c->take()["type"], "snapshot");
    }
    // One more of each kind must be refused, and each error carries the id of the target refused.
    listenDoc(*c, 99, "rooms/r1");
    listenTranscripts(*c, 98, "r1");
    for (const int target : {99, 98}) {
        const Value refused = c->take();
        EXPECT_EQ(refused["code"], "resource-exhausted");
        EXPECT_EQ(refused["targetId"], target);
    }
    listenDoc(*c, 97, "users/" + ann.account.uid);
    EXPECT_EQ(c->take()["type"], "snapshot") << "another document is listened to";
    // Target 0 was one of those on the room document. Id 99 can be used again because the refused
    // listen did not take it.
    hub.receive(c->id, Value{{"type", "unlisten"}, {"targetId", 0}}.dump());
    listenDoc(*c, 99, "rooms/r1");
    EXPECT_EQ(c->take()["type"], "snapshot") << "a place freed is taken again";
}

TEST_F(Hub, ABurstOfListensIsAnsweredOverStepsInOrderWhileOthersAreServed)
{
    std::deque<std::function<void()>> later;
    hub.deferWith([&](std::function<void()> work) { later.push_back(std::move(work)); });
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const Session bob = accounts.signUp("bob@example.com", "secret1");
    // Documents this large make the answers to the burst cost more than one step may spend.
    const std::size_t large = 600 * 1024;
    for (int i = 0; i < 8; ++i) {
        store.set("users/" + ann.account.uid + "/big/d" + std::to_string(i),
            toTypedFields(Value{{"text", std::string(large, static_cast<char>('a' + i))}}));
    }
    auto burst = connect(ann.idToken);
    auto other = connect(bob.idToken);
    // Sent at once, as one read of the socket hands them over.
    int sent = 0;
    // Four targets per document give ids 0 to 31, with document d0 on targets 0 to 3, d1 on 4 to 7
    // and so on.
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            listenDoc(*burst, sent++, "users/" + ann.account.uid + "/big/d" + std::to_string(i));
        }
    }
    std::size_t bytes = 0;
    for (const auto& m : burst->received) {
        bytes += m.dump().size();
    }
    // The last answer of a step may run over the limit, so one whole document is allowed on top,
    // and 4096 bytes for the JSON around the texts.
    EXPECT_LE(bytes, ListenerHub::workPerStep + large + 4096) << "the step's work is bounded";
    EXPECT_LT(burst->received.size(), static_cast<std::size_t>(sent));
    // Another connection's message waits for the next step only, not for the burst.
    listenDoc(*other, 1, "users/" + bob.account.uid);
    EXPECT_TRUE(other->received.empty());
    ASSERT_FALSE(later.empty());
    // Exactly one step is run, after which the other connection must have its answer while the
    // burst is still unfinished.
    auto next = std::move(later.front());
    later.pop_front();
    next();
    EXPECT_EQ(other->take()["exists"], false);
    EXPECT_LT(burst->received.size(), static_cast<std::size_t>(sent));
    for (int steps = 0; !later.empty(); ++steps) {
        ASSERT_LT(steps, 100);
        auto work = std::move(later.front());
        later.pop_front();
        work();
    }
    ASSERT_EQ(burst->received.size(), static_cast<std::size_t>(sent));
    for (int i = 0; i < sent; ++i) {
        const Value m = burst->take();
        EXPECT_EQ(m["targetId"], i) << "in the order sent";
        // Dividing the id by four gives the document: target 9 belongs to d2, whose text is made
        // of the letter c.
        EXPECT_EQ(plain(m)["text"].get<std::string>().front(), static_cast<char>('a' + i / 4));
    }
    // A change after them is seen by every target.
    store.set("users/" + ann.account.uid + "/big/d0", toTypedFields(Value{{"text", "small"}}));
    while (!later.empty()) {
        auto work = std::move(later.front());
        later.pop_front();
        work();
    }
    // Targets 0 to 3 all listen to d0, so this one change gives four snapshots.
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(plain(burst->take())["text"], "small");
    }
}

TEST_F(Hub, AConnectionWithTooManyMessagesWaitingIsClosed)
{
    std::deque<std::function<void()>> later;
    hub.deferWith([&](std::function<void()> work) { later.push_back(std::move(work)); });
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const std::string big = "users/" + ann.account.uid + "/big/d";
    store.set(big, toTypedFields(Value{{"text", std::string(1000 * 1000, 'a')}}));
    std::vector<std::string> closed;
    std::size_t received = 0;
    const int id = hub.open([&](const std::string&) { ++received; }, "10.0.0.1",
        [&](const std::string& reason) { closed.push_back(reason); });
    hub.receive(id, Value{{"type", "auth"}, {"idToken", ann.idToken}}.dump());
    for (int target = 1; target <= 3; ++target) {
        hub.receive(id, Value{{"type", "listen"}, {"targetId", target}, {"document", big}}.dump());
    }
    // One reply to the sign-in and three snapshots of a million characters each. The deferred work
    // is not run in this test, so later messages have to wait.
    EXPECT_EQ(received, 4u) << "the step's work is spent";
    // Messages that wait, up to the bound; the one past it closes the connection.
    const std::string padding(60 * 1024, ' ');
    // JSON allows spaces after the value, so the padding makes the message large while it stays
    // valid.
    const std::string message = Value{{"type", "unlisten"}, {"targetId", 5}}.dump() + padding;
    // The division rounds down, so this many messages fit within the limit and one more exceeds
    // it.
    const std::size_t fit = ListenerHub::maxInboxBytes / message.size();
    for (std::size_t i = 0; i < fit; ++i) {
        hub.receive(id, message);
    }
    EXPECT_TRUE(closed.empty());
    hub.receive(id, message);
    EXPECT_EQ(closed, std::vector<std::string>{"too many messages waiting"});
}

TEST_F(Hub, AConnectionWhoseSocketHoldsTooMuchHasItsMessagesWaitUntilItDrains)
{
    std::deque<std::function<void()>> later;
    hub.deferWith([&](std::function<void()> work) { later.push_back(std::move(work)); });
    // Runs the put-off work, including what that work puts off in turn, until none is left. The
    // limit of 100 ends the test if the hub keeps scheduling itself for a client that takes
    // nothing.
    const auto runLater = [&] {
        for (int steps = 0; !later.empty(); ++steps) {
            ASSERT_LT(steps, 100);
            auto work = std::move(later.front());
            later.pop_front();
            work();
        }
    };
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const auto client = connectWithSocket(ann.idToken);
    Client& c = *client;
    std::size_t& unsent = c.unsent;
    const std::vector<std::string>& closed = c.closed;

    // Listens of more than the waiting bound together: answered as the client takes them, never
    // all made at once and held.
    const int documents = 12;
    const std::size_t large = 800 * 1024;
    // Together the documents come to 9600 KiB. They have to exceed the waiting limit, or answers
    // all made at once would pass the test unnoticed.
    ASSERT_GT(documents * large, ListenerHub::maxWaitingBytes);
    const auto doc = [&](int t) { return "users/" + ann.account.uid + "/big/d" + std::to_string(t); };
    for (int t = 1; t <= documents; ++t) {
        store.set(doc(t), toTypedFields(Value{{"text", std::string(large, 'x')}}));
    }
    // One byte past what is allowed is enough to count as too much.
    unsent = ListenerHub::unsentBytesAllowed + 1;
    for (int t = 1; t <= documents; ++t) {
        listenDoc(c, t, doc(t));
    }
    runLater();
    EXPECT_TRUE(c.received.empty()) << "no answer is made while the last ones are not taken";
    unsent = 0;
    // The hub asks the callback for the unsent size, so the value is lowered before the hub is
    // told that the socket has drained.
    hub.drained(c.id);
    runLater();
    EXPECT_TRUE(closed.empty());
    ASSERT_EQ(c.received.size(), static_cast<std::size_t>(documents));
    for (int t = 1; t <= documents; ++t) {
        EXPECT_EQ(c.take()["targetId"], t) << "in the order sent";
    }
}

TEST_F(Hub, ASocketThatHoldsUnsentBytesGetsOnlyTheNewestSnapshotPerTargetAndIsClosedPastTheBound)
{
    const Session ann = accounts.signUp("ann@example.com", "secret1");
    const std::string a = "users/" + ann.account.uid + "/preferences/a";
    const std::string b = "users/" + ann.account.uid + "/preferences/b";
    const auto client = connectWithSocket(ann.idToken);
    Client& c = *client;
    std::size_t& unsent = c.unsent;
    const std::vector<std::string>& closed = c.closed;
    listenDoc(c, 1, a);
    listenDoc(c, 2, b);
    ASSERT_EQ(c.take()["targetId"], 1);
    ASSERT_EQ(c.take()["targetId"], 2);

    // The client stops taking what it is sent: changes wait, one snapshot per target.
    unsent = ListenerHub::unsentBytesAllowed + 1;
    // Ten writes to two documents shrink to two waiting snapshots, with n at 5 for the first
    // target and 50 for the second.
    for (int i = 1; i <= 5; ++i) {
        store.set(a, toTypedFields(Value{{"n", i}}));
        store.set(b, toTypedFields(Value{{"n", 10 * i}}));
    }
    // An unknown type is answered with an error. It has to wait as well, behind the snapshots
    // already in line.
    hub.receive(c.id, Value{{"type", "unknown"}, {"targetId", 3}}.dump());
    EXPECT_TRUE(c.received.empty()) << "nothing goes to a socket that holds too much";
    // Being told of a drain is not enough: the hub checks the size again and still sends nothing.
    hub.drained(c.id);
    EXPECT_TRUE(c.received.empty()) << "still too much";
    unsent = 0;
    hub.drained(c.id);
    ASSERT_EQ(c.received.size(), 3u);
    const Value lastA = c.received[0];
    const Value lastB = c.received[1];
    EXPECT_EQ(c.received[2]["code"], "invalid-argument") << "messages keep their order";
    EXPECT_EQ(lastA["targetId"], 1);
    EXPECT_EQ(plain(lastA)["n"], 5);
    EXPECT_EQ(lastB["targetId"], 2);
    EXPECT_EQ(plain(lastB)["n"], 50);
    c.received.clear();
    store.set(a, toTypedFields(Value{{"n", 6}}));
    EXPECT_EQ(plain(c.take())["n"], 6) << "with room again, each change goes out at once";
    EXPECT_TRUE(closed.empty());

    // A client that takes nothing while many targets change is closed once what waits is too much.
    unsent = ListenerHub::unsentBytesAllowed + 1;
    const std::string big(100 * 1024, 'x');
    const auto doc = [&](int t) { return "users/" + ann.account.uid + "/preferences/d" + std::to_string(t); };
    for (int t = 0; t < 100; ++t) {
        listenDoc(c, 100 + t, doc(t));
    }
    // In all 10000 KiB would be waiting. One snapshot per target does not help here, because each
    // write concerns a different target.
    for (int t = 0; t < 100; ++t) {
        store.set(doc(t), toTypedFields(Value{{"text", big}}));
    }
    // Writes may go on after the limit is passed, but the closing is reported just once.
    EXPECT_EQ(closed.size(), 1u) << "100 targets of 100 KiB documents pass the bound";
    unsent = 0;
    hub.drained(c.id);
    EXPECT_TRUE(c.received.empty()) << "a connection being closed gets nothing more";
}
