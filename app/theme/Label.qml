import QtQuick
import QtQuick.Templates as T

// Plain text: the body-medium style, white, links in the accent colour.
T.Label {
    font: AppTheme.bodyMedium.font
    color: AppTheme.text
    linkColor: AppTheme.accent
}
