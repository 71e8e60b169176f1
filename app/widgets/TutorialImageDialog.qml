import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Lumro.App
import Lumro.Theme

// The quick-start guide: a picture of the main screen, three tips and "WATCH VIDEO". At most
// 95% of the window wide and 90% high; the part under the header scrolls. Its cross (top
// right), Escape or a press outside closes this dialog only.
Dialog {
    id: dialog
    objectName: "tutorial-dialog"

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width * 0.95 : 860, 860)
    height: Math.min(implicitHeight, parent ? parent.height * 0.9 : implicitHeight)
    padding: 20
    topPadding: 0

    WelcomePopupModel {
        id: links
    }

    background: Rectangle {
        color: AppTheme.page
        radius: AppTheme.dialogRadius
    }

    header: Item {
        implicitHeight: 56

        Text {
            anchors.centerIn: parent
            text: "QUICK START GUIDE"
            textFormat: Text.PlainText
            color: "white"
            font.family: AppTheme.bodyFamily
            font.pixelSize: 20
            font.weight: Font.Bold
        }
        IconButton {
            objectName: "tutorial-close"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            iconName: "close"
            onClicked: dialog.close()
        }
    }

    contentItem: Flickable {
        objectName: "tutorial-scroll"
        implicitHeight: body.implicitHeight
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            width: parent.width
            spacing: 16

            Item {
                id: frame
                Layout.fillWidth: true
                Layout.preferredHeight: shot.implicitWidth > 0 ? width * shot.implicitHeight / shot.implicitWidth : 0
                layer.enabled: true
                layer.effect: OpacityMask {
                    maskSource: Rectangle {
                        width: frame.width
                        height: frame.height
                        radius: 12
                    }
                }

                Image {
                    id: shot
                    objectName: "tutorial-picture"
                    anchors.fill: parent
                    // Decoded when the dialog shows, not when it is made.
                    source: dialog.visible ? Assets.url("assets/images/alt-screen-frame.jpeg") : ""
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 20

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    Repeater {
                        model: [
                            "• AI listening is on by default.",
                            "• Manually update filters if Lumro misses a mood or location change.",
                            "• Double tap the image to hide all buttons for a cleaner, minimalist look. The buttons remain functional."
                        ]
                        delegate: Text {
                            required property string modelData
                            Layout.fillWidth: true
                            text: modelData
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            color: "white"
                            font: AppTheme.bodyMedium.font
                        }
                    }
                }

                HelpButton {
                    objectName: "watch-video"
                    Layout.alignment: Qt.AlignVCenter
                    Layout.preferredWidth: 200
                    Layout.preferredHeight: 48
                    text: "WATCH VIDEO"
                    iconName: "play"
                    fill: "#5ccce1"
                    onClicked: links.watchVideo()
                }
            }
        }
    }
}
