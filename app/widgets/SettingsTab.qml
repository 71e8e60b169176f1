import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The settings panel's last tab, one scrolling list: the log-out, the cue journal, the scene
// builder (with control only), the ask-before switches (once read; inert without control),
// the transcription language, the microphone, the tutorial, the outside links, the
// stream-friendly switch (inert without control) and the prompt version. Its holder opens
// the dialogs the rows ask for.
Flickable {
    id: tab
    objectName: "settings-tab"

    required property bool canControlRoom
    // The panel's ask-before flags (PreferencesOverlayModel).
    required property QtObject askBefore

    signal logOut()
    signal openCueJournal()
    signal openSceneBuilder()
    signal openLanguage(string currentCode)
    signal openMicrophone()
    signal openTutorial()

    readonly property color ruleColor: Qt.rgba(1, 1, 1, 0.24)

    contentWidth: width
    contentHeight: list.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: list
        width: tab.width
        spacing: 0

        SettingsListRow {
            objectName: "logout-row"
            title: "Account/Log Out"
            onTapped: tab.logOut()
        }
        Rule { color: tab.ruleColor }

        SettingsListRow {
            objectName: "cue-journal-row"
            iconName: "book"
            title: "Cue Journal"
            onTapped: tab.openCueJournal()
        }
        Rule { color: tab.ruleColor }

        SettingsListRow {
            objectName: "scene-builder-row"
            visible: tab.canControlRoom
            iconName: "layers"
            title: "Scene Builder"
            onTapped: tab.openSceneBuilder()
        }
        Rule {
            visible: tab.canControlRoom
            color: tab.ruleColor
        }

        ColumnLayout {
            objectName: "prompted-changes"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 4
            visible: tab.askBefore.loaded
            spacing: 12

            Text {
                Layout.fillWidth: true
                text: "Prompted changes"
                textFormat: Text.PlainText
                color: Qt.rgba(1, 1, 1, 0.7)
                font.family: AppTheme.bodyFamily
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "guest-note"
                Layout.fillWidth: true
                visible: !tab.canControlRoom
                text: "Disabled while you are a guest without collaborative control."
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Qt.rgba(1, 1, 1, 0.54)
                font.family: AppTheme.bodyFamily
                font.pixelSize: 12
            }
            AskBeforeRow {
                objectName: "ask-before-mood"
                Layout.fillWidth: true
                enabled: tab.canControlRoom
                opacity: enabled ? 1 : 0.5
                fontSize: 14
                label: "Ask before changing Mood"
                checked: tab.askBefore.askBeforeMood
                onSwitched: on => tab.askBefore.setAskBefore("mood", on)
            }
            AskBeforeRow {
                objectName: "ask-before-location"
                Layout.fillWidth: true
                enabled: tab.canControlRoom
                opacity: enabled ? 1 : 0.5
                fontSize: 14
                label: "Ask before changing Location"
                checked: tab.askBefore.askBeforeLocation
                onSwitched: on => tab.askBefore.setAskBefore("location", on)
            }
            AskBeforeRow {
                objectName: "ask-before-scene"
                Layout.fillWidth: true
                enabled: tab.canControlRoom
                opacity: enabled ? 1 : 0.5
                fontSize: 14
                label: "Ask before changing Scene"
                checked: tab.askBefore.askBeforeScene
                onSwitched: on => tab.askBefore.setAskBefore("scene", on)
            }
        }
        Rule {
            visible: tab.askBefore.loaded
            color: tab.ruleColor
        }

        LanguageRow {
            onChooseLanguage: code => tab.openLanguage(code)
        }
        Rule { color: tab.ruleColor }

        MicrophoneRow {
            onTapped: tab.openMicrophone()
        }
        Rule { color: tab.ruleColor }

        SettingsListRow {
            objectName: "tutorial-row"
            title: "Tutorial"
            onTapped: tab.openTutorial()
        }
        OutsideLinkRows {}
        Rule { color: tab.ruleColor }

        StreamFriendlyToggle {
            Layout.leftMargin: 16
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            enabled: tab.canControlRoom
            opacity: enabled ? 1 : 0.5
        }
        PromptVersionLabel {
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.bottomMargin: 16
        }
    }
}
