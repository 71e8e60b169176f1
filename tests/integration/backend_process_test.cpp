// Runs the real lumro-backend process on a free loopback port and talks to it as the
// program's cloud clients do: over HTTP and the listener WebSocket.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "backend/document_store.h"
#include "backend/token_signer.h"
#include "tests/support/backend_test_client.h"
#include "tests/support/shared_backend_suite.h"

using namespace lumro;
using namespace lumro::test;

namespace {

struct Account {
    std::string uid;
    std::string idToken;
    std::string refreshToken;
    std::string docId;
};

// The tests share one running server, so accounts and documents of one test are still there in the
// next. Each test therefore works with its own mail addresses and paths.
class BackendProcessTest : public SharedBackendSuite {
protected:
    static void SetUpTestSuite()
    {
        // The folders decide what an import becomes: rows under collections turn into documents of
        // lumro-music, a file under documents keeps its path as its document path, and files under
        // storage can be downloaded by their relative name.
        startBackend([](const QTemporaryDir& dir) {
            const QString import = dir.filePath("import");
            writeFile(import + "/collections/lumro-music.json",
                R"([{"Display Name": "Song A | Artist", "Hyperlink": "music/a.ogg", "Casual": true, "Beach": false},
                      {"Display Name": "Song B", "Hyperlink": "music/b.ogg", "Casual": false, "Rating": 4.5}])");
            // The only member is an id that no account here has, so every account the tests create
            // is an outsider to this room.
            writeFile(import + "/documents/rooms/foreign.json",
                R"({"members": {"someone-else": {"role": "host"}}, "code": "ABCD"})");
            // The range cases and the metadata check count on exactly 5,000 bytes.
            writeFile(import + "/storage/music/track.ogg", patternBytes(5000));
            writeFile(import + "/storage/scenes/presets/scene_presets.json", R"({"scenes": []})");
            ASSERT_EQ(runImport(import, dir.filePath("data")), 0);
        });
    }

