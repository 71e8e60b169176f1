import QtQuick
import Qt5Compat.GraphicalEffects
import Lumro.App
import Lumro.Theme

// The control band along the bottom of the stage, filling the area the home page gives it:
// a 132-high band with a round notch in the middle, tinted with the palette colour, over a
// blur of what lies behind (backdrop); the volume sliders, the transport with the context
// line (outside a room, for the host or with collaborative control) and the song and
// picture credit in three equal columns. enabled false makes every control inert.
Item {
    id: panel

    // The picture's colour; fully transparent while the palette has none.
    property color paletteColor: "transparent"
    // The item drawn behind the band, blurred inside the band's outline; none: no blur.
    property Item backdrop: null

    readonly property bool hasPalette: paletteColor.a > 0
    readonly property color buttonColor: hasPalette ? Qt.rgba(paletteColor.r, paletteColor.g, paletteColor.b, 0.75)
                                                    : Qt.rgba(0, 0, 0, 0.75)

    ControlPanelModel {
        id: model
    }

    // The blur: the area united with a circle of diameter 100 centred 20 below its top.
    Item {
        id: blurArea
        visible: panel.backdrop !== null
        x: 0
        y: -clipShape.bulge
        width: panel.width
        height: panel.height + clipShape.bulge

        ShaderEffectSource {
            id: behind
            anchors.fill: parent
            visible: false
            sourceItem: panel.backdrop
            sourceRect: panel.backdrop ? panel.backdropRect(panel.x, panel.y, blurArea.width, blurArea.height)
                                       : Qt.rect(0, 0, 0, 0)
            live: true
        }
        GaussianBlur {
            id: blurred
            anchors.fill: parent
            visible: false
            source: behind
            deviation: 4
            radius: 8
            samples: 17
        }
        NotchedShape {
            id: clipShape
            anchors.fill: parent
            visible: false
            radius: 50
            offset: -20
        }
        OpacityMask {
            anchors.fill: parent
            source: blurred
            maskSource: clipShape
        }
    }

    // The band: 132 high at the bottom, the bulge 20 above its middle.
    NotchedShape {
        id: band
        objectName: "control-band"
        x: 0
        y: panel.height - model.bandHeight - bulge
        width: panel.width
        height: model.bandHeight + bulge
        radius: 50
        offset: -30
        fillColor: panel.hasPalette ? Qt.rgba(panel.paletteColor.r, panel.paletteColor.g, panel.paletteColor.b, 0.5)
                                    : "transparent"
    }

    Row {
        id: columns
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: model.bandHeight
        readonly property real columnWidth: width / 3

        Item {
            width: columns.columnWidth
            height: columns.height

            VolumeSliders {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 24
                anchors.rightMargin: 24
            }
        }
        Item {
            width: columns.columnWidth
            height: columns.height

            Column {
                objectName: "transport-column"
                anchors.centerIn: parent
                visible: model.showsTransport
                spacing: 10

                PlaybackWidget {
                    anchors.horizontalCenter: parent.horizontalCenter
                    enabled: panel.enabled
                    buttonColor: panel.buttonColor
                }
                RoomContextControlStrip {
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
        }
        Item {
            width: columns.columnWidth
            height: columns.height

            SongAndImageCreditsColumn {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 24
                anchors.rightMargin: 24
            }
        }
    }

    // The blurred area in the backdrop's coordinates (the arguments name what it follows).
    function backdropRect(x, y, width, height) {
        const origin = panel.mapToItem(panel.backdrop, 0, -clipShape.bulge);
        return Qt.rect(origin.x, origin.y, width, height);
    }
}
