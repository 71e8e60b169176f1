import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// Raised buttons: the accent colour with a white label ("Inter" 16 semi-bold), as wide as the
// layout they sit in, at least 48 high, corner radius 12. A flat button is the theme's text
// button: a white underlined label ("Inter" 14 medium), no minimum size and no padding.
// The label takes the palette's button text colour (white; a link-like text button sets
// palette.buttonText to the accent colour).
T.Button {
    id: control

    Layout.fillWidth: !flat
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    horizontalPadding: flat ? 0 : 16
    verticalPadding: flat ? 0 : 8
    font: flat ? AppTheme.textButton.font : AppTheme.raisedButton.font

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.palette.buttonText
        opacity: control.enabled ? 1 : 0.38
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: control.flat ? 0 : 64
        implicitHeight: control.flat ? 0 : AppTheme.buttonMinHeight
        radius: control.flat ? 4 : AppTheme.buttonRadius
        color: control.flat ? "transparent"
             : !control.enabled ? Qt.rgba(1, 1, 1, 0.12)
             : control.down ? Qt.darker(AppTheme.accent, 1.25)
             : control.hovered ? Qt.lighter(AppTheme.accent, 1.1)
             : AppTheme.accent
        border.width: control.visualFocus ? 2 : 0
        border.color: control.flat ? AppTheme.accent : AppTheme.text
    }
}
