import QtQuick

// Opens the scene builder (SceneBuilderModal) as a dialog over the window, not full-screen.
// The builder is made on the first open() and kept. Its holder is loaded by address, so a
// builder that cannot be made leaves its opener's panel working.
Item {
    id: opener

    // The builder once made, else null.
    readonly property var builder: holder.item ? holder.item.builder : null

    function open() {
        holder.active = true
        if (opener.builder)
            opener.builder.open()
    }

    Loader {
        id: holder
        active: false
        source: "SceneBuilderHolder.qml"
    }
}
