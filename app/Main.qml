import QtQuick

// The app's first page: the theme's page colour over the whole view.
Rectangle {
    color: "#181818"
}
