import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.Theme

// Stands in for a screen that is not built yet: its name and route on the page colour.
Page {
    id: page

    // The route the screen will be shown under.
    required property string route

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 8

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: page.title
            font: AppTheme.displayMedium.font
            color: AppTheme.displayMedium.color
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("This screen (%1) is not built yet.").arg(page.route)
            font: AppTheme.bodySmall.font
            color: AppTheme.bodySmall.color
        }
    }
}
