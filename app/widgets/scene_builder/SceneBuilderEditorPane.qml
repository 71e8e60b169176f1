import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Lumro.App
import Lumro.Theme

// The scene builder's editor of the selected scene: the icon box, the name, the
// description-and-tags toggle and the active switch over one of its panes (the moods and
// locations, the icon picker, or the description and tags).
ColumnLayout {
    id: editor

    required property SceneBuilderModalState builder
    required property color customColor
    required property color deleteColor
    required property color modeColor

    objectName: "scene-editor"
    Layout.fillWidth: true
    Layout.fillHeight: true
    Layout.minimumWidth: 0
    spacing: 16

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
        color: open ? editor.customColor : "transparent"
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

                // The change in hand is the user's typing (textEdited comes before textChanged).
                property bool typing: false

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
                onTextEdited: {
                    typing = true
                    builder.sceneName = text
                }
                // A name the builder sets (a scene loaded) shows from its start, and so does a
                // name once the field is left (the dialog closed, another control taken).
                onTextChanged: {
                    if (!typing)
                        cursorPosition = 0
                    typing = false
                }
                onActiveFocusChanged: if (!activeFocus) cursorPosition = 0
                font.family: AppTheme.bodyFamily
                font.pixelSize: 16
                font.weight: builder.customSelected ? Font.Normal : Font.DemiBold
                color: AppTheme.text
                selectionColor: editor.customColor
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
                    border.color: nameField.activeFocus ? editor.customColor : AppTheme.muted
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
                color: editor.deleteColor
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
                    onColor: editor.modeColor
                }
            }
        }
    }

    // ---- the moods and locations
    SceneBuilderColumnsPane {
        builder: editor.builder
        customColor: editor.customColor
    }

    // ---- the icon picker
    SceneBuilderIconPane {
        builder: editor.builder
        customColor: editor.customColor
    }

    // ---- the description and tags
    SceneBuilderDetailsPane {
        builder: editor.builder
        customColor: editor.customColor
    }
}
