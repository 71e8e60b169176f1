/*
 * Reads three stored flags into _shown, lets switches change them and writes them back through
 * PromptedChangesService. Construction and each reported write start _load, which leaves flags
 * marked in _kept alone. PreferencesOverlayModel saves on each real change, while
 * PromptedChangesModalModel marks the moved switch as kept and saves when it closes.
 */
#include "app/widgets/prompted_changes_dialogs.h"

#include <QPointer>

#include "app/app_state.h"
#include "app/platform/exception.h"
#include "app/platform/logging.h"
#include "app/services/prompted_changes_service.h"

namespace lumro {
namespace {

const Logger changesLogger(QStringLiteral("PromptedChangesModal"));

} // namespace

AskBeforeFlags::AskBeforeFlags(QObject* parent) : QObject(parent)
{
    startDetached(_load());
    _writes = PromptedChangesService::onAskBeforeWritten([this] { startDetached(_load()); });
}

AskBeforeFlags::~AskBeforeFlags() = default;

std::optional<AskBeforeFlags::Kind> AskBeforeFlags::_kind(const QString& kind)
{
    if (kind == QLatin1String("location")) {
        return kLocation;
    }
    if (kind == QLatin1String("mood")) {
        return kMood;
    }
    if (kind == QLatin1String("scene")) {
        return kScene;
    }
    return std::nullopt;
}

// The guard is checked after the last read and before any member is used, because the object may
// be destroyed during one of the waits.
Task<> AskBeforeFlags::_load()
{
    const AliveToken::Guard guard = _alive.guard();
    const bool location = co_await PromptedChangesService::getAskBeforeLocation();
    const bool mood = co_await PromptedChangesService::getAskBeforeMood();
    const bool scene = co_await PromptedChangesService::getAskBeforeScene();
    if (!guard) {
        co_return;
    }
    // The order has to match Kind, whose values index _shown and _kept.
    const std::array<bool, 3> stored{location, mood, scene};
    // The first load signals even when all three flags are false, because loaded shares
    // flagsChanged.
    bool changed = !_loaded;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!_kept[i] && _shown[i] != stored[i]) {
            _shown[i] = stored[i];
            changed = true;
        }
    }
    _loaded = true;
    if (changed) {
        Q_EMIT flagsChanged();
    }
}

bool AskBeforeFlags::_setShown(const QString& kind, bool value)
{
    const std::optional<Kind> k = _kind(kind);
    if (!k || _shown[*k] == value) {
        return false;
    }
    _shown[*k] = value;
    Q_EMIT flagsChanged();
    return true;
}

void AskBeforeFlags::_keepShown(const QString& kind)
{
    if (const std::optional<Kind> k = _kind(kind)) {
        _kept[*k] = true;
    }
}

void AskBeforeFlags::setAskBefore(const QString& kind, bool value)
{
    _setShown(kind, value);
}

Task<> AskBeforeFlags::saveFlags()
{
    // Copies first: the owner may be gone after the first write.
    const bool location = _shown[kLocation];
    const bool mood = _shown[kMood];
    const bool scene = _shown[kScene];
    co_await PromptedChangesService::setAskBeforeLocation(location);
    co_await PromptedChangesService::setAskBeforeMood(mood);
    co_await PromptedChangesService::setAskBeforeScene(scene);
}

PromptedChangesModalModel::PromptedChangesModalModel(QObject* parent)
    : PromptedChangesModalModel(AppState::instance(), parent)
{
}

PromptedChangesModalModel::PromptedChangesModalModel(AppState& state, QObject* parent)
    : AskBeforeFlags(parent), _state(state)
{
}

void PromptedChangesModalModel::setAskBefore(const QString& kind, bool value)
{
    // Marked before the value is set, and even when the value stays the same, so a later _load
    // cannot undo the user's choice.
    _keepShown(kind);
    _setShown(kind, value);
}

void PromptedChangesModalModel::close()
{
    if (_closing) {
        return;
    }
    // Set before the save starts, so a second press during the writes does not save and dismiss
    // again.
    _closing = true;
    Q_EMIT closingChanged();
    startDetached(saveAndDismiss());
}

Task<> PromptedChangesModalModel::saveAndDismiss()
{
    QPointer<PromptedChangesModalModel> self(this);
    // Taken before the wait: the model may be gone afterwards, and the app state must still be
    // told without going through this.
    AppState& state = _state;
    try {
        co_await saveFlags();
    } catch (...) {
        // The offer still goes, so the user is never held on its veil.
        changesLogger.warning(QStringLiteral("Could not store the prompted-change choices: %1")
                           .arg(describeException(std::current_exception())));
    }
    state.dismissPromptedChangesModal();
    // The modal's screen may be gone with the app state's change.
    if (self) {
        Q_EMIT self->closed();
    }
}

PreferencesOverlayModel::PreferencesOverlayModel(QObject* parent) : AskBeforeFlags(parent) {}

void PreferencesOverlayModel::setAskBefore(const QString& kind, bool value)
{
    // An unknown kind or an unchanged value starts no write. A real change writes all three flags,
    // not just the one that moved.
    if (_setShown(kind, value)) {
        startDetached(saveFlags());
    }
}

} // namespace lumro
