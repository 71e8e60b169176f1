import QtQuick
import Lumro.Theme

// A glyph of the icon font by its name in the icon table (Icons).
Text {
    // The table's name of the icon ("github", "search").
    property string name
    property real size: 24

    text: Icons.text(name)
    font.family: Icons.family(name)
    font.weight: Icons.weight(name)
    font.pixelSize: size
    color: AppTheme.text
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
