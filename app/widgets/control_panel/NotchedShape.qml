import QtQuick

// A rectangle united with a circle on its vertical centre line: the circle's centre lies
// -offset below the top edge (offset -30: 30 below), so a round bulge rises radius + offset
// above the top. Both numbers scale together (scale multiplies them).
// Drawn as a rectangle and the part of a round rectangle above it, both with their own
// smooth edges: no layer, so nothing is kept or redrawn off screen for it.
Item {
    id: shape

    property real radius: 50
    property real offset: -30
    property real scale: 1
    property color fillColor: "white"

    readonly property real r: radius * scale
    readonly property real centreBelowTop: -offset * scale
    // How far the bulge rises above the top edge; the shape's top edge lies that far down.
    readonly property real bulge: Math.max(0, r - centreBelowTop)

    Rectangle {
        x: 0
        y: shape.bulge
        width: shape.width
        height: shape.height - shape.bulge
        color: shape.fillColor
    }

    // The circle above the top edge only, so the two never overlap (a translucent fill stays even).
    Item {
        x: shape.width / 2 - shape.r
        y: 0
        width: 2 * shape.r
        height: shape.bulge
        clip: true

        Rectangle {
            width: 2 * shape.r
            height: 2 * shape.r
            radius: shape.r
            color: shape.fillColor
            antialiasing: true
        }
    }
}
