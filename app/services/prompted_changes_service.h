// The user's choices about prompted changes, in the preferences store: per kind whether
// the engine asks before applying a classifier change, whether the offer to turn asking on
// was dismissed, and how many pending-change overlays were shown.
#pragma once

#include <functional>

#include "app/platform/async.h"
#include "app/platform/subscription.h"

namespace lumro {

class PromptedChangesService {
public:
    static inline const QString askBeforeMoodKey = QStringLiteral("ask_before_mood");
    static inline const QString askBeforeLocationKey = QStringLiteral("ask_before_location");
    static inline const QString askBeforeSceneKey = QStringLiteral("ask_before_scene");
    static inline const QString modalDismissedKey = QStringLiteral("prompted_changes_modal_dismissed");
    static inline const QString overlayViewCountKey = QStringLiteral("pending_change_overlay_view_count");
    // The overlay shows its hint while fewer than this many overlays were shown before.
    static constexpr qint64 kHintedOverlayViews = 3;

    // Each flag getter reloads the store first, so it sees what another part of the app has
    // just written. Never written: mood and location false, scene true.
    [[nodiscard]] static Task<bool> getAskBeforeMood();
    [[nodiscard]] static Task<bool> getAskBeforeLocation();
    [[nodiscard]] static Task<bool> getAskBeforeScene();
    [[nodiscard]] static Task<> setAskBeforeMood(bool value);
    [[nodiscard]] static Task<> setAskBeforeLocation(bool value);
    [[nodiscard]] static Task<> setAskBeforeScene(bool value);
    // Runs listener after each write of an ask-before flag through this service, once the
    // writer's current step is over (a save of all three writes them in one step).
    [[nodiscard]] static Subscription onAskBeforeWritten(std::function<void()> listener);
    // Location, then mood, then scene; true when any is on.
    [[nodiscard]] static Task<bool> hasAnyPromptedChangesEnabled();

    // False when never written.
    [[nodiscard]] static Task<bool> hasDismissedPromptedChangesModal();
    // Writes false: the offer may be sent. Every engine start-up calls it.
    [[nodiscard]] static Task<> setPromptedChangesModalDismissed();

    // Counts one more overlay (read without reloading); true when fewer than three were
    // counted before.
    [[nodiscard]] static Task<bool> incrementPendingChangeOverlayViewAndShouldShowHint();
};

} // namespace lumro
