import QtQuick
import QtQuick.Shapes

// A rectangle united with a circle on its vertical centre line: the circle's centre lies
// -offset below the top edge (offset -30: 30 below), so a round bulge rises radius + offset
// above the top. Both numbers scale together (scale multiplies them).
Shape {
    id: shape

    property real radius: 50
    property real offset: -30
    property real scale: 1
    property color fillColor: "white"

    readonly property real r: radius * scale
    readonly property real centreBelowTop: -offset * scale
    // Where the circle crosses the top edge, left and right of the centre line.
    readonly property real halfChord: Math.sqrt(Math.max(0, r * r - centreBelowTop * centreBelowTop))
    // How far the bulge rises above the top edge; the shape's top edge lies that far down.
    readonly property real bulge: Math.max(0, r - centreBelowTop)

    // Smooth edges at twice the size, scaled down (as ShapeIcon, without multisampling).
    layer.enabled: true
    layer.smooth: true
    layer.textureSize: Qt.size(width * 2, height * 2)

    ShapePath {
        fillColor: shape.fillColor
        fillRule: ShapePath.WindingFill
        strokeWidth: -1
        startX: 0
        startY: shape.height

        PathLine { x: 0; y: shape.bulge }
        PathLine { x: shape.width / 2 - shape.halfChord; y: shape.bulge }
        PathArc {
            x: shape.width / 2 + shape.halfChord
            y: shape.bulge
            radiusX: shape.r
            radiusY: shape.r
            // The centre below the edge: the short way round rises above it.
            useLargeArc: shape.centreBelowTop < 0
            direction: PathArc.Clockwise
        }
        PathLine { x: shape.width; y: shape.bulge }
        PathLine { x: shape.width; y: shape.height }
        PathLine { x: 0; y: shape.height }
    }
}
