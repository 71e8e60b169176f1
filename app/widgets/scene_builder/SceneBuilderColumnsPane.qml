import QtQuick
import QtQuick.Layouts
import Lumro.App

// The scene builder's moods and locations: a scrolling column of pills for each, a tap
// toggles the value.
RowLayout {
    id: columnsPane

    required property SceneBuilderModalState builder
    required property color customColor

    objectName: "scene-columns"
    visible: builder.pane === "columns"
    Layout.fillWidth: true
    Layout.fillHeight: true
    spacing: 16

    // A column of mood or location pills under its heading, scrolling.
    component PillColumn: ColumnLayout {
        id: column

        property string title
        property alias model: pills.model

        signal toggled(int value)

        Layout.preferredWidth: 160
        Layout.maximumWidth: 160
        Layout.fillHeight: true
        spacing: 8

        SceneBuilderHeading {
            text: column.title
        }
        ListView {
            id: pills
            objectName: column.objectName + "-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            boundsBehavior: Flickable.StopAtBounds

            delegate: Item {
                id: entry

                required property string label
                required property var icon
                required property bool selected
                required property int value

                width: ListView.view.width
                height: pill.implicitHeight

                MoodLocationScenePill {
                    id: pill
                    objectName: "pill-" + entry.label
                    width: parent.width
                    label: entry.label
                    icon: entry.icon
                    selected: entry.selected
                    selectedColor: builder.customSelected ? columnsPane.customColor : null
                    onTap: column.toggled(entry.value)
                }
            }
        }
    }

    PillColumn {
        objectName: "moods"
        title: "Moods"
        model: builder.moods
        onToggled: value => builder.toggleMood(value)
    }
    PillColumn {
        objectName: "locations"
        title: "Locations"
        model: builder.locations
        onToggled: value => builder.toggleLocation(value)
    }
    Item {
        Layout.fillWidth: true
    }
}
