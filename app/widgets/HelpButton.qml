import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.Theme

// The help dialogs' raised button: an icon and a white bold label in "Inter" on a rounded
// fill (the accent colour unless set), at least 48 high, raised on a soft shadow (drawn as
// plain rectangles, so it shows on every scene graph backend).
Button {
    id: control

    // The icon's name in the icon table.
    property string iconName
    property color fill: AppTheme.accent

    Layout.fillWidth: false
    implicitHeight: Math.max(AppTheme.buttonMinHeight, implicitContentHeight + topPadding + bottomPadding)
    horizontalPadding: 20

    contentItem: Row {
        spacing: 10

        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: control.iconName
            size: 18
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            textFormat: Text.PlainText
            color: "white"
            font.family: AppTheme.bodyFamily
            font.pixelSize: 15
            font.weight: Font.Bold
        }
    }

    background: Item {
        implicitHeight: AppTheme.buttonMinHeight

        Rectangle {
            anchors.fill: parent
            anchors.topMargin: control.down ? 1 : 3
            anchors.bottomMargin: control.down ? -1 : -3
            radius: AppTheme.buttonRadius
            color: Qt.rgba(0, 0, 0, 0.35)
        }
        Rectangle {
            anchors.fill: parent
            radius: AppTheme.buttonRadius
            color: control.down ? Qt.darker(control.fill, 1.25) : control.hovered ? Qt.lighter(control.fill, 1.1) : control.fill
            border.width: control.visualFocus ? 2 : 0
            border.color: "white"
        }
    }
}
