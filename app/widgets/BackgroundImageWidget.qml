import QtQuick
import Lumro.Theme
import Lumro.App

// The current background picture, covering the area: the logo on black while it loads, the
// mountain picture when it fails, an error view when that fails too, nothing without a
// picture. BackgroundImageState decides; this file only draws and reports the images' loads.
Item {
    id: root

    clip: true

    BackgroundImageState {
        id: background
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
        visible: background.view !== BackgroundImageState.Empty && background.view !== BackgroundImageState.Picture
    }

    Image {
        id: picture

        anchors.fill: parent
        source: background.pictureUrl
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        visible: background.view === BackgroundImageState.Picture
        onStatusChanged: {
            if (status === Image.Ready)
                background.pictureLoaded(source);
            else if (status === Image.Error)
                background.pictureFailed(source);
        }
    }

    Image {
        anchors.centerIn: parent
        width: Math.min(320, root.width / 3)
        height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
        source: background.view === BackgroundImageState.Loading ? background.logoUrl : ""
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        visible: background.view === BackgroundImageState.Loading
    }

    Image {
        anchors.fill: parent
        source: background.view === BackgroundImageState.Fallback ? background.fallbackUrl : ""
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
        visible: background.view === BackgroundImageState.Fallback
        onStatusChanged: {
            if (status === Image.Error)
                background.fallbackFailed();
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 12
        visible: background.view === BackgroundImageState.Failed

        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "error"
            size: 48
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: background.errorText
            textFormat: Text.PlainText
            color: AppTheme.text
            font: AppTheme.bodyMedium.font
        }
    }
}
