/*
 * Keeps the working state of a scene editor: the loaded scene, the edited moods, locations, name,
 * icon and tags, and the row lists drawn from them. begin() opens it, finds the scene store and
 * makes a first selection; tab, row and toggle actions are ignored until then and after end(). An
 * edit changes the fields and then calls _refresh, which rebuilds the lists and emits
 * builderChanged. Changes in the store arrive through _onStoreChanged and redraw the lists without
 * discarding edits.
 */
#include "app/widgets/scene_builder/scene_builder_modal.h"

#include <algorithm>

#include "app/app_providers.h"
#include "app/app_state.h"
#include "app/helpers/scene_counts.h"
#include "app/providers/scenes_provider.h"
#include "app/services/foreground_task_service.h"
#include "app/theme/icon_font.h"
#include "app/widgets/mood_location_icons.h"
#include "app/widgets/scene_builder/scene_builder_values.h"

// The saving, deleting included, is in scene_builder_saving.cpp.

namespace lumro {
namespace {

using scene_builder_values::contains;

SceneBuilderServices& sceneBuilderServices()
{
    static SceneBuilderServices services;
    return services;
}

// A name the icon font does not know passes on an empty code instead of failing.
QVariant namedGlyph(const char* name)
{
    const IconGlyph* glyph = IconFont::find(QString::fromLatin1(name));
    return IconFont::glyphOrNull(glyph ? std::optional<IconCode>(IconCode{glyph->codePoint, glyph->style}) : std::nullopt);
}

// Adds the value at the end, or removes it.
template <class T>
void toggle(std::vector<T>& values, const T& value)
{
    // Removes one match only, which is enough because the selections come from orderedSet or from
    // this function and hold no value twice.
    if (const auto it = std::find(values.begin(), values.end(), value); it != values.end()) {
        values.erase(it);
    } else {
        values.push_back(value);
    }
}

// The distinct values in first-seen order; none gives an empty set.
template <class T>
std::vector<T> orderedSet(const std::optional<std::vector<T>>& values)
{
    std::vector<T> set;
    for (const T& value : values.value_or(std::vector<T>{})) {
        // Fighting, Casual, Fighting becomes Fighting, Casual. A linear search does for such short
        // lists and keeps the order, which a sorted set would lose.
        if (!contains(set, value)) {
            set.push_back(value);
        }
    }
    return set;
}

// The base order with the selected values first (stable within each group).
template <class T>
std::vector<T> selectedFirst(std::vector<T> base, const std::vector<T>& selected)
{
    // Casual, Fighting, Action with Action selected gives Action, Casual, Fighting. The selected
    // ones keep the base order, not the order in which they were chosen.
    std::stable_partition(base.begin(), base.end(), [&selected](const T& v) { return contains(selected, v); });
    return base;
}

// The result points into the given vector, so the caller must keep that vector alive while using
// it. Of several scenes with the same name, the first is found.
const Scene* findNamed(const std::vector<Scene>& scenes, const QString& name)
{
    const auto it = std::find_if(scenes.begin(), scenes.end(), [&name](const Scene& s) { return s.name == name; });
    return it != scenes.end() ? &*it : nullptr;
}

// With 10 icons, -1 becomes 0 and 12 becomes 9. The icon list must not be empty, or the upper
// bound would fall below the lower one.
qint64 clampedIcon(qint64 index)
{
    return std::clamp<qint64>(index, 0, static_cast<qint64>(sceneIconList().size()) - 1);
}

} // namespace

// Reaches only builders made afterwards, since each takes its own copy when constructed.
void SceneBuilderServices::install(SceneBuilderServices services)
{
    sceneBuilderServices() = std::move(services);
}

SceneBuilderServices SceneBuilderServices::installed()
{
    return sceneBuilderServices();
}

// ---- the builder

SceneBuilderModalState::SceneBuilderModalState(QObject* parent)
    : SceneBuilderModalState(SceneBuilderServices::installed(), parent)
{
}

SceneBuilderModalState::SceneBuilderModalState(SceneBuilderServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)), _sceneList(this), _moodList(this), _locationList(this)
{
    // Calls _rebuildLists rather than _refresh, as nobody can be connected to the signal yet.
    _rebuildLists();
}

