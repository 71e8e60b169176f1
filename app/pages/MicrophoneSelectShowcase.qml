import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// The microphone selection dialog, open from the start, until the side drawer and the
// settings tab open it; "Select microphone" opens it again after it closed.
Rectangle {
    color: AppTheme.schemeBackground

    Button {
        anchors.centerIn: parent
        text: "Select microphone"
        onClicked: dialog.open()
    }

    MicrophoneSelectDialog {
        id: dialog
    }

    // Once the page is in its window.
    Timer {
        interval: 100
        running: true
        onTriggered: dialog.open()
    }
}
