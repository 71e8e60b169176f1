import QtQuick
import Lumro.Theme

// The empty place of a panel, overlay or dialog that is not built yet: its name, small and
// muted, in the middle of its area.
Item {
    id: placeholder

    required property string name

    Text {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 16)
        text: placeholder.name
        textFormat: Text.PlainText
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        color: AppTheme.muted
        font: AppTheme.bodySmall.font
    }
}
