/*
 * Treats an absent name and an empty one alike through one shared test, so the emptiness check,
 * the item list and the label agree on which of the three names count.
 */
#include "app/models/pending_change.h"

#include <QStringList>

namespace lumro {

namespace {
bool isSet(const std::optional<QString>& name)
{
    return name && !name->isEmpty();
}
} // namespace

PendingChange::PendingChange(std::optional<QString> moodName, std::optional<QString> locationName,
    std::optional<QString> sceneName)
    : _moodName(std::move(moodName)), _locationName(std::move(locationName)), _sceneName(std::move(sceneName))
{
}

bool PendingChange::isEmpty() const
{
    return !isSet(_moodName) && !isSet(_locationName) && !isSet(_sceneName);
}

std::vector<PendingChangeItem> PendingChange::items() const
{
    std::vector<PendingChangeItem> list;
    if (isSet(_moodName)) {
        list.push_back({QStringLiteral("mood"), *_moodName});
    }
    if (isSet(_locationName)) {
        list.push_back({QStringLiteral("location"), *_locationName});
    }
    if (isSet(_sceneName)) {
        list.push_back({QStringLiteral("scene"), *_sceneName});
    }
    return list;
}

QString PendingChange::displayLabel() const
{
    QStringList parts;
    if (isSet(_moodName)) {
        parts << *_moodName;
    }
    if (isSet(_locationName)) {
        parts << *_locationName;
    }
    // Only names that count were collected, so a location alone gives "Cave" with no leading
    // space.
    QString label = parts.join(u' ');
    if (isSet(_sceneName)) {
        // Brackets need something before them: "Fighting" with scene "S" reads "Fighting (S)",
        // while "S" alone stays bare.
        label = label.isEmpty() ? *_sceneName : label + QStringLiteral(" (") + *_sceneName + u')';
    }
    return label;
}

} // namespace lumro
