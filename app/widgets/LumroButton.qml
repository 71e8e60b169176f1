import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// The listening button, 100 by 100: a progress indicator until the engine is ready, then
// the listening pictures; a tap switches listening. Where a picture is not among the
// assets, a drawn stand-in takes its place.
Item {
    id: button

    implicitWidth: 100
    implicitHeight: 100

    LumroButtonModel {
        id: listening
    }

    readonly property url onBottomLayer: StandInArt.picture(listening.onBottomLayerKey)
    readonly property url onTopLayer: StandInArt.picture(listening.onTopLayerKey)
    readonly property url off: StandInArt.picture(listening.offKey)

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

        // Stand-ins while the pictures are missing: a lit disc under a pulsing ring when
        // listening, a dim ring when not.
        Rectangle {
            id: standInDisc
            anchors.centerIn: parent
            width: parent.width * 0.72
            height: width
            radius: width / 2
            visible: listening.listening ? !StandInArt.hasPicture(listening.onBottomLayerKey)
                                         : !StandInArt.hasPicture(listening.offKey)
            color: listening.listening ? AppTheme.accent : Qt.rgba(0, 0, 0, 0.55)
            border.width: 3
            border.color: listening.listening ? "white" : AppTheme.muted

            Text {
                anchors.centerIn: parent
                text: "AI"
                font.family: AppTheme.bodyFamily
                font.pixelSize: parent.width * 0.34
                font.weight: Font.Bold
                color: listening.listening ? AppTheme.textOnAccent : AppTheme.muted
            }
        }
        Rectangle {
            id: standInRing
            anchors.centerIn: parent
            width: parent.width * 0.72 * pulse.scaleFactor
            height: width
            radius: width / 2
            visible: listening.listening && !StandInArt.hasPicture(listening.onTopLayerKey)
            color: "transparent"
            border.width: 2
            border.color: AppTheme.accent
            opacity: 1.6 - pulse.scaleFactor

            QtObject {
                id: pulse
                property real scaleFactor: 1.0
            }
            SequentialAnimation {
                running: standInRing.visible
                loops: Animation.Infinite
                NumberAnimation { target: pulse; property: "scaleFactor"; from: 1.0; to: 1.38; duration: 1200; easing.type: Easing.OutCubic }
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: listening.ready
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: listening.toggle()
    }
}
