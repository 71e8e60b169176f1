import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Lumro.App
import Lumro.Theme

// The scene builder, a modal dialog over the window opened with open(): the PRESETS and
// CUSTOM tabs, the scene list with "New" and "Delete", the editor of the selected scene
// (icon, name, description and tags, active switch, moods and locations), the counts of
// fitting tracks and ambience loops, and the two save actions. Custom work shows in green,
// preset work in the accent colour. SceneBuilderModalState decides; closing drops unsaved
// edits.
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

    // A small grey heading in capitals.
    component Heading: Text {
        font.family: AppTheme.bodyFamily
        font.pixelSize: 12
        font.weight: Font.Bold
        font.capitalization: Font.AllUppercase
        color: AppTheme.muted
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

    // A square button with a grey border, filled in green while its panel is open.
    component PanelToggle: Rectangle {
        id: toggle

        property bool open
        property bool tappable: true
        readonly property bool hovered: toggleArea.containsMouse

        signal tapped()

        implicitWidth: 36
        implicitHeight: 36
        radius: 8
        color: open ? dialog.customColor : "transparent"
        border.width: 1
        border.color: AppTheme.muted

        MouseArea {
            id: toggleArea
            anchors.fill: parent
            enabled: toggle.tappable
            hoverEnabled: true
            cursorShape: toggle.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: toggle.tapped()
        }
    }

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

        Heading {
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
                    selectedColor: builder.customSelected ? dialog.customColor : null
                    onTap: column.toggled(entry.value)
                }
            }
        }
    }

    // A save button, filled in the selection's colour.
    component SaveButton: Button {
        id: save

        Layout.fillWidth: false
        implicitHeight: Math.max(36, implicitContentHeight + topPadding + bottomPadding)
        horizontalPadding: 20
        verticalPadding: 8
        font.family: AppTheme.bodyFamily
        font.pixelSize: 12
        font.weight: Font.DemiBold

        contentItem: Text {
            text: save.text
            font: save.font
            color: "white"
            opacity: save.enabled ? 1 : 0.38
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitHeight: 36
            radius: 8
            color: !save.enabled ? Qt.rgba(1, 1, 1, 0.12)
                 : save.down ? Qt.darker(dialog.modeColor, 1.25)
                 : dialog.modeColor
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
            ColumnLayout {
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
                            selectedColor: builder.presetsTab ? null : dialog.customColor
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
                        color: deleteButton.enabled ? dialog.deleteColor : Qt.rgba(1, 1, 1, 0.12)
                    }
                }
            }

            // ---- the editor
            ColumnLayout {
                objectName: "scene-editor"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 0
                spacing: 16

                RowLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    Layout.preferredHeight: 44
                    Layout.maximumHeight: 44
                    spacing: 8

                    PanelToggle {
                        objectName: "scene-icon-box"
                        tappable: builder.customSelected
                        open: builder.iconBoxOpen
                        border.width: builder.customSelected ? 1 : 0
                        onTapped: builder.toggleIconPicker()

                        Icon {
                            objectName: "scene-icon"
                            anchors.centerIn: parent
                            visible: builder.iconGlyph !== null
                            glyph: builder.iconGlyph
                            size: 18
                            color: "white"
                        }
                    }
                    Item {
                        Layout.fillWidth: true
                        Layout.fillHeight: true

                        T.TextField {
                            id: nameField
                            objectName: "scene-name"
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            height: 36
                            readOnly: !builder.customSelected
                            leftPadding: builder.customSelected ? 12 : 4
                            rightPadding: 12
                            verticalAlignment: TextInput.AlignVCenter
                            text: builder.sceneName
                            onTextEdited: builder.sceneName = text
                            font.family: AppTheme.bodyFamily
                            font.pixelSize: 16
                            font.weight: builder.customSelected ? Font.Normal : Font.DemiBold
                            color: AppTheme.text
                            selectionColor: dialog.customColor
                            selectedTextColor: "black"
                            placeholderText: builder.customSelected ? "Scene name" : ""
                            placeholderTextColor: AppTheme.muted

                            Text {
                                x: nameField.leftPadding
                                width: nameField.width - nameField.leftPadding - nameField.rightPadding
                                height: nameField.height
                                text: nameField.placeholderText
                                font.family: AppTheme.bodyFamily
                                font.pixelSize: 14
                                color: nameField.placeholderTextColor
                                verticalAlignment: Text.AlignVCenter
                                elide: Text.ElideRight
                                visible: !nameField.length && !nameField.preeditText
                            }

                            background: Rectangle {
                                radius: 8
                                color: "transparent"
                                border.width: builder.customSelected ? 1 : 0
                                border.color: nameField.activeFocus ? dialog.customColor : AppTheme.muted
                            }
                        }
                        Text {
                            objectName: "scene-name-clash"
                            anchors.top: nameField.bottom
                            anchors.topMargin: 2
                            anchors.left: nameField.left
                            anchors.leftMargin: 4
                            anchors.right: nameField.right
                            visible: builder.nameClash
                            text: "Cannot create two scenes with the same name"
                            elide: Text.ElideRight
                            font.family: AppTheme.bodyFamily
                            font.pixelSize: 11
                            color: dialog.deleteColor
                        }
                    }
                    PanelToggle {
                        id: detailsToggle
                        objectName: "scene-details-toggle"
                        visible: builder.customSelected
                        open: builder.detailsOpen
                        onTapped: builder.toggleDescriptionTags()
                        ToolTip.visible: hovered
                        ToolTip.text: "Description & tags"

                        Icon {
                            anchors.centerIn: parent
                            name: "list"
                            size: 16
                            color: "white"
                        }
                    }
                    RowLayout {
                        visible: builder.hasSelection
                        spacing: 4

                        Text {
                            text: "Active"
                            font: AppTheme.bodyMedium.font
                            color: AppTheme.text
                        }
                        Switch {
                            id: activeSwitch
                            objectName: "scene-active"
                            checked: builder.sceneActive
                            onToggled: builder.setActive(checked)
                            indicator: SwitchIndicator {
                                host: activeSwitch
                                onColor: dialog.modeColor
                            }
                        }
                    }
                }

                // ---- the moods and locations
                RowLayout {
                    objectName: "scene-columns"
                    visible: builder.pane === "columns"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    spacing: 16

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

                // ---- the icon picker
                ColumnLayout {
                    objectName: "scene-icon-picker"
                    visible: builder.pane === "icons"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    spacing: 12

                    Heading {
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
                                    color: cell.index === builder.pickedIcon ? dialog.customColor : "white"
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

                // ---- the description and tags
                ColumnLayout {
                    objectName: "scene-details"
                    visible: builder.pane === "details"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    spacing: 8

                    Heading {
                        text: "TAGS"
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 6

                        Repeater {
                            model: builder.tags

                            delegate: Rectangle {
                                id: chip

                                required property int index
                                required property string modelData

                                objectName: "tag-" + modelData
                                width: chipRow.implicitWidth + 20
                                height: 26
                                radius: 13
                                color: dialog.customColor

                                Row {
                                    id: chipRow
                                    anchors.centerIn: parent
                                    spacing: 6

                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: chip.modelData
                                        textFormat: Text.PlainText
                                        font.family: AppTheme.bodyFamily
                                        font.pixelSize: 12
                                        color: "white"
                                    }
                                    Icon {
                                        objectName: "tag-remove"
                                        anchors.verticalCenter: parent.verticalCenter
                                        name: "close"
                                        size: 10
                                        color: "white"

                                        MouseArea {
                                            anchors.fill: parent
                                            anchors.margins: -4
                                            cursorShape: Qt.PointingHandCursor
                                            onClicked: builder.removeTag(chip.index)
                                        }
                                    }
                                }
                            }
                        }
                        Rectangle {
                            objectName: "tag-add"
                            width: 26
                            height: 26
                            radius: 13
                            color: "transparent"
                            border.width: 1
                            border.color: AppTheme.muted

                            Icon {
                                anchors.centerIn: parent
                                name: "plus"
                                size: 11
                                color: "white"
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: tagDialog.open()
                            }
                        }
                    }
                    Heading {
                        Layout.topMargin: 8
                        text: "DESCRIPTION"
                    }
                    TextArea {
                        id: descriptionField
                        objectName: "scene-description"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        text: builder.description
                        onTextChanged: if (text !== builder.description) builder.description = text
                        wrapMode: TextEdit.Wrap
                        verticalAlignment: TextEdit.AlignTop
                        textFormat: TextEdit.PlainText
                        padding: 12
                        font.family: AppTheme.bodyFamily
                        font.pixelSize: 14
                        color: AppTheme.text
                        selectionColor: dialog.customColor
                        selectedTextColor: "black"
                        placeholderText: "Describe when this scene fits (e.g. coastal exploration, pirate encounters)"
                        placeholderTextColor: AppTheme.muted

                        background: Rectangle {
                            radius: 8
                            color: "transparent"
                            border.width: 1
                            border.color: descriptionField.activeFocus ? dialog.customColor : AppTheme.muted
                        }
                    }
                }
            }

            // ---- the counts
            ColumnLayout {
                objectName: "scene-counts"
                Layout.preferredWidth: 140
                Layout.maximumWidth: 140
                Layout.fillHeight: true
                spacing: 4

                Heading {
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
                Heading {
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
        }

        // ---- the actions
        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            spacing: 12

            SaveButton {
                objectName: "scene-save"
                text: "Save Scene"
                enabled: builder.saveEnabled
                onClicked: builder.saveScene()
            }
            Item {
                width: saveAsNew.implicitWidth
                height: saveAsNew.implicitHeight
                ToolTip.visible: saveAsNewHover.hovered && builder.saveAsNewTooltip !== ""
                ToolTip.text: builder.saveAsNewTooltip

                HoverHandler {
                    id: saveAsNewHover
                }
                SaveButton {
                    id: saveAsNew
                    objectName: "scene-save-as-new"
                    anchors.fill: parent
                    text: "Save as New Scene"
                    enabled: builder.saveAsNewEnabled
                    onClicked: builder.saveAsNewScene()
                }
            }
        }
    }

    // "Add tag": the text, trimmed, joins the tags unless it is empty or already there.
    Dialog {
        id: tagDialog
        objectName: "tag-dialog"

        parent: Overlay.overlay
        modal: true
        width: Math.min(360, (parent ? parent.width : 360) - 48)
        title: "Add tag"

        onAboutToShow: tagField.text = ""
        onOpened: tagField.forceActiveFocus()

        function submit() {
            const tag = tagField.text.trim()
            tagDialog.close()
            builder.addTag(tag)
        }

        TextField {
            id: tagField
            objectName: "tag-field"
            width: tagDialog.availableWidth
            placeholderText: "Tag name"
            onAccepted: tagDialog.submit()
        }

        footer: Item {
            implicitHeight: tagActions.implicitHeight + 32

            RowLayout {
                id: tagActions
                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                anchors.bottomMargin: 16
                anchors.topMargin: 8
                spacing: 16

                Item {
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "tag-cancel"
                    flat: true
                    text: "Cancel"
                    onClicked: tagDialog.close()
                }
                Button {
                    objectName: "tag-confirm"
                    flat: true
                    text: "Add"
                    onClicked: tagDialog.submit()
                }
            }
        }
    }
}
