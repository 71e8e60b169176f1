import QtQuick
import QtQuick.Layouts
import Lumro.Theme

// One section of the welcome popup: a heading, a line of text and a raised button, centred.
ColumnLayout {
    id: section

    required property string heading
    required property string body
    required property string buttonText
    required property string buttonIcon

    signal activated()

    spacing: 14

    Text {
        Layout.fillWidth: true
        text: section.heading
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        color: "white"
        font.family: AppTheme.displayFamily
        font.pixelSize: 22
        font.weight: Font.Bold
    }
    Text {
        Layout.fillWidth: true
        text: section.body
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        color: "white"
        font: AppTheme.bodyMedium.font
    }
    HelpButton {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 6
        text: section.buttonText
        iconName: section.buttonIcon
        onClicked: section.activated()
    }
}
