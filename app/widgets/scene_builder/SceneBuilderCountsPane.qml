import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The scene builder's counts of the tracks and ambience loops that fit the selection, and
// "Reset to Default" under them.
ColumnLayout {
    required property SceneBuilderModalState builder

    objectName: "scene-counts"
    Layout.preferredWidth: 140
    Layout.maximumWidth: 140
    Layout.fillHeight: true
    spacing: 4

    SceneBuilderHeading {
        text: "TRACKS"
    }
    Text {
        objectName: "track-count"
        text: builder.trackCount
        font.family: AppTheme.bodyFamily
        font.pixelSize: 28
        font.weight: Font.Bold
        color: AppTheme.text
    }
    SceneBuilderHeading {
        Layout.topMargin: 12
        text: "AMBIENCE"
    }
    Text {
        objectName: "ambience-count"
        text: builder.ambienceCount
        font.family: AppTheme.bodyFamily
        font.pixelSize: 28
        font.weight: Font.Bold
        color: AppTheme.text
    }
    Item {
        Layout.fillHeight: true
    }
    Button {
        id: resetButton
        objectName: "scene-reset"
        visible: builder.resetShown
        Layout.fillWidth: true
        flat: true
        onClicked: builder.resetToDefault()

        contentItem: RowLayout {
            spacing: 6

            Icon {
                name: "refresh"
                size: 12
                color: AppTheme.accent
            }
            Text {
                Layout.fillWidth: true
                text: "Reset to Default"
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: AppTheme.bodyFamily
                font.pixelSize: 12
                font.weight: Font.Medium
                color: AppTheme.accent
            }
        }
    }
}
