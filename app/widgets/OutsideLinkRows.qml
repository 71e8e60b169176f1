import QtQuick
import QtQuick.Layouts
import Lumro.App

// The outside links, one row each ("Join Discord" to "Credits"); a tap opens the link in
// the default browser and leaves everything else as it is.
ColumnLayout {
    Layout.fillWidth: true
    spacing: 0

    SettingsEntries {
        id: entries
    }

    Repeater {
        model: entries.linkTitles
        delegate: SettingsListRow {
            required property string modelData
            required property int index
            objectName: "link-" + modelData
            title: modelData
            onTapped: entries.openLink(index)
        }
    }
}
