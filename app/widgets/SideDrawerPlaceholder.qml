import QtQuick
import QtQuick.Controls
import Lumro.Theme

// Stands in for the side drawer until it is built: it opens with the edge drag from the
// left; nothing on the page opens it. It will take the page's log-out (logout()).
Drawer {
    id: drawer
    objectName: "side-drawer-placeholder"

    property var logout: null

    edge: Qt.LeftEdge
    width: 304
    height: parent ? parent.height : 0

    background: Rectangle {
        color: AppTheme.page
    }

    PlaceholderPanel {
        anchors.fill: parent
        name: "Side drawer"
    }
}
