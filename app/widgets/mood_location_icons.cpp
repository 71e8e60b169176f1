/*
 * Holds the fixed tables of icons and picture keys and answers lookups by mood, location, scene or
 * label. Moods and locations index their tables by position, labels are searched for an exact
 * match, and a scene uses its icon index or, without one, its name. The free functions carry these
 * rules. TileIcons wraps them for QML, turning integers into enum values, a missing icon into null
 * and a tile's look into a map.
 */
#include "app/widgets/mood_location_icons.h"

#include <algorithm>
#include <array>

namespace lumro {
namespace {

// Pairs a code point with the solid style; R and B do the same for regular and brands, which keeps
// each table row to one short call.
constexpr IconCode S(char32_t codePoint)
{
    return {codePoint, IconStyle::solid};
}
constexpr IconCode R(char32_t codePoint)
{
    return {codePoint, IconStyle::regular};
}
constexpr IconCode B(char32_t codePoint)
{
    return {codePoint, IconStyle::brands};
}

// By GameMood index.
constexpr std::array<TileLook, kAllMoods.size()> kMoodTiles{{
    {R(0xf118), "assets/images/casual.png"},
    {S(0xf522), nullptr},
    {S(0xf132), "assets/images/fighting.png"},
    {S(0xf0e7), "assets/images/action.png"},
    {S(0xf6e2), "assets/images/ominous.png"},
    {S(0xe2ca), "assets/images/whimsical.png"},
    {S(0xf7a9), "assets/images/lamenting.png"},
    {R(0xf111), nullptr},
}};

// By GameLocation index.
constexpr std::array<TileLook, kLocationCount> kLocationTiles{{
    {R(0xf111), "assets/images/astral.png"},
    {S(0xf5ca), "assets/images/beach.png"},
    {S(0xf06d), "assets/images/campfire.png"},
    {S(0xf6fc), "assets/images/caves.png"},
    {S(0xf64f), "assets/images/city.png"},
    {S(0xf1bb), "assets/images/countryside.png"},
    {R(0xf185), "assets/images/desert.png"},
    {S(0xf6d9), "assets/images/dungeon.png"},
    {S(0xf0d0), "assets/images/feywild.png"},
    {S(0xf1bb), "assets/images/forest.png"},
    {S(0xf06c), "assets/images/jungle.png"},
    {S(0xf015), "assets/images/manor.png"},
    {S(0xf6fc), "assets/images/mountains.png"},
    {S(0xf7e4), "assets/images/infernal.png"},
    {S(0xf773), "assets/images/ocean.png"},
    {R(0xf186), "assets/images/shadow.png"},
    {S(0xf54e), "assets/images/shop.png"},
    {S(0xf043), "assets/images/swamp.png"},
    {S(0xf0fc), "assets/images/tavern.png"},
    {S(0xf51d), "assets/images/temple.png"},
    {R(0xf2dc), "assets/images/tundra.png"},
    {S(0x3f), "assets/images/unspecified.png"},
    {S(0xf6fc), "assets/images/volcano.png"},
    {R(0xf279), nullptr},
}};

// Scene data stores positions in this list, so inserting or reordering entries would change the
// icons of existing scenes. Entry 0 is also the fallback for a scene name without a label icon.
constexpr std::array kSceneIcons{
    S(0xf6cf),
    S(0xf7a6),
    S(0xf6de),
    S(0xf002),
    R(0xf59c),
    R(0xf5b3),
    S(0xf521),
    S(0xf753),
    S(0xf5ca),
    S(0xf6bb),
    S(0xe508),
    S(0xf64f),
    S(0xf644),
    S(0xf6d9),
    S(0xf6e8),
    S(0xf1bb),
    B(0xf18c),
    S(0xf6fc),
    S(0xf7e4),
    S(0xf13d),
    S(0xf441),
    S(0xf52e),
    S(0xf0fc),
    S(0xf664),
    S(0xf770),
    S(0xf6d5),
    S(0xf70e),
    R(0xf3a5),
    S(0xf6e2),
    R(0xf186),
    R(0xf185),
    R(0xf005),
    R(0xf004),
    S(0xf001),
    S(0xe2ca),
};
// The array deduces its size from its entries, so this stops the build when one is added or lost
// unnoticed.
static_assert(kSceneIcons.size() == 35);

// Matching is exact, so each spelling needs its own row, as "Magic Wild" and "MagicWild" show.
// These icons are independent of the tile tables: Casual is 0xf7a6 here but 0xf118 on its tile, so
// a change in one does not reach the other.
constexpr std::array kLabelIcons{
    LabelIcon{"Casual", S(0xf7a6)},
    LabelIcon{"Fighting", S(0xf6de)},
    LabelIcon{"Action", S(0xf0e7)},
    LabelIcon{"Ominous", S(0xf002)},
    LabelIcon{"Whimsical", R(0xf59c)},
    LabelIcon{"Lamenting", R(0xf5b3)},
    LabelIcon{"Void", S(0xf753)},
    LabelIcon{"Beach", S(0xf5ca)},
    LabelIcon{"Campfire", S(0xf6bb)},
    LabelIcon{"Cave", S(0xe508)},
    LabelIcon{"City", S(0xf64f)},
    LabelIcon{"Countryside", S(0xf1bb)},
    LabelIcon{"Desert", S(0xf644)},
    LabelIcon{"Dungeon", S(0xf6d9)},
    LabelIcon{"Magic Wild", S(0xf6e8)},
    LabelIcon{"MagicWild", S(0xf6e8)},
    LabelIcon{"Forest", S(0xf1bb)},
    LabelIcon{"Jungle", B(0xf18c)},
    LabelIcon{"Manor", S(0xf015)},
    LabelIcon{"Mountain", S(0xf6fc)},
    LabelIcon{"Infernal", S(0xf7e4)},
    LabelIcon{"Ocean", S(0xf13d)},
    LabelIcon{"Shadow", S(0xf441)},
    LabelIcon{"Shop", S(0xf54e)},
    LabelIcon{"Swamp", S(0xf52e)},
    LabelIcon{"Tavern", S(0xf0fc)},
    LabelIcon{"Temple", S(0xf664)},
    LabelIcon{"Tundra", R(0xf2dc)},
    LabelIcon{"Volcano", S(0xf770)},
    LabelIcon{"Coastal", S(0xf5ca)},
    LabelIcon{"Urban", S(0xf64f)},
    LabelIcon{"Ambush", S(0xf1bb)},
    LabelIcon{"Dungeon Crawl", S(0xf6d9)},
    LabelIcon{"Urban Life", S(0xf64f)},
    LabelIcon{"Frontier", S(0xf6ec)},
    LabelIcon{"Fey Realm", S(0xe2ca)},
    LabelIcon{"Shadow Realm", S(0xf6c3)},
    LabelIcon{"Infernal Plane", S(0xf7e4)},
    LabelIcon{"Astral Plane", S(0xf753)},
    LabelIcon{"Mountain Pass", S(0xf6fc)},
    LabelIcon{"Sands", R(0xf185)},
    LabelIcon{"Swamp/Bog", S(0xf52e)},
    LabelIcon{"Swamp Bog", S(0xf52e)},
    LabelIcon{"Ancient Ruins", S(0xf66f)},
    LabelIcon{"Temple/Shrine", S(0xf6a1)},
    LabelIcon{"Temple Shrine", S(0xf6a1)},
    LabelIcon{"Haunted Forest", S(0xf6e2)},
    LabelIcon{"Volcanic", S(0xf770)},
    LabelIcon{"Caverns", S(0xe508)},
    LabelIcon{"Open Seas", S(0xf21a)},
    LabelIcon{"Festival", S(0xf630)},
    LabelIcon{"Royal Court", S(0xf521)},
    LabelIcon{"Haunted Shrine", S(0xf54c)},
    LabelIcon{"Ghost Tavern", S(0xf6e2)},
    LabelIcon{"Ghost Town", S(0xf6f1)},
    LabelIcon{"Overgrowth", S(0xf4d8)},
};
static_assert(kLabelIcons.size() == 56);

// A QVariant holding nullptr reaches QML as null, while a default QVariant would arrive as
// undefined.
QVariant glyphOrNull(const std::optional<IconCode>& icon)
{
    return icon ? QVariant(IconFont::glyph(*icon)) : QVariant::fromValue(nullptr);
}

// The imageAsset key is present even without a picture, so QML can read it without testing for it.
QVariantMap tileMap(const QString& label, const TileLook& look)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("icon"), IconFont::glyph(look.icon)},
        {QStringLiteral("imageAsset"), look.imageAsset ? QString::fromLatin1(look.imageAsset) : QString()}};
}

} // namespace

