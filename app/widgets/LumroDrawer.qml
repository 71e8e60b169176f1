import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The main screen's left drawer: the logo and a cross, then the account, help, scene
// builder, preferences, stream-friendly, language and microphone entries and the outside
// links, most of them shared with the settings tab. It opens with the edge drag from the
// left; nothing on the page opens it.
Drawer {
    id: drawer

    // The "Account/Log Out" entry's action: the home page's log-out.
    property var logout: null

    readonly property color ruleColor: Qt.rgba(1, 1, 1, 0.24)

    edge: Qt.LeftEdge
    width: 304
    height: parent ? parent.height : 0
    padding: 0

    background: Rectangle {
        color: AppTheme.page
    }

    SettingsEntries {
        id: entries
        Component.onCompleted: refreshMicrophone()
    }
    StreamFriendlyToggleModel {
        id: filter
    }

    SceneBuilderOpener {
        id: sceneBuilder
        objectName: "drawer-scene-builder"
    }
    DeferredDialog {
        id: tutorial
        dialog: TutorialImageDialog {
            objectName: "drawer-tutorial"
            parent: Overlay.overlay
        }
    }
    DeferredDialog {
        id: preferences
        dialog: PreferencesOverlay {
            objectName: "drawer-preferences"
        }
    }
    DeferredDialog {
        id: microphone
        dialog: MicrophoneSelectDialog {
            objectName: "drawer-microphone"
            parent: Overlay.overlay
        }
    }
    DeferredDialog {
        id: language
        dialog: AsrLanguageDialog {
            objectName: "drawer-language"
        }
    }

    // The entries are made when the drawer first opens (the edge drag or open()) and kept.
    property bool made: false
    onAboutToShow: made = true

    contentItem: Loader {
        active: drawer.made
        sourceComponent: ColumnLayout {
            spacing: 0

            Item {
                Layout.fillWidth: true
                implicitHeight: 74

                Logo {
                    objectName: "drawer-logo"
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    height: 50
                }
                IconButton {
                    objectName: "drawer-close"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.top: parent.top
                    anchors.topMargin: 8
                    iconName: "close"
                    onClicked: drawer.close()
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: drawer.ruleColor
            }

            Flickable {
                id: scroll
                objectName: "drawer-entries"
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentWidth: width
                contentHeight: entriesColumn.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                ColumnLayout {
                    id: entriesColumn
                    width: scroll.width
                    spacing: 0

                    SettingsListRow {
                        objectName: "drawer-logout"
                        title: "Account/Log Out"
                        onTapped: if (drawer.logout) drawer.logout()
                    }
                    Rule { color: drawer.ruleColor }
                    SettingsListRow {
                        objectName: "drawer-tutorial-row"
                        title: "Tutorial"
                        onTapped: tutorial.open()
                    }
                    SettingsListRow {
                        objectName: "drawer-scene-builder-row"
                        title: "Scene Builder"
                        onTapped: {
                            drawer.close()
                            sceneBuilder.open()
                        }
                    }
                    SettingsListRow {
                        objectName: "drawer-preferences-row"
                        title: "Preferences"
                        onTapped: {
                            drawer.close()
                            preferences.open()
                        }
                    }
                    SettingsListRow {
                        objectName: "drawer-stream-friendly-row"
                        title: "Stream-friendly Mode: "
                        valueText: filter.on ? "ON" : "OFF"
                        valueColor: filter.on ? "#4caf50" : "#f44336"
                        valueWeight: Font.Bold
                        onTapped: filter.toggle()
                    }
                    LanguageRow {
                        onChooseLanguage: code => {
                            drawer.close()
                            language.made().openWith(code)
                        }
                    }
                    MicrophoneRow {
                        onTapped: microphone.open()
                    }
                    OutsideLinkRows {}
                    Rule { color: drawer.ruleColor }
                    StreamFriendlyToggle {
                        Layout.leftMargin: 16
                        Layout.topMargin: 4
                        Layout.bottomMargin: 4
                    }
                    PromptVersionLabel {
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        Layout.bottomMargin: 16
                    }
                }
            }
        }
    }
}
