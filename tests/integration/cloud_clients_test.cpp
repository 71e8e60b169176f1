// The app's cloud clients through the real cloud plugins and channels against the real
// lumro-backend process.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "tests/integration/backend_process.h"
#include "tests/integration/cloud_app.h"
#include "tests/support/wait_until.h"

using namespace lumro;
using namespace lumro::test;

namespace {

std::string codeOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ServiceException& e) {
        return e.code();
    }
    return "no error";
}

class CloudClients : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        _dir = new QTemporaryDir;
        _server = new BackendProcess(_dir->filePath("data"));
        ASSERT_TRUE(_server->start()) << _server->log().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete _server;
        delete _dir;
    }

    // A fresh app (its own engine, plugins and kept-account folder).
    std::unique_ptr<CloudApp> app(const QString& folder = {})
    {
        return std::make_unique<CloudApp>(_server->base(), folder.isEmpty() ? _home.path() : folder);
    }
    static QString email(const char* name) { return QStringLiteral("%1%2@example.com").arg(QLatin1String(name)).arg(++_accounts); }

    static QTemporaryDir* _dir;
    static BackendProcess* _server;
    static int _accounts;
    QTemporaryDir _home;
};

QTemporaryDir* CloudClients::_dir = nullptr;
BackendProcess* CloudClients::_server = nullptr;
int CloudClients::_accounts = 0;

} // namespace

TEST_F(CloudClients, SignUpRefusalsSignInAndTokenRefresh)
{
    auto a = app();
    ChannelCloudAuth& auth = a->cloud->auth;
    EXPECT_FALSE(auth.currentUser());
    std::vector<std::optional<CloudUser>> states;
    Subscription sub = auth.authStateChanges([&](const std::optional<CloudUser>& u) { states.push_back(u); });

    const QString ann = email("ann");
    const CloudUser made = runTask(auth.createUserWithEmailAndPassword(ann, QStringLiteral("secret1")));
    EXPECT_FALSE(made.uid.isEmpty());
    EXPECT_EQ(made.email, ann);
    EXPECT_EQ(auth.currentUser(), made);

    struct Case {
        const char* what;
        std::function<Task<CloudUser>()> call;
        const char* code;
    };
    const Case cases[] = {
        {"duplicate sign-up", [&] { return auth.createUserWithEmailAndPassword(ann, QStringLiteral("other-secret")); }, "email-already-in-use"},
        {"wrong password", [&] { return auth.signInWithEmailAndPassword(ann, QStringLiteral("wrong-one")); }, "invalid-credential"},
        {"unknown address", [&] { return auth.signInWithEmailAndPassword(email("nobody"), QStringLiteral("secret1")); }, "invalid-credential"},
        {"weak password", [&] { return auth.createUserWithEmailAndPassword(email("weak"), QStringLiteral("12345")); }, "weak-password"},
        {"bad address", [&] { return auth.createUserWithEmailAndPassword(QStringLiteral("not-an-address"), QStringLiteral("secret1")); }, "invalid-email"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { runTask(c.call()); }), c.code) << c.what;
    }
    EXPECT_EQ(auth.currentUser(), made) << "a refused attempt keeps the signed-in account";

    runTask(auth.signOut());
    EXPECT_FALSE(auth.currentUser());
    EXPECT_EQ(codeOf([&] { runTask(auth.getIdToken()); }), "unauthenticated");

    const CloudUser back = runTask(auth.signInWithEmailAndPassword(ann, QStringLiteral("secret1")));
    EXPECT_EQ(back.uid, made.uid);
    const QString token = runTask(auth.getIdToken());
    const QString refreshed = runTask(auth.getIdToken(true));
    EXPECT_FALSE(token.isEmpty());
    EXPECT_FALSE(refreshed.isEmpty());
    // The refreshed token is accepted by the other services.
    const DocumentSnapshot own = runTask(a->cloud->documents.getDocument("users/" + made.uid + "/preferences/scenes"));
    EXPECT_FALSE(own.exists);

    ASSERT_TRUE(waitUntil([&] { return states.size() >= 4; }));
    const std::vector<std::optional<CloudUser>> expected{std::nullopt, made, std::nullopt, made};
    EXPECT_EQ(states, expected);
}

TEST_F(CloudClients, StaysSignedInAcrossRestartsInAnOwnerOnlyFile)
{
    const QString bob = email("bob");
    CloudUser made;
    {
        auto first = app();
        made = runTask(first->cloud->auth.createUserWithEmailAndPassword(bob, QStringLiteral("secret1")));
    }
    const QDir folder(_home.path());
    const QStringList kept = folder.entryList(QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    const QFileInfo file(folder.filePath(kept.front()));
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther), 0);
    QFile raw(file.filePath());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("secret1")) << "the password is never kept";

    auto second = app();
    EXPECT_EQ(second->cloud->auth.currentUser(), made);
    EXPECT_FALSE(runTask(second->cloud->auth.getIdToken()).isEmpty());
    runTask(second->cloud->documents.setDocument("users/" + made.uid + "/preferences/scenes", Value::object({{"a", 1}})));

    runTask(second->cloud->auth.signOut());
    EXPECT_TRUE(folder.entryList(QDir::Files).isEmpty()) << "signing out forgets the account";
    auto third = app();
    EXPECT_FALSE(third->cloud->auth.currentUser());
}
