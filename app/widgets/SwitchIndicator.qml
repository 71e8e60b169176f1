import QtQuick
import QtQuick.Controls
import Lumro.Theme

// The app's switch track and knob, for a Switch's indicator: the accent (or onColor) when on.
Rectangle {
    id: track

    required property Switch host
    property color onColor: AppTheme.accent

    implicitWidth: 40
    implicitHeight: 22
    x: host.leftPadding
    y: (host.height - height) / 2
    radius: height / 2
    color: host.checked ? Qt.rgba(onColor.r, onColor.g, onColor.b, 0.45) : Qt.rgba(1, 1, 1, 0.25)

    Rectangle {
        x: track.host.checked ? parent.width - width - 2 : 2
        anchors.verticalCenter: parent.verticalCenter
        width: 18
        height: 18
        radius: 9
        color: track.host.checked ? track.onColor : "#e0e0e0"

        Behavior on x {
            NumberAnimation { duration: 120 }
        }
    }
}
