// A named selection of the moods and locations that fit one kind of moment at the table.
// Two scenes are equal when their names and icon indices are.
#pragma once

#include <optional>
#include <vector>

#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include "app/models/location.h"
#include "app/models/mood.h"

namespace lumro {

class Scene {
public:
    Scene() = default;
    explicit Scene(QString name_, std::optional<std::vector<GameLocation>> locations_ = std::nullopt,
        std::optional<std::vector<GameMood>> moods_ = std::nullopt, std::optional<qint64> iconIndex_ = std::nullopt,
        std::optional<QString> description_ = std::nullopt, std::optional<QStringList> tags_ = std::nullopt)
        : name(std::move(name_)), locations(std::move(locations_)), moods(std::move(moods_)), iconIndex(iconIndex_),
          description(std::move(description_)), tags(std::move(tags_))
    {
    }

    QString name;
    std::optional<std::vector<GameLocation>> locations; // absent: every location fits
    std::optional<std::vector<GameMood>> moods;         // absent: every mood fits
    std::optional<qint64> iconIndex;                    // absent: the icon follows from the name
    std::optional<QString> description;
    std::optional<QStringList> tags;

    bool operator==(const Scene& other) const { return name == other.name && iconIndex == other.iconIndex; }

    // "No Scene" with nothing else set: the absence of a chosen scene.
    static const Scene& noScene();
};

inline size_t qHash(const Scene& scene, size_t seed = 0)
{
    return qHashMulti(seed, scene.name, scene.iconIndex.has_value(), scene.iconIndex.value_or(0));
}

// Trimmed, case-insensitive value name; Unknown never matches.
[[nodiscard]] std::optional<GameMood> parseMood(const QString& text);
// Trimmed, case-insensitive: "castle" reads as Dungeon; otherwise the display text or any
// alias of a location, in index order; Unspecified and Null never match.
[[nodiscard]] std::optional<GameLocation> parseLocation(const QString& text);

// The scene's moods by name and locations by display text; none when it allows all.
[[nodiscard]] std::optional<QStringList> sceneMoodNames(const Scene& scene);
[[nodiscard]] std::optional<QStringList> sceneLocationNames(const Scene& scene);

} // namespace lumro

template <>
struct std::hash<lumro::Scene> {
    size_t operator()(const lumro::Scene& s) const noexcept { return lumro::qHash(s); }
};
