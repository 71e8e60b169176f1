import QtQuick
import Lumro.App
import Lumro.Theme

// The offer to ask before changing the mood, the location or the scene, after the user
// corrected an automatic change: three switches and a close button, which stores them.
// PromptedChangesModalModel decides; this file lays out.
Rectangle {
    id: modal
    objectName: "prompted-changes-modal"

    // At most 75% of the window's width and 90% of its height.
    property real maxWidth: 560
    property real maxHeight: 600
    // After the close button stored the flags and the app state was told.
    signal closed()

    width: Math.min(520, maxWidth)
    height: Math.min(body.implicitHeight + 2 * 28, maxHeight)
    radius: 12
    color: Qt.rgba(0x18 / 255, 0x18 / 255, 0x18 / 255, 0.8)

    PromptedChangesModalModel {
        id: flags
        onClosed: modal.closed()
    }

    // Taps on the dialog's background do nothing.
    MouseArea {
        anchors.fill: parent
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: 28
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: body
            width: parent.width
            spacing: 12

            Text {
                width: parent.width
                text: "Oops! Did Lumro make a mistake?"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: "white"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                width: parent.width
                text: "If it helps, we can check with you first before changing the mood, location or scene."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: "white"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 13
            }
            Text {
                width: parent.width
                text: "Turning these on will also help us improve the AI accuracy"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: Qt.rgba(1, 1, 1, 0.9)
                font.family: AppTheme.bodyFamily
                font.pixelSize: 11
            }
            Item {
                width: 1
                height: 4
            }
            AskBeforeRow {
                objectName: "ask-before-mood"
                width: parent.width
                label: "Ask before changing the Mood"
                checked: flags.askBeforeMood
                onSwitched: (on) => flags.setAskBefore("mood", on)
            }
            AskBeforeRow {
                objectName: "ask-before-location"
                width: parent.width
                label: "Ask before changing the Location"
                checked: flags.askBeforeLocation
                onSwitched: (on) => flags.setAskBefore("location", on)
            }
            AskBeforeRow {
                objectName: "ask-before-scene"
                width: parent.width
                label: "Ask before changing the Scene"
                checked: flags.askBeforeScene
                onSwitched: (on) => flags.setAskBefore("scene", on)
            }
        }
    }

    IconButton {
        objectName: "prompted-changes-close"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 4
        iconName: "close"
        enabled: !flags.closing
        onClicked: flags.close()
    }
}
