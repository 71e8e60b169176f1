import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Lumro.Theme

// The help dialogs' raised button: an icon and a white bold label in "Inter" on a rounded
// fill (the accent colour unless set), at least 48 high, with a shadow under it.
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

    background: Rectangle {
        implicitHeight: AppTheme.buttonMinHeight
        radius: AppTheme.buttonRadius
        color: control.down ? Qt.darker(control.fill, 1.25) : control.hovered ? Qt.lighter(control.fill, 1.1) : control.fill
        border.width: control.visualFocus ? 2 : 0
        border.color: "white"
        layer.enabled: true
        layer.effect: DropShadow {
            verticalOffset: 3
            radius: 8
            samples: 17
            color: Qt.rgba(0, 0, 0, 0.5)
        }
    }
}
