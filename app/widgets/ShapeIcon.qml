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
    // Smooth edges: the geometry renderer draws without antialiasing of its own, so the
    // outline is drawn at twice the size (in device pixels) into a layer that is scaled
    // down. A multisampled layer would look the same, but the software renderer recompiles
    // its shaders for one on every frame the window draws.
    layer.enabled: true
    layer.smooth: true
    layer.textureSize: Qt.size(width * 2 * Screen.devicePixelRatio, height * 2 * Screen.devicePixelRatio)

    ShapePath {
        fillColor: icon.fill
        strokeColor: "transparent"
        PathSvg { path: icon.outline }
    }
}