    Account newAccount(const std::string& name)
    {
        const HttpReply r = client.signUp(name + std::to_string(++_accounts) + "@example.com", "secret-" + name);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        const Value j = r.json();
        Account a{j.value("localId", ""), j.value("idToken", ""), j.value("refreshToken", ""), ""};
        a.docId = client.userDocId(a.idToken);
        return a;
    }
    // An ID token signed with the server's own secret, with chosen claims.
    static std::string signWithServerSecret(const Value& claims)
    {
        // The key comes from the running server's data folder, so the signature of such a token is
        // right and only its claims decide whether it is accepted.
        QFile f(QDir(dataDir()).filePath("signing.key"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return backend::TokenSigner(f.readAll().toStdString()).sign(claims);
    }

    BackendClient client{_server->base()};
};

} // namespace

TEST_F(BackendProcessTest, AccountsSignUpSignInRefreshAndRefuseBadTokens)
{
    const HttpReply up = client.signUp("ann@example.com", "secret1");
    ASSERT_EQ(up.status, 200);
    const Value session = up.json();
    EXPECT_EQ(session["expiresIn"], "3600");
    EXPECT_EQ(client.signUp("ann@example.com", "secret2").authError(), "EMAIL_EXISTS");
    // Five characters are one short of the minimum of six.
    EXPECT_EQ(client.signUp("other@example.com", "12345").authError(),
        "WEAK_PASSWORD : Password should be at least 6 characters");
    // A wrong password and an unknown address get the same answer, so a reply does not tell
    // whether an account exists.
    EXPECT_EQ(client.signIn("ann@example.com", "wrong-password").authError(), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(client.signIn("nobody@example.com", "secret1").authError(), "INVALID_LOGIN_CREDENTIALS");

    // The address is matched without regard to case: the capitals lead to the same localId, and
    // the lookup shows the address as it was registered.
    const HttpReply in = client.signIn("ANN@example.com", "secret1");
    ASSERT_EQ(in.status, 200);
    EXPECT_EQ(in.json()["localId"], session["localId"]);
    const HttpReply looked = client.lookup(in.json()["idToken"]);
    EXPECT_EQ(looked.json()["users"][0]["email"], "ann@example.com");

    // The refresh reply names its fields user_id and id_token, unlike the sign-up and sign-in
    // replies with localId and idToken.
    const HttpReply refreshed = client.refresh(session["refreshToken"]);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body.toStdString();
    EXPECT_EQ(refreshed.json()["user_id"], session["localId"]);
    EXPECT_EQ(client.lookup(refreshed.json()["id_token"]).status, 200);
    EXPECT_EQ(client.refresh("not-a-refresh-token").authError(), "INVALID_REFRESH_TOKEN");

    const std::string uid = session["localId"];
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // Both tokens share these claims and differ only in their times, so the expiry is the one
    // reason to refuse the first.
    const Value claims{{"aud", "lumro-local"}, {"user_id", uid}, {"sub", uid}, {"gen", 0}};
    Value expired = claims;
    expired["iat"] = now - 7200;
    expired["exp"] = now - 3600;
    Value valid = claims;
    valid["iat"] = now;
    valid["exp"] = now + 3600;
    // The claims are good but the signer does not have the server's key, so only the signature can
    // give this token away.
    const std::string forged = backend::TokenSigner().sign(valid);
    EXPECT_EQ(client.lookup(signWithServerSecret(expired)).authError(), "TOKEN_EXPIRED");
    EXPECT_EQ(client.lookup(forged).authError(), "INVALID_ID_TOKEN");
    // Accepting this one shows that the handmade claims are complete, so the two refusals above
    // come from the expiry and the signature and not from a missing claim.
    EXPECT_EQ(client.lookup(signWithServerSecret(valid)).status, 200);
    // The document routes check the same tokens but answer with a 401 status instead of a named
    // account error.
    EXPECT_EQ(client.getDocument("users/" + uid, signWithServerSecret(expired)).status, 401);
    EXPECT_EQ(client.getDocument("users/" + uid, forged).status, 401);
}

TEST_F(BackendProcessTest, DocumentsKeepEveryValueKind)
{
    const Account a = newAccount("docs");
    const std::string path = "users/" + a.docId + "/preferences/scenes";
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; passing through one would turn it
    // into ...992. The integer therefore travels as text, and the whole number 3.0 has to stay a
    // double.
    const Value fields = Value::parse(R"({
        "whole": {"integerValue": "9007199254740993"}, "fraction": {"doubleValue": 0.1}, "wholeDouble": {"doubleValue": 3.0},
        "yes": {"booleanValue": true}, "nothing": {"nullValue": null},
        "when": {"timestampValue": "2024-05-06T07:08:09.123456Z"},
        "list": {"arrayValue": {"values": [{"stringValue": "a"}, {"integerValue": "2"}, {"mapValue": {"fields": {"k": {"booleanValue": false}}}}]}},
        "map": {"mapValue": {"fields": {"inner": {"mapValue": {"fields": {"deep": {"doubleValue": -2.5}}}}}}}})");
    ASSERT_EQ(client.patchDocument(path, fields, a.idToken).status, 200);
    const HttpReply got = client.getDocument(path, a.idToken);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.json()["fields"], fields);
    // A JSON comparison can count 3 and 3.0 as equal, so the check above would not notice a double
    // that came back as an integer.
    EXPECT_TRUE(got.json()["fields"]["wholeDouble"]["doubleValue"].is_number_float());

    // A field mask changes only its fields; a missing one is removed.
    ASSERT_EQ(client
                  .patchDocument(path, Value::parse(R"({"yes": {"booleanValue": false}})"), a.idToken,
                      "?updateMask.fieldPaths=yes&updateMask.fieldPaths=nothing")
                  .status,
        200);
    const Value masked = client.getDocument(path, a.idToken).json()["fields"];
    // The mask names "yes" and "nothing" but the body holds only "yes", so the first is changed,
    // the second is removed, and "when", named in neither, stays as it was.
    EXPECT_EQ(masked["yes"]["booleanValue"], false);
    EXPECT_FALSE(masked.contains("nothing"));
    EXPECT_EQ(masked["when"], fields["when"]);

