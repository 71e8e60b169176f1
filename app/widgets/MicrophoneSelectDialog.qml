import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// "Select microphone": "System default" and the recording plugin's input devices, the
// choice of the moment the dialog opened marked in the accent colour with a check; a tap
// stores the choice and closes the dialog. MicrophoneSelectDialogState decides.
Dialog {
    id: dialog
    objectName: "microphone-dialog"

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    title: "Select microphone"
    height: Math.min(implicitHeight, parent ? parent.height * 0.9 : implicitHeight)

    onAboutToShow: mic.begin()
    onClosed: mic.end()

    MicrophoneSelectDialogState {
        id: mic
        onCloseRequested: dialog.close()
    }

    background: Rectangle {
        color: "#282828"
        radius: AppTheme.dialogRadius
    }

    // One row: its text on one line, accent and bold with a check when selected.
    component MicrophoneRow: Item {
        id: row

        required property string text
        required property bool selected

        signal tapped()

        Layout.fillWidth: true
        implicitHeight: 44

        Text {
            anchors.left: parent.left
            anchors.right: check.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: row.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: row.selected ? AppTheme.accent : "white"
            font.family: AppTheme.bodyFamily
            font.pixelSize: 15
            font.weight: row.selected ? Font.Bold : Font.Normal
        }
        Icon {
            id: check
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            name: "check"
            size: 16
            color: AppTheme.accent
            visible: row.selected
        }
        MouseArea {
            anchors.fill: parent
            enabled: !mic.busy
            cursorShape: Qt.PointingHandCursor
            onClicked: row.tapped()
        }
    }

    contentItem: Item {
        implicitWidth: 360
        implicitHeight: mic.loading ? 80 : list.implicitHeight

        BusyIndicator {
            objectName: "microphone-progress"
            anchors.centerIn: parent
            visible: mic.loading
            running: visible
            palette.dark: "white"
        }

        Flickable {
            anchors.fill: parent
            visible: !mic.loading
            contentHeight: list.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: list
                width: parent.width
                spacing: 0

                Text {
                    objectName: "microphone-error"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    visible: mic.error !== ""
                    text: mic.error
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#ff5252"
                    font.family: AppTheme.bodyFamily
                    font.pixelSize: 13
                }
                MicrophoneRow {
                    objectName: "microphone-system-default"
                    text: "System default"
                    selected: mic.systemDefaultSelected
                    onTapped: mic.selectSystemDefault()
                }
                Text {
                    objectName: "microphone-none-note"
                    Layout.fillWidth: true
                    visible: mic.noDevicesNoteShown
                    padding: 16
                    text: "No microphones detected. Grant microphone permission and try again."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Qt.rgba(1, 1, 1, 0.7)
                    font.family: AppTheme.bodyFamily
                    font.pixelSize: 13
                }
                Repeater {
                    model: mic.devices
                    delegate: MicrophoneRow {
                        required property int index
                        onTapped: mic.selectDevice(index)
                    }
                }
                Button {
                    objectName: "microphone-refresh"
                    Layout.alignment: Qt.AlignRight
                    Layout.topMargin: 8
                    flat: true
                    enabled: !mic.busy
                    palette.buttonText: Qt.rgba(1, 1, 1, 0.7)
                    text: "Refresh"
                    contentItem: Row {
                        spacing: 6
                        opacity: parent.enabled ? 1 : 0.38

                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "refresh"
                            size: 14
                            color: Qt.rgba(1, 1, 1, 0.7)
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Refresh"
                            textFormat: Text.PlainText
                            color: Qt.rgba(1, 1, 1, 0.7)
                            font.family: AppTheme.bodyFamily
                            font.pixelSize: 14
                            font.weight: Font.Medium
                        }
                    }
                    onClicked: mic.refresh()
                }
            }
        }
    }
}
