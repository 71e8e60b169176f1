import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// "Stream Friendly" beside a switch showing the filter; when enabled, a change flips it.
Row {
    id: toggle

    spacing: 12

    StreamFriendlyToggleModel {
        id: filter
    }

    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: "Stream Friendly"
        font.family: AppTheme.bodyFamily
        font.pixelSize: 14
        color: AppTheme.text
    }
    Switch {
        id: control
        objectName: "stream-friendly-switch"
        anchors.verticalCenter: parent.verticalCenter
        checked: filter.on
        onToggled: filter.toggle()

        indicator: SwitchIndicator {
            host: control
        }
    }
}
