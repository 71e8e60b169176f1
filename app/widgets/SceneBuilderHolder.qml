import QtQuick

// Holds one scene builder for SceneBuilderOpener.
Item {
    readonly property alias builder: modal

    SceneBuilderModal {
        id: modal
    }
}
