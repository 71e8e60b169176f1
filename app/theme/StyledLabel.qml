import QtQuick

// A label in one of the theme's text styles.
Label {
    property TextStyle textStyle: AppTheme.bodyMedium

    font: textStyle.font
    color: textStyle.color
}
