import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.Theme
import Lumro.App

// The sign-up page (route "/signup", reached by its name only): black, one scrolling
// column with 24 at the sides. Its logic is SignupPageState.
Page {
    id: page

    background: Rectangle {
        color: "black"
    }

    SignupPageState {
        id: form
    }

    // An outlined button with a brand icon that does nothing.
    component SocialButton: Button {
        id: social

        property string iconName
        property real iconSize: 20

        Layout.fillWidth: true
        contentItem: Row {
            spacing: 12
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: social.iconName
                size: social.iconSize
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: social.text
                font: AppTheme.raisedButton.font
                color: AppTheme.text
            }
        }
        background: Rectangle {
            implicitHeight: 48
            radius: 24
            color: social.down ? Qt.rgba(1, 1, 1, 0.12) : social.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
            border.width: 1
            border.color: AppTheme.muted
        }
        leftPadding: Math.max(16, (width - contentItem.implicitWidth) / 2)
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

            x: 24
            y: 40
            width: scroller.width - 48
            spacing: 12

            Logo {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredHeight: 80
            }

            Text {
                Layout.fillWidth: true
                Layout.topMargin: 12
                textFormat: Text.RichText
                wrapMode: Text.Wrap
                color: AppTheme.text
                font: AppTheme.bodyLarge.font
                text: "<span style=\"font-size:18px; font-weight:700\">Sign up</span>"
                      + " to begin your musical journey.🎶✨"
            }

            TextField {
                objectName: "emailField"
                Layout.fillWidth: true
                Layout.topMargin: 8
                iconName: "email"
                placeholderText: "Email"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                errorText: form.emailError
                onTextChanged: form.email = text
            }
            TextField {
                objectName: "passwordField"
                Layout.fillWidth: true
                iconName: "lock"
                echoMode: TextInput.Password
                placeholderText: "Password"
                errorText: form.passwordError
                onTextChanged: form.password = text
                onAccepted: form.submit()
            }

            Text {
                objectName: "errorText"
                Layout.fillWidth: true
                visible: form.errorText.length > 0
                text: form.errorText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: AppTheme.bodyMedium.font
                color: AppTheme.errorBorder
            }

            StyledLabel {
                text: "Choose wisely, for only the worthy may pass! 🔐✨"
                textStyle: AppTheme.bodySmall
            }

            Button {
                objectName: "submitButton"
                Layout.fillWidth: true
                implicitHeight: 48
                text: "Sign Up"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 16
                font.weight: Font.Bold
                onClicked: form.submit()
                background: Rectangle {
                    radius: 24
                    color: AppTheme.primary
                }

                // Shown while the attempt waits for the service.
                BusyIndicator {
                    objectName: "busyIndicator"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: 28
                    height: 28
                    running: form.busy
                    visible: form.busy
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 12
                Rule {}
                Label {
                    text: "lest ye prefer"
                    color: AppTheme.muted
                }
                Rule {}
            }

            SocialButton {
                text: "Continue with Facebook"
                iconName: "facebook"
            }
            SocialButton {
                text: "Continue with Google"
                iconName: "google"
                iconSize: 18
            }

            Text {
                Layout.fillWidth: true
                Layout.topMargin: 8
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.StyledText
                wrapMode: Text.Wrap
                font: AppTheme.bodySmall.font
                color: AppTheme.text
                linkColor: AppTheme.text
                // The two links do nothing on this page.
                text: "By tapping Continue or creating a Lumro account, you agree to our <a href=\"terms\">Terms</a>"
                      + " and acknowledge that you have read our <a href=\"privacy\">Privacy Policy</a>, which explains"
                      + " how to opt-out of offers and promos."
            }

            Row {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4

                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Have an account? "
                }
                Button {
                    anchors.verticalCenter: parent.verticalCenter
                    flat: true
                    text: "Log in"
                    onClicked: form.goToLogin()
                }
            }
        }
    }
}
