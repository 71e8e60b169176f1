/*
 * Keeps the names, display texts and aliases of the locations in one table and answers each lookup
 * from it. An enum value is the position of its row, so the table, the enum and kLocationCount
 * have to change together. Lookups by value index the table directly, while those from a number or
 * a name check their input and give nullopt when nothing fits.
 */
#include "app/models/location.h"

#include <vector>

namespace lumro {
namespace {

struct LocationInfo {
    const char* name;
    const char* display;
    std::optional<QStringList> aliases;
};

// Row order must follow GameLocation: MagicWild is value 8 and its texts are found in row 8. A row
// put in the wrong place shifts the names of those after it without a compile error. The table is
// built on first use and lives until the program ends.
const std::vector<LocationInfo>& table()
{
    static const std::vector<LocationInfo> t{
        {"Void", "Void", QStringList{"Astral Plane", "Outer Space", "Abyss", "Nothingness"}},
        {"Beach", "Beach", QStringList{"Shoreline", "Coast", "Seaside", "Shore", "Bay"}},
        {"Campfire", "Campfire", QStringList{"Camp", "Bonfire", "Fire Pit", "Level Up", "Hearth"}},
        {"Cave", "Cave", QStringList{"Cavern", "Grotto", "Maw", "Burrow"}},
        {"City", "City", QStringList{"Town", "Settlement", "Bazaar", "Citadel", "Streets", "Outpost"}},
        {"Countryside", "Countryside", QStringList{"Rural", "Farmland", "Village", "Plains", "Pasture"}},
        {"Desert", "Desert", QStringList{"Dunes", "Sands"}},
        {"Dungeon", "Dungeon",
            QStringList{"Sewer", "Crypt", "Catacomb", "Catacombs", "Underground", "Labrynth", "Ruins", "Ruin", "Tomb"}},
        {"MagicWild", "Magic Wild", QStringList{"MagicWild", "FeyWild", "Feywild Realm", "Fairy Realm", "Magical Realm"}},
        {"Forest", "Forest", QStringList{"Woods", "Woodland", "Grove", "Thicket", "Glade"}},
        {"Jungle", "Jungle", QStringList{"Rainforest", "Tropical Forest", "Tropic"}},
        {"Manor", "Manor", QStringList{"Estate", "Mansion", "Keep"}},
        {"Mountain", "Mountain", QStringList{"Peak", "Summit", "HighlandsCliff", "Cliffs"}},
        {"Infernal", "Infernal", QStringList{"Nine Hells", "Hell", "Inferno", "Hellscape"}},
        {"Ocean", "Ocean", QStringList{"Sea", "Deep Waters", "Maritime", "Kraken"}},
        {"Shadow", "Shadow", QStringList{"Shadowfell", "Dark Realm", "Shadow Realm", "Umbral"}},
        {"Shop", "Shop", QStringList{"Store", "Market", "Merchant", "General Store"}},
        {"Swamp", "Swamp", QStringList{"Marsh", "Bog", "Wetland", "Mire", "Bayou"}},
        {"Tavern", "Tavern", QStringList{"Inn", "Pub", "Alehouse", "Bar", "Theater", "Theatre", "Lodge", "Saloon"}},
        {"Temple", "Temple", QStringList{"Shrine", "Sanctuary", "Church", "Holy Place", "Monastery", "Chapel", "Cathedral"}},
        {"Tundra", "Tundra", QStringList{"Frozen", "Ice", "Winter", "Blizzard", "Glacial", "Snowfield"}},
        {"Unspecified", "No Location", QStringList{"Unspecified"}},
        {"Volcano", "Volcano", QStringList{"Lava", "Molten Mountain", "Crater", "Magma"}},
        {"Null", "Null", std::nullopt},
    };
    return t;
}

const LocationInfo& info(GameLocation l)
{
    // There is no range check, so a number from outside has to pass through locationFromIndex
    // first.
    return table()[static_cast<size_t>(l)];
}

} // namespace

const std::array<GameLocation, kLocationCount>& allLocations()
{
    // The casts rely on the enum running from 0 to kLocationCount - 1 without gaps.
    static const std::array<GameLocation, kLocationCount> all = [] {
        std::array<GameLocation, kLocationCount> a{};
        for (int i = 0; i < kLocationCount; ++i) {
            a[static_cast<size_t>(i)] = static_cast<GameLocation>(i);
        }
        return a;
    }();
    return all;
}

QString locationName(GameLocation location)
{
    return QString::fromLatin1(info(location).name);
}
QString locationToString(GameLocation location)
{
    return QStringLiteral("GameLocation.") + locationName(location);
}
QString locationDisplayName(GameLocation location)
{
    return QString::fromLatin1(info(location).display);
}
// The reference points into the static table and stays valid after the call.
const std::optional<QStringList>& locationAliases(GameLocation location)
{
    return info(location).aliases;
}

// MagicWild gives "Magic Wild", "MagicWild", "FeyWild" and so on, so its value name is matched
// through an alias. Null has no aliases and gives just "Null".
QStringList locationStringValues(GameLocation location)
{
    QStringList values{locationDisplayName(location)};
    if (const auto& aliases = locationAliases(location)) {
        values += *aliases;
    }
    return values;
}

int locationIndex(GameLocation location)
{
    return static_cast<int>(location);
}

std::optional<GameLocation> locationFromIndex(qint64 index)
{
    // The test runs on the full 64-bit number, before the cast could cut it down. 23 gives Null,
    // while -1 and 24 give nullopt.
    if (index < 0 || index >= kLocationCount) {
        return std::nullopt;
    }
    return static_cast<GameLocation>(index);
}

// Case and spacing count: "Magic Wild" finds nothing. The name "Null" gives the location Null,
// which is not the same as nullopt.
std::optional<GameLocation> locationFromName(const QString& name)
{
    for (GameLocation l : allLocations()) {
        if (locationName(l) == name) {
            return l;
        }
    }
    return std::nullopt;
}

} // namespace lumro
