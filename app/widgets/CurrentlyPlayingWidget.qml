import QtQuick
import Lumro.App
import Lumro.Theme

// The current song: hidden while the music channel is idle, "Loading..." until the engine
// names a song.
Text {
    ControlPanelModel {
        id: panel
    }

    objectName: "song-line"
    visible: panel.songVisible
    text: panel.songLine
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    maximumLineCount: 3
    elide: Text.ElideNone
    clip: true
    font.family: AppTheme.bodyFamily
    font.pixelSize: 14
    font.weight: Font.DemiBold
    color: "white"
}
