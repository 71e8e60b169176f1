/*
 * Builds scene lists by loading the user's own data and then the presets, and merging the two by
 * name. Both plain list loaders go through loadAllScenesWithUserData, so they share its order of
 * loading and differ only in the last step, the filter on inactive names.
 */
#include "app/services/scene_loader.h"

#include "app/services/scene_presets_service.h"

namespace lumro {

std::vector<Scene> combineScenes(const std::vector<Scene>& presets, const SceneOverrides& overrides,
    const std::vector<Scene>& customScenes)
{
    std::vector<Scene> all;
    all.reserve(presets.size() + customScenes.size());
    for (const Scene& preset : presets) {
        // An override whose key matches no preset never enters the list.
        const Scene* replacement = findOverride(overrides, preset.name);
        all.push_back(replacement ? *replacement : preset);
    }
    all.insert(all.end(), customScenes.begin(), customScenes.end());
    return all;
}

std::vector<Scene> withoutInactive(std::vector<Scene> scenes, const QStringList& inactiveNames)
{
    if (!inactiveNames.isEmpty()) {
        // The filter runs on the merged list, so a replaced preset is tested by the name its
        // override carries.
        std::erase_if(scenes, [&](const Scene& s) { return inactiveNames.contains(s.name); });
    }
    return scenes;
}

Task<ScenesWithUserData> loadAllScenesWithUserData()
{
    UserSceneData userData = co_await UserScenesService::instance().load();
    const std::vector<Scene> presets = co_await ScenePresetsService::instance().fetchPresets();
    std::vector<Scene> all = combineScenes(presets, userData.presetOverrides, userData.customScenes);
    co_return ScenesWithUserData{std::move(all), std::move(userData)};
}

Task<std::vector<Scene>> loadAllScenes()
{
    co_return (co_await loadAllScenesWithUserData()).all;
}

Task<std::vector<Scene>> loadActiveScenes()
{
    ScenesWithUserData loaded = co_await loadAllScenesWithUserData();
    co_return withoutInactive(std::move(loaded.all), loaded.userData.inactiveScenes);
}

} // namespace lumro
