import QtQuick

// Stands in for the background picture (layer 1 of the stage) until it is built: a plain
// dark gradient covering the stage.
Rectangle {
    objectName: "background-layer-placeholder"

    gradient: Gradient {
        GradientStop { position: 0.0; color: "#1b2430" }
        GradientStop { position: 1.0; color: "#0d1116" }
    }
}
