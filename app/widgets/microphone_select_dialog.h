// The microphone selection dialog's logic (MicrophoneSelectDialog.qml lays it out): the
// input devices the recording plugin lists, which row marks the preferred microphone of the
// moment the dialog opened, and a tap that stores the choice through the app state and
// closes the dialog. Results that arrive after the dialog closed change nothing.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/models/preferred_microphone.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/audio_recorder.h"
#include "app/row_list_model.h"

namespace lumro {

class AppState;

// What the dialog reaches; each unset one takes the app state's own.
struct MicrophoneDialogServices {
    AppState* state = nullptr; // AppState::instance()
    // unset: state->listMicrophones()
    std::function<Task<std::vector<InputDevice>>()> listMicrophones;
    // unset: state->setPreferredMicrophone()
    std::function<Task<>(std::optional<PreferredMicrophone>)> setPreferredMicrophone;

    // What a dialog made by QML uses (tests, the page viewer).
    static void install(MicrophoneDialogServices services);
    [[nodiscard]] static MicrophoneDialogServices installed();
};

// The device rows, in the plugin's order.
class MicrophoneListModel : public RowListModel<InputDevice> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The microphone dialog's state hands out its rows")

public:
    enum Role { TextRole = Qt::UserRole + 1, SelectedRole };

    explicit MicrophoneListModel(QObject* parent = nullptr)
        : RowListModel({{TextRole, "text", &MicrophoneListModel::rowText},
                           {SelectedRole, "selected",
                               [this](const InputDevice& device) { return _selectedId && *_selectedId == device.id; }}},
            parent)
    {
    }

    // The row's text: the label, or "Microphone " and the id when the label is empty.
    [[nodiscard]] static QString rowText(const InputDevice& device);
    [[nodiscard]] const std::vector<InputDevice>& devices() const { return rows(); }
    void reset(std::vector<InputDevice> devices, std::optional<QString> selectedId);

private:
    std::optional<QString> _selectedId;
};

class MicrophoneSelectDialogState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // No list yet: the first load has not finished.
    Q_PROPERTY(bool loading READ loading NOTIFY devicesChanged)
    // The failure of the last load ("Unable to list microphones: ..."); empty when none.
    Q_PROPERTY(QString error READ error NOTIFY devicesChanged)
    Q_PROPERTY(bool noDevicesNoteShown READ noDevicesNoteShown NOTIFY devicesChanged)
    Q_PROPERTY(bool systemDefaultSelected READ systemDefaultSelected NOTIFY currentChanged)
    // A choice is being stored: rows and "Refresh" do not react.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QAbstractItemModel* devices READ deviceModel CONSTANT)

public:
    static inline const QString kNoDevicesNote =
        QStringLiteral("No microphones detected. Grant microphone permission and try again.");

    explicit MicrophoneSelectDialogState(QObject* parent = nullptr);
    explicit MicrophoneSelectDialogState(MicrophoneDialogServices services, QObject* parent = nullptr);
    ~MicrophoneSelectDialogState() override;

    [[nodiscard]] bool loading() const { return !_loaded; }
    [[nodiscard]] QString error() const { return _error.value_or(QString()); }
    [[nodiscard]] bool noDevicesNoteShown() const;
    [[nodiscard]] bool systemDefaultSelected() const { return isSelected(std::nullopt); }
    [[nodiscard]] bool busy() const { return _busy; }
    [[nodiscard]] QAbstractItemModel* deviceModel() { return &_model; }
    [[nodiscard]] const std::vector<InputDevice>& devices() const { return _model.devices(); }
    [[nodiscard]] const std::optional<PreferredMicrophone>& currentMicrophone() const { return _current; }

    // None marks "System default" alone; a device is marked by its id (labels do not count).
    [[nodiscard]] bool isSelected(const std::optional<PreferredMicrophone>& microphone) const;

    // The dialog opens: it marks the app state's preferred microphone of this moment and
    // loads the devices.
    Q_INVOKABLE void begin();
    void begin(std::optional<PreferredMicrophone> current);
    // The dialog left the screen: what is still under way changes nothing any more.
    Q_INVOKABLE void end();
    // "Refresh": lists the devices again, keeping the old list until the new one arrives.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void selectSystemDefault();
    Q_INVOKABLE void selectDevice(int row);

    Task<> loadDevices();
    // Stores the choice and closes; a failure closes too and is passed on.
    Task<> select(std::optional<PreferredMicrophone> microphone);

Q_SIGNALS:
    void devicesChanged();
    void currentChanged();
    void busyChanged();
    // The dialog is to close.
    void closeRequested();

private:
    [[nodiscard]] AppState& _state() const;
    void _setBusy(bool busy);

    MicrophoneDialogServices _services;
    MicrophoneListModel _model;
    std::optional<PreferredMicrophone> _current;
    std::optional<QString> _error;
    bool _loaded = false;
    bool _busy = false;
    bool _shown = false;
    // Each opening and closing starts a new one; a result of an older one is dropped.
    int _opening = 0;
    int _loads = 0;
    AliveToken _alive;
};

} // namespace lumro
