import QtQuick
import Lumro.App
import Lumro.Theme

// A change the engine proposes, over the whole stage: a veil, a light running along the
// border, one chip per proposed kind, the "Apply"/"Close" button when several are proposed,
// and the hint. A tap outside the chips and the button dismisses the proposal.
// PendingChangeOverlayModel decides; this file lays out and animates.
Item {
    id: overlay

    readonly property color green: "#22c55e"
    readonly property color red: "#ef4444"
    readonly property alias shown: proposal.shown

    PendingChangeOverlayModel {
        id: proposal
    }

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.4)
    }

    MouseArea {
        objectName: "pending-change-outside"
        anchors.fill: parent
        onClicked: proposal.tapOutside()
        onWheel: (wheel) => { wheel.accepted = true }
    }

    // The light segment, once around per 5 s. The canvas holds a picture of the whole stage,
    // so it exists only while a proposal shows.
    Loader {
        anchors.fill: parent
        active: overlay.visible && proposal.shown
        sourceComponent: Canvas {
            objectName: "pending-change-border"
            enabled: false
            renderStrategy: Canvas.Cooperative

            property real progress: 0

            NumberAnimation on progress {
                from: 0
                to: 1
                duration: 5000
                loops: Animation.Infinite
                running: true
            }

            onProgressChanged: requestPaint()
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()

            onPaint: {
                const ctx = getContext("2d");
                ctx.reset();
                const accent = AppTheme.accent;
                ctx.lineWidth = 10;
                ctx.lineJoin = "round";
                ctx.lineCap = "butt";
                const strokes = proposal.borderStrokes(width, height, progress);
                for (let i = 0; i < strokes.length; ++i) {
                    const s = strokes[i];
                    const p = s.points;
                    ctx.strokeStyle = Qt.rgba(accent.r, accent.g, accent.b, s.opacity);
                    ctx.beginPath();
                    ctx.moveTo(p[0], p[1]);
                    for (let k = 2; k < p.length; k += 2)
                        ctx.lineTo(p[k], p[k + 1]);
                    ctx.stroke();
                }
            }
        }
    }

    Item {
        id: content
        objectName: "pending-change-content"
        anchors.centerIn: parent
        width: column.width
        height: column.height

        // Taps inside the content but beside the chips and the button change nothing.
        MouseArea {
            anchors.fill: parent
        }

        Column {
            id: column
            spacing: 20

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 16

                Repeater {
                    model: proposal

                    delegate: Column {
                        id: item

                        required property string type
                        required property string caption
                        required property string value
                        required property bool selected
                        required property string flash

                        readonly property bool flashing: flash !== ""
                        readonly property color outline: !proposal.several ? Qt.rgba(1, 1, 1, 0.5)
                                                                           : selected ? overlay.green : overlay.red
                        readonly property real outlineWidth: proposal.several && selected ? 2.5 : 1.5

                        spacing: 6

                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: item.caption
                            textFormat: Text.PlainText
                            color: "#9e9e9e"
                            font.family: AppTheme.bodyFamily
                            font.pixelSize: 12
                        }

                        Item {
                            id: chip
                            objectName: "pending-chip-" + item.type
                            width: valueText.implicitWidth + 48
                            height: 44

                            Rectangle {
                                objectName: "pending-chip-plain"
                                anchors.fill: parent
                                radius: height / 2
                                color: "#59222222"
                                border.color: item.outline
                                border.width: item.outlineWidth
                                opacity: item.flashing ? 0 : 1

                                Behavior on border.color { ColorAnimation { duration: 180 } }
                                Behavior on border.width { NumberAnimation { duration: 180 } }
                                Behavior on opacity { NumberAnimation { duration: 220 } }

                                Text {
                                    id: valueText
                                    anchors.centerIn: parent
                                    text: item.value
                                    textFormat: Text.PlainText
                                    color: "white"
                                    opacity: proposal.several && !item.selected ? 0.7 : 1
                                    font.family: AppTheme.bodyFamily
                                    font.pixelSize: 16
                                    font.weight: Font.DemiBold
                                }
                            }

                            Rectangle {
                                objectName: "pending-chip-flash"
                                anchors.fill: parent
                                radius: height / 2
                                readonly property color tone: item.flash === "off" ? overlay.red : overlay.green
                                color: tone
                                border.color: tone
                                border.width: item.outlineWidth
                                opacity: item.flashing ? 1 : 0
                                visible: opacity > 0

                                Behavior on opacity { NumberAnimation { duration: 220 } }

                                Row {
                                    anchors.centerIn: parent
                                    spacing: 6

                                    Icon {
                                        anchors.verticalCenter: parent.verticalCenter
                                        name: item.flash === "off" ? "close" : "check"
                                        size: 14
                                    }
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: item.value
                                        textFormat: Text.PlainText
                                        color: "white"
                                        font.family: AppTheme.bodyFamily
                                        font.pixelSize: 16
                                        font.weight: Font.DemiBold
                                    }
                                }
                            }

                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: proposal.toggleType(item.type)
                            }
                        }
                    }
                }
            }

            Rectangle {
                id: action
                objectName: "pending-change-action"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: proposal.several
                width: Math.max(120, actionText.implicitWidth + 48)
                height: 44
                radius: 12
                color: proposal.hasSelection ? AppTheme.accent : overlay.red

                Behavior on color { ColorAnimation { duration: 180 } }

                Text {
                    id: actionText
                    anchors.centerIn: parent
                    text: proposal.actionLabel
                    color: "white"
                    font.family: AppTheme.bodyFamily
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: proposal.pressAction()
                }
            }

            Text {
                objectName: "pending-change-hint"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: proposal.showHint
                text: proposal.hintText
                color: "#9e9e9e"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 13
            }
        }
    }
}
