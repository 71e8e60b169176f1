import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// The listening button, 100 by 100: a progress indicator until the engine is ready, then
// the listening pictures; a tap switches listening.
Item {
    id: button

    implicitWidth: 100
    implicitHeight: 100

    LumroButtonModel {
        id: listening
    }

    readonly property url onBottomLayer: Assets.url(listening.onBottomLayerKey)
    readonly property url onTopLayer: Assets.url(listening.onTopLayerKey)
    readonly property url off: Assets.url(listening.offKey)

    BusyIndicator {
        objectName: "listening-progress"
        anchors.centerIn: parent
        visible: !listening.ready
        running: visible
        palette.dark: "white"
    }

    Item {
        id: face
        objectName: listening.listening ? "listening-on" : "listening-off"
        anchors.fill: parent
        visible: listening.ready

        Image {
            anchors.fill: parent
            visible: listening.listening
            source: button.onBottomLayer
            fillMode: Image.PreserveAspectFit
        }
        AnimatedImage {
            anchors.fill: parent
            visible: listening.listening
            source: button.onTopLayer
            playing: visible
            fillMode: Image.PreserveAspectFit
        }
        Image {
            anchors.fill: parent
            visible: !listening.listening
            source: button.off
            fillMode: Image.PreserveAspectFit
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: listening.ready
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: listening.toggle()
    }
}
