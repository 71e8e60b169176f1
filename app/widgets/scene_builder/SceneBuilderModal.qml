import QtQuick
import QtQuick.Controls
import Lumro.Theme

// Stands in for the scene builder until it is built: a modal dialog, not full-screen,
// opened with open() over the window.
Dialog {
    id: dialog
    objectName: "scene-builder-placeholder"

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width * 0.8, 900) : 600
    height: parent ? Math.min(parent.height * 0.8, 640) : 480

    PlaceholderPanel {
        anchors.fill: parent
        name: "Scene builder"
    }
}
