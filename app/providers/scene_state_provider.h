// The engine's view of where the game stands: the current mood, the current location and
// the history of changes with the utterances that caused them. Every change of mood or
// location goes through here; listeners turn the changes into messages and playlist loads.
//
// A change is applied within the call: the value holder first, then the history, whose new
// list (a copy with one entry appended) always notifies. An equal value changes nothing.
#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/trigger.h"
#include "app/platform/async.h"
#include "app/platform/observable.h"

namespace lumro {

class SceneStateProvider {
public:
    SceneStateProvider();
    SceneStateProvider(const SceneStateProvider&) = delete;
    SceneStateProvider& operator=(const SceneStateProvider&) = delete;

    Observable<GameMood> mood{GameMood::Casual};
    Observable<GameLocation> location{GameLocation::Unspecified};
    // Starts with the two seeds (Casual, Unspecified, without utterance); only grows.
    Observable<std::vector<Trigger>> history;

    // Both complete within the call; callers that do not wait hand the task to
    // startDetached so that a refusal is reported.
    Task<> setMood(GameMood newMood, std::optional<QString> utterance = std::nullopt);
    // Fails with ArgumentError "Invalid location: GameLocation.Null" for Null, changing nothing.
    Task<> setLocation(GameLocation newLocation, std::optional<QString> utterance = std::nullopt);

    // Drops the listeners of mood and location; the history's are dropped with the object.
    Task<> dispose();

private:
    void appendHistory(Trigger entry);
};

} // namespace lumro
