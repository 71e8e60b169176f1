import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.App
import Lumro.Theme

// "Music" and "Ambience": each slider shows the engine's value and sends every change; the
// thumb follows when the engine echoes it.
ColumnLayout {
    id: sliders

    spacing: 4

    ControlPanelModel {
        id: panel
    }

    // A label on a fifth of the width (one line, fading out when too long), the slider on the rest.
    component VolumeRow: Item {
        id: row
        required property string label
        required property real volume
        signal moved(real value)

        Layout.fillWidth: true
        implicitHeight: slider.implicitHeight

        FadingLabel {
            id: label
            objectName: row.label + "-label"
            width: row.width / 5
            anchors.verticalCenter: parent.verticalCenter
            text: row.label
            font.family: AppTheme.bodyFamily
            font.pixelSize: 14
            color: "white"
        }
        Slider {
            id: slider
            objectName: row.label + "-slider"
            x: label.width + 8
            width: row.width - x
            anchors.verticalCenter: parent.verticalCenter
            from: 0
            to: 1
            value: row.volume
            onMoved: {
                row.moved(value);
                // The thumb shows the engine's value: it moves when the engine echoes it.
                value = Qt.binding(() => row.volume);
            }

            background: Item {
                x: slider.leftPadding
                y: slider.topPadding + slider.availableHeight / 2 - 1
                implicitWidth: 120
                implicitHeight: 2
                width: slider.availableWidth
                height: 2

                Rectangle {
                    anchors.fill: parent
                    color: Qt.rgba(0, 0, 0, 0.38)
                }
                Rectangle {
                    width: slider.visualPosition * parent.width
                    height: parent.height
                    color: Qt.rgba(1, 1, 1, 0.6)
                }
            }
            handle: Rectangle {
                x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                y: slider.topPadding + slider.availableHeight / 2 - height / 2
                implicitWidth: 10
                implicitHeight: 10
                radius: 5
                color: "white"
            }
        }
    }

    VolumeRow {
        label: "Music"
        volume: panel.musicVolume
        onMoved: value => panel.setMusicVolume(value)
    }
    VolumeRow {
        label: "Ambience"
        volume: panel.ambianceVolume
        onMoved: value => panel.setAmbianceVolume(value)
    }
}