TileLook moodTileLook(GameMood mood)
{
    // Position alone ties a look to its mood, so the rows must follow moodIndex order: index 2
    // takes the third row, fighting.png. An index beyond the table makes at() throw.
    return kMoodTiles.at(static_cast<std::size_t>(moodIndex(mood)));
}

TileLook locationTileLook(GameLocation location)
{
    return kLocationTiles.at(static_cast<std::size_t>(locationIndex(location)));
}

QString moodTileLabel(GameMood mood)
{
    return moodName(mood);
}

QString locationTileLabel(GameLocation location)
{
    return locationDisplayName(location);
}

std::span<const IconCode> sceneIconList()
{
    // The span points into a table that lasts as long as the program, so callers may keep it.
    return kSceneIcons;
}

std::span<const LabelIcon> labelIconTable()
{
    return kLabelIcons;
}

std::optional<IconCode> iconForScene(const Scene& scene)
{
    if (!scene.iconIndex) {
        // Tested before the label lookup, because "No Scene" has no row there and would end up
        // with entry 0. Without an index, "Beach" gives its label icon 0xf5ca and an unknown name
        // gives entry 0.
        if (scene.name == QLatin1String("No Scene")) {
            return std::nullopt;
        }
        return iconForLabel(scene.name).value_or(kSceneIcons.front());
    }
    // Clamped as a signed 64-bit number before the cast, since a negative index would otherwise
    // become a huge unsigned one: -5 gives entry 0, 40 gives entry 34.
    const auto last = static_cast<qint64>(kSceneIcons.size()) - 1;
    return kSceneIcons.at(static_cast<std::size_t>(std::clamp<qint64>(*scene.iconIndex, 0, last)));
}

