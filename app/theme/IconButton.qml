import QtQuick
import QtQuick.Templates as T

// A round button that shows one icon of the icon table.
T.Button {
    id: control

    // The icon's name in the icon table.
    property string iconName

    implicitWidth: 40
    implicitHeight: 40
    padding: 8

    contentItem: Icon {
        name: control.iconName
        size: 20
        opacity: control.enabled ? 1 : 0.38
    }

    background: Rectangle {
        radius: width / 2
        color: control.down ? Qt.rgba(1, 1, 1, 0.16) : control.hovered ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
        border.width: control.visualFocus ? 2 : 0
        border.color: AppTheme.accent
    }
}
