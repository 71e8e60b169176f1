import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.Theme
import Lumro.App

// A page's title bar: a back button while there is a page to go back to, and the title in
// the display-small style.
ToolBar {
    id: bar

    required property string title

    RowLayout {
        anchors.fill: parent
        spacing: 8

        IconButton {
            visible: Router.canPop
            iconName: "back"
            onClicked: Router.pop()
        }
        StyledLabel {
            Layout.fillWidth: true
            text: bar.title
            textStyle: AppTheme.displaySmall
            elide: Text.ElideRight
        }
    }
}
