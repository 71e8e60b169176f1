import QtQuick
import QtQuick.Controls
import Lumro.Theme

// Stands in for the welcome popup until it is built: a dialog in the middle of the page,
// shown once after an account was created in this run; a tap outside closes it.
Popup {
    objectName: "welcome-popup-placeholder"

    anchors.centerIn: Overlay.overlay
    width: 420
    height: 240
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape

    background: Rectangle {
        radius: AppTheme.dialogRadius
        color: AppTheme.page
    }

    PlaceholderPanel {
        anchors.fill: parent
        name: "Welcome popup"
    }
}
