/*
 * Mirrors two app state notifiers as properties and turns a tap into detached tasks, one that
 * switches listening and one that logs the switch.
 */
#include "app/widgets/lumro_button.h"

#include "app/app_state.h"
#include "app/platform/async.h"
#include "app/services/analytics_service.h"

namespace lumro {

LumroButtonModel::LumroButtonModel(QObject* parent) : LumroButtonModel(AppState::instance(), parent) {}

LumroButtonModel::LumroButtonModel(AppState& state, QObject* parent)
    : QObject(parent), _state(state), _analytics(std::make_unique<AnalyticsService>()),
      _ready(state.readyNotifier, this, &LumroButtonModel::readyChanged),
      _listening(state.isListeningNotifier, this, &LumroButtonModel::listeningChanged)
{
}

LumroButtonModel::~LumroButtonModel() = default;

void LumroButtonModel::toggle()
{
    if (!ready()) {
        return;
    }
    // Read once, before either task starts: listening() may change meanwhile, and the log must
    // carry the same direction as the request.
    const bool on = !listening();
    if (on) {
        startDetached(_state.listen());
    } else {
        startDetached(_state.stopListening());
    }
    startDetached(_analytics->logListeningToggle(on));
}

} // namespace lumro
