// Small routines several pages call: opening an outside link and reading the signed-in user.
#pragma once

#include <QString>

#include "app/platform/async.h"

namespace lumro {

class CloudAuth;
class UrlLauncher;

// Opens the link in the default browser through the installed URL launcher (or the given
// one). Fails with PlainError("Could not launch URL: <url>") when the launcher cannot open
// it; callers leave that to the uncaught-error hook.
Task<> launchURL(QString url, UrlLauncher* launcher = nullptr);

// Reads the current user of the cloud authentication; nothing further.
Task<> initializeUserApiKey(CloudAuth* auth = nullptr);

} // namespace lumro
