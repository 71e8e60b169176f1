// The route table and the loading page's decision, on a fake sign-in state.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/router.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/run_task.h"

using namespace lumro;

TEST(Router, EveryRouteNameHasItsPageAndAnyOtherShowsTheLoadingPage)
{
    // Names are matched exactly: another case, as in "/Home", or a trailing slash is already an
    // unknown route.
    const std::pair<const char*, const char*> table[] = {
        {"/home", "HomePage"},
        {"/login", "LoginPage"},
        {"/signup", "SignupPage"},
        {"/theme-showcase", "ThemeShowcase"},
        {"/", "LoadingPage"},
        {"", "LoadingPage"},
        {"/Home", "LoadingPage"},
        {"/home/", "LoadingPage"},
        {"/settings", "LoadingPage"},
    };
    for (const auto& [route, page] : table) {
        EXPECT_EQ(Router::pageFor(QString::fromLatin1(route)), QString::fromLatin1(page)) << route;
    }
    EXPECT_EQ(Router::pageUrl(QStringLiteral("/home")), QUrl(QStringLiteral("qrc:/lumro/Lumro/App/pages/HomePage.qml")));
}

TEST(Router, TheLoadingPageLeadsHomeWhenSignedInElseToTheLogIn)
{
    // The router keeps a pointer to the sign-in state and reads it at each call, so one router
    // gives three answers as the user comes and goes.
    test::FakeCloudAuth auth;
    const Router router(&auth);
    EXPECT_EQ(router.routeFromLoadingPage(), QStringLiteral("/login"));
    auth.signInAs(CloudUser{QStringLiteral("u1"), QStringLiteral("a@b.c"), {}});
    EXPECT_EQ(router.routeFromLoadingPage(), QStringLiteral("/home"));
    test::runTask(auth.signOut());
    EXPECT_EQ(router.routeFromLoadingPage(), QStringLiteral("/login"));
}

TEST(Router, PagesAreReplacedOnTheRoadAndPushedOnlyByName)
{
    test::FakeCloudAuth auth;
    Router router(&auth);
    // The spies are connected before start(), because the first page is announced by a push as
    // well.
    QSignalSpy pushed(&router, &Router::pushed);
    QSignalSpy replaced(&router, &Router::replaced);
    QSignalSpy popped(&router, &Router::popped);

    router.start();
    router.start(); // once
    router.replace(QStringLiteral("/login"));
    router.replace(QStringLiteral("/home"));
    // Each replace swaps the top page, from the loading page to the log-in and then to home, so
    // one route is left and there is nothing to pop.
    EXPECT_EQ(router.routes(), QStringList{QStringLiteral("/home")});
    EXPECT_FALSE(router.canPop());
    router.pop(); // nothing to go back to
    router.push(QStringLiteral("/theme-showcase"));
    EXPECT_TRUE(router.canPop());
    router.pop();

    EXPECT_EQ(router.currentRoute(), QStringLiteral("/home"));
    // One push from the first start() and one for the showcase page; the second start() adds none.
    ASSERT_EQ(pushed.count(), 2);
    EXPECT_EQ(pushed.at(0).at(0).toUrl(), Router::pageUrl(QStringLiteral("/")));
    EXPECT_EQ(pushed.at(1).at(0).toUrl(), Router::pageUrl(QStringLiteral("/theme-showcase")));
    ASSERT_EQ(replaced.count(), 2);
    EXPECT_EQ(replaced.at(1).at(0).toUrl(), Router::pageUrl(QStringLiteral("/home")));
    // The pop on the single page sent no signal, so just the one from the showcase page is
    // counted.
    EXPECT_EQ(popped.count(), 1);
}
