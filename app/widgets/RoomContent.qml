import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// The room panel: out of a room, "Create Room" and "Join Room" with the inline code entry;
// in a room, the host's invite code and stream-friendly switch, the members, and "Leave
// Room" (guest) or the end-session button (host). RoomContentState decides; the panel's
// holder shows notice(text) in the window's snack bars.
Item {
    id: panel
    objectName: "room-content"

    // A short notice for the window's snack bars.
    signal notice(string text)

    readonly property alias content: room
    readonly property color red: "#e53935"

    implicitHeight: column.implicitHeight + 32

    RoomContentState {
        id: room
        onNotice: text => panel.notice(text)
        onKickConfirmationRequested: userId => {
            kickDialog.userId = userId
            kickDialog.open()
        }
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12

            // ---- out of a room
            Button {
                objectName: "create-room-button"
                visible: !room.inRoom && !room.showJoinEntry
                Layout.fillWidth: true
                text: "Create Room"
                enabled: !room.busy
                onClicked: room.createRoom()
                contentItem: Item {
                    implicitHeight: 24
                    Text {
                        anchors.fill: parent
                        visible: !room.creating
                        text: "Create Room"
                        font: AppTheme.raisedButton.font
                        color: AppTheme.text
                        opacity: room.busy ? 0.38 : 1
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    BusyIndicator {
                        objectName: "create-room-spinner"
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        visible: room.creating
                        running: room.creating
                        palette.dark: AppTheme.text
                    }
                }
            }
            Button {
                objectName: "join-room-button"
                visible: !room.inRoom && !room.showJoinEntry
                Layout.fillWidth: true
                text: "Join Room"
                enabled: !room.busy
                onClicked: room.showInlineJoinRoomEntry()
                background: Rectangle {
                    implicitHeight: AppTheme.buttonMinHeight
                    radius: AppTheme.buttonRadius
                    color: parent.down ? "#3a3a3a" : parent.hovered ? "#333333" : "#2a2a2a"
                    border.width: 1
                    border.color: AppTheme.accent
                    opacity: parent.enabled ? 1 : 0.38
                }
            }

            // The join entry.
            TextField {
                id: codeField
                objectName: "join-code-field"
                visible: !room.inRoom && room.showJoinEntry
                Layout.fillWidth: true
                placeholderText: "Enter 4-letter room code"
                // No maximumLength: it would cut a paste before the state drops its non-letters.
                inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                font.letterSpacing: 4
                enabled: !room.busy
                text: room.joinCode
                onTextEdited: room.joinCode = text
                onAccepted: room.submitJoinFromKeyboard()
                onVisibleChanged: if (visible) forceActiveFocus()
            }
            Text {
                objectName: "join-error"
                visible: !room.inRoom && room.showJoinEntry && room.joinError.length > 0
                Layout.fillWidth: true
                text: room.joinError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: AppTheme.bodySmall.font
                color: AppTheme.errorBorder
            }
            RowLayout {
                visible: !room.inRoom && room.showJoinEntry
                Layout.fillWidth: true
                spacing: 8

                Button {
                    objectName: "join-back-button"
                    Layout.fillWidth: true
                    focusPolicy: Qt.TabFocus // the code field keeps the focus
                    text: "Back"
                    enabled: !room.busy
                    onClicked: room.hideInlineJoinRoomEntry()
                    background: Rectangle {
                        implicitHeight: AppTheme.buttonMinHeight
                        radius: AppTheme.buttonRadius
                        color: parent.down ? "#3a3a3a" : "#2a2a2a"
                        opacity: parent.enabled ? 1 : 0.38
                    }
                }
                Button {
                    objectName: "join-submit-button"
                    Layout.fillWidth: true
                    focusPolicy: Qt.TabFocus
                    text: "Join Room"
                    enabled: !room.busy
                    onClicked: room.submitJoin()
                    contentItem: Item {
                        implicitHeight: 24
                        Text {
                            anchors.fill: parent
                            visible: !room.joining
                            text: "Join Room"
                            font: AppTheme.raisedButton.font
                            color: AppTheme.text
                            opacity: room.busy ? 0.38 : 1
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        BusyIndicator {
                            objectName: "join-room-spinner"
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            visible: room.joining
                            running: room.joining
                            palette.dark: AppTheme.text
                        }
                    }
                }
            }

            // ---- in a room: the room's server out of reach
            Rectangle {
                objectName: "room-server-notice"
                visible: room.inRoom && room.serverNotice.length > 0
                Layout.fillWidth: true
                implicitHeight: serverNoticeText.implicitHeight + 16
                radius: AppTheme.fieldRadius
                color: Qt.rgba(0.81, 0.4, 0.47, 0.16)
                border.width: 1
                border.color: AppTheme.error

                Text {
                    id: serverNoticeText
                    anchors.fill: parent
                    anchors.margins: 8
                    text: room.serverNotice
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                    font: AppTheme.bodySmall.font
                    color: AppTheme.text
                }
            }

            // ---- in a room: the host's invite section
            Text {
                visible: room.inRoom && room.isHost
                text: "Invite Code:"
                font: AppTheme.labelLarge.font
                color: AppTheme.text
            }
            Rectangle {
                objectName: "invite-code-box"
                visible: room.inRoom && room.isHost
                Layout.fillWidth: true
                implicitHeight: 64
                radius: AppTheme.fieldRadius
                color: AppTheme.fieldFill
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.12)

                Text {
                    objectName: "invite-code"
                    anchors.centerIn: parent
                    text: room.codeShown
                    textFormat: Text.PlainText
                    font.family: AppTheme.bodyFamily
                    font.pixelSize: 28
                    font.weight: Font.Bold
                    font.letterSpacing: 8
                    color: AppTheme.text
                }
                Icon {
                    objectName: "invite-copy-icon"
                    visible: room.hasCode
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    name: "copy"
                    size: 18
                    color: AppTheme.muted
                }
                MouseArea {
                    objectName: "invite-copy-area"
                    anchors.fill: parent
                    enabled: room.hasCode
                    cursorShape: room.hasCode ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: room.copyRoomCode()
                }
            }
            RowLayout {
                visible: room.inRoom && room.isHost
                Layout.fillWidth: true

                Text {
                    Layout.fillWidth: true
                    text: "Stream friendly mode"
                    font: AppTheme.bodyMedium.font
                    color: AppTheme.text
                    elide: Text.ElideRight
                }
                Switch {
                    id: streamSwitch
                    objectName: "room-stream-friendly-switch"
                    checked: room.streamFriendlyShown
                    onToggled: room.setStreamFriendly(checked)

                    indicator: Rectangle {
                        implicitWidth: 40
                        implicitHeight: 22
                        x: streamSwitch.leftPadding
                        y: (streamSwitch.height - height) / 2
                        radius: height / 2
                        color: streamSwitch.checked ? Qt.rgba(0.055, 0.784, 0.882, 0.45) : Qt.rgba(1, 1, 1, 0.25)

                        Rectangle {
                            x: streamSwitch.checked ? parent.width - width - 2 : 2
                            anchors.verticalCenter: parent.verticalCenter
                            width: 18
                            height: 18
                            radius: 9
                            color: streamSwitch.checked ? AppTheme.accent : "#e0e0e0"

                            Behavior on x {
                                NumberAnimation { duration: 120 }
                            }
                        }
                    }
                }
            }
            Rectangle {
                visible: room.inRoom && room.isHost
                Layout.fillWidth: true
                implicitHeight: 1
                color: Qt.rgba(1, 1, 1, 0.12)
            }

            // ---- the members
            Text {
                visible: room.inRoom
                text: "Members:"
                font: AppTheme.labelLarge.font
                color: AppTheme.text
            }
            Repeater {
                model: room.inRoom ? room.members : null

                delegate: RowLayout {
                    id: row

                    required property string userId
                    required property string name
                    required property color memberColor
                    required property bool host
                    required property bool own
                    required property bool active
                    readonly property bool editing: own && room.editingUserId === userId

                    objectName: "member-" + userId
                    Layout.fillWidth: true
                    Layout.minimumHeight: 40
                    spacing: 8

                    Icon {
                        objectName: "member-icon"
                        name: row.active ? "person" : "person-outline"
                        size: 18
                        color: row.memberColor
                        Layout.preferredWidth: 24
                    }
                    Text {
                        objectName: "member-name"
                        visible: !row.editing
                        Layout.fillWidth: true
                        text: row.name
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        font.family: AppTheme.bodyFamily
                        font.pixelSize: 15
                        font.weight: row.host ? Font.Bold : Font.Normal
                        color: row.memberColor
                    }
                    TextField {
                        id: nameField
                        objectName: "display-name-field"
                        visible: row.editing
                        Layout.fillWidth: true
                        maximumLength: 40
                        enabled: !room.savingName
                        text: room.editName
                        onTextEdited: room.editName = text
                        onAccepted: room.saveDisplayName()
                        onVisibleChanged: if (visible) Qt.callLater(nameField.takeFocus)
                        // A row made again while editing (the members changed) keeps the
                        // focus but not the selection, so typing goes on.
                        Component.onCompleted: if (visible) Qt.callLater(nameField.forceActiveFocus)

                        function takeFocus() {
                            if (!nameField.activeFocus)
                                nameField.forceActiveFocus()
                            nameField.selectAll()
                        }
                    }
                    IconButton {
                        objectName: "edit-display-name"
                        visible: row.own && !row.editing
                        iconName: "pencil"
                        onClicked: room.startEditingDisplayName()
                        ToolTip.visible: hovered
                        ToolTip.text: "Edit display name"
                    }
                    IconButton {
                        objectName: "cancel-display-name"
                        visible: row.editing
                        iconName: "close"
                        enabled: !room.savingName
                        onClicked: room.cancelEditingDisplayName()
                        ToolTip.visible: hovered
                        ToolTip.text: "Cancel"
                    }
                    Item {
                        visible: row.editing
                        implicitWidth: 40
                        implicitHeight: 40

                        IconButton {
                            objectName: "save-display-name"
                            anchors.fill: parent
                            visible: !room.savingName
                            iconName: "check"
                            onClicked: room.saveDisplayName()
                            ToolTip.visible: hovered
                            ToolTip.text: "Save"
                        }
                        BusyIndicator {
                            objectName: "saving-display-name"
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            visible: room.savingName
                            running: room.savingName
                            palette.dark: AppTheme.text
                        }
                    }
                    IconButton {
                        id: menuButton
                        objectName: "member-menu-button"
                        visible: room.isHost && !row.own
                        iconName: "more"
                        onClicked: memberMenu.open()

                        Menu {
                            id: memberMenu
                            objectName: "member-menu"
                            x: menuButton.width - width
                            y: menuButton.height

                            background: Rectangle {
                                implicitWidth: 240
                                color: "#2a2a2a"
                                radius: 8
                            }

                            MenuItem {
                                objectName: "menu-boot"
                                text: "Boot"
                                onTriggered: room.memberAction(row.userId, "boot")
                                contentItem: Text {
                                    text: parent.text
                                    font: AppTheme.bodyMedium.font
                                    color: AppTheme.text
                                }
                            }
                            MenuItem {
                                objectName: "menu-collaborative"
                                text: room.collaborativeControl ? "Remove Collaborative Control"
                                                                : "Give collaborative control"
                                onTriggered: room.memberAction(row.userId, room.collaborativeControl
                                                               ? "remove_collaborative" : "collaborative")
                                contentItem: Text {
                                    text: parent.text
                                    font: AppTheme.bodyMedium.font
                                    color: AppTheme.text
                                }
                            }
                        }
                    }
                }
            }

            // ---- leaving and ending
            Item {
                visible: room.inRoom
                implicitHeight: 4
            }
            Button {
                objectName: "leave-room-button"
                visible: room.inRoom && !room.isHost
                Layout.fillWidth: true
                text: "Leave Room"
                onClicked: room.leaveRoom()
                background: Rectangle {
                    implicitHeight: AppTheme.buttonMinHeight
                    radius: AppTheme.buttonRadius
                    color: parent.down ? Qt.darker(panel.red, 1.2) : panel.red
                }
            }
            Button {
                id: endButton
                objectName: "end-session-button"
                visible: room.inRoom && room.isHost
                Layout.fillWidth: true
                text: room.endSessionArmed ? "Confirm" : "End Session"
                onClicked: room.endSessionPressed()

                property real fill: 0

                NumberAnimation {
                    target: endButton
                    property: "fill"
                    from: 0
                    to: 1
                    duration: room.endSessionConfirmMs
                    running: room.endSessionCounting
                }

                contentItem: Text {
                    text: endButton.text
                    font: AppTheme.raisedButton.font
                    color: room.endSessionArmed ? "white" : "#ff6e6e"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitHeight: AppTheme.buttonMinHeight
                    radius: AppTheme.buttonRadius
                    color: room.endSessionArmed ? panel.red : "#333333"
                    clip: true

                    Rectangle {
                        objectName: "end-session-fill"
                        anchors.left: parent.left
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        width: room.endSessionCounting ? parent.width * endButton.fill : 0
                        radius: parent.radius
                        color: Qt.rgba(1, 1, 1, 0.28)
                    }
                }
            }
        }
    }

    Dialog {
        id: kickDialog
        objectName: "kick-dialog"

        property string userId

        parent: Overlay.overlay
        modal: true
        width: Math.min(420, (parent ? parent.width : 420) - 48)
        title: "Kick Player"

        Text {
            width: kickDialog.availableWidth
            text: "Are you sure you want to kick this player?"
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

                Item {
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "kick-cancel"
                    flat: true
                    text: "Cancel"
                    onClicked: kickDialog.close()
                }
                Button {
                    objectName: "kick-confirm"
                    flat: true
                    text: "Kick"
                    palette.buttonText: panel.red
                    onClicked: {
                        kickDialog.close()
                        room.confirmKick(kickDialog.userId)
                    }
                }
            }
        }
    }
}