    // Add with an automatic id, and a server time through commit.
    const HttpReply added =
        client.post(BackendClient::documentsRoot() + "/users/" + QString::fromStdString(a.docId) + "/llm_training_data",
            Value{{"fields", {{"outcome", {{"stringValue", "correct"}}}}}}, a.idToken);
    ASSERT_EQ(added.status, 200);
    // The reply gives the full resource name, whose last segment is the id the server made up.
    EXPECT_EQ(backend::lastSegment(added.json()["name"]).size(), 20u);
    const std::string name = "projects/lumro-local/databases/(default)/documents/users/" + a.docId + "/sessions/s1";
    // One write sets the fields and has the server fill in the timestamp as well. The array value
    // without "values" is how an empty list is written.
    const HttpReply committed = client.post(BackendClient::documentsRoot() + ":commit",
        Value{{"writes",
            Value::array({Value{{"update", {{"name", name}, {"fields", {{"cues", {{"arrayValue", Value::object()}}}}}}},
                {"updateTransforms",
                    Value::array({Value{{"fieldPath", "timestamp"}, {"setToServerValue", "REQUEST_TIME"}}})}}})}},
        a.idToken);
    ASSERT_EQ(committed.status, 200) << committed.body.toStdString();
    // The time stored must be the very one reported for the first transform of the first write, so
    // a client can use the reply without reading the document again.
    const Value stamp = client.getDocument("users/" + a.docId + "/sessions/s1", a.idToken).json()["fields"]["timestamp"];
    EXPECT_EQ(stamp, committed.json()["writeResults"][0]["transformResults"][0]);

    HttpReply deleted = client.send("DELETE", BackendClient::documentsRoot() + "/" + QString::fromStdString(path), {},
        BackendClient::bearer(a.idToken));
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(client.getDocument(path, a.idToken).status, 404);
}

TEST_F(BackendProcessTest, QueryGivesTheLastTwentyOrderedByTimestamp)
{
    const Account a = newAccount("query");
    const std::string collection = "users/" + a.docId + "/sessions";
    // Written in a shuffled order; minute i of one hour.
    for (int k = 0; k < 25; ++k) {
        // As 7 and 25 share no factor, k from 0 to 24 meets each minute once, in the order 0, 7,
        // 14, 21, 3, 10 and so on. A result in order of writing would therefore fail.
        const int i = (k * 7) % 25;
        char ts[32];
        std::snprintf(ts, sizeof ts, "2024-01-01T10:%02d:00Z", i);
        // The ids are not padded, so d10 sorts before d2 and a result ordered by name would fail
        // as well.
        ASSERT_EQ(client
                      .patchDocument(collection + "/d" + std::to_string(i),
                          Value{{"timestamp", {{"timestampValue", ts}}}, {"i", {{"integerValue", std::to_string(i)}}}},
                          a.idToken)
                      .status,
            200);
    }
    // Reduces each result row to its number i, which arrives as text, so that whole orders can be
    // compared at once.
    auto order = [](const HttpReply& r) {
        std::vector<int> out;
        for (const auto& entry : r.json()) {
            out.push_back(std::stoi(entry["document"]["fields"]["i"]["integerValue"].get<std::string>()));
        }
        return out;
    };
    // Of the 25 minutes the query drops the five oldest, 0 to 4, and gives 5 to 24 with the newest
    // last.
    std::vector<int> expected;
    for (int i = 5; i < 25; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(order(client.runQuery("users/" + a.docId, lastByField("sessions", "timestamp", 20), a.idToken)), expected);
    // The standard form of the same: descending with a limit.
    const Value descending{{"from", Value::array({Value{{"collectionId", "sessions"}}})},
        {"orderBy", Value::array({Value{{"field", {{"fieldPath", "timestamp"}}}, {"direction", "DESCENDING"}}})},
        {"limit", 20}};
    // The descending query selects the same twenty but starts with the newest, so the expected
    // list is simply turned round.
    std::vector<int> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(order(client.runQuery("users/" + a.docId, descending, a.idToken)), reversed);
}

TEST_F(BackendProcessTest, AccessRulesGuardUsersCatalogueRoomsAndFiles)
{
    const Account ann = newAccount("ann");
    const Account bob = newAccount("bob");
    const std::string annScenes = "users/" + ann.docId + "/preferences/scenes";
    ASSERT_EQ(client.patchDocument(annScenes, Value::object(), ann.idToken).status, 200);
    // A valid sign-in is not enough: the folder belongs to another account.
    EXPECT_EQ(client.getDocument(annScenes, bob.idToken).status, 403);
    // The path uses the uid instead of the document id, and it is closed to the other account too.
    EXPECT_EQ(client.patchDocument("users/" + ann.uid + "/sessions/x", Value::object(), bob.idToken).status, 403);
    // An empty token is turned away by the access rules with 403, whereas the expired and forged
    // tokens in the accounts test get 401.
    EXPECT_EQ(client.getDocument(annScenes, "").status, 403);

    const QString music = BackendClient::documentsRoot() + "/lumro-music";
    const HttpReply catalogue = client.send("GET", music, {}, BackendClient::bearer(ann.idToken));
    ASSERT_EQ(catalogue.status, 200);
    // The rows keep the order of the imported file, and the plain JSON number 4.5 has become a
    // typed double.
    ASSERT_EQ(catalogue.json()["documents"].size(), 2u);
    EXPECT_EQ(catalogue.json()["documents"][0]["fields"]["Display Name"]["stringValue"], "Song A | Artist");
    EXPECT_EQ(catalogue.json()["documents"][1]["fields"]["Rating"]["doubleValue"], 4.5);
    // The catalogue can be read by any signed-in account, but not without a sign-in, and an
    // ordinary account cannot write to it.
    EXPECT_EQ(client.send("GET", music).status, 403);
    EXPECT_EQ(client.patchDocument("lumro-music/row-00001", Value::object(), ann.idToken).status, 403);
    // Being signed in gives no access to a room whose member list does not hold the account,
    // neither for reading nor for writing.
    EXPECT_EQ(client.getDocument("rooms/foreign", ann.idToken).status, 403);
    EXPECT_EQ(client.patchDocument("rooms/foreign", Value::object(), ann.idToken).status, 403);

    const QString presets =
        QStringLiteral("/v0/b/lumro-local.appspot.com/o/scenes%2Fpresets%2Fscene_presets.json?alt=media");
    // The presets need a sign-in, unlike the music track that the download test fetches without a
    // token.
    EXPECT_EQ(client.send("GET", presets).status, 403);
    const HttpReply file = client.send("GET", presets, {}, BackendClient::bearer(ann.idToken));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, R"({"scenes": []})");
}

