import QtQuick
import Lumro.App

// The tutorial dialog over the background picture, open from the start, as the side drawer
// and the settings tab will open it.
Item {
    BackgroundImageWidget {
        anchors.fill: parent
    }

    TutorialImageDialog {
        id: tutorial
    }

    // Once the page is in its window.
    Timer {
        interval: 100
        running: true
        onTriggered: tutorial.open()
    }
}
