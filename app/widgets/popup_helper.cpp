#include "app/widgets/popup_helper.h"

namespace lumro {

Task<> PopupHelper::showWelcomePopup(QPointer<QQuickItem> page)
{
    if (!page || !page->window()) {
        co_return;
    }
    // The welcome popup (over OutsideLinks::communityInvite()) opens here once it exists.
    co_return;
}

} // namespace lumro