std::optional<IconCode> iconForLabel(const QString& label)
{
    for (const LabelIcon& entry : kLabelIcons) {
        // Case and spaces count: "beach" finds nothing. The first match wins, so a repeated label
        // further down would have no effect.
        if (label == QLatin1String(entry.label)) {
            return entry.icon;
        }
    }
    return std::nullopt;
}

bool isPlaceholderLabel(const QString& label)
{
    return label == QLatin1String("No Scene") || label == QLatin1String("No Location");
}

QStringList tilePictureAssets()
{
    QStringList keys;
    const auto add = [&keys](std::span<const TileLook> table) {
        for (const TileLook& look : table) {
            // Tiles without a picture are skipped, so positions in the result are not tile
            // indices: six mood pictures come first, and astral.png, location 0, stands at
            // position 6.
            if (look.imageAsset) {
                keys << QString::fromLatin1(look.imageAsset);
            }
        }
    };
    add(kMoodTiles);
    add(kLocationTiles);
    return keys;
}

QVariantMap TileIcons::moodTile(int mood) const
{
    // QML passes a plain integer, so it is checked here, before the table lookup that would throw
    // on a bad index.
    const std::optional<GameMood> value = moodFromIndex(mood);
    if (!value) {
        qWarning("TileIcons: no mood %d", mood);
        return {};
    }
    return tileMap(moodTileLabel(*value), moodTileLook(*value));
}

QVariantMap TileIcons::locationTile(int location) const
{
    const std::optional<GameLocation> value = locationFromIndex(location);
    if (!value) {
        qWarning("TileIcons: no location %d", location);
        return {};
    }
    return tileMap(locationTileLabel(*value), locationTileLook(*value));
}

QVariant TileIcons::forLabel(const QString& label) const
{
    return glyphOrNull(iconForLabel(label));
}

QVariant TileIcons::forScene(const QString& name, const QVariant& iconIndex) const
{
    Scene scene(name);
    // Undefined and null from QML both leave the index unset, so the name decides. A value that
    // does not convert to a number becomes 0 and picks entry 0.
    if (iconIndex.isValid() && !iconIndex.isNull()) {
        scene.iconIndex = iconIndex.toLongLong();
    }
    return glyphOrNull(iconForScene(scene));
}

QVariant TileIcons::sceneIcon(int iconIndex) const
{
    // The name plays no part, because an index that is set is used first. The result is therefore
    // never null; index 50 gives the last icon.
    Scene scene(QString{});
    scene.iconIndex = iconIndex;
    return glyphOrNull(iconForScene(scene));
}

bool TileIcons::isPlaceholderLabel(const QString& label) const
{
    // The namespace is needed: the bare name would find this method and call itself without end.
    return lumro::isPlaceholderLabel(label);
}

int TileIcons::moodCount() const
{
    // The counts come from the tables themselves, so a QML loop from 0 to count - 1 stays in range
    // when rows are added.
    return static_cast<int>(kMoodTiles.size());
}

int TileIcons::locationCount() const
{
    return static_cast<int>(kLocationTiles.size());
}

int TileIcons::sceneIconCount() const
{
    return static_cast<int>(kSceneIcons.size());
}

} // namespace lumro
