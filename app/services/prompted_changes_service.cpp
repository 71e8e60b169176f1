#include "app/services/prompted_changes_service.h"

#include "app/platform/preferences.h"

namespace lumro {
namespace {

bool readFlag(const QString& key, bool fallback)
{
    Preferences& prefs = Preferences::instance();
    prefs.reload();
    return prefs.getBool(key).value_or(fallback);
}

} // namespace

Task<bool> PromptedChangesService::getAskBeforeMood()
{
    co_return readFlag(askBeforeMoodKey, false);
}

Task<bool> PromptedChangesService::getAskBeforeLocation()
{
    co_return readFlag(askBeforeLocationKey, false);
}

Task<bool> PromptedChangesService::getAskBeforeScene()
{
    co_return readFlag(askBeforeSceneKey, true);
}

Task<> PromptedChangesService::setAskBeforeMood(bool value)
{
    Preferences::instance().setBool(askBeforeMoodKey, value);
    co_return;
}

Task<> PromptedChangesService::setAskBeforeLocation(bool value)
{
    Preferences::instance().setBool(askBeforeLocationKey, value);
    co_return;
}

Task<> PromptedChangesService::setAskBeforeScene(bool value)
{
    Preferences::instance().setBool(askBeforeSceneKey, value);
    co_return;
}

Task<bool> PromptedChangesService::hasAnyPromptedChangesEnabled()
{
    const bool location = co_await getAskBeforeLocation();
    const bool mood = co_await getAskBeforeMood();
    const bool scene = co_await getAskBeforeScene();
    co_return location || mood || scene;
}

Task<bool> PromptedChangesService::hasDismissedPromptedChangesModal()
{
    co_return readFlag(modalDismissedKey, false);
}

Task<> PromptedChangesService::setPromptedChangesModalDismissed()
{
    Preferences::instance().setBool(modalDismissedKey, false);
    co_return;
}

Task<bool> PromptedChangesService::incrementPendingChangeOverlayViewAndShouldShowHint()
{
    Preferences& prefs = Preferences::instance();
    const qint64 count = prefs.getInt(overlayViewCountKey).value_or(0);
    prefs.setInt(overlayViewCountKey, count + 1);
    co_return count < kHintedOverlayViews;
}

} // namespace lumro
