import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.Theme
import Lumro.App

// A developer page that shows the theme off: text styles, buttons, fields, colours, icons
// and a dialog. Nothing in the app leads here; it is reached by its route name.
Page {
    id: page

    header: TitleBar {
        title: qsTr("Theme Showcase")
    }

    Component.onCompleted: Orientation.forcePortrait()

    Flickable {
        id: scroller

        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column

            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 8

            StyledLabel { text: qsTr("Typography"); textStyle: AppTheme.displayLarge }
            StyledLabel { text: qsTr("Display Large"); textStyle: AppTheme.displayLarge }
            StyledLabel { text: qsTr("Display Medium"); textStyle: AppTheme.displayMedium }
            StyledLabel { text: qsTr("Display Small"); textStyle: AppTheme.displaySmall }
            StyledLabel { text: qsTr("Body Text Styles:"); textStyle: AppTheme.labelLarge }
            StyledLabel { text: qsTr("Body Large - The quick brown fox"); textStyle: AppTheme.bodyLarge }
            StyledLabel { text: qsTr("Body Medium - The quick brown fox"); textStyle: AppTheme.bodyMedium }
            StyledLabel { text: qsTr("Body Small - The quick brown fox"); textStyle: AppTheme.bodySmall }
            Rule {}

            StyledLabel { text: qsTr("Buttons"); textStyle: AppTheme.displaySmall }
            Button { text: qsTr("Elevated Button") }
            Button { text: qsTr("Text Button"); flat: true }
            Rule {}

            StyledLabel { text: qsTr("Input Fields"); textStyle: AppTheme.displaySmall }
            InputField {
                Layout.fillWidth: true
                placeholderText: qsTr("Regular Input Field")
                iconName: "search"
            }
            InputField {
                Layout.fillWidth: true
                placeholderText: qsTr("Error State")
                iconName: "error"
                errorText: qsTr("This is an error message")
            }
            Rule {}

            StyledLabel { text: qsTr("Colors"); textStyle: AppTheme.displaySmall }
            Row {
                spacing: 16
                ColorBox { name: qsTr("Primary"); swatch: AppTheme.accent }
                ColorBox { name: qsTr("Dark Gray"); swatch: AppTheme.page }
                ColorBox { name: qsTr("Gray"); swatch: AppTheme.muted }
            }
            Rule {}

            LogoShowcase {}
            Rule {}

            Button {
                text: qsTr("Show Dialog")
                onClicked: dialog.open()
            }
        }
    }

    Dialog {
        id: dialog

        parent: Overlay.overlay
        modal: true
        title: qsTr("Dialog Title")
        standardButtons: Dialog.Close

        Label {
            width: Math.min(implicitWidth, page.width - 128)
            text: qsTr("This is a sample dialog to showcase the dialog theme.")
            wrapMode: Text.Wrap
        }
    }
}
