import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The cue journal: the session's mood, location and scene changes, newest first, each with
// its utterance in quotes and the line "Set <kind> to <VALUE> [<LIFECYCLE>]" in the kind's
// colour. At most 400 wide and 500 high; the list scrolls.
Dialog {
    id: dialog
    objectName: "cue-journal-dialog"

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(400, parent ? parent.width - 32 : 400)
    height: Math.min(implicitHeight, 500, parent ? parent.height - 32 : 500)
    padding: 0
    topPadding: 0

    // One piece of an action line, white 16 unless set.
    component Part: Text {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "white"
        font.family: AppTheme.bodyFamily
        font.pixelSize: 16
    }

    background: Rectangle {
        color: AppTheme.page
        radius: AppTheme.dialogRadius
    }

    header: Item {
        implicitHeight: 64

        Text {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: "Cue Journal"
            textFormat: Text.PlainText
            color: "white"
            font.family: AppTheme.bodyFamily
            font.pixelSize: 20
            font.weight: Font.Bold
        }
        IconButton {
            objectName: "cue-journal-close"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            iconName: "close"
            onClicked: dialog.close()
        }
    }

    contentItem: ListView {
        objectName: "cue-journal-list"
        implicitHeight: 400
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        topMargin: 16
        bottomMargin: 16
        ScrollBar.vertical: ScrollBar {}

        model: CueJournalModel {}

        delegate: ColumnLayout {
            id: entry

            required property string utterance
            required property bool hasUtterance
            required property string entityWord
            required property color entityColor
            required property string value
            required property string lifecycle

            x: 16
            width: ListView.view.width - 32
            spacing: 0

            Text {
                objectName: "cue-utterance"
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                visible: entry.hasUtterance
                text: "\"" + entry.utterance + "\""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "white"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 16
                font.italic: true
            }
            Flow {
                objectName: "cue-action"
                Layout.fillWidth: true
                spacing: 4

                Part { text: "Set" }
                Part { text: entry.entityWord; color: entry.entityColor }
                Part { text: "to" }
                Part {
                    width: Math.min(implicitWidth, parent.width)
                    text: entry.value
                    color: entry.entityColor
                }
                Part {
                    text: "[" + entry.lifecycle + "]"
                    color: Qt.rgba(1, 1, 1, 0.7)
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 12
                Layout.bottomMargin: 12
                implicitHeight: 1
                color: Qt.rgba(1, 1, 1, 0.24)
            }
        }
    }
}
