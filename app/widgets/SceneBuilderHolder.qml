import QtQuick
import Lumro.App

// Holds one scene builder for SceneBuilderOpener.
Item {
    readonly property alias builder: modal

    SceneBuilderModal {
        id: modal
    }
}
