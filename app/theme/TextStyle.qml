import QtQuick

// One text style of the theme: a font and its colour.
QtObject {
    property font font
    property color color: "white"
}
