// The outside links the screens open in the default browser: deployment settings, compiled
// in from the LUMRO_LINK_* CMake settings.
#pragma once

#include <QString>

namespace lumro {

class OutsideLinks {
public:
    // The community chat's invite.
    [[nodiscard]] static QString communityInvite();
    // The hosted feedback form.
    [[nodiscard]] static QString feedbackForm();
    // The list of tutorial videos.
    [[nodiscard]] static QString tutorialVideos();
    // The product site; its pages are sitePage("/contact") and the like.
    [[nodiscard]] static QString productSite();
    // The product site's address with path ("/terms-of-service") appended.
    [[nodiscard]] static QString sitePage(const QString& path);
};

} // namespace lumro
