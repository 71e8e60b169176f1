/*
 * Runs the dialog from opening to closing: begin clears the old state and starts a device load, a
 * tap stores a choice through select, and end marks the dialog as gone. Both loadDevices and
 * select suspend, so on resuming they compare the opening number they noted with _opening before
 * touching the dialog. Service functions left unset fall back to the app state.
 */
#include "app/widgets/microphone_select_dialog.h"

#include "app/app_state.h"

namespace lumro {
namespace {
MicrophoneDialogServices& microphoneServices()
{
    static MicrophoneDialogServices services;
    return services;
}
} // namespace

void MicrophoneDialogServices::install(MicrophoneDialogServices services)
{
    // Dialogs copy the set when they are made, so a later install reaches only dialogs made after
    // it.
    microphoneServices() = std::move(services);
}

MicrophoneDialogServices MicrophoneDialogServices::installed()
{
    return microphoneServices();
}

QString MicrophoneListModel::rowText(const InputDevice& device)
{
    return device.label.isEmpty() ? QStringLiteral("Microphone ") + device.id : device.label;
}

void MicrophoneListModel::reset(std::vector<InputDevice> devices, std::optional<QString> selectedId)
{
    _selectedId = std::move(selectedId);
    resetRows(std::move(devices));
}

MicrophoneSelectDialogState::MicrophoneSelectDialogState(QObject* parent)
    : MicrophoneSelectDialogState(MicrophoneDialogServices::installed(), parent)
{
}

MicrophoneSelectDialogState::MicrophoneSelectDialogState(MicrophoneDialogServices services, QObject* parent)
    : QObject(parent), _services(std::move(services))
{
}

MicrophoneSelectDialogState::~MicrophoneSelectDialogState() = default;

AppState& MicrophoneSelectDialogState::_state() const
{
    return _services.state ? *_services.state : AppState::instance();
}

bool MicrophoneSelectDialogState::noDevicesNoteShown() const
{
    // An empty list means "no devices" only after a load that finished without an error.
    return _loaded && devices().empty() && !_error.has_value();
}

bool MicrophoneSelectDialogState::isSelected(const std::optional<PreferredMicrophone>& microphone) const
{
    if (!microphone) {
        return !_current.has_value();
    }
    return _current.has_value() && _current->id == microphone->id;
}

void MicrophoneSelectDialogState::begin()
{
    begin(_state().preferredMicrophoneNotifier.value());
}

void MicrophoneSelectDialogState::begin(std::optional<PreferredMicrophone> current)
{
    ++_opening;
    _shown = true;
    _current = std::move(current);
    _error.reset();
    _loaded = false;
    _model.reset({}, std::nullopt);
    // A store left over from an earlier opening skips its own unlocking, so busy must be cleared
    // here or the rows would stay locked.
    _setBusy(false);
    Q_EMIT currentChanged();
    Q_EMIT devicesChanged();
    startDetached(loadDevices());
}

void MicrophoneSelectDialogState::end()
{
    ++_opening;
    _shown = false;
}

void MicrophoneSelectDialogState::refresh()
{
    if (_busy || !_shown) {
        return;
    }
    startDetached(loadDevices());
}

void MicrophoneSelectDialogState::selectSystemDefault()
{
    startDetached(select(std::nullopt));
}

void MicrophoneSelectDialogState::selectDevice(int row)
{
    // With three devices, rows 0 to 2 pass; -1 and 3 are ignored.
    if (row < 0 || row >= static_cast<int>(devices().size())) {
        return;
    }
    const InputDevice& device = devices()[static_cast<std::size_t>(row)];
    startDetached(select(PreferredMicrophone{device.id, device.label}));
}

Task<> MicrophoneSelectDialogState::loadDevices()
{
    // Taken before the first suspension. The check after it tests alive first, since the other
    // conditions read members of an object that may be gone.
    auto alive = _alive.guard();
    const int opening = _opening;
    // Loads within one opening share its number, so they need their own: if load 4 ends after load
    // 5 began, it finds _loads at 5 and is dropped.
    const int load = ++_loads;
    std::vector<InputDevice> listed;
    std::optional<QString> error;
    try {
        // Built outside the co_await (g++ 12 destroys temporaries there twice).
        Task<std::vector<InputDevice>> listing =
            _services.listMicrophones ? _services.listMicrophones() : _state().listMicrophones();
        listed = co_await std::move(listing);
    } catch (...) {
        error = QStringLiteral("Unable to list microphones: ") + describeException(std::current_exception());
    }
    // Only the latest load of the dialog still on screen counts.
    if (!alive || !_shown || opening != _opening || load != _loads) {
        co_return;
    }
    _error = std::move(error);
    _loaded = true;
    std::optional<QString> selectedId;
    if (_current) {
        selectedId = _current->id;
    }
    // After a failure listed is empty, so the old rows give way to the error.
    _model.reset(std::move(listed), std::move(selectedId));
    Q_EMIT devicesChanged();
}

Task<> MicrophoneSelectDialogState::select(std::optional<PreferredMicrophone> microphone)
{
    // Drops a second tap while a store is under way.
    if (_busy || !_shown) {
        co_return;
    }
    auto alive = _alive.guard();
    const int opening = _opening;
    _setBusy(true);
    std::exception_ptr failure;
    try {
        Task<> stored = _services.setPreferredMicrophone ? _services.setPreferredMicrophone(microphone)
                                                         : _state().setPreferredMicrophone(microphone);
        co_await std::move(stored);
    } catch (...) {
        // Held back until the dialog is unlocked and told to close; rethrowing here would skip
        // both.
        failure = std::current_exception();
    }
    if (alive && _shown && opening == _opening) {
        _setBusy(false);
        Q_EMIT closeRequested();
    }
    // Touches only a local, so it works even when the dialog object is gone.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void MicrophoneSelectDialogState::_setBusy(bool busy)
{
    if (busy == _busy) {
        return;
    }
    _busy = busy;
    Q_EMIT busyChanged();
}

} // namespace lumro
