import QtQuick
import Lumro.Theme
import Lumro.App

// A selectable pill (scenes in the settings panel and the scene builder): as wide as its
// parent, at least 48 high, fully rounded; its fill turns in 200 ms. A label too wide for the
// pill is scaled down, to 11 px at the least, and cut with an ellipsis beyond that. The
// placeholder labels ("No Scene", "No Location") are set in italics.
Rectangle {
    id: pill

    property string label
    // A glyph of TileIcons ({text, family, weight}), or null.
    property var icon: null
    property bool selected: false
    // The fill when selected; null: the accent.
    property var selectedColor: null

    readonly property color contentColor: selected ? "white" : AppTheme.muted
    readonly property bool placeholder: TileIcons.isPlaceholderLabel(label)

    signal tap()

    width: parent ? parent.width : implicitWidth
    implicitWidth: content.implicitWidth + 32
    implicitHeight: Math.max(48, content.implicitHeight + 16)
    radius: 24
    color: selected ? (selectedColor ? selectedColor : AppTheme.accent) : Qt.rgba(0.62, 0.62, 0.62, 0.5)

    Behavior on color {
        ColorAnimation { duration: 200 }
    }

    Item {
        id: fit
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16

        Row {
            id: content

            readonly property real iconPart: iconItem.visible ? iconItem.width + spacing : 0
            readonly property real fitScale: Math.max(11 / labelText.font.pixelSize,
                                                      Math.min(1, fit.width / (iconPart + labelText.implicitWidth)))

            anchors.centerIn: parent
            spacing: 8
            scale: fitScale

            Icon {
                id: iconItem
                anchors.verticalCenter: parent.verticalCenter
                visible: pill.icon !== null
                glyph: pill.icon
                size: 18
                color: pill.contentColor
            }
            Text {
                id: labelText
                objectName: "pillLabel"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(implicitWidth, fit.width / content.fitScale - content.iconPart))
                elide: Text.ElideRight
                text: pill.label
                textFormat: Text.PlainText
                font.family: AppTheme.bodyFamily
                font.pixelSize: 16
                font.italic: pill.placeholder
                color: pill.contentColor
                maximumLineCount: 1
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: pill.tap()
    }
}
