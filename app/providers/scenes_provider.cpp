/*
 * Keeps the preset scenes and one account's scene edits in memory, derives the scene lists from
 * them on request and hands edits to the user-scene service. An edit changes the members first and
 * then goes through _commitChange, which counts it, saves a snapshot and notifies. Loads start in
 * the constructor and on sign-in changes; the change counter and the owner decide whether what a
 * load read may replace what is in memory. Coroutines that use members after a wait take a guard
 * from _alive beforehand and check it first.
 */
#include "app/providers/scenes_provider.h"

#include <algorithm>

#include "app/services/scene_loader.h"

namespace lumro {
namespace {

// Blank text counts as absent: "  " gives nullopt, " dusk " gives "dusk".
std::optional<QString> trimmedOrAbsent(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    QString t = text->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(std::move(t));
}

std::optional<QStringList> nonEmptyOrAbsent(const std::optional<QStringList>& tags)
{
    return (tags && !tags->isEmpty()) ? tags : std::nullopt;
}

// Moods come before locations here, while the constructor of Scene takes the locations first.
Scene customScene(const QString& name, std::vector<GameMood> moods, std::vector<GameLocation> locations,
    const std::optional<QString>& description, qint64 iconIndex, const std::optional<QStringList>& tags)
{
    return Scene(name.trimmed(), std::move(locations), std::move(moods), iconIndex, trimmedOrAbsent(description),
        nonEmptyOrAbsent(tags));
}

} // namespace

ScenesProvider::ScenesProvider(UserScenesService& userScenes, ScenePresetsService& presets, CloudAuth& auth)
    : _userScenes(userScenes), _presetsService(presets)
{
    // The constructor cannot wait, so the lists may stay empty until the load notifies.
    startDetached(_loadFromStorage());
    _authSubscription = auth.authStateChanges([this](const std::optional<CloudUser>& user) {
        if (isDisposed()) {
            return;
        }
        // Must come before the load: it sets _owner, which the load compares with the owner of the
        // data it read.
        _forgetOtherAccount(user ? std::optional<QString>(user->uid) : std::nullopt);
        startDetached(_loadFromStorage());
    });
}

void ScenesProvider::_forgetOtherAccount(const std::optional<QString>& account)
{
    // A repeated report of the same account, or of nobody when _owner is already empty, keeps the
    // data; the caller then only reloads.
    if (account == _owner) {
        return;
    }
    // Not shown to the next account while its own scenes load.
    const bool hadData = !_customScenes.empty() || !_presetOverrides.empty() || !_inactiveScenes.isEmpty();
    _customScenes.clear();
    _presetOverrides.clear();
    _inactiveScenes.clear();
    // These four fields describe where the cleared data came from. Left as they were, they would
    // go into the next save through _currentData, which would then carry the previous account's
    // document id.
    _owner = account;
    _documentId.reset();
    _fromCloud = false;
    _unsyncedBase.reset();
    if (hadData) {
        notifyListeners();
    }
}

ScenesProvider::~ScenesProvider() = default;

void ScenesProvider::dispose()
{
    // Cancelled first, so that no sign-in report starts another load while the base class shuts
    // down.
    _authSubscription.cancel();
    ChangeNotifier::dispose();
}

std::vector<Scene> ScenesProvider::allScenes() const
{
    return combineScenes(_presets, _presetOverrides, _customScenes);
}

std::vector<Scene> ScenesProvider::activeScenes() const
{
    std::vector<Scene> active = withoutInactive(allScenes(), _inactiveScenes);
    // If the filter dropped "No Scene" because its name is inactive, it comes back at the front;
    // if it is still in the list, it keeps its place.
    if (std::find(active.begin(), active.end(), Scene::noScene()) == active.end()) {
        active.insert(active.begin(), Scene::noScene());
    }
    return active;
}

std::vector<Scene> ScenesProvider::builderPresets() const
{
    std::vector<Scene> presets;
    for (const Scene& preset : _presets) {
        if (preset == Scene::noScene()) {
            continue;
        }
        const Scene* replacement = findOverride(_presetOverrides, preset.name);
        presets.push_back(replacement ? *replacement : preset);
    }
    return presets;
}

Scene ScenesProvider::getScene(const QString& name) const
{
    // The list is a fresh copy, so the match can be moved out of it. Presets stand before custom
    // scenes, so a preset wins when both have the name.
    for (Scene& scene : allScenes()) {
        if (scene.name == name) {
            return std::move(scene);
        }
    }
    return Scene::noScene();
}

std::optional<Scene> ScenesProvider::getBuiltInPreset(const QString& name) const
{
    for (const Scene& preset : _presets) {
        if (preset.name == name) {
            return preset;
        }
    }
    return std::nullopt;
}

Task<> ScenesProvider::setSceneActive(QString name, bool active)
{
    if (active) {
        // Activating removes every copy of the name; deactivating adds it only when missing.
        // Either way the change is committed, even if the scene already was in that state.
        _inactiveScenes.removeAll(name);
    } else if (!_inactiveScenes.contains(name)) {
        _inactiveScenes.push_back(name);
    }
    co_await _commitChange();
}

Task<> ScenesProvider::saveAsCustom(QString name, std::vector<GameMood> moods, std::vector<GameLocation> locations,
    std::optional<QString> description, qint64 iconIndex, std::optional<QStringList> tags)
{
    _customScenes.push_back(customScene(name, std::move(moods), std::move(locations), description, iconIndex, tags));
    co_await _commitChange();
}

Task<> ScenesProvider::savePreset(Scene preset, std::vector<GameMood> moods, std::vector<GameLocation> locations)
{
    // The base is the current override, else the preset of that name, else the scene passed in.
    // The pointer may point into _presetOverrides, so everything needed from it is copied into
    // stored before putOverride changes that container.
    const Scene* base = findOverride(_presetOverrides, preset.name);
    if (!base) {
        const auto it =
            std::find_if(_presets.begin(), _presets.end(), [&](const Scene& s) { return s.name == preset.name; });
        base = it != _presets.end() ? &*it : &preset;
    }
    std::optional<QString> description = base->description;
    // Only a blank description is dropped; other text keeps its outer spaces, unlike in
    // customScene.
    if (description && description->trimmed().isEmpty()) {
        description.reset();
    }
    Scene stored(base->name, std::move(locations), std::move(moods), base->iconIndex, std::move(description),
        nonEmptyOrAbsent(base->tags));
    putOverride(_presetOverrides, preset.name, std::move(stored));
    co_await _commitChange();
}

Task<> ScenesProvider::updateCustomScene(Scene scene, std::vector<GameMood> moods, std::vector<GameLocation> locations,
    std::optional<QString> description, qint64 iconIndex, QString name, std::optional<QStringList> tags)
{
    // Searched by the name the scene had before the edit; the name parameter is the new one, so
    // this also renames. Without a match nothing is saved or notified.
    const auto it =
        std::find_if(_customScenes.begin(), _customScenes.end(), [&](const Scene& s) { return s.name == scene.name; });
    if (it == _customScenes.end()) {
        co_return;
    }
    *it = customScene(name, std::move(moods), std::move(locations), description, iconIndex, tags);
    co_await _commitChange();
}

Task<> ScenesProvider::deleteCustomScene(Scene scene)
{
    std::erase_if(_customScenes, [&](const Scene& s) { return s.name == scene.name; });
    // Without this, a later custom scene of the same name would start out inactive.
    _inactiveScenes.removeAll(scene.name);
    co_await _commitChange();
}

UserSceneData ScenesProvider::_currentData() const
{
    // A full copy, so edits made while a save is running do not alter what that save was given.
    UserSceneData data;
    data.customScenes = _customScenes;
    data.presetOverrides = _presetOverrides;
    data.inactiveScenes = _inactiveScenes;
    data.owner = _owner;
    data.documentId = _documentId;
    data.fromCloud = _fromCloud;
    data.unsyncedBase = _unsyncedBase;
    return data;
}

Task<> ScenesProvider::_commitChange()
{
    auto alive = _alive.guard();
    // Counted before the save is waited for, so that a load already running sees the change when
    // it finishes.
    ++_changes;
    co_await _saveToStorage();
    // The store may be gone after the wait. A failed save still gets here, because _saveToStorage
    // logs the error instead of passing it on.
    if (alive) {
        notifyListeners();
    }
}

Task<> ScenesProvider::_saveToStorage()
{
    auto alive = _alive.guard();
    const UserSceneData data = _currentData();
    try {
        const std::optional<QString> written = co_await _userScenes.save(data);
        // The account may have changed during the save. If A's save ends after A signed out,
        // _owner is empty and differs from data.owner, so A's document id is not attached to the
        // data now in memory. Without a written id the origin fields stay as they are.
        if (alive && written && _owner == data.owner) {
            _documentId = written; // that document now holds what this store wrote
            _fromCloud = true;
            _unsyncedBase.reset();
        }
    } catch (...) {
        if (alive) {
            _logger.warning(QStringLiteral("Failed to save scenes to storage: ")
                + describeException(std::current_exception()));
        }
    }
}

Task<> ScenesProvider::_loadFromStorage()
{
    auto alive = _alive.guard();
    std::vector<Scene> presets = co_await _presetsService.fetchPresets();
    if (!alive || isDisposed()) {
        co_return;
    }
    _presets = std::move(presets);
    // Read after the presets arrived and just before the user data is requested, so only edits
    // made during that request count. With 3 here and one edit meanwhile, the counter is 4 and the
    // edit is kept.
    const quint64 changesBefore = _changes;
    try {
        UserSceneData data = co_await _userScenes.load();
        if (!alive || isDisposed()) {
            co_return;
        }
        // A change made while this load ran is newer than what it read; its save, queued
        // after this load, writes it. Data of another account replaces it all the same.
        const bool keepChange = _changes != changesBefore && data.owner == _owner;
        // The data and its origin fields are replaced together or not at all, so they keep
        // describing the same source.
        if (!keepChange) {
            _customScenes = std::move(data.customScenes);
            _presetOverrides = std::move(data.presetOverrides);
            _inactiveScenes = std::move(data.inactiveScenes);
            _owner = std::move(data.owner);
            _documentId = std::move(data.documentId);
            _fromCloud = data.fromCloud;
            _unsyncedBase = std::move(data.unsyncedBase);
        }
    } catch (...) {
        // Checked before logging, because the logger is a member too. After a failed load the data
        // in memory stays.
        if (!alive) {
            co_return;
        }
        _logger.warning(QStringLiteral("Failed to load scenes from storage: ")
            + describeException(std::current_exception()));
    }
    // Reached also when the edit was kept or the load failed, since the presets were replaced in
    // any case.
    notifyListeners();
}

} // namespace lumro
