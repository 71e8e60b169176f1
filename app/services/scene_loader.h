// The scene object (the JSON form of a Scene) and its readers, and the loaders that build
// the pipeline's scene list from the presets and the user's own scene data.
#pragma once

#include <vector>

#include "app/models/scene.h"
#include "app/platform/async.h"
#include "app/services/user_scenes_service.h"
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

// Each preset in order, replaced by the override stored under its name (whatever name the
// override carries), then the custom scenes in their stored order.
[[nodiscard]] std::vector<Scene> combineScenes(
    const std::vector<Scene>& presets, const SceneOverrides& overrides, const std::vector<Scene>& customScenes);
// The scenes whose name is not among the inactive names, in order.
[[nodiscard]] std::vector<Scene> withoutInactive(std::vector<Scene> scenes, const QStringList& inactiveNames);

struct ScenesWithUserData {
    std::vector<Scene> all;
    UserSceneData userData;
};

// The user's data first, then the presets, read afresh on every call.
Task<ScenesWithUserData> loadAllScenesWithUserData();
// Every scene: presets ("No Scene" first), each replaced by its override, then custom scenes.
Task<std::vector<Scene>> loadAllScenes();
// loadAllScenes without the scenes the user marked inactive.
Task<std::vector<Scene>> loadActiveScenes();

} // namespace lumro
