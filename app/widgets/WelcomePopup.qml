import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The greeting after a sign-up: the community invite and the quick-start guide, side by
// side when there is room for both (community first, else stacked), on the page colour at
// 75% with rounded corners, at most 95% of the window wide and 85% high, scrolling when
// taller. Its cross (top right), Escape or a press outside closes it.
Dialog {
    id: popup
    objectName: "welcome-popup"

    // The community chat invite; the build's own unless set.
    property alias communityInviteUrl: links.communityInviteUrl
    // The tutorial dialog opened from here (above this popup; closing it leaves this open).
    readonly property alias tutorial: tutorial

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width * 0.95 : 880, 880)
    height: Math.min(implicitHeight, parent ? parent.height * 0.85 : implicitHeight)
    padding: 24
    topPadding: 0

    WelcomePopupModel {
        id: links
    }

    TutorialImageDialog {
        id: tutorial
        parent: popup.parent
    }

    background: Rectangle {
        color: Qt.rgba(AppTheme.page.r, AppTheme.page.g, AppTheme.page.b, 0.75)
        radius: AppTheme.dialogRadius
    }

    header: Item {
        implicitHeight: heading.implicitHeight + 40

        Column {
            id: heading
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 56
            anchors.rightMargin: 56
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            Text {
                width: parent.width
                text: "GREETINGS, ADVENTURER!"
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: "white"
                font.family: AppTheme.displayFamily
                font.pixelSize: 30
                font.weight: Font.Bold
            }
            Text {
                width: parent.width
                text: "Make Lumro your most trusted companion at the table — here's how."
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: "white"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 16
            }
        }
        IconButton {
            objectName: "welcome-close"
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            iconName: "close"
            onClicked: popup.close()
        }
    }

    contentItem: Flickable {
        id: scroll
        objectName: "welcome-scroll"
        implicitHeight: sections.implicitHeight
        contentHeight: sections.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        GridLayout {
            id: sections
            objectName: "welcome-sections"

            readonly property bool sideBySide: links.sectionsSideBySide(scroll.width)

            width: scroll.width
            columns: sideBySide ? 3 : 1
            columnSpacing: 24
            rowSpacing: 32

            HelpSection {
                objectName: "community-section"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                heading: "JOIN THE LUMRO PARTY"
                body: "Help shape Lumro's future and connect with fellow adventurers!"
                buttonText: "JOIN OUR COMMUNITY"
                buttonIcon: "discord"
                onActivated: links.joinCommunity()
            }
            Rectangle {
                objectName: "welcome-divider"
                visible: sections.sideBySide
                Layout.fillHeight: true
                implicitWidth: 1
                color: "white"
            }
            HelpSection {
                objectName: "basics-section"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                heading: "LEARN THE BASICS"
                body: "Glance through our visual guide or watch a short video to get started."
                buttonText: "QUICK START GUIDE"
                buttonIcon: "graduation-cap"
                onActivated: tutorial.open()
            }
        }
    }
}