SceneBuilderModalState::~SceneBuilderModalState()
{
    _alive.end();
}

// The base order of the mood list, before _rebuildLists moves the selected ones to the front.
const std::vector<GameMood>& SceneBuilderModalState::builderMoods()
{
    static const std::vector<GameMood> moods{GameMood::Casual, GameMood::Fighting, GameMood::Action, GameMood::Ominous,
        GameMood::Whimsical, GameMood::Lamenting};
    return moods;
}

const std::vector<GameLocation>& SceneBuilderModalState::builderLocations()
{
    // Worked out once, on first use. Null is left out altogether, so it cannot be picked from the
    // list.
    static const std::vector<GameLocation> locations = [] {
        std::vector<GameLocation> others;
        for (GameLocation location : allLocations()) {
            if (location != GameLocation::Unspecified && location != GameLocation::Null) {
                others.push_back(location);
            }
        }
        // Sorted by locationName, although the rows are labelled with locationDisplayName.
        std::sort(others.begin(), others.end(),
            [](GameLocation a, GameLocation b) { return locationName(a) < locationName(b); });
        // Put in after the sort, so that it leads the list whatever its name.
        others.insert(others.begin(), GameLocation::Unspecified);
        return others;
    }();
    return locations;
}

// Looked up on each call, so the process's own state is touched only when none was supplied.
AppState& SceneBuilderModalState::_state() const
{
    return _services.state ? *_services.state : AppState::instance();
}

Scene SceneBuilderModalState::_currentScene() const
{
    return _state().sceneNotifier.value();
}

// Gives a copy, and an empty list while there is no store. Code that looks up a pointer with
// findNamed first holds this copy in a local variable.
std::vector<Scene> SceneBuilderModalState::_builderPresets() const
{
    return _store ? _store->builderPresets() : std::vector<Scene>{};
}

std::vector<Scene> SceneBuilderModalState::_customScenes() const
{
    return _store ? _store->customScenes() : std::vector<Scene>{};
}

bool SceneBuilderModalState::_isCustomName(const QString& name) const
{
    // The list is a temporary that lives until the end of this statement; the pointer is only
    // compared with null and not kept.
    return findNamed(_customScenes(), name) != nullptr;
}

bool SceneBuilderModalState::_nameExists(const QString& name) const
{
    return findNamed(_builderPresets(), name) || _isCustomName(name);
}

// Takes a value of _opening noted earlier and tells whether that same opening still lasts. Noted
// as 1, it no longer fits after end() makes it 2 and begin() makes it 3, although the builder is
// open again.
bool SceneBuilderModalState::_stillOpen(int opening) const
{
    return _open && opening == _opening;
}

// ---- opening and closing

void SceneBuilderModalState::begin()
{
    ++_opening;
    _open = true;
    _store = _services.scenes;
    // A store given with the services comes first, then the application's, if there is one. With
    // neither, the builder still opens, with no scenes listed.
    if (!_store && AppProviders::instance()) {
        _store = &AppProviders::instance()->scenesProvider();
    }
    _storeSubscription = _store ? _store->addListener([this] { _onStoreChanged(); }) : Subscription();
    // The reset has to come before the first selection, because it clears the flag that would make
    // _ensureInitialSelection return at once.
    _reset();
    _ensureInitialSelection();
    _refresh();
}

// Leaves the edited fields as they are; the next begin() resets them. Raising the counter ends the
// validity of work started in this opening.
void SceneBuilderModalState::end()
{
    ++_opening;
    _open = false;
    _storeSubscription.cancel();
}

void SceneBuilderModalState::_reset()
{
    _isPresetsTab = true;
    _selectedScene.reset();
    _selectedMoods.clear();
    _selectedLocations.clear();
    _loadedMoods.clear();
    _loadedLocations.clear();
    _isCustomSelected = false;
    _sceneName.clear();
    _initialSelectionDone = false;
    _showIconPicker = false;
    _showDescriptionTags = false;
    _iconIndex = 0;
    _description.clear();
    _tags.clear();
}

