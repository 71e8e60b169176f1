import QtQuick
import Lumro.App

// A microphone icon, "Microphone: " and the preferred microphone's label ("System default"
// without one), on one line; a tap asks its holder to open the microphone dialog.
SettingsListRow {
    objectName: "microphone-row"

    iconName: "microphone"
    title: "Microphone: "
    valueText: entries.microphoneLabel

    SettingsEntries {
        id: entries
    }
}
