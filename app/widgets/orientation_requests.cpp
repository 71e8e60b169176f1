/*
 * Each method starts OrientationManager's task of the same name detached, so the QML caller gets
 * control back at once, with no result.
 */
#include "app/widgets/orientation_requests.h"

#include "app/helpers/orientation_manager.h"

namespace lumro {

void OrientationRequests::forcePortrait()
{
    startDetached(OrientationManager::forcePortrait());
}

void OrientationRequests::forceLandscape()
{
    startDetached(OrientationManager::forceLandscape());
}

void OrientationRequests::enterImmersiveSticky()
{
    startDetached(OrientationManager::enterImmersiveSticky());
}

} // namespace lumro
