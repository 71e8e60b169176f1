import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The settings panel in the right quarter of the home page: the tabs "Mood", "Location",
// "Scene", "Room" and "Settings", or only "Room" and "Settings" for a guest without
// collaborative control. SettingsPanelState decides what each tab holds; this file lays the
// tabs out and opens the dialogs.
Rectangle {
    id: panel

    // The "Account/Log Out" row's action: the home page's log-out.
    property var logout: null

    // A room notice for the window's snack bars.
    signal notice(string text)

    color: AppTheme.page

    SettingsPanelState {
        id: settings
    }

    // The ask-before flags, read once when the panel is made; a switch stores all three.
    PreferencesOverlayModel {
        id: askBeforeFlags
    }

    SceneBuilderOpener {
        id: sceneBuilder
        objectName: "settings-scene-builder"
    }
    DeferredDialog {
        id: tutorial
        dialog: TutorialImageDialog {
            parent: Overlay.overlay
        }
    }
    DeferredDialog {
        id: microphone
        dialog: MicrophoneSelectDialog {
            parent: Overlay.overlay
        }
    }
    DeferredDialog {
        id: language
        dialog: AsrLanguageDialog {}
    }
    DeferredDialog {
        id: journal
        dialog: CueJournalDialog {}
    }

    // A heading over a group: white at 70%, 14, semi-bold.
    component Heading: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        color: Qt.rgba(1, 1, 1, 0.7)
        font.family: AppTheme.bodyFamily
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }

    // A tab's title: white, 20, bold.
    component TabTitle: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        color: "white"
        font.family: AppTheme.bodyFamily
        font.pixelSize: 20
        font.weight: Font.Bold
    }

    // A tab's scrolling column, 16 inside its page.
    component TabPage: Flickable {
        default property alias content: column.data

        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12
        }
    }

    // The tiles of a group of moods ("mood") or locations ("location"), 12 apart.
    component TileGroup: ColumnLayout {
        id: group

        required property string kind
        required property string heading
        required property ChoiceListModel tiles

        Layout.fillWidth: true
        Layout.bottomMargin: 12
        visible: tiles.count > 0
        spacing: 12

        Heading {
            text: group.heading
        }
        Repeater {
            model: group.tiles
            delegate: MoodLocationButton {
                required property int value
                required selected
                required pending
                readonly property var look: group.kind === "mood" ? TileIcons.moodTile(value)
                                                                  : TileIcons.locationTile(value)

                objectName: group.kind + "-" + look.label
                Layout.fillWidth: true
                icon: look.icon
                label: look.label
                imageAsset: look.imageAsset
                onTap: group.kind === "mood" ? settings.tapMood(value) : settings.tapLocation(value)
            }
        }
    }

    // The pills of a group of scenes, 8 apart.
    component PillGroup: ColumnLayout {
        id: group

        required property string heading
        required property ChoiceListModel pills

        Layout.fillWidth: true
        Layout.bottomMargin: 12
        visible: pills.count > 0
        spacing: 8

        Heading {
            Layout.bottomMargin: 4
            text: group.heading
        }
        Repeater {
            model: group.pills
            delegate: MoodLocationScenePill {
                required property int value
                required label
                required icon
                required selected

                objectName: "scene-" + label
                Layout.fillWidth: true
                onTap: settings.tapScene(value)
            }
        }
    }

    Component {
        id: moodTab

        TabPage {
            TabTitle { text: "Mood" }
            TileGroup {
                kind: "mood"
                heading: "In Scene Moods"
                tiles: settings.inSceneMoods
            }
            TileGroup {
                kind: "mood"
                heading: "All Moods"
                tiles: settings.otherMoods
            }
        }
    }

    Component {
        id: locationTab

        TabPage {
            TabTitle { text: "Location" }
            TileGroup {
                kind: "location"
                heading: "In Scene Locations"
                tiles: settings.inSceneLocations
            }
            TileGroup {
                kind: "location"
                heading: "All Locations"
                tiles: settings.otherLocations
            }
        }
    }

    Component {
        id: sceneTab

        TabPage {
            TabTitle { text: "Scene" }
            Button {
                id: builderButton
                objectName: "scene-builder-button"
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                text: "Scene Builder"
                onClicked: sceneBuilder.open()
                background: Rectangle {
                    implicitHeight: 44
                    radius: 22
                    color: builderButton.down ? Qt.rgba(0.055, 0.784, 0.882, 0.16)
                                              : builderButton.hovered ? Qt.rgba(0.055, 0.784, 0.882, 0.08) : "transparent"
                    border.width: 1
                    border.color: AppTheme.accent
                }
                contentItem: Item {
                    implicitHeight: 24
                    implicitWidth: builderLabel.implicitWidth

                    Row {
                        id: builderLabel
                        anchors.centerIn: parent
                        spacing: 8

                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "plus"
                            size: 14
                            color: AppTheme.accent
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Scene Builder"
                            textFormat: Text.PlainText
                            color: AppTheme.accent
                            font.family: AppTheme.bodyFamily
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                        }
                    }
                }
            }
            PillGroup {
                heading: "Custom Scenes"
                pills: settings.customScenes
            }
            PillGroup {
                heading: settings.otherScenesHeading
                pills: settings.otherScenes
            }
        }
    }

    Component {
        id: roomTab

        RoomContent {
            onNotice: text => panel.notice(text)
        }
    }

    Component {
        id: settingsTab

        SettingsTab {
            canControlRoom: settings.canControlRoom
            askBefore: askBeforeFlags
            onLogOut: if (panel.logout) panel.logout()
            onOpenCueJournal: journal.open()
            onOpenSceneBuilder: sceneBuilder.open()
            onOpenLanguage: code => language.made().openWith(code)
            onOpenMicrophone: microphone.open()
            onOpenTutorial: tutorial.open()
        }
    }

    readonly property var tabPages: ({
        "Mood": moodTab,
        "Location": locationTab,
        "Scene": sceneTab,
        "Room": roomTab,
        "Settings": settingsTab
    })

    // The tab labels at their largest size.
    FontMetrics {
        id: tabLabelMetrics
        font.family: AppTheme.bodyFamily
        font.pixelSize: 14
        font.weight: Font.Medium
    }

    // One tab controller per tab set: when the set changes, a new one starts on its first tab.
    Repeater {
        model: [settings.tabsKey]

        delegate: ColumnLayout {
            required property string modelData

            objectName: modelData
            width: panel.width
            height: panel.height
            spacing: 0

            TabBar {
                id: bar

                // Every label in one size, the largest (14 at most) at which all fit; each tab
                // as wide as its label and its padding, with what is left shared out evenly.
                // (The bar is as wide as the panel; its own width follows its tabs.)
                readonly property int tabPadding: 8
                readonly property real naturalLabelWidth: {
                    let sum = 0;
                    for (let i = 0; i < settings.tabs.length; ++i)
                        sum += tabLabelMetrics.advanceWidth(settings.tabs[i]);
                    return sum;
                }
                // A pixel to spare per tab, for rounding in the font.
                readonly property int labelSize: naturalLabelWidth > 0
                    ? Math.max(8, Math.min(14, Math.floor(14 * (panel.width - (tabPadding + 1) * settings.tabs.length)
                                                          / naturalLabelWidth)))
                    : 14
                readonly property real spareWidth: settings.tabs.length > 0
                    ? Math.max(0, panel.width - naturalLabelWidth * labelSize / 14 - tabPadding * settings.tabs.length)
                      / settings.tabs.length
                    : 0

                objectName: "settings-tab-bar"
                Layout.fillWidth: true
                currentIndex: pages.currentIndex
                background: Rectangle {
                    color: AppTheme.page
                }

                Repeater {
                    model: settings.tabs

                    delegate: TabButton {
                        id: tab

                        required property string modelData

                        objectName: "tab-" + modelData
                        text: modelData
                        width: tabLabelMetrics.advanceWidth(modelData) * bar.labelSize / 14 + bar.tabPadding
                               + bar.spareWidth
                        implicitHeight: 56
                        leftPadding: bar.tabPadding / 2
                        rightPadding: bar.tabPadding / 2

                        contentItem: Text {
                            text: tab.text
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: 8
                            color: tab.checked ? "white" : Qt.rgba(1, 1, 1, 0.7)
                            font.family: AppTheme.bodyFamily
                            font.pixelSize: bar.labelSize
                            font.weight: Font.Medium
                        }
                        background: Item {
                            Rectangle {
                                anchors.bottom: parent.bottom
                                width: parent.width
                                height: 2
                                visible: tab.checked
                                color: AppTheme.accent
                            }
                        }
                    }
                }
            }

            SwipeView {
                id: pages
                objectName: "settings-pages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: bar.currentIndex
                clip: true
                // Between two tabs, while the view slides to the current one.
                readonly property bool sliding: currentItem !== null
                                                && Math.abs(contentItem.contentX - currentItem.x) > 0.5

                Repeater {
                    model: settings.tabs

                    // A tab's page is made when it first becomes the current tab, then kept (it
                    // keeps its scroll position and whatever was typed in it); a page the view
                    // slides across on the way is made while it is in view.
                    delegate: Loader {
                        id: tabPage
                        required property string modelData
                        readonly property bool current: SwipeView.isCurrentItem
                        property bool made: false
                        objectName: "page-" + modelData
                        active: made || current || (pages.sliding
                                                    && Math.abs(tabPage.x - pages.contentItem.contentX) < pages.width)
                        onCurrentChanged: if (current) made = true
                        Component.onCompleted: if (current) made = true
                        sourceComponent: panel.tabPages[modelData]
                    }
                }
            }
        }
    }
}
