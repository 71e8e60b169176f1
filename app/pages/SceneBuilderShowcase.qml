import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// A developer page: the scene builder, open from the start, over a stand-in stage; "Scene
// builder" opens it again after it closed. Nothing in the app leads here; it is reached by
// its name in the page viewer.
Rectangle {
    objectName: "scene-builder-showcase"

    color: AppTheme.schemeBackground

    Button {
        anchors.centerIn: parent
        text: "Scene builder"
        onClicked: builder.open()
    }

    SceneBuilderModal {
        id: builder
    }

    // Once the page is in its window.
    Timer {
        interval: 100
        running: true
        onTriggered: builder.open()
    }
}
