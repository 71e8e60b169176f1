/*
 * Converts moods to and from their names and indexes, giving nullopt for a number or name that
 * fits none.
 */
#include "app/models/mood.h"

namespace lumro {
namespace {
// Indexed by the enum's number, so the order must follow GameMood.
constexpr std::array<const char*, 8> kNames{"Casual", "InitiativeCheck", "Fighting", "Action", "Ominous", "Whimsical",
    "Lamenting", "Unknown"};
}

QString moodName(GameMood mood)
{
    return QString::fromLatin1(kNames[static_cast<size_t>(mood)]);
}

QString moodToString(GameMood mood)
{
    return QStringLiteral("GameMood.") + moodName(mood);
}

int moodIndex(GameMood mood)
{
    return static_cast<int>(mood);
}

std::optional<GameMood> moodFromIndex(qint64 index)
{
    if (index < 0 || index >= static_cast<qint64>(kAllMoods.size())) {
        return std::nullopt;
    }
    // moodIndex casts while this reads by position, so kAllMoods must be in enum order for an
    // index to come back as the same mood.
    return kAllMoods[static_cast<size_t>(index)];
}

std::optional<GameMood> moodFromName(const QString& name)
{
    for (GameMood m : kAllMoods) {
        if (moodName(m) == name) {
            return m;
        }
    }
    return std::nullopt;
}

} // namespace lumro
