import QtQuick

// A dialog made when it first opens and kept from then on, so that what is not on screen
// costs nothing until it is wanted. The dialog sets its own parent (Overlay.overlay or an
// item of the page), as it would outside.
Item {
    id: deferred

    // The dialog.
    property Component dialog

    // The dialog, made on the first call.
    function made() {
        holder.active = true
        return holder.item
    }
    function open() {
        made().open()
    }

    Loader {
        id: holder
        active: false
        sourceComponent: deferred.dialog
    }
}
