import QtQuick
import Lumro.Theme
import Lumro.App

// The app's logo, "assets/images/8_Logo_Reg_White_Transparent.svg", at the given height,
// drawn in white. Until the asset folder holds that picture, the name in the display
// family stands in for it.
Item {
    id: logo

    readonly property string key: "assets/images/8_Logo_Reg_White_Transparent.svg"
    readonly property bool hasPicture: AssetFiles.url(key).toString().length > 0

    implicitHeight: 80
    implicitWidth: hasPicture ? picture.implicitWidth : wordmark.implicitWidth

    Image {
        id: picture

        objectName: "logoPicture"
        anchors.horizontalCenter: parent.horizontalCenter
        height: logo.height
        fillMode: Image.PreserveAspectFit
        sourceSize.height: logo.height
        source: logo.hasPicture ? "image://white/" + logo.key : ""
        visible: logo.hasPicture
    }

    Text {
        id: wordmark

        anchors.centerIn: parent
        visible: !logo.hasPicture
        text: "Lumro"
        font.family: AppTheme.displayFamily
        font.pixelSize: logo.height * 0.6
        font.weight: Font.Bold
        color: "white"
    }
}
