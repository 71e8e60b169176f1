// The screens' scene store: presets, the user's custom scenes, preset overrides and
// inactive names, loaded at construction and again on every sign-in state change; the
// user's data goes at once when another account (or nobody) signs in.
//
// A change is in memory at once; listeners hear of it after its save ended (well or not).
// Saves are queued in the order the changes were made (the user-scene service runs them one
// after another), and a load that was running while a change was made keeps that change
// instead of the data it read.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QStringList>

#include "app/models/scene.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/change_notifier.h"
#include "app/platform/cloud.h"
#include "app/platform/logging.h"
#include "app/services/scene_presets_service.h"
#include "app/services/user_scenes_service.h"

namespace lumro {

class ScenesProvider : public ChangeNotifier {
public:
    explicit ScenesProvider(UserScenesService& userScenes = UserScenesService::instance(),
        ScenePresetsService& presets = ScenePresetsService::instance(), CloudAuth& auth = cloud::auth());
    ~ScenesProvider() override;

    // Presets (each replaced by its override), then the custom scenes; a fresh list.
    [[nodiscard]] std::vector<Scene> allScenes() const;
    // allScenes without the inactive names, "No Scene" first when it is not among them.
    [[nodiscard]] std::vector<Scene> activeScenes() const;
    [[nodiscard]] std::vector<Scene> customScenes() const { return _customScenes; }
    // The presets without "No Scene", each replaced by its override.
    [[nodiscard]] std::vector<Scene> builderPresets() const;
    // The first of allScenes with exactly that name, else "No Scene".
    [[nodiscard]] Scene getScene(const QString& name) const;
    // The preset as the file gives it (overrides ignored, "No Scene" included).
    [[nodiscard]] std::optional<Scene> getBuiltInPreset(const QString& name) const;
    [[nodiscard]] bool isSceneActive(const QString& name) const { return !_inactiveScenes.contains(name); }

    Task<> setSceneActive(QString name, bool active);
    // Appends a custom scene; the caller checks for name clashes.
    Task<> saveAsCustom(QString name, std::vector<GameMood> moods, std::vector<GameLocation> locations,
        std::optional<QString> description, qint64 iconIndex, std::optional<QStringList> tags);
    // Stores an override under the preset's name with the given moods and locations; name,
    // icon, description and tags come from the current override or the preset.
    Task<> savePreset(Scene preset, std::vector<GameMood> moods, std::vector<GameLocation> locations);
    // Replaces the first custom scene named like scene; does nothing when there is none.
    Task<> updateCustomScene(Scene scene, std::vector<GameMood> moods, std::vector<GameLocation> locations,
        std::optional<QString> description, qint64 iconIndex, QString name, std::optional<QStringList> tags);
    // Removes every custom scene of that name and its inactive mark.
    Task<> deleteCustomScene(Scene scene);

    void dispose() override;

private:
    Task<> _loadFromStorage();
    // Drops the user data at once when it is not account's.
    void _forgetOtherAccount(const std::optional<QString>& account);
    // Counts the change and saves the state it left; listeners are told afterwards.
    Task<> _commitChange();
    Task<> _saveToStorage();
    [[nodiscard]] UserSceneData _currentData() const;

    Logger _logger{QStringLiteral("ScenesProvider")};
    Subscription _authSubscription;
    std::vector<Scene> _presets;
    std::vector<Scene> _customScenes;
    SceneOverrides _presetOverrides;
    QStringList _inactiveScenes;
    // Where the user data came from (see UserSceneData).
    std::optional<QString> _owner;
    std::optional<QString> _documentId;
    bool _fromCloud = false;
    std::shared_ptr<const UserSceneData> _unsyncedBase;
    quint64 _changes = 0;

    UserScenesService& _userScenes;
    ScenePresetsService& _presetsService;
    AliveToken _alive;
};

} // namespace lumro