void SceneBuilderModalState::_onStoreChanged()
{
    if (!_open) {
        return;
    }
    // A reload keeps the selection and the edits; only a first selection still missing is made.
    _ensureInitialSelection();
    _refresh();
}

// Prefers the scene now in use, looked up among the presets and then the custom scenes, and
// otherwise takes the first preset. It acts once per opening, so later calls cannot replace what
// the user has selected.
void SceneBuilderModalState::_ensureInitialSelection()
{
    if (_initialSelectionDone) {
        return;
    }
    const Scene current = _currentScene();
    const std::vector<Scene> presets = _builderPresets();
    const std::vector<Scene> customs = _customScenes();
    std::optional<Scene> candidate;
    bool custom = false;
    // The match is by name, so the store's version of the scene is loaded rather than the copy
    // held by the app state.
    if (!(current == Scene::noScene())) {
        if (const Scene* preset = findNamed(presets, current.name)) {
            candidate = *preset;
        } else if (const Scene* own = findNamed(customs, current.name)) {
            candidate = *own;
            custom = true;
        }
    }
    if (!candidate) {
        if (presets.empty()) {
            return; // the next change of the store tries again
        }
        candidate = presets.front();
    }
    // Set only once a candidate is found; an early return above leaves it false, so scenes that
    // load late still get selected.
    _initialSelectionDone = true;
    // The tab follows the list in which the scene was found.
    _isPresetsTab = !custom;
    _isCustomSelected = custom;
    _load(*candidate);
}

// ---- selecting

void SceneBuilderModalState::_load(const Scene& scene)
{
    _selectedScene = scene;
    _selectedMoods = orderedSet(scene.moods);
    // The loaded sets are the baseline: toggles change only the selected ones, and the difference
    // between the two shows what was edited.
    _loadedMoods = _selectedMoods;
    _selectedLocations = orderedSet(scene.locations);
    _loadedLocations = _selectedLocations;
    _sceneName = scene.name;
    // Absent optional fields turn into plain defaults here: icon 0, an empty description and no
    // tags.
    _iconIndex = scene.iconIndex.value_or(0);
    _description = scene.description.value_or(QString());
    _tags = scene.tags.value_or(QStringList());
}

// A new scene is one marked custom with no _selectedScene, which also keeps setActive and deletion
// off. The loaded sets equal the starting selection, so an untouched new scene shows no edited
// moods or locations.
void SceneBuilderModalState::_startNewScene()
{
    _selectedScene.reset();
    _isCustomSelected = true;
    _sceneName.clear();
    _selectedMoods = {GameMood::Casual};
    _loadedMoods = _selectedMoods;
    _selectedLocations = {GameLocation::Unspecified};
    _loadedLocations = _selectedLocations;
    _iconIndex = 0;
    _description.clear();
    _tags.clear();
}

void SceneBuilderModalState::_selectPreset(const Scene& scene)
{
    // The tab decides: a preset named like a custom scene is still edited, and saved, as the
    // preset, never written over that custom scene.
    _isCustomSelected = !_isPresetsTab && _isCustomName(scene.name);
    _load(scene);
}

// Tries the asked-for name, then the current scene's, then the first preset. With no presets at
// all the tab still changes, but the fields keep what they held.
void SceneBuilderModalState::_switchToPresetsTab(const std::optional<QString>& sceneName)
{
    // Must stay in scope until _load below, as target points into it.
    const std::vector<Scene> presets = _builderPresets();
    const Scene current = _currentScene();
    const Scene* target = sceneName ? findNamed(presets, *sceneName) : nullptr;
    if (!target && !(current == Scene::noScene())) {
        target = findNamed(presets, current.name);
    }
    if (!target && !presets.empty()) {
        target = &presets.front();
    }
    _isPresetsTab = true;
    _showIconPicker = false;
    _showDescriptionTags = false;
    if (target) {
        _isCustomSelected = false;
        _load(*target);
    }
}

