/*
 * Gives callers awaitable tasks whose bodies are a bare co_return.
 */
#include "app/helpers/orientation_manager.h"

namespace lumro {

Task<> OrientationManager::forcePortrait()
{
    co_return;
}

Task<> OrientationManager::forceLandscape()
{
    co_return;
}

Task<> OrientationManager::enterImmersiveSticky()
{
    co_return;
}

} // namespace lumro
