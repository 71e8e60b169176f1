import QtQuick
import Lumro.App
import Lumro.Theme

// The current song above the picture's credit (small, white, italic, at half opacity). A dark
// outline under the credit keeps it readable on a light band; on a dark band it is lost in the
// band's own colour. (Text styles draw with every renderer; shader effects do not.)
Column {
    id: column

    spacing: 6

    ControlPanelModel {
        id: panel
    }

    // The credit's line as drawn, and as its dark outline.
    component CreditLine: Text {
        width: column.width
        text: panel.creditLine
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: AppTheme.bodyFamily
        font.pixelSize: 11
        font.italic: true
    }

    CurrentlyPlayingWidget {
        width: column.width
    }
    Item {
        width: column.width
        height: credit.implicitHeight

        CreditLine {
            color: Qt.rgba(0, 0, 0, 0.7)
            style: Text.Outline
            styleColor: Qt.rgba(0, 0, 0, 0.7)
        }
        CreditLine {
            id: credit
            objectName: "image-credit"
            color: "white"
            opacity: 0.5
        }
    }
}
