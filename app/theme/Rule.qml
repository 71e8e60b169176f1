import QtQuick
import QtQuick.Layouts

// A horizontal rule: one line of the rule colour, 1 thick, centred in 16 of height.
Item {
    implicitHeight: 16
    implicitWidth: 16
    Layout.fillWidth: true

    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        height: AppTheme.ruleThickness
        color: AppTheme.rule
    }
}
