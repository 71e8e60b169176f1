// The icons and pictures of the tiles and pills through which the user picks moods,
// locations and scenes: fixed code points of the icon font, by mood, by location, by a
// scene's icon index and by label. QML reads them through the TileIcons singleton.
#pragma once

#include <optional>
#include <span>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "app/theme/icon_font.h"

namespace lumro {

// A tile's icon and its picture's asset key (nullptr: the tile has no picture).
struct TileLook {
    IconCode icon;
    const char* imageAsset;
};

struct LabelIcon {
    const char* label;
    IconCode icon;
};

[[nodiscard]] TileLook moodTileLook(GameMood mood);
[[nodiscard]] TileLook locationTileLook(GameLocation location);
// The tile's label: the mood's value name ("InitiativeCheck"), the location's display text
// ("Magic Wild").
[[nodiscard]] QString moodTileLabel(GameMood mood);
[[nodiscard]] QString locationTileLabel(GameLocation location);

// The 35 scene icons, by the icon index stored in scene data (the scene builder offers them
// in this order).
[[nodiscard]] std::span<const IconCode> sceneIconList();
// The label table, exact labels.
[[nodiscard]] std::span<const LabelIcon> labelIconTable();

// None for the placeholder scene ("No Scene" without an icon index); the entry of the icon
// index clamped to the list; else the name's label icon, else entry 0.
[[nodiscard]] std::optional<IconCode> iconForScene(const Scene& scene);
// Exact match of the whole label; none when the table has no such label.
[[nodiscard]] std::optional<IconCode> iconForLabel(const QString& label);
// "No Scene" and "No Location", exactly.
[[nodiscard]] bool isPlaceholderLabel(const QString& label);

// Every picture asset key the tiles name, moods first, in index order.
[[nodiscard]] QStringList tilePictureAssets();

// The tables for QML. A glyph is a map {"text", "family", "weight"} (Icon's glyph property),
// null for none; a tile is {"label", "icon", "imageAsset"}, the picture's asset key or ""
// for none (Assets.url gives its URL).
class TileIcons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // An index out of range prints a warning (which fails the screen tests) and gives {}.
    Q_INVOKABLE QVariantMap moodTile(int mood) const;
    Q_INVOKABLE QVariantMap locationTile(int location) const;
    Q_INVOKABLE QVariant forLabel(const QString& label) const;
    // The icon of a scene by its name and its icon index (negative or absent: none).
    Q_INVOKABLE QVariant forScene(const QString& name, const QVariant& iconIndex) const;
    Q_INVOKABLE QVariant sceneIcon(int iconIndex) const;
    Q_INVOKABLE bool isPlaceholderLabel(const QString& label) const;
    Q_INVOKABLE int moodCount() const;
    Q_INVOKABLE int locationCount() const;
    Q_INVOKABLE int sceneIconCount() const;
};

} // namespace lumro
