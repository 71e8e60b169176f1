import QtQuick
import QtQuick.Templates as T

// A page's title bar, on the page colour.
T.ToolBar {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    horizontalPadding: 16

    background: Rectangle {
        implicitHeight: 56
        color: AppTheme.page
    }
}
