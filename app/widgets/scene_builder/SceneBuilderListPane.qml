import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The scene builder's scene list: the tab's scenes under their "Active" and "Inactive"
// headings ("New" first on the CUSTOM tab), and "Delete" under it on that tab.
ColumnLayout {
    id: listPane

    required property SceneBuilderModalState builder
    required property color customColor
    required property color deleteColor

    Layout.preferredWidth: 160
    Layout.maximumWidth: 160
    Layout.fillHeight: true
    spacing: 8

    ListView {
        id: sceneList
        objectName: "scene-list"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        spacing: 8
        boundsBehavior: Flickable.StopAtBounds
        model: builder.scenes

        delegate: Item {
            id: row

            required property int index
            required property string kind
            required property string label
            required property var icon
            required property bool selected

            width: ListView.view.width
            height: kind === "heading" ? heading.implicitHeight + 4 : scenePill.implicitHeight

            Text {
                id: heading
                objectName: "list-heading-" + row.label
                visible: row.kind === "heading"
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                text: row.label
                textFormat: Text.PlainText
                font.family: AppTheme.bodyFamily
                font.pixelSize: 11
                color: AppTheme.muted
            }
            MoodLocationScenePill {
                id: scenePill
                objectName: row.kind === "new" ? "scene-new" : "scene-" + row.label
                visible: row.kind !== "heading"
                width: parent.width
                label: row.label
                icon: row.icon
                selected: row.selected
                selectedColor: builder.presetsTab ? null : listPane.customColor
                onTap: builder.selectRow(row.index)
            }
        }
    }
    Button {
        id: deleteButton
        objectName: "scene-delete"
        visible: !builder.presetsTab
        Layout.fillWidth: true
        enabled: builder.deleteEnabled
        implicitHeight: 40
        onClicked: builder.deleteSelected()

        contentItem: Item {
            implicitHeight: deleteRow.implicitHeight

            Row {
                id: deleteRow
                anchors.centerIn: parent
                spacing: 8

                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "trash"
                    size: 14
                    color: deleteButton.enabled ? "white" : AppTheme.muted
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Delete"
                    font.family: AppTheme.bodyFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: deleteButton.enabled ? "white" : AppTheme.muted
                }
            }
        }
        background: Rectangle {
            radius: 8
            color: deleteButton.enabled ? listPane.deleteColor : Qt.rgba(1, 1, 1, 0.12)
        }
    }
}
