/*
 * Matches free text to moods and locations, and turns a scene's lists back into names. Both
 * parsers fold the input once and compare it with folded candidates in a fixed order, so the first
 * match wins.
 */
#include "app/models/scene.h"

namespace lumro {

const Scene& Scene::noScene()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const Scene none(QStringLiteral("No Scene"));
    return none;
}

std::optional<GameMood> parseMood(const QString& text)
{
    const QString t = text.trimmed().toLower();
    for (GameMood m : kAllMoods) {
        if (m != GameMood::Unknown && moodName(m).toLower() == t) {
            return m;
        }
    }
    return std::nullopt;
}

std::optional<GameLocation> parseLocation(const QString& text)
{
    const QString t = text.trimmed().toLower();
    // Tested before the search, so this answer wins over whatever the locations list.
    if (t == QLatin1String("castle")) {
        return GameLocation::Dungeon;
    }
    for (GameLocation l : allLocations()) {
        if (l == GameLocation::Unspecified || l == GameLocation::Null) {
            continue;
        }
        // The display text is the first of the string values.
        for (const QString& s : locationStringValues(l)) {
            if (s.toLower() == t) {
                return l;
            }
        }
    }
    return std::nullopt;
}

std::optional<QStringList> sceneMoodNames(const Scene& scene)
{
    // None is passed on as none: an empty list would lose the meaning that everything fits.
    if (!scene.moods) {
        return std::nullopt;
    }
    QStringList out;
    for (GameMood m : *scene.moods) {
        out.push_back(moodName(m));
    }
    return out;
}

std::optional<QStringList> sceneLocationNames(const Scene& scene)
{
    if (!scene.locations) {
        return std::nullopt;
    }
    QStringList out;
    for (GameLocation l : *scene.locations) {
        out.push_back(locationDisplayName(l));
    }
    return out;
}

} // namespace lumro