TEST_F(BackendProcessTest, DownloadsServeRangesAndRefuseDotDotNames)
{
    const QByteArray content = patternBytes(5000);
    const QString track = QStringLiteral("/v0/b/bucket/o/music%2Ftrack.ogg?alt=media");
    const HttpReply whole = client.send("GET", track);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Type"), "audio/ogg");

    // The fields first and length describe the expected slice and are used only when the status is
    // 206.
    struct Case {
        QByteArray range;
        int status;
        int first, length;
        QByteArray contentRange;
    };
    // Ranges include both ends, so 100-199 is 100 bytes. "-16" means the last sixteen, from 5000 -
    // 16 = 4984. An end past the file is cut to 4999, while a start at 5000 lies just behind the
    // last byte and gives 416 with only the size.
    const Case cases[] = {
        {"bytes=100-199", 206, 100, 100, "bytes 100-199/5000"},
        {"bytes=4990-", 206, 4990, 10, "bytes 4990-4999/5000"},
        {"bytes=-16", 206, 4984, 16, "bytes 4984-4999/5000"},
        {"bytes=4000-9999", 206, 4000, 1000, "bytes 4000-4999/5000"},
        {"bytes=5000-", 416, 0, 0, "bytes */5000"},
    };
    for (const auto& c : cases) {
        const HttpReply r = client.send("GET", track, {}, {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range.toStdString();
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        if (c.status == 206) {
            EXPECT_EQ(r.body, content.mid(c.first, c.length)) << c.range.toStdString();
        }
    }
    // Without alt=media the same address gives the description of the file, with its size as text,
    // and not its bytes.
    const HttpReply metadata = client.send("GET", QStringLiteral("/v0/b/bucket/o/music%2Ftrack.ogg"));
    EXPECT_EQ(metadata.json()["size"], "5000");

    // The slashes are sent as %2F, so the dots reach the server inside the object name and are not
    // folded away as part of the URL path. The answer is 400 and not 404: the name itself is
    // refused, whatever it might point to.
    for (const char* name : {"..%2F..%2Fdata%2Fsigning.key", "music%2F..%2F..%2Fsigning.key", "..%2Fsigning.key"}) {
        const HttpReply r = client.send("GET", QStringLiteral("/v0/b/bucket/o/") + name + "?alt=media");
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.json()["error"]["status"], "INVALID_ARGUMENT") << name;
    }
    // A well-formed name without a file is the ordinary case of not found.
    EXPECT_EQ(client.send("GET", QStringLiteral("/v0/b/bucket/o/music%2Fmissing.ogg?alt=media")).status, 404);
}

TEST_F(BackendProcessTest, UserDocumentFunctionAssignsAndKeepsTheId)
{
    const HttpReply up = client.signUp("fn@example.com", "secret1");
    const std::string token = up.json()["idToken"];
    const HttpReply first = client.post(QStringLiteral("/ensure_user_document_http"), Value(), token);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
    // Asking again must give the same id, as everything a user stores lies under it; a new id
    // would cut the account off from its documents.
    const std::string id = first.json()["userDocId"];
    EXPECT_EQ(client.userDocId(token), id);
    // The document id differs from the account id, so the uid field inside the document is what
    // ties the two together.
    EXPECT_NE(id, up.json()["localId"].get<std::string>());
    const HttpReply doc = client.getDocument("users/" + id, token);
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.json()["fields"]["uid"]["stringValue"], up.json()["localId"]);

    // A missing token is reported as 401, while an unknown function gives 404 even with a valid
    // token.
    EXPECT_EQ(client.post(QStringLiteral("/ensure_user_document_http"), Value()).status, 401);
    EXPECT_EQ(client.post(QStringLiteral("/no_such_function"), Value(), token).status, 404);
}

