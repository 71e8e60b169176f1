// launchURL through a launcher that can or cannot open links, and the outside links.
#include <gtest/gtest.h>

#include <QUrl>

#include "app/helpers/helper_functions.h"
#include "app/helpers/outside_links.h"
#include "app/platform/url_launcher.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// One flag decides both answers, while only launch records its url, and it does so before
// answering. An entry in launched therefore shows that launch was called, not that the link
// opened.
class RecordingLauncher final : public UrlLauncher {
public:
    explicit RecordingLauncher(bool opens) : _opens(opens) {}
    Task<bool> canLaunch(QString) override { co_return _opens; }
    Task<bool> launch(QString url) override
    {
        launched << url;
        co_return _opens;
    }
    QStringList launched;

private:
    bool _opens;
};

} // namespace

TEST(LaunchURL, OpensTheLinkOrFailsWithItsText)
{
    // The launcher is passed by address and has to outlive the task that runs on it.
    RecordingLauncher opens(true);
    test::runTask(launchURL(QStringLiteral("https://lumro.example/contact"), &opens));
    EXPECT_EQ(opens.launched, QStringList{QStringLiteral("https://lumro.example/contact")});

    RecordingLauncher refuses(false);
    try {
        test::runTask(launchURL(QStringLiteral("https://lumro.example/roadmap"), &refuses));
        // Without this line a launchURL that returns normally would pass, because the check on the
        // text sits in the catch block.
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Could not launch URL: https://lumro.example/roadmap");
    }
}

TEST(LaunchURL, UsesTheInstalledLauncher)
{
    RecordingLauncher opens(true);
    // The installed pointer refers to an object on this test's stack, so it is cleared before the
    // test ends. With nullptr installed, the next launchURL throws Exception.
    urls::installLauncher(&opens);
    test::runTask(launchURL(QStringLiteral("https://lumro.example/artists")));
    urls::installLauncher(nullptr);
    EXPECT_EQ(opens.launched.size(), 1);
    EXPECT_THROW(test::runTask(launchURL(QStringLiteral("https://lumro.example/artists"))), Exception);
}

TEST(OutsideLinks, SitePagesJoinTheSiteAndThePath)
{
    const QString site = OutsideLinks::productSite();
    // As the site ends without a slash, sitePage can add the missing one: "privacy-policy" and
    // "/terms-of-service" both end up with exactly one.
    EXPECT_FALSE(site.endsWith(QLatin1Char('/')));
    EXPECT_EQ(OutsideLinks::sitePage(QStringLiteral("/terms-of-service")), site + QStringLiteral("/terms-of-service"));
    EXPECT_EQ(OutsideLinks::sitePage(QStringLiteral("privacy-policy")), site + QStringLiteral("/privacy-policy"));
    for (const QString& link :
        {OutsideLinks::communityInvite(), OutsideLinks::feedbackForm(), OutsideLinks::tutorialVideos(), site}) {
        // StrictMode rejects malformed links instead of repairing them. The prefix is checked too
        // because a relative text can also be a valid QUrl.
        EXPECT_TRUE(QUrl(link, QUrl::StrictMode).isValid() && link.startsWith(QLatin1String("http"))) << link.toStdString();
    }
}
