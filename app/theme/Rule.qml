import QtQuick
import QtQuick.Layouts

// A horizontal rule: one line of the rule colour (unless set), 1 thick, centred in 16 of height.
Item {
    id: rule

    property color color: AppTheme.rule

    implicitHeight: 16
    implicitWidth: 16
    Layout.fillWidth: true

    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: AppTheme.ruleThickness
        color: rule.color
    }
}
