import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// The main screen: a progress indicator until the start-up has finished, then the stage in
// the left three quarters and the settings panel in the right quarter, the side drawer at
// the left edge and the snack bars along the bottom. HomePageState decides; this file lays
// out and fades.
Item {
    id: page
    objectName: "home-page"

    HomePageState {
        id: home
        onNotice: (text, durationMs) => snackBars.show(text, durationMs)
        onWelcomePopupRequested: welcome.open()
    }

    Component.onCompleted: home.start(page)

    // Until the start-up has finished.
    Rectangle {
        objectName: "home-progress"
        anchors.fill: parent
        visible: !home.initialized
        color: AppTheme.schemeBackground

        BusyIndicator {
            anchors.centerIn: parent
            running: parent.visible
            palette.dark: "white"
        }
    }

    Control {
        id: scaffold
        objectName: "home-scaffold"
        anchors.fill: parent
        visible: home.initialized
        padding: 0
        background: null

        // Raised buttons on the stage and in the panel: white on the tint at 75%.
        palette.button: home.raisedButtonColor
        palette.buttonText: "white"

        // What stands still while the listening animation runs (the stage's picture, control
        // bar and transcript strip, and the settings panel) is drawn into one texture, redrawn
        // only when something in it changes; each animation frame then draws that texture and
        // the listening button, not every tile, band and blur again.
        Item {
            id: still
            anchors.fill: parent
            layer.enabled: true

            // The window's colour where nothing else draws, so the texture is opaque.
            Rectangle {
                anchors.fill: parent
                color: page.Window.window ? page.Window.window.color : "transparent"
            }

            Item {
                id: stage
                objectName: "stage"
                x: 0
                y: 0
                width: Math.round(scaffold.width * 3 / 4)
                height: scaffold.height
                clip: true

                // 1. The background picture.
                BackgroundImageWidget {
                    id: backdrop
                    objectName: "background-layer"
                    anchors.fill: parent
                }

                // 3. The control bar.
                ControlPanelWidgetWeb {
                    objectName: "control-bar"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: home.controlAreaHeight(page.Window.height)
                    backdrop: backdrop
                    paletteColor: PaletteTint.color
                    enabled: !front.pendingShown
                    opacity: front.pendingShown ? 0 : 1
                    Behavior on opacity { NumberAnimation { duration: 300 } }
                }

                // 4. The transcript strip on a darkened band.
                Item {
                    objectName: "transcript-band"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    height: strip.height
                    enabled: !front.pendingShown
                    opacity: front.pendingShown ? 0 : 1
                    Behavior on opacity { NumberAnimation { duration: 300 } }

                    Rectangle {
                        anchors.fill: parent
                        color: Qt.rgba(0, 0, 0, 0.45)
                    }
                    SpeechRecognitionWidget {
                        id: strip
                        anchors.left: parent.left
                        anchors.right: parent.right
                    }
                }
            }

            SettingsPanel {
                objectName: "settings-panel"
                x: stage.width
                y: 0
                width: scaffold.width - stage.width
                height: scaffold.height
                logout: home.logout
                onNotice: text => snackBars.show(text, 4000)
            }
        }

        // Over the stage: the listening button and the change layers.
        Item {
            id: front
            x: 0
            y: 0
            width: stage.width
            height: stage.height
            clip: true

            readonly property bool pendingShown: home.pendingChangeShown

            // 2. The listening button, at 1.5 times its size; absent while a change is pending.
            LumroButton {
                objectName: "listening-button"
                anchors.centerIn: parent
                scale: 1.5
                visible: !front.pendingShown
            }

            // 5. The pending-change overlay, only while a change is pending.
            PendingChangeOverlay {
                objectName: "pending-change-layer"
                anchors.fill: parent
                visible: front.pendingShown
            }

            // 6. The prompted-changes dialog on its veil; taps on the veil do nothing. Each
            // showing makes the dialog anew, so it reads the stored flags afresh.
            Rectangle {
                objectName: "prompted-changes-layer"
                anchors.fill: parent
                visible: home.promptedChangesShown
                color: Qt.rgba(0, 0, 0, 0.6)

                MouseArea {
                    anchors.fill: parent
                    onWheel: (wheel) => { wheel.accepted = true }
                }

                Loader {
                    anchors.centerIn: parent
                    active: parent.visible
                    sourceComponent: PromptedChangesModal {
                        maxWidth: page.Window.width * 0.75
                        maxHeight: page.Window.height * 0.9
                    }
                }
            }
        }
    }

    LumroDrawer {
        id: drawer
        objectName: "side-drawer"
        interactive: home.initialized
        logout: home.logout
    }

    DeferredDialog {
        id: welcome
        dialog: WelcomePopup {
            parent: page
        }
    }

    SnackBarHost {
        id: snackBars
        objectName: "snack-bars"
        anchors.fill: parent
    }
}
