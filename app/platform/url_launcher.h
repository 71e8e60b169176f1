// App-side client of the URL-launching plugin.
#pragma once

#include <QString>

#include "app/platform/async.h"

namespace lumro {

class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // Whether a handler (a default browser) exists for the link.
    virtual Task<bool> canLaunch(QString url) = 0;
    // Opens the link in the default browser; false when it could not.
    virtual Task<bool> launch(QString url) = 0;
};

namespace urls {
// The client of the URL-launching plugin, installed once at start (tests install fakes).
void installLauncher(UrlLauncher* launcher);
// Throws Exception when none is installed.
[[nodiscard]] UrlLauncher& launcher();
} // namespace urls

} // namespace lumro
