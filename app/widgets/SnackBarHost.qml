import QtQuick
import Lumro.App
import Lumro.Theme

// The snack bars of a page: the current notice in a dark bar along the bottom, fading in
// when it comes and out when it goes. show(text, ms) queues a notice.
Item {
    id: host

    function show(text, durationMs) { queue.show(text, durationMs) }

    readonly property alias queue: queue

    SnackBarQueue {
        id: queue
    }

    Rectangle {
        id: bar
        objectName: "snack-bar"

        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(host.width - 24, Math.max(344, message.implicitWidth + 48))
        height: Math.max(48, message.implicitHeight + 28)
        y: host.height - height - 12
        opacity: queue.showing ? 1 : 0
        visible: opacity > 0
        radius: 4
        color: "#323232"

        Behavior on opacity { NumberAnimation { duration: 250 } }

        Text {
            id: message
            objectName: "snack-bar-text"
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            text: queue.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "white"
            font: AppTheme.bodyMedium.font
        }
    }
}
