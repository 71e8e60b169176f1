import QtQuick
import Lumro.Theme

// A small grey heading in capitals, over the scene builder's lists and counts.
Text {
    font.family: AppTheme.bodyFamily
    font.pixelSize: 12
    font.weight: Font.Bold
    font.capitalization: Font.AllUppercase
    color: AppTheme.muted
}
