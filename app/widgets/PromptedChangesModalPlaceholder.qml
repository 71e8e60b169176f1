import QtQuick
import Lumro.Theme

// Stands in for the prompted-changes dialog (layer 6 of the stage) until it is built: a dark
// veil with the dialog's place in the middle. Taps on the veil and on the dialog do nothing.
Rectangle {
    objectName: "prompted-changes-modal-placeholder"

    color: Qt.rgba(0, 0, 0, 0.6)

    MouseArea {
        anchors.fill: parent
        // Swallows every tap and wheel turn so nothing under the veil takes them.
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Rectangle {
        anchors.centerIn: parent
        width: Math.min(480, parent.width - 48)
        height: 280
        radius: AppTheme.dialogRadius
        color: AppTheme.page

        PlaceholderPanel {
            anchors.fill: parent
            name: "Prompted-changes dialog"
        }
    }
}
