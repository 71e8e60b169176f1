import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.Theme
import Lumro.App

// The log-in page (route "/login"): one centred, scrolling column, at most 600 wide. Its
// logic is LoginPageState; the page lays out, binds and forwards.
Page {
    id: page

    LoginPageState {
        id: form
    }

    Connections {
        target: form
        function onResetDialogOpened() { resetDialog.open() }
    }

    Flickable {
        id: scroller

        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 80
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column

            width: Math.min(600, scroller.width - 38)
            x: (scroller.width - width) / 2
            y: 40
            spacing: 12

            Logo {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 80
                Layout.leftMargin: 24
                Layout.rightMargin: 24
            }

            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 12
                textFormat: Text.RichText
                wrapMode: Text.Wrap
                color: AppTheme.text
                font: AppTheme.bodyLarge.font
                text: "<span style=\"font-size:18px; font-weight:700\">Log in</span>"
                      + " to summon Lumro's magic.🎶✨"
            }

            Label {
                Layout.leftMargin: 24
                Layout.topMargin: 12
                text: "Email"
                font: AppTheme.bodySmall.font
                color: Qt.rgba(1, 1, 1, 0.7)
            }
            TextField {
                id: emailField

                objectName: "emailField"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                iconName: "email"
                placeholderText: "adventurer@example.com"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                errorText: form.emailError
                onTextChanged: form.email = text
                onAccepted: passwordField.forceActiveFocus()
            }

            Label {
                Layout.leftMargin: 24
                Layout.topMargin: 4
                text: "Password"
                font: AppTheme.bodySmall.font
                color: Qt.rgba(1, 1, 1, 0.7)
            }
            TextField {
                id: passwordField

                objectName: "passwordField"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                iconName: "lock"
                echoMode: TextInput.Password
                placeholderText: "\"Speak, friend, and enter.\" 🧙"
                placeholderTextColor: Qt.rgba(1, 1, 1, 0.5)
                errorText: form.passwordError
                onTextChanged: form.password = text
                onAccepted: form.submit()
            }

            Text {
                objectName: "errorText"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                visible: form.errorText.length > 0
                text: form.errorText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: AppTheme.bodyMedium.font
                color: AppTheme.errorBorder
            }

            Row {
                Layout.leftMargin: 24
                Layout.rightMargin: 24

                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Forgot password? "
                }
                Button {
                    anchors.verticalCenter: parent.verticalCenter
                    flat: true
                    text: "Click here"
                    palette.buttonText: AppTheme.accent
                    onClicked: form.openResetDialog()
                }
            }

            Button {
                id: submitButton

                objectName: "submitButton"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 8
                text: "Begin your adventure"
                onClicked: form.submit()

                // Shown while an attempt waits for the service; the button stays enabled.
                BusyIndicator {
                    objectName: "busyIndicator"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 28
                    height: 28
                    running: form.busy
                    visible: form.busy
                    palette.dark: AppTheme.text
                }
            }

            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 8
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.StyledText
                wrapMode: Text.Wrap
                font: AppTheme.bodyMedium.font
                color: AppTheme.text
                linkColor: AppTheme.text
                text: "By tapping 'Begin Your Adventure' with a new account or logging into an existing Lumro account, "
                      + "you agree to our <a href=\"terms\">Terms</a> and acknowledge that you have read our "
                      + "<a href=\"privacy\">Privacy Policy</a>, which explains how to opt-out of offers and promos."
                onLinkActivated: link => link === "terms" ? form.openTerms() : form.openPrivacyPolicy()

                HoverHandler {
                    cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }

            Row {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4

                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Questions? "
                }
                Button {
                    anchors.verticalCenter: parent.verticalCenter
                    flat: true
                    text: "Contact Support"
                    palette.buttonText: AppTheme.accent
                    onClicked: form.openContact()
                }
            }
        }
    }

    Dialog {
        id: resetDialog

        objectName: "resetDialog"
        parent: Overlay.overlay
        modal: true
        width: Math.min(480, page.width - 48)
        title: "Reset Password"

        Text {
            width: resetDialog.availableWidth
            text: form.resetText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: AppTheme.bodyMedium.font
            color: AppTheme.text
        }

        footer: Item {
            implicitHeight: actions.implicitHeight + 32

            RowLayout {
                id: actions

                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                anchors.bottomMargin: 16
                anchors.topMargin: 8

                Button {
                    visible: form.resetOffered
                    flat: true
                    text: "Cancel"
                    onClicked: resetDialog.close()
                }
                Item {
                    Layout.fillWidth: true
                }
                Button {
                    visible: form.resetOffered
                    flat: true
                    text: "Reset password"
                    onClicked: {
                        resetDialog.close()
                        form.sendPasswordReset()
                    }
                }
                Button {
                    visible: !form.resetOffered
                    flat: true
                    text: "OK"
                    onClicked: resetDialog.close()
                }
            }
        }
    }
}
