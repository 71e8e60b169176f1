import QtQuick
import QtQuick.Templates as T

// The theme's input field: filled with 0xFF172A2C and outlined with corner radius 12, grey,
// the accent colour while focused and red in the error state; the hint in the body-medium
// style in grey. It can show an icon of the icon table before the text and an error text
// below the field.
T.TextField {
    id: control

    // The icon before the text (grey); empty: none.
    property string iconName
    // Shown below the field in the error colour; a non-empty text is the error state.
    property string errorText
    readonly property bool hasError: errorText.length > 0

    implicitWidth: implicitBackgroundWidth + leftInset + rightInset
    implicitHeight: AppTheme.fieldHeight + (hasError ? errorLabel.implicitHeight + 8 : 0)
    leftPadding: iconName ? 48 : 12
    rightPadding: 12
    topPadding: 0
    bottomPadding: implicitHeight - AppTheme.fieldHeight
    verticalAlignment: TextInput.AlignVCenter
    font: AppTheme.bodyLarge.font
    color: AppTheme.text
    selectionColor: AppTheme.accent
    selectedTextColor: AppTheme.textOnAccent
    placeholderTextColor: AppTheme.muted

    // The text cursor in the accent colour, blinking while the field has the focus.
    cursorDelegate: Rectangle {
        width: 2
        color: AppTheme.accent
        visible: control.activeFocus && blink.shown

        Timer {
            id: blink

            property bool shown: true

            interval: 500
            repeat: true
            running: control.activeFocus && !control.readOnly
            onRunningChanged: shown = true
            onTriggered: shown = !shown
        }
    }

    Text {
        x: control.leftPadding
        width: control.width - control.leftPadding - control.rightPadding
        height: AppTheme.fieldHeight
        text: control.placeholderText
        font: AppTheme.bodyMedium.font
        color: control.placeholderTextColor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        visible: !control.length && !control.preeditText
    }

    Icon {
        visible: control.iconName.length > 0
        name: control.iconName || "search"
        size: 20
        color: AppTheme.muted
        width: 48
        height: AppTheme.fieldHeight
    }

    Text {
        id: errorLabel
        x: 12
        y: AppTheme.fieldHeight + 4
        width: control.width - 24
        visible: control.hasError
        text: control.errorText
        textFormat: Text.PlainText
        font: AppTheme.bodySmall.font
        color: AppTheme.error
        wrapMode: Text.Wrap
    }

    background: Item {
        implicitWidth: 280
        Rectangle {
            width: parent.width
            height: AppTheme.fieldHeight
            radius: AppTheme.fieldRadius
            color: AppTheme.fieldFill
            border.width: 1
            border.color: control.hasError ? AppTheme.errorBorder
                        : control.activeFocus ? AppTheme.accent
                        : AppTheme.muted
        }
    }
}
