import QtQuick
import Lumro.App
import Lumro.Theme

// One centred line: the mood, the location and, when one is chosen, the scene.
Text {
    ControlPanelModel {
        id: panel
    }

    objectName: "context-line"
    width: 380
    text: panel.contextLine
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    elide: Text.ElideRight
    maximumLineCount: 1
    font.family: AppTheme.bodyFamily
    font.pixelSize: 13
    color: "white"
}
