import QtQuick
import Lumro.App
import Lumro.Theme

// A developer page with the "Preferences" dialog open, for screenshots until the side
// drawer leads to it. Nothing in the app leads here.
Rectangle {
    color: AppTheme.schemeBackground

    PreferencesOverlay {
        id: dialog
    }

    Component.onCompleted: Qt.callLater(dialog.open)
}
