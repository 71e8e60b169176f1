import QtQuick
import QtQuick.Layouts
import Lumro.Theme

// One row of the settings tab and the side drawer: an optional icon, the white title and,
// after it, an optional value (white at 70%, medium weight), cut with an ellipsis. A value of
// several lines that does not fit beside the title goes under it, so the row stays within
// valueLines lines and a word is not split between them. The whole row reacts to a tap.
Item {
    id: row

    required property string title
    // The icon's name in the icon table; "" for none.
    property string iconName
    property string valueText
    property int valueLines: 1
    property color valueColor: Qt.rgba(1, 1, 1, 0.7)
    property int valueWeight: Font.Medium

    // The value under the title, not beside it.
    readonly property bool stacked: valueLines > 1 && valueText !== ""
                                    && titleText.implicitWidth + valueLabel.implicitWidth > texts.width

    signal tapped()

    Layout.fillWidth: true
    implicitWidth: content.implicitWidth + 32
    implicitHeight: Math.max(48, content.implicitHeight + 20)

    Rectangle {
        anchors.fill: parent
        color: area.pressed ? Qt.rgba(1, 1, 1, 0.12) : area.containsMouse ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
    }

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        Icon {
            Layout.alignment: Qt.AlignTop
            Layout.preferredHeight: titleText.implicitHeight
            Layout.rightMargin: 12
            visible: row.iconName !== ""
            name: row.iconName
            size: 16
        }
        GridLayout {
            id: texts
            Layout.fillWidth: true
            columns: row.stacked ? 1 : 2
            columnSpacing: 0
            rowSpacing: 0

            Text {
                id: titleText
                objectName: "row-title"
                Layout.alignment: Qt.AlignTop
                Layout.fillWidth: row.valueText === "" || row.stacked
                Layout.maximumWidth: row.valueText === "" || row.stacked ? -1 : implicitWidth
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: "white"
                font.family: AppTheme.bodyFamily
                font.pixelSize: 16
            }
            Text {
                id: valueLabel
                objectName: "row-value"
                Layout.alignment: Qt.AlignTop
                Layout.fillWidth: true
                visible: row.valueText !== ""
                text: row.valueText
                textFormat: Text.PlainText
                wrapMode: row.valueLines > 1 ? Text.Wrap : Text.NoWrap
                maximumLineCount: row.stacked ? row.valueLines - 1 : row.valueLines
                elide: Text.ElideRight
                color: row.valueColor
                font.family: AppTheme.bodyFamily
                font.pixelSize: 16
                font.weight: row.valueWeight
            }
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.tapped()
    }
}
