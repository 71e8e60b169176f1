import QtQuick
import QtQuick.Controls
import Lumro.Theme

// A colour swatch: an 80 by 80 square with corner radius 8 and its name below.
Column {
    id: box

    required property string name
    required property color swatch

    spacing: 4

    Rectangle {
        width: 80
        height: 80
        radius: 8
        color: box.swatch
    }
    StyledLabel {
        text: box.name
        textStyle: AppTheme.bodySmall
    }
}
