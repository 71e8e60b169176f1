import QtQuick
import QtQuick.Controls
import Lumro.Theme

// One ask-before flag: its label at the left, its switch at the right end.
Item {
    id: row

    required property string label
    required property bool checked
    property int fontSize: 13
    // The user turned the switch to on.
    signal switched(bool on)

    implicitWidth: text.implicitWidth + 16 + toggle.implicitWidth
    implicitHeight: Math.max(text.implicitHeight, toggle.implicitHeight)

    Text {
        id: text
        anchors.left: parent.left
        anchors.right: toggle.left
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        wrapMode: Text.WordWrap
        color: "white"
        font.family: AppTheme.bodyFamily
        font.pixelSize: row.fontSize
    }
    Switch {
        id: toggle
        objectName: "switch"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: row.checked
        onToggled: row.switched(checked)

        indicator: SwitchIndicator {
            host: toggle
        }
    }
}
