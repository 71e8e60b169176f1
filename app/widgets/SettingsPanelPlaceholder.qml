import QtQuick
import Lumro.Theme

// Stands in for the settings panel in the right-hand quarter of the home page until it is
// built; it will take the page's log-out (logout()).
Rectangle {
    id: panel
    objectName: "settings-panel-placeholder"

    // The page's log-out, handed on to the panel.
    property var logout: null

    color: AppTheme.page

    PlaceholderPanel {
        anchors.fill: parent
        name: "Settings panel"
    }
}
