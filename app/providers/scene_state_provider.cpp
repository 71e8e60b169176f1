/*
 * Holds the current mood and location as observable values, with a history of triggers that starts
 * with one entry for each. A setter acts only on a real change: it publishes the new value first,
 * then appends a trigger with the optional utterance.
 */
#include "app/providers/scene_state_provider.h"

namespace lumro {

SceneStateProvider::SceneStateProvider()
    : history(std::vector<Trigger>{Trigger::mood(GameMood::Casual), Trigger::location(GameLocation::Unspecified)})
{
}

// Builds a longer copy and sets it, so the change goes through the notifier.
void SceneStateProvider::appendHistory(Trigger entry)
{
    std::vector<Trigger> next = history.value();
    next.push_back(std::move(entry));
    history.set(std::move(next));
}

Task<> SceneStateProvider::setMood(GameMood newMood, std::optional<QString> utterance)
{
    // Repeating the current mood adds no entry, even with a new utterance.
    if (newMood != mood.value()) {
        mood.set(newMood);
        appendHistory(Trigger::mood(newMood, std::move(utterance)));
    }
    co_return;
}

Task<> SceneStateProvider::setLocation(GameLocation newLocation, std::optional<QString> utterance)
{
    if (newLocation == GameLocation::Null) {
        throw ArgumentError((QStringLiteral("Invalid location: ") + locationToString(newLocation)).toStdString());
    }
    if (newLocation != location.value()) {
        location.set(newLocation);
        appendHistory(Trigger::location(newLocation, std::move(utterance)));
    }
    co_return;
}

Task<> SceneStateProvider::dispose()
{
    mood.dispose();
    location.dispose();
    co_return;
}

} // namespace lumro
