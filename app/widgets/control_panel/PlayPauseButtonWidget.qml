import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// The round play/pause button: the pause icon while the music is taken as playing, the
// play icon otherwise, a spinner while a room's play/pause write is in flight.
Rectangle {
    id: button

    required property PlaybackControlsModel controls
    property color buttonColor: Qt.rgba(0, 0, 0, 0.75)
    readonly property string icon: controls.showAsPlaying ? "pause" : "play"

    width: 52
    height: 52
    radius: 26
    color: buttonColor

    Text {
        objectName: "playpause-icon-" + button.icon
        anchors.centerIn: parent
        anchors.horizontalCenterOffset: button.icon === "play" ? 2 : 0
        text: StandInArt.transportGlyph(button.icon)
        font.family: StandInArt.transportFamily()
        font.weight: StandInArt.transportWeight()
        font.pixelSize: 20
        color: "white"
        opacity: button.controls.playPausePending ? 0 : 1
        scale: button.controls.playPausePending ? 0.92 : 1
        Behavior on opacity { NumberAnimation { duration: 260; easing.type: button.controls.playPausePending ? Easing.InCubic : Easing.OutCubic } }
        Behavior on scale { NumberAnimation { duration: 260; easing.type: button.controls.playPausePending ? Easing.InCubic : Easing.OutCubic } }
    }
    BusyIndicator {
        objectName: "playpause-pending"
        anchors.centerIn: parent
        width: 30
        height: 30
        running: button.controls.playPausePending
        palette.dark: "white"
        opacity: button.controls.playPausePending ? 1 : 0
        scale: button.controls.playPausePending ? 1 : 0.92
        Behavior on opacity { NumberAnimation { duration: 260; easing.type: button.controls.playPausePending ? Easing.OutCubic : Easing.InCubic } }
        Behavior on scale { NumberAnimation { duration: 260; easing.type: button.controls.playPausePending ? Easing.OutCubic : Easing.InCubic } }
    }
    MouseArea {
        objectName: "playpause-area"
        anchors.fill: parent
        enabled: button.controls.enabled && !button.controls.playPausePending
        onClicked: button.controls.playPause()
    }
}
