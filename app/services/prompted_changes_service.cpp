/*
 * Keeps the prompt flags and an overlay counter in the shared Preferences store, with no cached
 * copy here. The ask-before setters store a value and then signal a process-wide broadcast, while
 * the flag getters reload the store before reading. The signal does not say which flag changed, so
 * a listener has to call the getters again.
 */
#include "app/services/prompted_changes_service.h"

#include "app/platform/broadcast.h"
#include "app/platform/preferences.h"

namespace lumro {
namespace {

Broadcast<bool>& askBeforeWrites()
{
    // Built on first use and then shared by all callers in the process.
    static Broadcast<bool> writes;
    return writes;
}

void writeFlag(const QString& key, bool value)
{
    Preferences::instance().setBool(key, value);
    // The payload is only a signal and is true even when false was stored. It goes out after the
    // write, so that a listener reading the flag finds the new value.
    askBeforeWrites().send(true);
}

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
    writeFlag(askBeforeMoodKey, value);
    co_return;
}

Task<> PromptedChangesService::setAskBeforeLocation(bool value)
{
    writeFlag(askBeforeLocationKey, value);
    co_return;
}

Task<> PromptedChangesService::setAskBeforeScene(bool value)
{
    writeFlag(askBeforeSceneKey, value);
    co_return;
}

Subscription PromptedChangesService::onAskBeforeWritten(std::function<void()> listener)
{
    return askBeforeWrites().subscribe([listener = std::move(listener)](bool) { listener(); });
}

Task<bool> PromptedChangesService::hasAnyPromptedChangesEnabled()
{
    // All three are awaited before they are combined, so the store is reloaded three times even
    // when the first flag is on.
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
    // The answer uses the count before this call. Example: a stored 2 becomes 3 and gives true;
    // the next call reads 3, stores 4 and gives false.
    const qint64 count = prefs.getInt(overlayViewCountKey).value_or(0);
    prefs.setInt(overlayViewCountKey, count + 1);
    co_return count < kHintedOverlayViews;
}

} // namespace lumro
