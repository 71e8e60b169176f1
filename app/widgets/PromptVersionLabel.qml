import QtQuick
import Lumro.Theme
import Lumro.App

// Which prompt set the classifier uses: a small dimmed line centred at the bottom of its
// area, read when the label is made.
Item {
    implicitWidth: line.implicitWidth
    implicitHeight: line.implicitHeight

    Text {
        id: line
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        text: PromptVersion.text()
        textFormat: Text.PlainText
        font: AppTheme.bodySmall.font
        color: AppTheme.muted
        opacity: 0.7
    }
}
