import QtQuick
import Lumro.App

// ".", "..", "...", "." at 400 ms steps while shown; the user sets the font and colour.
Text {
    EllipsisModel {
        id: dots
    }

    objectName: "ellipsis"
    text: dots.text
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignVCenter
}
