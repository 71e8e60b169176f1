import QtQuick
import QtQuick.Controls
import Lumro.App

// A transport glyph or, while its action is in flight, a spinner in its place; each change
// fades and grows from 0.92 to 1 over 260 ms (easing out when entering, in when leaving).
// The two are told apart by their object names: "<key>-icon" (iconKey overrides it) and
// "<key>-pending".
Item {
    id: swap

    required property string key
    property string iconKey: key + "-icon"
    required property string glyph
    required property bool pending
    property real glyphSize: 16
    property real spinnerSize: 24

    component Fade: NumberAnimation {
        duration: 260
    }

    Text {
        objectName: swap.iconKey
        anchors.centerIn: parent
        anchors.horizontalCenterOffset: swap.glyph === "play" ? 2 : 0
        text: StandInArt.transportGlyph(swap.glyph)
        font.family: StandInArt.transportFamily()
        font.weight: StandInArt.transportWeight()
        font.pixelSize: swap.glyphSize
        color: "white"
        opacity: swap.pending ? 0 : 1
        scale: swap.pending ? 0.92 : 1
        Behavior on opacity { Fade { easing.type: swap.pending ? Easing.InCubic : Easing.OutCubic } }
        Behavior on scale { Fade { easing.type: swap.pending ? Easing.InCubic : Easing.OutCubic } }
    }
    BusyIndicator {
        objectName: swap.key + "-pending"
        anchors.centerIn: parent
        width: swap.spinnerSize
        height: swap.spinnerSize
        running: swap.pending
        palette.dark: "white"
        opacity: swap.pending ? 1 : 0
        scale: swap.pending ? 1 : 0.92
        Behavior on opacity { Fade { easing.type: swap.pending ? Easing.OutCubic : Easing.InCubic } }
        Behavior on scale { Fade { easing.type: swap.pending ? Easing.OutCubic : Easing.InCubic } }
    }
}