// Unlike the presets tab, this does not fall back to the first entry: without a match it starts a
// new scene.
void SceneBuilderModalState::_switchToCustomTab(const std::optional<QString>& sceneName)
{
    const std::vector<Scene> customs = _customScenes();
    const Scene current = _currentScene();
    const Scene* target = sceneName ? findNamed(customs, *sceneName) : nullptr;
    if (!target && !(current == Scene::noScene())) {
        target = findNamed(customs, current.name);
    }
    _isPresetsTab = false;
    _showIconPicker = false;
    _showDescriptionTags = false;
    if (target) {
        _isCustomSelected = true;
        _load(*target);
    } else {
        _startNewScene();
    }
}

void SceneBuilderModalState::switchToPresetsTab()
{
    if (!_open) {
        return;
    }
    // The private version leaves the redraw to its caller, so that one _refresh follows when all
    // is settled.
    _switchToPresetsTab(std::nullopt);
    _refresh();
}

void SceneBuilderModalState::switchToCustomTab()
{
    if (!_open) {
        return;
    }
    _switchToCustomTab(std::nullopt);
    _refresh();
}

void SceneBuilderModalState::selectRow(int row)
{
    const std::vector<SceneBuilderRow>& rows = _sceneList.rows();
    // The row number comes from the view and is checked against the list as it stands now.
    if (!_open || row < 0 || row >= static_cast<int>(rows.size())) {
        return;
    }
    const SceneBuilderRow& tapped = rows[static_cast<std::size_t>(row)];
    // Headings match neither kind and do nothing. A scene row's value is its place in
    // _listedScenes, not its row number: under "New" and "Active", the first custom scene is row 2
    // with value 0.
    if (tapped.kind == QLatin1String("new")) {
        _startNewScene();
        _showIconPicker = false;
        _showDescriptionTags = false;
    } else if (tapped.kind == QLatin1String("scene")) {
        // Copied: loading it rebuilds the list the row lives in.
        const Scene scene = _listedScenes.at(static_cast<std::size_t>(tapped.value));
        _selectPreset(scene);
    } else {
        return;
    }
    _refresh();
}

// ---- editing

void SceneBuilderModalState::setSceneName(const QString& name)
{
    // A field writing back the text it was just given stops here, which avoids a needless rebuild
    // and a loop of signals. A real change needs the redraw, because the name also decides which
    // custom row is marked.
    if (name == _sceneName) {
        return;
    }
    _sceneName = name;
    _refresh();
}

void SceneBuilderModalState::setDescription(const QString& text)
{
    if (text == _description) {
        return;
    }
    _description = text;
    _refresh();
}

// Any number that is no mood is ignored. The last mood may be switched off too, leaving an empty
// selection, and the refresh moves a newly chosen one up among the selected.
void SceneBuilderModalState::toggleMood(int mood)
{
    const std::optional<GameMood> value = moodFromIndex(mood);
    if (!_open || !value) {
        return;
    }
    toggle(_selectedMoods, *value);
    _refresh();
}

void SceneBuilderModalState::toggleLocation(int location)
{
    const std::optional<GameLocation> value = locationFromIndex(location);
    if (!_open || !value) {
        return;
    }
    // Unspecified is toggled like the others: choosing it does not clear the rest, nor the other
    // way round.
    toggle(_selectedLocations, *value);
    _refresh();
}

void SceneBuilderModalState::toggleIconPicker()
{
    // Opens only for custom scenes. The picker and the details share one place, so opening either
    // closes the other.
    if (!_open || !_isCustomSelected) {
        return;
    }
    _showIconPicker = !_showIconPicker;
    if (_showIconPicker) {
        _showDescriptionTags = false;
    }
    _refresh();
}

void SceneBuilderModalState::toggleDescriptionTags()
{
    if (!_open || !_isCustomSelected) {
        return;
    }
    _showDescriptionTags = !_showDescriptionTags;
    if (_showDescriptionTags) {
        _showIconPicker = false;
    }
    _refresh();
}

void SceneBuilderModalState::chooseIcon(int index)
{
    if (!_open || index < 0 || index >= iconCount()) {
        return;
    }
    _iconIndex = index;
    _showIconPicker = false;
    _refresh();
}

