// The settings panel's logic (SettingsPanel.qml lays it out): which tabs the user gets, the
// mood and location tiles grouped into those the current scene allows and the others, the
// scene pills split into custom and preset scenes, and the marks of a mood or location the
// user asked the room for and the room has not reported back yet.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "app/platform/subscription.h"
#include "app/row_list_model.h"

namespace lumro {

class AppState;
class RoomService;
class ScenesProvider;

// What a settings panel reaches; each unset one takes the process's own.
struct SettingsPanelServices {
    AppState* state = nullptr;        // AppState::instance()
    RoomService* rooms = nullptr;     // RoomService::instance()
    ScenesProvider* scenes = nullptr; // the provider tree's; without a tree only "No Scene" is offered

    // What a panel made by QML uses (tests, the page viewer).
    static void install(SettingsPanelServices services);
    [[nodiscard]] static SettingsPanelServices installed();
};

// One tile or pill of a tab.
struct ChoiceRow {
    int value = 0; // the mood or location index; for a scene its place in the active list
    QString label;
    QVariant icon; // a glyph map, or null
    bool selected = false;
    bool pending = false;

    bool operator==(const ChoiceRow&) const = default;
};

// The tiles or pills of one group, in their order.
class ChoiceListModel : public RowListModel<ChoiceRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The settings panel hands out its groups")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { ValueRole = Qt::UserRole, LabelRole, IconRole, SelectedRole, PendingRole };

    explicit ChoiceListModel(QObject* parent = nullptr)
        : RowListModel({{ValueRole, "value", &ChoiceRow::value}, {LabelRole, "label", &ChoiceRow::label},
                           {IconRole, "icon", &ChoiceRow::icon}, {SelectedRole, "selected", &ChoiceRow::selected},
                           {PendingRole, "pending", &ChoiceRow::pending}},
            parent)
    {
    }

    [[nodiscard]] int count() const { return rowCount(); }

    // The same values in the same order: only the changed rows are told (a spinning tile
    // keeps its delegate); otherwise the list is rebuilt.
    void setRows(std::vector<ChoiceRow> rows);

Q_SIGNALS:
    void countChanged();
};

class SettingsPanelState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Not in a room, or hosting it, or the room grants collaborative control.
    Q_PROPERTY(bool canControlRoom READ canControlRoom NOTIFY canControlRoomChanged)
    // The tab set: a new key makes a new tab controller, which starts on its first tab.
    Q_PROPERTY(QString tabsKey READ tabsKey NOTIFY canControlRoomChanged)
    Q_PROPERTY(QStringList tabs READ tabs NOTIFY canControlRoomChanged)
    Q_PROPERTY(ChoiceListModel* inSceneMoods READ inSceneMoods CONSTANT)
    Q_PROPERTY(ChoiceListModel* otherMoods READ otherMoods CONSTANT)
    Q_PROPERTY(ChoiceListModel* inSceneLocations READ inSceneLocations CONSTANT)
    Q_PROPERTY(ChoiceListModel* otherLocations READ otherLocations CONSTANT)
    Q_PROPERTY(ChoiceListModel* customScenes READ customScenes CONSTANT)
    Q_PROPERTY(ChoiceListModel* otherScenes READ otherScenes CONSTANT)
    // "Preset Scenes" beside custom scenes, else "All Scenes".
    Q_PROPERTY(QString otherScenesHeading READ otherScenesHeading NOTIFY scenesChanged)

public:
    // The moods and locations offered, in their order (InitiativeCheck, Unknown and Null
    // never are).
    static const std::array<GameMood, 6> kOfferedMoods;
    static const std::array<GameLocation, 23> kOfferedLocations;

    // Made by QML: the installed services.
    explicit SettingsPanelState(QObject* parent = nullptr);
    explicit SettingsPanelState(SettingsPanelServices services, QObject* parent = nullptr);
    ~SettingsPanelState() override;

    [[nodiscard]] bool canControlRoom() const;
    [[nodiscard]] QString tabsKey() const;
    [[nodiscard]] QStringList tabs() const;
    [[nodiscard]] ChoiceListModel* inSceneMoods() { return &_inSceneMoods; }
    [[nodiscard]] ChoiceListModel* otherMoods() { return &_otherMoods; }
    [[nodiscard]] ChoiceListModel* inSceneLocations() { return &_inSceneLocations; }
    [[nodiscard]] ChoiceListModel* otherLocations() { return &_otherLocations; }
    [[nodiscard]] ChoiceListModel* customScenes() { return &_customScenes; }
    [[nodiscard]] ChoiceListModel* otherScenes() { return &_otherScenes; }
    [[nodiscard]] QString otherScenesHeading() const;
    [[nodiscard]] const std::optional<GameMood>& pendingMood() const { return _pendingMood; }
    [[nodiscard]] const std::optional<GameLocation>& pendingLocation() const { return _pendingLocation; }

    // (in-scene, others), each in the offered order; a scene without a list of its own puts
    // everything among the others.
    [[nodiscard]] static std::pair<std::vector<GameMood>, std::vector<GameMood>> moodGroupsForScene(const Scene& scene);
    [[nodiscard]] static std::pair<std::vector<GameLocation>, std::vector<GameLocation>>
    locationGroupsForScene(const Scene& scene);

    // A tile's tap, by the mood's or location's index. In a room with control the choice is
    // asked of the room and marked pending until the room reports it.
    Q_INVOKABLE void tapMood(int mood);
    Q_INVOKABLE void tapLocation(int location);
    // A pill's tap, by its row value (its place in the active list).
    Q_INVOKABLE void tapScene(int activeIndex);

Q_SIGNALS:
    void canControlRoomChanged();
    void scenesChanged();

private:
    [[nodiscard]] bool _inRoom() const;
    [[nodiscard]] Scene _currentScene() const;
    void _onControlChanged();
    void _rebuildMoods();
    void _rebuildLocations();
    void _rebuildScenes();

    SettingsPanelServices _services;
    AppState& _state;
    RoomService& _rooms;
    ScenesProvider* _scenes;
    ChoiceListModel _inSceneMoods;
    ChoiceListModel _otherMoods;
    ChoiceListModel _inSceneLocations;
    ChoiceListModel _otherLocations;
    ChoiceListModel _customScenes;
    ChoiceListModel _otherScenes;
    // The active scenes the pills show, in the list's order.
    std::vector<Scene> _activeScenes;
    bool _hasCustomGroup = false;
    bool _canControl = true;
    bool _controlCheckQueued = false;
    std::optional<GameMood> _pendingMood;
    std::optional<GameLocation> _pendingLocation;
    std::vector<Subscription> _subscriptions;
};

} // namespace lumro
