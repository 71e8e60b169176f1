/*
 * Downloads the preset file and turns it into scenes. fetchPresets hands the bytes to parsePresets
 * and catches whatever either step throws, so its callers need no error handling of their own.
 * parsePresets answers an empty body, a wrong root or a missing array with a warning and the one
 * fixed entry.
 */
#include "app/services/scene_presets_service.h"

#include "app/models/scene_json.h"
#include "app/platform/cloud.h"

namespace lumro {
namespace {
// Null until instance() or setInstance() sets it; setting null makes instance() return to its
// static service.
ScenePresetsService* g_scenePresets = nullptr;
}

ScenePresetsService& ScenePresetsService::instance()
{
    if (!g_scenePresets) {
        static ScenePresetsService service;
        g_scenePresets = &service;
    }
    return *g_scenePresets;
}

void ScenePresetsService::setInstance(ScenePresetsService* service)
{
    g_scenePresets = service;
}

Task<std::vector<Scene>> ScenePresetsService::fetchPresets()
{
    try {
        const QByteArray bytes = co_await cloud::storage().getData(QString::fromLatin1(kPresetsPath), kMaxPresetsBytes);
        co_return parsePresets(bytes);
    } catch (...) {
        _logger.warning(QStringLiteral("Failed to fetch scene presets from Firebase Storage: ")
            + describeException(std::current_exception()));
    }
    // Reached only after an exception: one scene that throws costs the whole file, including the
    // scenes parsed before it.
    co_return std::vector<Scene>{Scene::noScene()};
}

std::vector<Scene> ScenePresetsService::parsePresets(const QByteArray& bytes) const
{
    std::vector<Scene> presets{Scene::noScene()};
    if (bytes.isEmpty()) {
        _logger.warning(QStringLiteral("Preset JSON at %1 was empty.").arg(QLatin1String(kPresetsPath)));
        return presets;
    }
    // Throws on malformed UTF-8 as on any other syntax error.
    const Value root = Value::parse(bytes.begin(), bytes.end());
    if (!root.is_object()) {
        _logger.warning(QStringLiteral("Unexpected preset JSON root type: ") + QLatin1String(root.type_name()));
        return presets;
    }
    const Value* scenes = value::find(root, "scenes");
    if (!scenes || !scenes->is_array()) {
        _logger.warning(QStringLiteral("Preset JSON missing \"scenes\" array."));
        return presets;
    }
    static const Value kNoKeys = Value::object();
    for (const Value& element : *scenes) {
        Scene scene = presetSceneFromJson(element.is_object() ? element : kNoKeys);
        if (!scene.name.isEmpty()) {
            presets.push_back(std::move(scene));
        }
    }
    return presets;
}

} // namespace lumro
