import QtQuick
import QtQuick.Layouts
import Lumro.Theme

// One row of the settings tab and the side drawer: an optional icon, the white title and,
// after it, an optional value (white at 70%, medium weight, at most valueLines lines). The
// whole row reacts to a tap.
Item {
    id: row

    required property string title
    // The icon's name in the icon table; "" for none.
    property string iconName
    property string valueText
    property int valueLines: 1
    property color valueColor: Qt.rgba(1, 1, 1, 0.7)
    property int valueWeight: Font.Medium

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
        Text {
            id: titleText
            objectName: "row-title"
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: row.valueText === ""
            Layout.maximumWidth: row.valueText === "" ? -1 : implicitWidth
            text: row.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: "white"
            font.family: AppTheme.bodyFamily
            font.pixelSize: 16
        }
        Text {
            objectName: "row-value"
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            visible: row.valueText !== ""
            text: row.valueText
            textFormat: Text.PlainText
            wrapMode: row.valueLines > 1 ? Text.Wrap : Text.NoWrap
            maximumLineCount: row.valueLines
            elide: Text.ElideRight
            color: row.valueColor
            font.family: AppTheme.bodyFamily
            font.pixelSize: 16
            font.weight: row.valueWeight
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
