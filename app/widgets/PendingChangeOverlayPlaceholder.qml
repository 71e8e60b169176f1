import QtQuick

// Stands in for the pending-change overlay (layer 5 of the stage) until it is built: a veil
// over the whole stage while a change waits for the user.
Rectangle {
    objectName: "pending-change-overlay-placeholder"

    color: Qt.rgba(0, 0, 0, 0.35)

    PlaceholderPanel {
        anchors.fill: parent
        name: "Pending-change overlay"
    }
}
