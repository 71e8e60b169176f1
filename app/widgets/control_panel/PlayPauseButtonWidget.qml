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

    PendingSwap {
        anchors.fill: parent
        key: "playpause"
        iconKey: "playpause-icon-" + button.icon
        glyph: button.icon
        pending: button.controls.playPausePending
        glyphSize: 20
        spinnerSize: 30
    }
    MouseArea {
        objectName: "playpause-area"
        anchors.fill: parent
        enabled: button.controls.enabled && !button.controls.playPausePending
        onClicked: button.controls.playPause()
    }
}
