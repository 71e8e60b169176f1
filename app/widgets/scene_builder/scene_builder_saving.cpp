/*
 * Decides when the builder's save, save-as-new and delete actions are allowed and carries them out
 * against the scene store. The button rules compare the edited fields with the selected scene and
 * the loaded moods and locations. Each action tests its rule, then starts a detached task that
 * waits for the store. After the wait the task changes the dialog only if the same opening is
 * still on screen: it picks the next selection and refreshes.
 */
#include "app/widgets/scene_builder/scene_builder_modal.h"

#include <algorithm>

#include "app/app_state.h"
#include "app/providers/scenes_provider.h"
#include "app/widgets/scene_builder/scene_builder_values.h"

namespace lumro {
namespace {

using scene_builder_values::contains;

// Compares as sets, so {a, b} equals {b, a}. Testing one direction is enough only because the
// sizes match and neither list holds a value twice; callers must keep duplicates out.
template <class T>
bool sameMembers(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&b](const T& v) { return contains(b, v); });
}

// The position of the first scene of that name; fallback when there is none.
int positionOf(const std::vector<Scene>& scenes, const QString& name, int fallback)
{
    const auto it = std::find_if(scenes.begin(), scenes.end(), [&name](const Scene& s) { return s.name == name; });
    return it != scenes.end() ? static_cast<int>(it - scenes.begin()) : fallback;
}

// Text of nothing but spaces becomes absent, so the store is handed no description rather than an
// empty one.
std::optional<QString> trimmedOrAbsent(const QString& text)
{
    QString t = text.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(std::move(t));
}

std::optional<QStringList> nonEmptyOrAbsent(const QStringList& tags)
{
    return tags.isEmpty() ? std::nullopt : std::optional<QStringList>(tags);
}

} // namespace

// ---- saving

QString SceneBuilderModalState::nameForSaveAsNew() const
{
    // For a preset the typed name is ignored: "Tavern" gives "Tavern Copy". A custom scene does
    // the same until it is renamed, and then the typed name is used. No number is ever added, so
    // if "Tavern Copy" is taken, saveAsNewEnabled() refuses.
    const QString typed = _sceneName.trimmed();
    if (!_selectedScene) {
        return typed;
    }
    if (!_isCustomSelected || typed == _selectedScene->name) {
        return _selectedScene->name + QStringLiteral(" Copy");
    }
    return typed;
}

bool SceneBuilderModalState::_hasPresetChanges() const
{
    return _selectedScene
        && !(sameMembers(_selectedMoods, _loadedMoods) && sameMembers(_selectedLocations, _loadedLocations));
}

bool SceneBuilderModalState::_hasCustomChanges() const
{
    if (!_isCustomSelected || !_selectedScene) {
        return true;
    }
    const Scene& scene = *_selectedScene;
    // Absent optional fields compare as 0 or empty, so a scene stored without a description shows
    // no change while the field is blank. Unlike moods and locations, tags are compared in order.
    if (_sceneName.trimmed() != scene.name || _iconIndex != scene.iconIndex.value_or(0)
        || _description.trimmed() != scene.description.value_or(QString()) || _tags != scene.tags.value_or(QStringList())) {
        return true;
    }
    return _hasPresetChanges();
}

bool SceneBuilderModalState::saveEnabled() const
{
    // A new scene has no selection to overwrite, so it can be stored only through "Save as New
    // Scene".
    if (!_selectedScene || _selectedMoods.empty() || _selectedLocations.empty()) {
        return false;
    }
    if (!_isCustomSelected) {
        return _hasPresetChanges();
    }
    if (!_hasCustomChanges()) {
        return false;
    }
    // A custom scene is never saved under an empty name.
    const QString name = _sceneName.trimmed();
    // The scene's own name is accepted before the lookup, so editing other fields without a rename
    // can still be saved.
    return !name.isEmpty() && (name == _selectedScene->name || !_nameExists(name));
}

bool SceneBuilderModalState::saveAsNewEnabled() const
{
    if (_selectedMoods.empty() || _selectedLocations.empty()) {
        return false;
    }
    const QString name = nameForSaveAsNew();
    return !name.isEmpty() && !_nameExists(name);
}

QString SceneBuilderModalState::saveAsNewTooltip() const
{
    const QString name = nameForSaveAsNew();
    return !name.isEmpty() && _nameExists(name) ? kNameTaken : QString();
}