// Uses the name the scene was loaded under, not the text in the name field. A new scene has no
// stored name yet, so the switch does nothing for it.
void SceneBuilderModalState::setActive(bool active)
{
    if (!_open || !_selectedScene || !_store) {
        return;
    }
    // The switch and the list follow when the store tells of the change.
    startDetached(_store->setSceneActive(_selectedScene->name, active));
}

void SceneBuilderModalState::addTag(const QString& text)
{
    // Trimmed before the comparison, so " dark " is refused when "dark" is there. The comparison
    // minds case: "Dark" would be added as another tag.
    const QString tag = text.trimmed();
    if (!_open || tag.isEmpty() || _tags.contains(tag)) {
        return;
    }
    _tags << tag;
    _refresh();
}

void SceneBuilderModalState::removeTag(int index)
{
    if (!_open || index < 0 || index >= _tags.size()) {
        return;
    }
    // Removes by value and takes out a single entry, the first one equal to the tag at this index.
    _tags.removeOne(_tags.at(index));
    _refresh();
}

// For presets only. It brings back the built-in moods and locations in the editor and writes
// nothing to the store; without a built-in version, the selection stays as it is.
void SceneBuilderModalState::resetToDefault()
{
    if (!_open || !_selectedScene || _isCustomSelected || !_store) {
        return;
    }
    const std::optional<Scene> builtIn = _store->getBuiltInPreset(_selectedScene->name);
    if (!builtIn) {
        return;
    }
    // The loaded sets stay those of the override, so saving stores the built-in values.
    _selectedMoods = orderedSet(builtIn->moods);
    _selectedLocations = orderedSet(builtIn->locations);
    _refresh();
}

// ---- what the panes show

bool SceneBuilderModalState::deleteEnabled() const
{
    // Goes by the loaded scene's name, so typing another name does not disable deletion, while a
    // new scene cannot be deleted.
    return _selectedScene && _isCustomName(_selectedScene->name);
}

QVariant SceneBuilderModalState::iconGlyph() const
{
    // A custom scene shows the icon as edited, before it is saved. The index is clamped because a
    // loaded scene may carry one outside the list.
    if (_isCustomSelected) {
        return IconFont::glyphOrNull(sceneIconList()[static_cast<std::size_t>(clampedIcon(_iconIndex))]);
    }
    if (!_selectedScene) {
        return IconFont::glyphOrNull(sceneIconList().front());
    }
    return IconFont::glyphOrNull(iconForScene(*_selectedScene));
}

// An empty name counts as no clash. Presets and custom scenes are both searched, so a new scene
// cannot quietly share a preset's name without the flag being raised.
bool SceneBuilderModalState::nameClash() const
{
    if (!_isCustomSelected) {
        return false;
    }
    const QString name = nameForSaveAsNew();
    return !name.isEmpty() && _nameExists(name);
}

bool SceneBuilderModalState::sceneActive() const
{
    return _selectedScene && _store && _store->isSceneActive(_selectedScene->name);
}

QString SceneBuilderModalState::pane() const
{
    // Asked first, so the icons win should both be open.
    if (iconBoxOpen()) {
        return QStringLiteral("icons");
    }
    if (detailsOpen()) {
        return QStringLiteral("details");
    }
    return QStringLiteral("columns");
}

int SceneBuilderModalState::iconCount()
{
    return static_cast<int>(sceneIconList().size());
}

int SceneBuilderModalState::pickedIcon() const
{
    // Not clamped, unlike iconGlyph: with 10 icons, a stored index of 12 gives -1 here, marking
    // none as picked, while the glyph shown is the last one.
    return _iconIndex >= 0 && _iconIndex < iconCount() ? static_cast<int>(_iconIndex) : -1;
}

