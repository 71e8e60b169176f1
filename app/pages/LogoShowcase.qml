import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumro.Theme
import Lumro.App

// The icon part of the theme showcase: brand icons of the icon font, then icons drawn by
// the UI toolkit, Qt Quick, itself.
ColumnLayout {
    spacing: 8

    StyledLabel {
        text: qsTr("Logo Showcase")
        textStyle: AppTheme.displaySmall
    }
    StyledLabel {
        text: qsTr("FontAwesome Icons")
        textStyle: AppTheme.titleLarge
    }
    GridLayout {
        columns: 3
        columnSpacing: 16
        rowSpacing: 16

        Repeater {
            model: [
                { icon: "github", label: qsTr("GitHub") },
                { icon: "twitter", label: qsTr("Twitter") },
                { icon: "linkedin", label: qsTr("LinkedIn") },
                { icon: "discord", label: qsTr("Discord") },
                { icon: "apple", label: qsTr("Apple") },
                { icon: "android", label: qsTr("Android") }
            ]
            delegate: IconContainer {
                id: brand

                required property var modelData

                label: modelData.label
                Icon {
                    anchors.fill: parent
                    name: brand.modelData.icon
                    size: 40
                }
            }
        }
    }
    StyledLabel {
        Layout.topMargin: 8
        text: qsTr("Qt Quick Icons")
        textStyle: AppTheme.titleLarge
    }
    GridLayout {
        columns: 3
        columnSpacing: 16
        rowSpacing: 16

        IconContainer {
            label: qsTr("Qt Quick")
            ShapeIcon {
                // A square with two corners cut, in the toolkit's green, with its name.
                outline: "M11,3 H37 V29 L29,37 H3 V11 Z"
                fill: "#41cd52"
                Text {
                    anchors.centerIn: parent
                    text: "Qt"
                    color: "white"
                    font.family: AppTheme.bodyFamily
                    font.pixelSize: 16
                    font.weight: Font.Bold
                }
            }
        }
        IconContainer {
            label: qsTr("Favorite")
            ShapeIcon {
                outline: "M20,33 L8.05,18.95 A7,7 0 1,1 20,14 A7,7 0 1,1 31.95,18.95 Z"
            }
        }
        IconContainer {
            label: qsTr("Star")
            ShapeIcon {
                outline: "M20,3.5 L24.29,15.59 L37.12,15.94 L26.94,23.76 L30.58,36.06 L20,28.8 L9.42,36.06 L13.06,23.76 L2.88,15.94 L15.71,15.59 Z"
            }
        }
    }
}
