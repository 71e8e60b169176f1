// The built-in preset scenes: one JSON file in the default cloud app's file storage,
// {"scenes": [scene object, ...]}, read afresh on every call.
#pragma once

#include <vector>

#include "app/models/scene.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"

namespace lumro {

class ScenePresetsService {
public:
    ScenePresetsService() = default;

    static ScenePresetsService& instance();
    // Replaces the process-wide instance (tests). The caller keeps ownership.
    static void setInstance(ScenePresetsService* service);

    static constexpr const char* kPresetsPath = "scenes/presets/scene_presets.json";
    static constexpr qint64 kMaxPresetsBytes = 1024 * 1024;

    // "No Scene" followed by the file's scenes that have a name, in file order. Never fails:
    // any failure is logged and gives "No Scene" alone.
    Task<std::vector<Scene>> fetchPresets();

    // The presets of a downloaded file, "No Scene" first; throws on text that is not JSON
    // and on a value of the wrong type inside a scene object.
    [[nodiscard]] std::vector<Scene> parsePresets(const QByteArray& bytes) const;

private:
    Logger _logger{QStringLiteral("ScenePresetsService")};
};

} // namespace lumro
