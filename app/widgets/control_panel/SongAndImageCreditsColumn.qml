import QtQuick
import Lumro.App
import Lumro.Theme

// The current song above the picture's credit (small, italic, at half opacity).
Column {
    id: column

    spacing: 6

    ControlPanelModel {
        id: panel
    }

    CurrentlyPlayingWidget {
        width: column.width
    }
    Text {
        objectName: "image-credit"
        width: column.width
        text: panel.creditLine
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: AppTheme.bodyFamily
        font.pixelSize: 11
        font.italic: true
        color: "white"
        opacity: 0.5
    }
}
