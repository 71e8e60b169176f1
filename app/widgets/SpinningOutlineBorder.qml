import QtQuick
import Lumro.Theme

// The outline a tile shows while its change is pending: its rectangle shrunk by 2 on every
// side, corner radius 36, stroked 4 wide with a sweep of the accent (15% opacity, 95% at
// 0.45 of the turn, 15% again), turning once per 1.4 s. It takes no taps.
Canvas {
    id: outline

    // The turn's progress, 0 to 1; the animation drives it while the outline is shown.
    property real turn: 0
    readonly property alias spinning: spin.running

    enabled: false
    renderStrategy: Canvas.Cooperative

    NumberAnimation on turn {
        id: spin
        from: 0
        to: 1
        duration: 1400
        loops: Animation.Infinite
        running: outline.visible
    }

    // Painted only while shown: a hidden outline would hold a picture of the tile for nothing.
    onTurnChanged: requestPaint()
    onVisibleChanged: if (visible) requestPaint()
    onWidthChanged: if (visible) requestPaint()
    onHeightChanged: if (visible) requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const inset = 2;
        const w = width - 2 * inset;
        const h = height - 2 * inset;
        if (w <= 0 || h <= 0)
            return;
        const r = Math.min(36, w / 2, h / 2);
        // The canvas's conical gradient runs counter-clockwise from its start angle; the
        // sweep runs clockwise from the turned angle, so the stops are mirrored.
        const gradient = ctx.createConicalGradient(width / 2, height / 2, -turn * 2 * Math.PI);
        const accent = AppTheme.accent;
        gradient.addColorStop(0, Qt.rgba(accent.r, accent.g, accent.b, 0.15));
        gradient.addColorStop(0.55, Qt.rgba(accent.r, accent.g, accent.b, 0.95));
        gradient.addColorStop(1, Qt.rgba(accent.r, accent.g, accent.b, 0.15));
        ctx.lineWidth = 4;
        ctx.strokeStyle = gradient;
        ctx.beginPath();
        ctx.roundedRect(inset, inset, w, h, r, r);
        ctx.stroke();
    }
}