TEST_F(BackendProcessTest, ListenersSnapshotAtOnceThenEachChangeAndRefuseForeignTargets)
{
    const Account ann = newAccount("listen");
    const Account bob = newAccount("other");
    ListenerClient listener(_server->base());
    ASSERT_TRUE(listener.connected());
    EXPECT_EQ(listener.auth(ann.idToken)["uid"], ann.uid);

    const std::string path = "users/" + ann.docId + "/preferences/scenes";
    // Listening to a document that does not exist yet is allowed and answered with exists = false.
    // Reading that answer before the writes keeps it out of the count below.
    listener.listenDocument(1, path);
    const Value first = listener.next();
    EXPECT_EQ(first["type"], "snapshot");
    EXPECT_EQ(first["exists"], false);

    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(client.patchDocument(path, Value{{"n", {{"integerValue", std::to_string(i)}}}}, ann.idToken).status, 200);
    }
    // All five writes are done before the first message is read, yet each has its own snapshot in
    // order: changes are queued for the listener and not merged into the latest state.
    for (int i = 0; i < 5; ++i) {
        const Value s = listener.next();
        EXPECT_EQ(s["targetId"], 1);
        EXPECT_EQ(s["document"]["fields"]["n"]["integerValue"], std::to_string(i));
    }

    // A refusal is sent as an error that carries the targetId, and the connection stays open: the
    // later targets of this test use the same listener.
    listener.listenDocument(2, "users/" + bob.docId + "/preferences/scenes");
    const Value denied = listener.next();
    EXPECT_EQ(denied["type"], "error");
    EXPECT_EQ(denied["targetId"], 2);
    EXPECT_EQ(denied["code"], "permission-denied");
    listener.listenDocument(3, "rooms/foreign");
    EXPECT_EQ(listener.next()["code"], "permission-denied");
    // The collection below a room is guarded like the room itself, so a query cannot get round the
    // refusal of the document.
    listener.listenQuery(4, "rooms/foreign", lastByField("transcripts", "timestamp", 20));
    EXPECT_EQ(listener.next()["code"], "permission-denied");

    // A room that lists the account as member is readable, with its transcripts.
    QTemporaryDir import;
    // The account's uid is the key in the members map, which is what makes it a member. It is
    // known only at run time, so this room cannot be part of the suite's common import.
    writeFile(import.filePath("documents/rooms/mine.json"),
        QByteArray::fromStdString(Value{{"members", {{ann.uid, {{"role", "host"}}}}}, {"code", "WXYZ"}}.dump()));
    // This file gives its values in typed form under "fields", while the room above is plain JSON;
    // the import takes both.
    writeFile(import.filePath("documents/rooms/mine/transcripts/t1.json"),
        R"({"fields": {"transcript": {"stringValue": "hello"}, "timestamp": {"timestampValue": "2024-01-01T00:00:00Z"}}})");
    // The import writes into the data folder of the running server, and the listens that follow
    // expect the new room without a restart.
    ASSERT_EQ(runImport(import.path(), dataDir()), 0);
    listener.listenDocument(5, "rooms/mine");
    const Value room = listener.next();
    EXPECT_EQ(room["exists"], true);
    EXPECT_EQ(room["document"]["fields"]["code"]["stringValue"], "WXYZ");
    listener.listenQuery(6, "rooms/mine", lastByField("transcripts", "timestamp", 20));
    const Value lines = listener.next();
    ASSERT_EQ(lines["documents"].size(), 1u);
    EXPECT_EQ(lines["documents"][0]["fields"]["transcript"]["stringValue"], "hello");
}

