import QtQuick
import Lumro.Theme
import Lumro.App

// The tile of one mood or one location: 72 high, fully rounded, its picture (darkened when
// selected, lightened when not) or a grey fill under a centred icon and label; the accent
// border marks the selection, the spinning outline a pending change. MoodButton and
// LocationButton fill it from the icon tables.
Item {
    id: tile

    // A glyph of TileIcons ({text, family, weight}), or null.
    property var icon: null
    property string label
    // The picture's asset key ("assets/images/casual.png"); "" for none.
    property string imageAsset
    property bool selected: false
    // The content colour; null: the accent when selected, else white.
    property var color: null
    property bool pending: false

    readonly property color contentColor: color ? color : (selected ? AppTheme.accent : "white")
    readonly property bool hasPicture: imageAsset !== ""

    signal tap()

    implicitWidth: 220
    implicitHeight: 72

    Rectangle {
        id: fill
        objectName: "fill"
        anchors.fill: parent
        radius: 36
        color: tile.hasPicture ? "transparent" : (tile.selected ? "#424242" : "#616161")
    }

    // The picture cut to the tile's shape with its tint, made at the tile's size in pixels.
    Image {
        id: picture
        anchors.fill: parent
        visible: tile.hasPicture
        readonly property real ratio: Screen.devicePixelRatio
        source: tile.hasPicture && width > 0 && height > 0
                ? "image://tile/" + tile.imageAsset + "?selected=" + (tile.selected ? 1 : 0) + "&radius=" + 36 * ratio
                : ""
        sourceSize: Qt.size(Math.round(width * ratio), Math.round(height * ratio))
        smooth: true
    }

    Item {
        id: fit
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16

        Row {
            id: content
            anchors.centerIn: parent
            spacing: 8
            scale: implicitWidth > fit.width ? fit.width / implicitWidth : 1

            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: tile.icon !== null
                glyph: tile.icon
                size: 20
                color: tile.contentColor
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: tile.label
                textFormat: Text.PlainText
                font.family: AppTheme.bodyFamily
                font.pixelSize: 16
                font.weight: tile.selected ? Font.Bold : Font.Normal
                color: tile.contentColor
                maximumLineCount: 1
            }
        }
    }

    Rectangle {
        id: border
        objectName: "border"
        anchors.fill: parent
        radius: 36
        color: "transparent"
        border.width: 2
        border.color: tile.selected && !tile.pending ? AppTheme.accent : "transparent"
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.tap()
    }

    SpinningOutlineBorder {
        objectName: "spinningOutline"
        anchors.fill: parent
        visible: tile.pending
    }
}