// A supplied catalogue function takes precedence; otherwise the data comes from the state's
// bridge, and only while the builder is open. The count follows the edited selections, not the
// stored scene.
std::pair<int, int> SceneBuilderModalState::_counts() const
{
    SceneBuilderCatalogue catalogue;
    if (_services.catalogue) {
        catalogue = _services.catalogue();
    } else if (const ForegroundTaskService* bridge = _open ? _state().bridge() : nullptr) {
        // An absent part stays null, and the check below then gives two zeros instead of a partial
        // count.
        catalogue.ambiance = bridge->ambiance ? &*bridge->ambiance : nullptr;
        catalogue.songs = bridge->songs ? &*bridge->songs : nullptr;
    }
    if (!catalogue.ambiance || !catalogue.songs) {
        return {0, 0};
    }
    return countSceneAssets(*catalogue.ambiance, _selectedLocations, _selectedMoods, *catalogue.songs);
}

// ---- redrawing

void SceneBuilderModalState::_refresh()
{
    // The lists are rebuilt before the signal, so its receivers read rows that fit the new fields.
    _rebuildLists();
    Q_EMIT builderChanged();
}

void SceneBuilderModalState::_rebuildLists()
{
    std::vector<SceneBuilderRow> rows;
    // Filled again in step with the scene rows below, whose values are indices into it.
    _listedScenes.clear();
    if (!_isPresetsTab) {
        rows.push_back({QStringLiteral("new"), QStringLiteral("new"), QStringLiteral("New"), namedGlyph("plus"), newScene(),
            -1});
    }
    const std::vector<Scene> listed = _isPresetsTab ? _builderPresets() : _customScenes();
    // Two passes put the active scenes before the inactive ones and keep the store's order within
    // each group. A heading is added with the first scene of its group, so an empty group has
    // none.
    for (const bool active : {true, false}) {
        bool headed = false;
        for (const Scene& scene : listed) {
            if ((_store && _store->isSceneActive(scene.name)) != active) {
                continue;
            }
            if (!headed) {
                const QString heading = active ? QStringLiteral("Active") : QStringLiteral("Inactive");
                rows.push_back({QStringLiteral("heading:") + heading, QStringLiteral("heading"), heading,
                    QVariant::fromValue(nullptr), false, -1});
                headed = true;
            }
            // Whole scenes are compared first. The name then keeps a custom row marked after the
            // store has reloaded it with other content, and also marks a row whose name is typed
            // into the field.
            const bool selected =
                (_selectedScene && scene == *_selectedScene) || (_isCustomSelected && scene.name == _sceneName);
            const int place = static_cast<int>(_listedScenes.size());
            // Custom scenes may share a name: the key counts the earlier ones.
            const auto earlier = std::count_if(_listedScenes.begin(), _listedScenes.end(),
                [&scene](const Scene& s) { return s.name == scene.name; });
            // Two custom scenes called "Cave" get the keys "scene:0:Cave" and "scene:1:Cave". The
            // name is appended after arg() has run, so a "%1" inside it stays untouched.
            rows.push_back({QStringLiteral("scene:%1:").arg(earlier) + scene.name, QStringLiteral("scene"), scene.name,
                IconFont::glyphOrNull(iconForScene(scene)), selected, place});
            _listedScenes.push_back(scene);
        }
    }
    _sceneList.setRows(std::move(rows));

    std::vector<SceneBuilderRow> moods;
    for (GameMood mood : selectedFirst(builderMoods(), _selectedMoods)) {
        const QString label = moodName(mood);
        // The last field is the number that toggleMood turns back into a mood when the row is
        // tapped.
        moods.push_back({label, QStringLiteral("mood"), label, IconFont::glyphOrNull(iconForLabel(label)),
            contains(_selectedMoods, mood), moodIndex(mood)});
    }
    _moodList.setRows(std::move(moods));

    std::vector<SceneBuilderRow> locations;
    for (GameLocation location : selectedFirst(builderLocations(), _selectedLocations)) {
        const QString label = locationDisplayName(location);
        // Here the last field is the number toggleLocation expects, and the label doubles as the
        // row's key.
        locations.push_back({label, QStringLiteral("location"), label, IconFont::glyphOrNull(iconForLabel(label)),
            contains(_selectedLocations, location), locationIndex(location)});
    }
    _locationList.setRows(std::move(locations));
}

} // namespace lumro