// A plain TEST with its own folder, since it stops and replaces the server, which the shared one
// could not bear.
TEST(BackendRestart, ANewSubscriptionAfterRestartGetsTheLatestStateAndNoPasswordIsInClear)
{
    QTemporaryDir dir;
    const QString data = dir.filePath("data");
    // Both passwords are distinctive texts that would not turn up in a file by chance, so a match
    // in the search below can only be the password itself.
    const std::string password = "Pa55-clear-text-marker";
    const std::string wrongPassword = "Wr0ng-clear-text-marker";
    auto server = std::make_unique<BackendProcess>(data);
    ASSERT_TRUE(server->start());
    // Kept so that the second process can be started on the same address, as clients would find it
    // after a real restart.
    const quint16 port = server->port();
    std::string token, docId;
    {
        // The inner block closes the client and the listener before the server is stopped; only
        // the token and the document id are carried over to the second process.
        BackendClient client(server->base());
        const HttpReply up = client.signUp("restart@example.com", password);
        ASSERT_EQ(up.status, 200);
        token = up.json()["idToken"];
        // The failed sign-in passes the wrong password through the server, so the search at the
        // end also covers what is kept or logged of refused attempts.
        EXPECT_EQ(client.signIn("restart@example.com", wrongPassword).authError(), "INVALID_LOGIN_CREDENTIALS");
        docId = client.userDocId(token);
        ListenerClient listener(server->base());
        listener.auth(token);
        listener.listenDocument(1, "users/" + docId + "/preferences/scenes");
        EXPECT_EQ(listener.next()["exists"], false);
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(client
                          .patchDocument("users/" + docId + "/preferences/scenes",
                              Value{{"n", {{"integerValue", std::to_string(i)}}}}, token)
                          .status,
                200);
        }
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(listener.next()["document"]["fields"]["n"]["integerValue"], std::to_string(i));
        }
        EXPECT_EQ(client
                      .post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:sendOobCode"),
                          Value{{"requestType", "PASSWORD_RESET"}, {"email", "restart@example.com"}})
                      .status,
            200);
    }
    server->stop();
    // Copied now, because the log is lost with this object when the second process takes its
    // place.
    const QByteArray firstLog = server->log();
    EXPECT_TRUE(firstLog.contains("Password reset link for restart@example.com"));

    server = std::make_unique<BackendProcess>(data);
    ASSERT_TRUE(server->start(port));
    BackendClient client(server->base());
    ListenerClient listener(server->base());
    ASSERT_TRUE(listener.connected());
    // The token was issued by the first process. It is still accepted because the signing key lies
    // in the data folder and outlives the restart.
    EXPECT_EQ(listener.auth(token)["type"], "auth");
    listener.listenDocument(1, "users/" + docId + "/preferences/scenes");
    // The new subscription starts with the state as it is, n = 3, and does not replay the three
    // writes that led to it.
    const Value current = listener.next();
    EXPECT_EQ(current["exists"], true);
    EXPECT_EQ(current["document"]["fields"]["n"]["integerValue"], "3");
    EXPECT_EQ(client.signIn("restart@example.com", password).status, 200);
    // Stopped before the search, so the files are read after the process has done its writing and
    // the log holds its last output.
    server->stop();

    // Neither password appears in any file of the data folder or in the log.
    for (const std::string& secret : {password, wrongPassword}) {
        EXPECT_FALSE(firstLog.contains(secret.c_str()));
        EXPECT_FALSE(server->log().contains(secret.c_str()));
        QDirIterator it(data, QDir::Files, QDirIterator::Subdirectories);
        // Counting the files keeps the search from passing just because the folder was empty or
        // the path was wrong.
        int files = 0;
        while (it.hasNext()) {
            QFile f(it.next());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_FALSE(f.readAll().contains(secret.c_str())) << f.fileName().toStdString();
            ++files;
        }
        EXPECT_GE(files, 2);
    }
}
