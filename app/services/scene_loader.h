// The loaders that build the pipeline's scene list from the presets and the user's own
// scene data; the scene object's writer and readers come with it (scene_json.h).
#pragma once

#include <vector>

#include "app/models/scene.h"
#include "app/models/scene_json.h"
#include "app/platform/async.h"
#include "app/services/user_scenes_service.h"

namespace lumro {

// Each preset in order, replaced by the override stored under its name (whatever name the
// override carries), then the custom scenes in their stored order.
[[nodiscard]] std::vector<Scene> combineScenes(const std::vector<Scene>& presets, const SceneOverrides& overrides,
    const std::vector<Scene>& customScenes);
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
