import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The scene builder's two save actions, "Save Scene" and "Save as New Scene" (its tooltip
// tells why it is off), filled in the selection's colour.
Row {
    id: footer

    required property SceneBuilderModalState builder
    required property color modeColor

    Layout.alignment: Qt.AlignHCenter
    Layout.topMargin: 8
    spacing: 12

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
                 : save.down ? Qt.darker(footer.modeColor, 1.25)
                 : footer.modeColor
        }
    }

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
