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

        indicator: Rectangle {
            implicitWidth: 40
            implicitHeight: 22
            x: control.leftPadding
            y: (control.height - height) / 2
            radius: height / 2
            color: control.checked ? Qt.rgba(0.055, 0.784, 0.882, 0.45) : Qt.rgba(1, 1, 1, 0.25)

            Rectangle {
                x: control.checked ? parent.width - width - 2 : 2
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                radius: 9
                color: control.checked ? AppTheme.accent : "#e0e0e0"

                Behavior on x {
                    NumberAnimation { duration: 120 }
                }
            }
        }
    }
}
