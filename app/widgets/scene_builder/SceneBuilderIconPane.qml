import QtQuick
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The scene builder's icon picker: a grid of the scene icons, the picked one in green.
ColumnLayout {
    id: iconPane

    required property SceneBuilderModalState builder
    required property color customColor

    objectName: "scene-icon-picker"
    visible: builder.pane === "icons"
    Layout.fillWidth: true
    Layout.fillHeight: true
    spacing: 12

    SceneBuilderHeading {
        text: "CHOOSE ICON"
    }
    Grid {
        columns: 10
        spacing: 4

        Repeater {
            model: builder.iconCount

            delegate: Item {
                id: cell

                required property int index

                objectName: "icon-" + index
                width: 36
                height: 36

                Icon {
                    anchors.centerIn: parent
                    glyph: TileIcons.sceneIcon(cell.index)
                    size: 18
                    color: cell.index === builder.pickedIcon ? iconPane.customColor : "white"
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: builder.chooseIcon(cell.index)
                }
            }
        }
    }
    Item {
        Layout.fillHeight: true
    }
}
