import QtQuick
import Lumro.App

// The tile of a mood (GameMood index): its value name, icon and picture.
MoodLocationButton {
    required property int mood
    readonly property var look: TileIcons.moodTile(mood)

    icon: look.icon
    label: look.label
    imageAsset: look.imageAsset
}
