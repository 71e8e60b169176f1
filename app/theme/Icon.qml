import QtQuick
import Lumro.Theme

// A glyph of the icon font: by its name in the icon table (Icons), or as a glyph map from
// one of the app's icon tables ({text, family, weight}, for the mood, location and scene
// icons).
Text {
    // The table's name of the icon ("github", "search"); empty when glyph is given.
    property string name
    property var glyph: null
    property real size: 24

    text: glyph ? glyph.text : (name !== "" ? Icons.text(name) : "")
    font.family: glyph ? glyph.family : Icons.family(name)
    font.weight: glyph ? glyph.weight : Icons.weight(name)
    font.pixelSize: size
    color: AppTheme.text
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