void SceneBuilderModalState::deleteSelected()
{
    // The rule is tested here because the task itself checks only for a selection and a store.
    if (_open && deleteEnabled()) {
        startDetached(deleteTask());
    }
}

void SceneBuilderModalState::saveScene()
{
    if (_open && saveEnabled()) {
        startDetached(saveSceneTask());
    }
}

void SceneBuilderModalState::saveAsNewScene()
{
    if (_open && saveAsNewEnabled()) {
        startDetached(saveAsNewTask());
    }
}

Task<> SceneBuilderModalState::deleteTask()
{
    if (!_selectedScene || !_store) {
        co_return;
    }
    // Everything needed after the wait is taken now: the dialog may have closed, been reopened on
    // another scene or been destroyed by then.
    auto alive = _alive.guard();
    const int opening = _opening;
    ScenesProvider& store = *_store;
    AppState& state = _state();
    const Scene deleted = *_selectedScene;
    const bool wasCurrent = deleted.name == state.sceneNotifier.value().name;
    Task<> deleting = store.deleteCustomScene(deleted);
    co_await std::move(deleting);
    // Runs before the liveness test, so that a deleted scene does not stay current when the dialog
    // has closed. It may therefore use only locals, no members.
    if (wasCurrent) {
        state.setScene(Scene::noScene(), positionOf(store.allScenes(), Scene::noScene().name, 0));
    }
    // The order matters: _stillOpen() reads members, so alive has to be tested first.
    if (!alive || !_stillOpen(opening)) {
        co_return;
    }
    const std::vector<Scene> customs = store.customScenes();
    if (!customs.empty()) {
        _isCustomSelected = true;
        _load(customs.front());
    } else {
        _startNewScene();
    }
    _refresh();
}

Task<> SceneBuilderModalState::saveSceneTask()
{
    if (!_selectedScene || !_store) {
        co_return;
    }
    auto alive = _alive.guard();
    const int opening = _opening;
    ScenesProvider& store = *_store;
    AppState& state = _state();
    const Scene selected = *_selectedScene;
    const bool wasCurrent = state.sceneNotifier.value().name == selected.name;
    const std::vector<GameMood> moods = _selectedMoods;
    const std::vector<GameLocation> locations = _selectedLocations;
    // Both conditions are needed to update a custom scene; any other selection is stored as a
    // preset override.
    if (_isCustomSelected && _isCustomName(selected.name)) {
        // Copied before the wait, since the name field can be edited while the store is working.
        const QString name = _sceneName.trimmed();
        // Built outside the co_await (g++ 12 destroys temporaries there twice).
        Task<> saving = store.updateCustomScene(selected, moods, locations, trimmedOrAbsent(_description), _iconIndex, name,
            nonEmptyOrAbsent(_tags));
        co_await std::move(saving);
        if (!alive || !_stillOpen(opening)) {
            co_return;
        }
        if (wasCurrent) {
            // Fetched by the name just saved: after a rename from "Inn" to "Tavern", the scene is
            // looked up as "Tavern".
            state.setScene(store.getScene(name), positionOf(store.allScenes(), name, -1));
        }
        _switchToCustomTab(name);
    } else {
        // Only the moods and locations: the override keeps the preset's name, icon, description and tags.
        Task<> saving = store.savePreset(selected, moods, locations);
        co_await std::move(saving);
        if (!alive || !_stillOpen(opening)) {
            co_return;
        }
        if (wasCurrent) {
            state.setScene(store.getScene(selected.name), positionOf(store.allScenes(), selected.name, -1));
        }
        _switchToPresetsTab(selected.name);
    }
    _refresh();
}

Task<> SceneBuilderModalState::saveAsNewTask()
{
    // Fixed once for the whole task, because later edits would change the result. A name already
    // in use is not refused here; saveAsNewScene() tests that.
    const QString name = nameForSaveAsNew();
    if (name.isEmpty() || !_store) {
        co_return;
    }
    auto alive = _alive.guard();
    const int opening = _opening;
    ScenesProvider& store = *_store;
    AppState& state = _state();
    Task<> saving = store.saveAsCustom(name, _selectedMoods, _selectedLocations, trimmedOrAbsent(_description), _iconIndex,
        nonEmptyOrAbsent(_tags));
    co_await std::move(saving);
    if (!alive || !_stillOpen(opening)) {
        co_return;
    }
    // The new scene becomes the current one, whatever was current before.
    state.setScene(store.getScene(name), positionOf(store.allScenes(), name, -1));
    _switchToCustomTab(name);
    _refresh();
}

} // namespace lumro
