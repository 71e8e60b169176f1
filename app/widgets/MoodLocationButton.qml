import QtQuick
import Qt5Compat.GraphicalEffects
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

    Item {
        id: picture
        anchors.fill: parent
        visible: tile.hasPicture
        layer.enabled: visible
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: picture.width
                height: picture.height
                radius: 36
            }
        }

        Image {
            width: parent.width
            height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
            anchors.verticalCenter: parent.verticalCenter
            source: tile.hasPicture ? Assets.url(tile.imageAsset) : ""
            fillMode: Image.Stretch
            smooth: true
        }
        // Darken with black at 35% when selected, lighten with white at 40% when not.
        Rectangle {
            anchors.fill: parent
            color: tile.selected ? Qt.rgba(0, 0, 0, 0.35) : Qt.rgba(1, 1, 1, 0.4)
        }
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
