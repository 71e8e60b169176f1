/*
 * Keeps a plain pointer to the installed launcher without owning it, so the launcher must outlive
 * its use through launcher().
 */
#include "app/platform/url_launcher.h"

#include "app/platform/exception.h"

namespace lumro {
namespace {
UrlLauncher* installedLauncher = nullptr;
}

void urls::installLauncher(UrlLauncher* launcher)
{
    installedLauncher = launcher;
}

UrlLauncher& urls::launcher()
{
    if (!installedLauncher) {
        throw Exception("no URL launcher installed");
    }
    return *installedLauncher;
}

} // namespace lumro
