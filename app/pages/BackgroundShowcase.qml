import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.Theme
import Lumro.App

// The background picture with its tint, as the home page's stage uses them: the picture over
// the whole area, a band along the bottom in the tint at 50% (clear without one) and raised
// buttons on the tint at 75% (black at 75% without one).
Item {
    id: showcase

    readonly property color buttonColor: PaletteTint.hasColor
        ? Qt.rgba(PaletteTint.color.r, PaletteTint.color.g, PaletteTint.color.b, 0.75 * PaletteTint.color.a)
        : Qt.rgba(0, 0, 0, 0.75)

    BackgroundImageWidget {
        anchors.fill: parent
    }

    Rectangle {
        id: band

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 132
        color: PaletteTint.hasColor
            ? Qt.rgba(PaletteTint.color.r, PaletteTint.color.g, PaletteTint.color.b, 0.5 * PaletteTint.color.a)
            : "transparent"

        RowLayout {
            anchors.centerIn: parent
            spacing: 16

            Repeater {
                model: [qsTr("Previous"), qsTr("Play"), qsTr("Next")]
                delegate: Rectangle {
                    id: button

                    required property string modelData

                    implicitWidth: 120
                    implicitHeight: AppTheme.buttonMinHeight
                    radius: AppTheme.buttonRadius
                    color: showcase.buttonColor

                    Text {
                        anchors.centerIn: parent
                        text: button.modelData
                        color: "white"
                        font: AppTheme.raisedButton.font
                    }
                }
            }
            Text {
                Layout.leftMargin: 24
                text: PaletteTint.hasColor ? qsTr("Tint %1").arg(PaletteTint.color.toString()) : qsTr("No tint")
                color: "white"
                font: AppTheme.bodySmall.font
            }
        }
    }
}
