import QtQuick
import Lumro.App

// The welcome popup over the background picture, open from the start, as a new user sees it
// on the home page; its "QUICK START GUIDE" opens the tutorial dialog above it.
Item {
    BackgroundImageWidget {
        anchors.fill: parent
    }

    WelcomePopup {
        id: welcome
    }

    // Once the page is in its window.
    Timer {
        interval: 100
        running: true
        onTriggered: welcome.open()
    }
}
