import QtQuick
import QtQuick.Controls
import Lumro.App
import Lumro.Theme

// The transcript strip at the top of the stage, 13% of the window high: the room's lines in
// a room, the load failure, the notice that no microphone could be opened, the kept lines,
// or the models' preparation. Every transcript and name is plain text.
Item {
    id: strip

    implicitHeight: Window.height * 0.13
    clip: true

    readonly property font lineFont: Qt.font({ family: AppTheme.bodyFamily, pixelSize: 16, weight: Font.Bold })
    readonly property color lineColor: "white"
    readonly property int padding: 16

    SpeechRecognitionModel {
        id: asr
    }

    // 2. The load failure.
    Text {
        objectName: "asr-failed"
        visible: asr.content === SpeechRecognitionModel.Failed
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: strip.padding
        anchors.rightMargin: strip.padding
        text: "Speech Recognition failed to load, please contact support"
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
        font: strip.lineFont
        color: strip.lineColor
    }

    // The microphone could not be opened: listening is off until a tap opens one.
    Text {
        objectName: "asr-no-microphone"
        visible: asr.content === SpeechRecognitionModel.NoMicrophone
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: strip.padding
        anchors.rightMargin: strip.padding
        text: "No microphone could be opened. Connect one, then tap the microphone button to listen."
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        font: strip.lineFont
        color: strip.lineColor
    }

    // 4. The models being prepared.
    Column {
        objectName: "asr-preparing"
        visible: asr.content === SpeechRecognitionModel.Preparing
        anchors.left: parent.left
        anchors.leftMargin: strip.padding
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(360, parent.width - 2 * strip.padding)
        spacing: 8

        Text {
            text: "Preparing Speech Recognition..."
            textFormat: Text.PlainText
            font: strip.lineFont
            color: strip.lineColor
        }
        ProgressBar {
            id: progress
            objectName: "asr-progress"
            width: parent.width
            implicitHeight: 4
            from: 0
            to: 1
            value: asr.progress
            indeterminate: !asr.hasProgress

            background: Rectangle {
                implicitHeight: 4
                radius: 2
                color: Qt.rgba(1, 1, 1, 0.25)
            }
            contentItem: Item {
                implicitHeight: 4
                clip: true

                Rectangle {
                    visible: !progress.indeterminate
                    width: progress.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: AppTheme.accent
                }
                Rectangle {
                    id: runner
                    visible: progress.indeterminate
                    width: parent.width * 0.3
                    height: parent.height
                    radius: 2
                    color: AppTheme.accent

                    NumberAnimation on x {
                        running: runner.visible
                        loops: Animation.Infinite
                        from: -runner.width
                        to: progress.width
                        duration: 1200
                    }
                }
            }
        }
    }

    // 3. The kept lines, on the bottom of the strip; the oldest leave at the top first.
    Column {
        objectName: "asr-lines"
        visible: asr.content === SpeechRecognitionModel.Lines
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: strip.padding / 2
        anchors.leftMargin: strip.padding
        anchors.rightMargin: strip.padding

        Repeater {
            model: asr.lines

            Text {
                required property string line
                width: parent.width
                text: line
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font: strip.lineFont
                color: strip.lineColor
            }
        }
        Loader {
            active: asr.processing
            visible: active
            sourceComponent: EllipsisAnimation {
                font: strip.lineFont
                color: strip.lineColor
            }
        }
    }

    // 1. The room view: every member's lines, each speaker in their colour.
    Column {
        objectName: "asr-room"
        visible: asr.content === SpeechRecognitionModel.Room
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: strip.padding / 2
        anchors.leftMargin: strip.padding
        anchors.rightMargin: strip.padding

        Repeater {
            model: asr.roomLines

            Row {
                id: line
                required property string speaker
                required property color speakerColor
                required property string text
                required property bool decoding
                width: parent.width

                Text {
                    id: speakerText
                    text: line.speaker + ": "
                    textFormat: Text.PlainText
                    font: strip.lineFont
                    color: line.speakerColor
                }
                Text {
                    visible: !line.decoding
                    width: line.width - speakerText.width
                    text: line.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font: strip.lineFont
                    color: strip.lineColor
                }
                Loader {
                    active: line.decoding
                    visible: active
                    sourceComponent: EllipsisAnimation {
                        font: strip.lineFont
                        color: strip.lineColor
                    }
                }
            }
        }
    }
}
