import QtQuick
import Lumro.App
import Lumro.Theme

// A developer page: the room panel where the settings panel's "Room" tab will hold it, in
// the right quarter of the window, with the page's snack bars. Nothing in the app leads
// here; it is reached by its name in the page viewer.
Rectangle {
    id: page
    objectName: "room-panel-showcase"

    color: AppTheme.schemeBackground

    Text {
        anchors.centerIn: stage
        text: "Stage"
        font: AppTheme.displaySmall.font
        color: Qt.rgba(1, 1, 1, 0.2)
    }
    Item {
        id: stage
        width: Math.round(page.width * 3 / 4)
        height: page.height
    }

    Rectangle {
        objectName: "room-tab"
        x: stage.width
        width: page.width - stage.width
        height: page.height
        color: AppTheme.page

        Text {
            id: tabTitle
            x: 16
            y: 16
            text: "Room"
            font: AppTheme.titleLarge.font
            color: AppTheme.text
        }
        Rectangle {
            anchors.top: tabTitle.bottom
            anchors.topMargin: 8
            x: 16
            width: parent.width - 32
            height: 2
            color: AppTheme.accent
        }

        RoomContent {
            anchors.top: tabTitle.bottom
            anchors.topMargin: 12
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            onNotice: text => snackBars.show(text, 3000)
        }
    }

    SnackBarHost {
        id: snackBars
        objectName: "snack-bars"
        anchors.fill: parent
    }
}
