// Opens the app's popups over a page.
#pragma once

#include <QPointer>
#include <QQuickItem>

#include "app/platform/async.h"

namespace lumro {

class PopupHelper {
public:
    // Only while the page is still on screen: opens the welcome popup with a close action
    // and the community chat invite, without waiting for it to close. The popup itself is
    // not built yet, so nothing opens for now.
    static Task<> showWelcomePopup(QPointer<QQuickItem> page);
};

} // namespace lumro
