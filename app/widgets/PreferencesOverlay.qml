import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// The "Preferences" dialog: the three ask-before switches, each stored as soon as it
// changes; the close button and Escape close the dialog and store nothing (nothing is left
// to store). PreferencesOverlayModel decides; this file lays out.
Popup {
    id: dialog
    objectName: "preferences-overlay"

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    closePolicy: Popup.CloseOnEscape
    // Takes the keyboard when it opens, as the dialogs do, so Escape reaches it at once.
    focus: true
    padding: 0
    width: Math.min(480, (parent ? parent.width : 960) / 2)
    height: Math.min(frame.implicitHeight, (parent ? parent.height : 720) * 0.85)

    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.54)
    }

    background: Rectangle {
        color: "#282828"
        radius: 12
    }

    contentItem: Item {
        id: frame
        implicitHeight: header.height + 8 + list.implicitHeight + 24

        // Each opening reads the stored flags afresh.
        Loader {
            id: flags
            active: dialog.visible
            sourceComponent: PreferencesOverlayModel {}
        }

        Item {
            id: header
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 56

            Text {
                anchors.centerIn: parent
                text: "Preferences"
                color: "white"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 20
                font.bold: true
            }
            IconButton {
                objectName: "preferences-close"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                onClicked: dialog.close()
            }
        }

        Flickable {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: header.bottom
            anchors.bottom: parent.bottom
            anchors.margins: 24
            anchors.topMargin: 8
            contentHeight: list.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: list
                width: parent.width
                spacing: 16

                AskBeforeRow {
                    objectName: "preferences-mood"
                    width: list.width
                    fontSize: 14
                    label: "Ask before changing the Mood"
                    checked: flags.item ? flags.item.askBeforeMood : false
                    onSwitched: (on) => flags.item.setAskBefore("mood", on)
                }
                AskBeforeRow {
                    objectName: "preferences-location"
                    width: list.width
                    fontSize: 14
                    label: "Ask before changing the Location"
                    checked: flags.item ? flags.item.askBeforeLocation : false
                    onSwitched: (on) => flags.item.setAskBefore("location", on)
                }
                AskBeforeRow {
                    objectName: "preferences-scene"
                    width: list.width
                    fontSize: 14
                    label: "Ask before changing the Scene"
                    checked: flags.item ? flags.item.askBeforeScene : false
                    onSwitched: (on) => flags.item.setAskBefore("scene", on)
                }
            }
        }
    }
}
