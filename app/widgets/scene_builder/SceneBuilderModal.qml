import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The scene builder, a modal dialog over the window opened with open(): the PRESETS and
// CUSTOM tabs, the scene list with "New" and "Delete", the editor of the selected scene
// (icon, name, description and tags, active switch, moods and locations), the counts of
// fitting tracks and ambience loops, and the two save actions. Custom work shows in green,
// preset work in the accent colour. SceneBuilderModalState decides; closing drops unsaved
// edits. The panes are SceneBuilderListPane, SceneBuilderEditorPane (with its columns, icon
// and details panes) and SceneBuilderCountsPane; the save actions are SceneBuilderSaveFooter.
Dialog {
    id: dialog
    objectName: "scene-builder"

    readonly property color customColor: "#0cbe88"
    readonly property color deleteColor: "#f44336"
    // The selection's colour: the mood and location pills, the switch, the save buttons.
    readonly property color modeColor: builder.customSelected ? customColor : AppTheme.accent

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(1200, parent.width - 24) : 1200
    height: parent ? Math.min(800, parent.height - 32) : 800
    padding: 16
    topPadding: 16

    onAboutToShow: builder.begin()
    onClosed: builder.end()

    SceneBuilderModalState {
        id: builder
    }

    background: Rectangle {
        objectName: "scene-builder-frame"
        color: AppTheme.page
        radius: AppTheme.dialogRadius
    }

    // A tab label: bold, in its colour and underlined while its tab is shown, else grey.
    component TabLabel: Item {
        id: tab

        property string text
        property bool shown
        property color shownColor

        signal tapped()

        implicitWidth: tabText.implicitWidth
        implicitHeight: tabText.implicitHeight + 6

        Text {
            id: tabText
            text: tab.text
            font.family: AppTheme.bodyFamily
            font.pixelSize: 16
            font.weight: Font.Bold
            color: tab.shown ? tab.shownColor : AppTheme.muted
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 2
            color: tab.shownColor
            visible: tab.shown
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: tab.tapped()
        }
    }

    contentItem: ColumnLayout {
        spacing: 0

        // ---- the header
        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            TabLabel {
                objectName: "tab-presets"
                text: "PRESETS"
                shown: builder.presetsTab
                shownColor: AppTheme.accent
                onTapped: builder.switchToPresetsTab()
            }
            TabLabel {
                objectName: "tab-custom"
                text: "CUSTOM"
                shown: !builder.presetsTab
                shownColor: dialog.customColor
                onTapped: builder.switchToCustomTab()
            }
            Item {
                Layout.fillWidth: true
            }
            IconButton {
                objectName: "scene-builder-close"
                iconName: "close"
                onClicked: dialog.close()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 16
            spacing: 16

            // ---- the scene list
            SceneBuilderListPane {
                builder: builder
                customColor: dialog.customColor
                deleteColor: dialog.deleteColor
            }

            // ---- the editor
            SceneBuilderEditorPane {
                builder: builder
                customColor: dialog.customColor
                deleteColor: dialog.deleteColor
                modeColor: dialog.modeColor
            }

            // ---- the counts
            SceneBuilderCountsPane {
                builder: builder
            }
        }

        // ---- the actions
        SceneBuilderSaveFooter {
            builder: builder
            modeColor: dialog.modeColor
        }
    }
}
