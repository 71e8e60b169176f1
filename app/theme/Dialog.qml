import QtQuick
import QtQuick.Templates as T

// Dialogs: the page colour with corner radius 16, centred over the page; the title in
// "Noto Serif Display" 20 bold, the content in "Inter" 14, both white; actions are text
// buttons at the bottom right.
T.Dialog {
    id: control

    anchors.centerIn: parent
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding,
                            implicitHeaderWidth,
                            implicitFooterWidth)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))
    padding: 24
    topPadding: 16
    font: AppTheme.dialogContent.font

    background: Rectangle {
        color: AppTheme.page
        radius: AppTheme.dialogRadius
    }

    header: T.Label {
        text: control.title
        visible: control.title.length > 0
        elide: Text.ElideRight
        font: AppTheme.dialogTitle.font
        color: AppTheme.text
        topPadding: 24
        leftPadding: 24
        rightPadding: 24
    }

    footer: DialogButtonBox {
        visible: count > 0
    }

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.54)
    }

    T.Overlay.modeless: Rectangle {
        color: "transparent"
    }
}
