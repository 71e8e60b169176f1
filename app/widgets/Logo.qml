import QtQuick
import Lumro.Theme
import Lumro.App

// The app's logo, "assets/images/8_Logo_Reg_White_Transparent.svg", at the given height,
// drawn in white.
Image {
    objectName: "logoPicture"
    height: 80
    fillMode: Image.PreserveAspectFit
    sourceSize.height: height
    source: Assets.url("assets/images/8_Logo_Reg_White_Transparent.svg").toString().length > 0
            ? "image://white/assets/images/8_Logo_Reg_White_Transparent.svg" : ""
}
