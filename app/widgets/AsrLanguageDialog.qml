import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// "Lock transcription language": one row per language option, "Auto-detect" first, the one
// of the code in force in the accent colour, bold, with a check. A tap stores the language
// through the app state and then closes the dialog; it stays open when storing fails. The
// settings tab and the side drawer both open it with openWith(the code in force).
Dialog {
    id: dialog
    objectName: "language-dialog"

    function openWith(code) {
        language.currentCode = code
        open()
    }

    readonly property alias currentCode: language.currentCode

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: "Lock transcription language"
    height: Math.min(implicitHeight, parent ? parent.height * 0.9 : implicitHeight)

    onAboutToShow: language.begin()
    onClosed: language.end()

    AsrLanguageDialogState {
        id: language
        onCloseRequested: dialog.close()
    }

    background: Rectangle {
        color: "#282828"
        radius: AppTheme.dialogRadius
    }

    contentItem: ListView {
        id: list
        implicitWidth: 320
        implicitHeight: contentHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: language.options
        ScrollBar.vertical: ScrollBar {}

        delegate: Item {
            id: row

            required property string code
            required property string label
            required property bool current

            objectName: "language-" + (code === "" ? "auto" : code)
            width: ListView.view.width
            implicitHeight: 44

            Text {
                anchors.left: parent.left
                anchors.right: check.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: row.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: row.current ? AppTheme.accent : "white"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 15
                font.weight: row.current ? Font.Bold : Font.Normal
            }
            Icon {
                id: check
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                name: "check"
                size: 16
                color: AppTheme.accent
                visible: row.current
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: language.choose(row.code)
            }
        }
    }
}
