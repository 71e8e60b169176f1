/*
 * Opens the outside links of the help dialogs and chooses their layout by width. Both link actions
 * run as detached tasks, so QML gets no result back from them.
 */
#include "app/widgets/welcome_popup.h"

#include "app/helpers/helper_functions.h"
#include "app/helpers/outside_links.h"
#include "app/platform/url_launcher.h"

namespace lumro {

WelcomePopupModel::WelcomePopupModel(QObject* parent) : QObject(parent), _communityInviteUrl(OutsideLinks::communityInvite())
{
}

void WelcomePopupModel::setCommunityInviteUrl(const QString& url)
{
    // Setting the same value again raises no signal.
    if (url == _communityInviteUrl) {
        return;
    }
    _communityInviteUrl = url;
    Q_EMIT communityInviteUrlChanged();
}

bool WelcomePopupModel::sectionsSideBySide(double availableWidth)
{
    // Exactly 600 still stands side by side.
    return availableWidth >= kSideBySideWidth;
}

void WelcomePopupModel::joinCommunity()
{
    startDetached(joinCommunityTask());
}

Task<> WelcomePopupModel::joinCommunityTask()
{
    const QString url = _communityInviteUrl; // the popup may close meanwhile
    UrlLauncher& opener = urls::launcher();
    Task<bool> asked = opener.canLaunch(url);
    // From this wait on only locals are used, because reading a member could touch a model already
    // destroyed.
    if (!co_await std::move(asked)) {
        co_return;
    }
    Task<bool> launched = opener.launch(url);
    co_await std::move(launched);
}

void WelcomePopupModel::watchVideo()
{
    startDetached(launchURL(OutsideLinks::tutorialVideos()));
}

} // namespace lumro
