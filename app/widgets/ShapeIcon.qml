import QtQuick
import QtQuick.Shapes
import Lumro.Theme

// An icon drawn by Qt Quick itself: one filled outline on a 40 by 40 grid.
Shape {
    id: icon

    // The outline in SVG path syntax, on the 40 by 40 grid.
    required property string outline
    property color fill: AppTheme.text

    width: 40
    height: 40
    // Smooth edges: the geometry renderer draws without antialiasing of its own.
    layer.enabled: true
    layer.samples: 4

    ShapePath {
        fillColor: icon.fill
        strokeColor: "transparent"
        PathSvg { path: icon.outline }
    }
}
