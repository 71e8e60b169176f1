// The scene object (the JSON form of a Scene): its writer and its two readers.
#pragma once

#include <optional>

#include "app/models/scene.h"
#include "common/value.h"

namespace lumro {

// Keys "name", "moods" (value names or null), "locations" (display texts or null), then
// "iconIndex", "description" and "tags" only when set (and not empty).
[[nodiscard]] Value sceneToJson(const Scene& scene);

// The strict reader: "name" must be a string, taken as it stands. Throws TypeError on a
// value of the wrong type; unknown moods and locations are dropped.
[[nodiscard]] Scene sceneFromJson(const Value& json);

// The preset reader: like the strict one, but "name" may be missing or null (read as "")
// and a string name is trimmed.
[[nodiscard]] Scene presetSceneFromJson(const Value& json);

// List element rules shared by both readers: an index in range, or a text that parses.
[[nodiscard]] std::optional<GameMood> moodFromElement(const Value& element);
[[nodiscard]] std::optional<GameLocation> locationFromElement(const Value& element);

} // namespace lumro
