import QtQuick
import QtQuick.Controls
import Lumro.Theme

// An icon above its label (body small, centred), 8 apart, in a box of the secondary colour
// with corner radius 12 and 16 of padding.
Rectangle {
    id: container

    required property string label
    // The icon, an item of 40 by 40.
    default property alias icon: slot.data

    implicitWidth: Math.max(slot.width, caption.implicitWidth) + 32
    implicitHeight: slot.height + 8 + caption.implicitHeight + 32
    radius: 12
    color: AppTheme.secondary

    Column {
        anchors.centerIn: parent
        spacing: 8

        Item {
            id: slot
            anchors.horizontalCenter: parent.horizontalCenter
            width: 40
            height: 40
        }
        StyledLabel {
            id: caption
            anchors.horizontalCenter: parent.horizontalCenter
            text: container.label
            textStyle: AppTheme.bodySmall
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
