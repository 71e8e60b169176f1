import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The scene builder's description and tags of a custom scene: the tags as chips with their
// remove marks and "+", which opens the "Add tag" dialog, and the description.
ColumnLayout {
    id: detailsPane

    required property SceneBuilderModalState builder
    required property color customColor

    objectName: "scene-details"
    visible: builder.pane === "details"
    Layout.fillWidth: true
    Layout.fillHeight: true
    spacing: 8

    SceneBuilderHeading {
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
                color: detailsPane.customColor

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
    SceneBuilderHeading {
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
        selectionColor: detailsPane.customColor
        selectedTextColor: "black"
        placeholderText: "Describe when this scene fits (e.g. coastal exploration, pirate encounters)"
        placeholderTextColor: AppTheme.muted

        background: Rectangle {
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: descriptionField.activeFocus ? detailsPane.customColor : AppTheme.muted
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
