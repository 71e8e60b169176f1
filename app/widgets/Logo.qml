import QtQuick
import Qt5Compat.GraphicalEffects
import Lumro.Theme
import Lumro.App

// The app's logo, "assets/images/8_Logo_Reg_White_Transparent.svg", at the given height,
// drawn in white. Until the asset folder holds that picture, the name in the display
// family stands in for it.
Item {
    id: logo

    readonly property url source: AssetFiles.url("assets/images/8_Logo_Reg_White_Transparent.svg")

    implicitHeight: 80
    implicitWidth: picture.visible ? picture.implicitWidth : wordmark.implicitWidth

    Image {
        id: picture

        anchors.horizontalCenter: parent.horizontalCenter
        height: logo.height
        fillMode: Image.PreserveAspectFit
        sourceSize.height: logo.height
        source: logo.source
        visible: logo.source.toString().length > 0
        layer.enabled: visible
        layer.effect: ColorOverlay {
            color: "white"
        }
    }

    Text {
        id: wordmark

        anchors.centerIn: parent
        visible: !picture.visible
        text: "Lumro"
        font.family: AppTheme.displayFamily
        font.pixelSize: logo.height * 0.6
        font.weight: Font.Bold
        color: "white"
    }
}
