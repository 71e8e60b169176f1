pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// Previous, play/pause and next. Taps go to the controls' model, which debounces the skips
// and tells the app state; a room action in flight shows a spinner on its button.
Row {
    id: transport

    property color buttonColor: Qt.rgba(0, 0, 0, 0.75)

    spacing: 16

    PlaybackControlsModel {
        id: controls
        enabled: transport.enabled
    }

    // A round face with the icon or, while its action is in flight, a spinner.
    component Face: Rectangle {
        id: face
        required property string name
        required property string glyph
        required property bool pending
        required property bool active
        property real size: 40
        signal tapped()

        width: size
        height: size
        radius: size / 2
        color: transport.buttonColor
        opacity: active || pending ? 1 : 0.5

        PendingSwap {
            anchors.fill: parent
            key: face.name
            glyph: face.glyph
            pending: face.pending
            glyphSize: face.size * 0.4
            spinnerSize: face.size * 0.6
        }
        MouseArea {
            anchors.fill: parent
            enabled: face.active
            onClicked: face.tapped()
        }
    }

    Face {
        objectName: "previous-button"
        anchors.verticalCenter: parent.verticalCenter
        name: "previous"
        glyph: "previous"
        pending: controls.pendingAction === "previous"
        active: controls.skipsEnabled
        onTapped: controls.previous()
    }
    PlayPauseButtonWidget {
        anchors.verticalCenter: parent.verticalCenter
        controls: controls
        buttonColor: transport.buttonColor
    }
    Face {
        objectName: "next-button"
        anchors.verticalCenter: parent.verticalCenter
        name: "next"
        glyph: "next"
        pending: controls.pendingAction === "next"
        active: controls.skipsEnabled
        onTapped: controls.next()
    }
}
