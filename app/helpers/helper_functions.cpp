/*
 * Opens links and reads the cloud user, using the process-wide client when the caller passes null.
 */
#include "app/helpers/helper_functions.h"

#include "app/platform/cloud.h"
#include "app/platform/exception.h"
#include "app/platform/url_launcher.h"

namespace lumro {

// url is taken by value so that the coroutine still has it for the error text after the await.
Task<> launchURL(QString url, UrlLauncher* launcher)
{
    UrlLauncher& opener = launcher ? *launcher : urls::launcher();
    const bool opened = co_await opener.launch(url);
    if (!opened) {
        throw PlainError(QStringLiteral("Could not launch URL: ") + url);
    }
}

Task<> initializeUserApiKey(CloudAuth* auth)
{
    [[maybe_unused]] const std::optional<CloudUser> user = (auth ? *auth : cloud::auth()).currentUser();
    co_return;
}

} // namespace lumro
