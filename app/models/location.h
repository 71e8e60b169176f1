// The twenty-four game locations, each with a display text and aliases. Messages and room
// state carry the index; screens, prompts, answers and the scene format use the display text.
#pragma once

#include <array>
#include <optional>

#include <QString>
#include <QStringList>

namespace lumro {

enum class GameLocation {
    Void,
    Beach,
    Campfire,
    Cave,
    City,
    Countryside,
    Desert,
    Dungeon,
    MagicWild,
    Forest,
    Jungle,
    Manor,
    Mountain,
    Infernal,
    Ocean,
    Shadow,
    Shop,
    Swamp,
    Tavern,
    Temple,
    Tundra,
    Unspecified,
    Volcano,
    Null
};

inline constexpr int kLocationCount = 24;
[[nodiscard]] const std::array<GameLocation, kLocationCount>& allLocations();

[[nodiscard]] QString locationName(GameLocation location);        // value name: "MagicWild"
[[nodiscard]] QString locationToString(GameLocation location);    // "GameLocation.MagicWild"
[[nodiscard]] QString locationDisplayName(GameLocation location); // "Magic Wild", "No Location"
// The aliases in stored order; nullopt for Null, which has none.
[[nodiscard]] const std::optional<QStringList>& locationAliases(GameLocation location);
// The display text first, then each alias in stored order.
[[nodiscard]] QStringList locationStringValues(GameLocation location);
[[nodiscard]] int locationIndex(GameLocation location);
[[nodiscard]] std::optional<GameLocation> locationFromIndex(qint64 index);
// Exact value name ("MagicWild"); nullopt otherwise.
[[nodiscard]] std::optional<GameLocation> locationFromName(const QString& name);

} // namespace lumro
