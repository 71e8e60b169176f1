/*
 * Shows the app state's filter to a QML switch. toggle() changes nothing here: it asks the state
 * to flip, and the observed notifier feeds the new value back.
 */
#include "app/widgets/stream_friendly_toggle.h"

#include "app/app_state.h"

namespace lumro {

StreamFriendlyToggleModel::StreamFriendlyToggleModel(QObject* parent)
    : StreamFriendlyToggleModel(AppState::instance(), parent)
{
}

// Held by reference, so the state must outlive the model.
StreamFriendlyToggleModel::StreamFriendlyToggleModel(AppState& state, QObject* parent)
    : QObject(parent), _state(state), _on(state.streamFriendlyFilterNotifier, this, &StreamFriendlyToggleModel::onChanged)
{
}

StreamFriendlyToggleModel::~StreamFriendlyToggleModel() = default;

void StreamFriendlyToggleModel::toggle()
{
    _state.toggleStreamFriendlyFilter();
}

} // namespace lumro
