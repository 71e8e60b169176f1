/*
 * Turns app, room and scene values into the rows the panel draws, and taps into changes of mood,
 * location or scene. Listeners set up in the constructor rebuild whole groups from the current
 * values instead of patching rows. Mood and location tiles are grouped by the current scene's
 * allowed lists; scene pills carry an index into _activeScenes, which is replaced together with
 * them. A tap in a room with control leaves a pending mark that the matching report clears.
 * Changes of the room flags are gathered into one microtask before the tab set follows.
 */
#include "app/widgets/settings_panel.h"

#include <algorithm>

#include <QPointer>

#include "app/app_providers.h"
#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/providers/scenes_provider.h"
#include "app/services/room_service.h"
#include "app/theme/icon_font.h"
#include "app/widgets/mood_location_icons.h"

namespace lumro {
namespace {

// Built on the first call, so it does not depend on static initialisation order. Until install()
// runs it holds three null pointers.
SettingsPanelServices& settingsPanelServices()
{
    static SettingsPanelServices services;
    return services;
}

// Null when there is no provider tree, so each use of _scenes has to check it.
ScenesProvider* treeScenes()
{
    AppProviders* providers = AppProviders::instance();
    return providers ? &providers->scenesProvider() : nullptr;
}

// Walks the offered values, not the allowed ones, so both groups keep the offered order and an
// allowed value that is not offered yields no tile. Offered {A, B, C} with allowed {C, A} gives
// ({A, C}, {B}). A missing list and an empty one both put everything in the second group.
template <class T, std::size_t N>
std::pair<std::vector<T>, std::vector<T>> splitOffered(const std::array<T, N>& offered,
    const std::optional<std::vector<T>>& allowed)
{
    std::pair<std::vector<T>, std::vector<T>> groups;
    for (const T value : offered) {
        const bool inScene = allowed && std::find(allowed->begin(), allowed->end(), value) != allowed->end();
        (inScene ? groups.first : groups.second).push_back(value);
    }
    return groups;
}

} // namespace

// Replaces the whole set for panels made later; an existing panel keeps the services it resolved
// in its constructor. Only pointers are stored, so the services must outlive the panels using
// them.
void SettingsPanelServices::install(SettingsPanelServices services)
{
    settingsPanelServices() = services;
}

SettingsPanelServices SettingsPanelServices::installed()
{
    return settingsPanelServices();
}

// ---- ChoiceListModel

void ChoiceListModel::setRows(std::vector<ChoiceRow> rows)
{
    const int before = count();
    // Value and label identify a row. A change of selected or pending alone leaves these pairs
    // equal, which is what lets a tile keep its delegate.
    updateRows(std::move(rows), [](const ChoiceRow& row) { return std::pair(row.value, row.label); });
    if (count() != before) {
        Q_EMIT countChanged();
    }
}

// ---- SettingsPanelState

const std::array<GameMood, 6> SettingsPanelState::kOfferedMoods{GameMood::Casual, GameMood::Fighting, GameMood::Action,
    GameMood::Ominous, GameMood::Whimsical, GameMood::Lamenting};

// The array order is the tile order. The size is part of the type: fewer than 23 names would still
// compile and fill the tail with the enum's zero value, so change both together, here and in the
// header.
const std::array<GameLocation, 23> SettingsPanelState::kOfferedLocations{GameLocation::Beach, GameLocation::Campfire,
    GameLocation::Cave, GameLocation::City, GameLocation::Countryside, GameLocation::Desert, GameLocation::Dungeon,
    GameLocation::Forest, GameLocation::Infernal, GameLocation::Jungle, GameLocation::MagicWild, GameLocation::Manor,
    GameLocation::Mountain, GameLocation::Ocean, GameLocation::Shadow, GameLocation::Shop, GameLocation::Swamp,
    GameLocation::Tavern, GameLocation::Temple, GameLocation::Tundra, GameLocation::Unspecified, GameLocation::Void,
    GameLocation::Volcano};

SettingsPanelState::SettingsPanelState(QObject* parent) : SettingsPanelState(SettingsPanelServices::installed(), parent) {}

// Each service is resolved once, here. _scenes may stay null even after the fallback, unlike the
// two references.
SettingsPanelState::SettingsPanelState(SettingsPanelServices services, QObject* parent)
    : QObject(parent), _services(services), _state(services.state ? *services.state : AppState::instance()),
      _rooms(services.rooms ? *services.rooms : RoomService::instance()),
      _scenes(services.scenes ? services.scenes : treeScenes())
{
    // Seeded from the flags as they stand, so the first queued check signals only a real change.
    _canControl = canControlRoom();
    for (Observable<bool>* flag : {&_rooms.isInRoomNotifier, &_rooms.isHostNotifier, &_rooms.collaborativeControlNotifier}) {
        // The callbacks capture this and touch the models. _subscriptions is the last member
        // declared, so it is destroyed before them.
        _subscriptions.push_back(flag->listen([this](bool) { _onControlChanged(); }));
    }
    _subscriptions.push_back(_state.moodNotifier.listen([this](GameMood mood) {
        // Only the awaited mood clears the mark: with Action pending, a report of Casual leaves it
        // and a report of Action removes it. Without the reset the mark would reappear once the
        // mood moved on from Action.
        if (_pendingMood == mood) {
            _pendingMood.reset();
        }
        _rebuildMoods();
    }));
    _subscriptions.push_back(_state.locationNotifier.listen([this](GameLocation location) {
        if (_pendingLocation == location) {
            _pendingLocation.reset();
        }
        _rebuildLocations();
    }));
    // The scene decides which moods and locations are allowed, so their groups are rebuilt along
    // with the pills.
    _subscriptions.push_back(_state.sceneNotifier.listen([this](const Scene&) {
        _rebuildMoods();
        _rebuildLocations();
        _rebuildScenes();
    }));
    if (_scenes) {
        _subscriptions.push_back(_scenes->addListener([this] {
            _rebuildMoods();
            _rebuildLocations();
            _rebuildScenes();
        }));
    }
    // Fills the groups from the current values without waiting for a first report.
    _rebuildMoods();
    _rebuildLocations();
    _rebuildScenes();
    startDetached(_state.loadSelectedMicrophone());
}

SettingsPanelState::~SettingsPanelState() = default;

bool SettingsPanelState::_inRoom() const
{
    return _rooms.isInRoomNotifier.value();
}

bool SettingsPanelState::canControlRoom() const
{
    // Computed from the live flags, while tabs() and tabsKey() use _canControl, which changes only
    // just before the signal. A guest in a room with collaborative control gets !true || false ||
    // true, so true.
    return !_inRoom() || _rooms.isHostNotifier.value() || _rooms.collaborativeControlNotifier.value();
}

QString SettingsPanelState::tabsKey() const
{
    return _canControl ? QStringLiteral("settings_tabs_full") : QStringLiteral("settings_tabs_guest");
}

QStringList SettingsPanelState::tabs() const
{
    if (_canControl) {
        return {QStringLiteral("Mood"), QStringLiteral("Location"), QStringLiteral("Scene"), QStringLiteral("Room"),
            QStringLiteral("Settings")};
    }
    return {QStringLiteral("Room"), QStringLiteral("Settings")};
}

QString SettingsPanelState::otherScenesHeading() const
{
    return _hasCustomGroup ? QStringLiteral("Preset Scenes") : QStringLiteral("All Scenes");
}

void SettingsPanelState::_onControlChanged()
{
    // The room moves its values one after another (a new room: in it, then host); the tab
    // set follows where they end, after the current step, so a passing combination of them
    // makes no tab controller of its own.
    if (_controlCheckQueued) {
        // The queued check reads the flags when it runs, so it covers this change too.
        return;
    }
    _controlCheckQueued = true;
    // The panel can be destroyed before the microtask runs; QPointer then reads as null.
    scheduleMicrotask([self = QPointer<SettingsPanelState>(this)] {
        if (!self) {
            return;
        }
        // Cleared before the signal, so a flag changed by one of its receivers queues a new check.
        self->_controlCheckQueued = false;
        const bool can = self->canControlRoom();
        // Entering a room as host may take control from true to false and back to true; the check
        // sees only the last value and stays silent.
        if (can == self->_canControl) {
            return;
        }
        self->_canControl = can;
        Q_EMIT self->canControlRoomChanged();
    });
}

Scene SettingsPanelState::_currentScene() const
{
    // Looked up by name, so the allowed lists come from the provider's record, not from the copy
    // in the notifier.
    const QString& name = _state.sceneNotifier.value().name;
    return _scenes ? _scenes->getScene(name) : Scene::noScene();
}

std::pair<std::vector<GameMood>, std::vector<GameMood>> SettingsPanelState::moodGroupsForScene(const Scene& scene)
{
    return splitOffered(kOfferedMoods, scene.moods);
}

std::pair<std::vector<GameLocation>, std::vector<GameLocation>>
SettingsPanelState::locationGroupsForScene(const Scene& scene)
{
    return splitOffered(kOfferedLocations, scene.locations);
}

void SettingsPanelState::_rebuildMoods()
{
    const GameMood current = _state.moodNotifier.value();
    const auto rows = [&](const std::vector<GameMood>& moods) {
        std::vector<ChoiceRow> out;
        for (const GameMood mood : moods) {
            // A tile is never both selected and pending: the current mood counts as arrived even
            // if its mark is still set.
            out.push_back(ChoiceRow{moodIndex(mood), moodTileLabel(mood), QVariant(), mood == current,
                _pendingMood == mood && mood != current});
        }
        return out;
    };
    const auto [inScene, others] = moodGroupsForScene(_currentScene());
    _inSceneMoods.setRows(rows(inScene));
    _otherMoods.setRows(rows(others));
}

void SettingsPanelState::_rebuildLocations()
{
    const GameLocation current = _state.locationNotifier.value();
    const auto rows = [&](const std::vector<GameLocation>& locations) {
        std::vector<ChoiceRow> out;
        for (const GameLocation location : locations) {
            out.push_back(ChoiceRow{locationIndex(location), locationTileLabel(location), QVariant(), location == current,
                _pendingLocation == location && location != current});
        }
        return out;
    };
    const auto [inScene, others] = locationGroupsForScene(_currentScene());
    _inSceneLocations.setRows(rows(inScene));
    _otherLocations.setRows(rows(others));
}

void SettingsPanelState::_rebuildScenes()
{
    // Replaced before the rows are, so a row value handed out below indexes this same list.
    _activeScenes = _scenes ? _scenes->activeScenes() : std::vector<Scene>{Scene::noScene()};
    QStringList customNames;
    if (_scenes) {
        for (const Scene& scene : _scenes->customScenes()) {
            customNames << scene.name;
        }
    }
    const QString& currentName = _state.sceneNotifier.value().name;
    std::vector<ChoiceRow> custom;
    std::vector<ChoiceRow> others;
    for (std::size_t i = 0; i < _activeScenes.size(); ++i) {
        const QString& name = _activeScenes[i].name;
        const Scene named = _scenes ? _scenes->getScene(name) : Scene::noScene();
        // The value is the place in the whole active list, not in the group: for active scenes A,
        // B, C with only B custom, B gets 1 and the others get 0 and 2.
        ChoiceRow row{static_cast<int>(i), name, IconFont::glyphOrNull(iconForScene(named)), name == currentName, false};
        (customNames.contains(name) ? custom : others).push_back(std::move(row));
    }
    const bool hadCustomGroup = _hasCustomGroup;
    _hasCustomGroup = !custom.empty();
    _customScenes.setRows(std::move(custom));
    _otherScenes.setRows(std::move(others));
    // The heading depends only on whether a custom group exists. The signal comes after both lists
    // are set, so a receiver reads rows that match it.
    if (hadCustomGroup != _hasCustomGroup) {
        Q_EMIT scenesChanged();
    }
}

void SettingsPanelState::tapMood(int mood)
{
    const std::optional<GameMood> chosen = moodFromIndex(mood);
    if (!chosen) {
        return;
    }
    if (_inRoom() && canControlRoom()) {
        // The current mood is not asked for again, so it never turns into a stale mark.
        if (*chosen != _state.moodNotifier.value()) {
            // Marked before the room is asked, so a report arriving during that call finds the
            // mark and clears it.
            _pendingMood = *chosen;
            _rebuildMoods();
        }
        _state.setMoodForRoom(*chosen);
        return;
    }
    _state.setMood(*chosen);
}

void SettingsPanelState::tapLocation(int location)
{
    const std::optional<GameLocation> chosen = locationFromIndex(location);
    if (!chosen) {
        return;
    }
    if (_inRoom() && canControlRoom()) {
        // Marked under the same rule as in tapMood(): a location already current gets no mark, as
        // there is no change to wait for.
        if (*chosen != _state.locationNotifier.value()) {
            _pendingLocation = *chosen;
            _rebuildLocations();
        }
        _state.setLocationForRoom(*chosen);
        return;
    }
    _state.setLocation(*chosen);
}

void SettingsPanelState::tapScene(int activeIndex)
{
    if (activeIndex < 0 || activeIndex >= static_cast<int>(_activeScenes.size())) {
        return;
    }
    // A copy, because a scene report rebuilds _activeScenes and would leave a reference into it
    // dangling.
    const Scene scene = _activeScenes[static_cast<std::size_t>(activeIndex)];
    // Stays -1 without a provider or when no scene has this name.
    int index = -1;
    if (_scenes) {
        const std::vector<Scene> all = _scenes->allScenes();
        // setScene() gets the place among all scenes, which can differ from activeIndex: with all
        // X, Y, Z and active Y, Z, tapping 1 picks Z and passes 2. Of equal names the first
        // counts.
        const auto first = std::find_if(all.begin(), all.end(), [&](const Scene& s) { return s.name == scene.name; });
        if (first != all.end()) {
            index = static_cast<int>(first - all.begin());
        }
    }
    _state.setScene(scene, index);
}

} // namespace lumro
