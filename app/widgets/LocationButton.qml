import QtQuick
import Lumro.App

// The tile of a location (GameLocation index): its display text, icon and picture.
MoodLocationButton {
    required property int location
    readonly property var look: TileIcons.locationTile(location)

    icon: look.icon
    label: look.label
    imageAsset: look.imageAsset
}
