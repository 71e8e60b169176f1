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

    // A round face with the icon or, while its action is in flight, a spinner; the change
    // between them fades and grows from 0.92 over 260 ms.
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

        Text {
            objectName: face.name + "-icon"
            anchors.centerIn: parent
            text: StandInArt.transportGlyph(face.glyph)
            font.family: StandInArt.transportFamily()
            font.weight: StandInArt.transportWeight()
            font.pixelSize: face.size * 0.4
            color: "white"
            opacity: face.pending ? 0 : 1
            scale: face.pending ? 0.92 : 1
            Behavior on opacity { NumberAnimation { duration: 260; easing.type: face.pending ? Easing.InCubic : Easing.OutCubic } }
            Behavior on scale { NumberAnimation { duration: 260; easing.type: face.pending ? Easing.InCubic : Easing.OutCubic } }
        }
        BusyIndicator {
            objectName: face.name + "-pending"
            anchors.centerIn: parent
            width: face.size * 0.6
            height: width
            running: face.pending
            palette.dark: "white"
            opacity: face.pending ? 1 : 0
            scale: face.pending ? 1 : 0.92
            Behavior on opacity { NumberAnimation { duration: 260; easing.type: face.pending ? Easing.OutCubic : Easing.InCubic } }
            Behavior on scale { NumberAnimation { duration: 260; easing.type: face.pending ? Easing.OutCubic : Easing.InCubic } }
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
