// The scene builder's logic (SceneBuilderModal.qml lays it out): the PRESETS and CUSTOM tabs,
// the scene list with "New" and "Delete", the editor of one scene (name, icon, moods,
// locations, description, tags, the active mark), the counts of fitting tracks and ambience
// loops, "Reset to Default", and the two save actions. Edits stay here until a save; the
// active mark is stored at once. The state lives from the dialog's opening to its closing:
// what a save or a delete does after its wait touches the dialog only while the same opening
// is still on screen.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/models/ambiance.h"
#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "app/models/song.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/subscription.h"
#include "app/row_list_model.h"

namespace lumro {

class AppState;
class ScenesProvider;

// The catalogue the counts are taken from; a list that is null counts as not loaded.
struct SceneBuilderCatalogue {
    const std::vector<Ambiance>* ambiance = nullptr;
    const std::vector<Song>* songs = nullptr;
};

// What the builder reaches; each unset one takes the app's own, looked up when the dialog
// opens. Without a scene store (no provider tree) the lists are empty and nothing is saved.
struct SceneBuilderServices {
    ScenesProvider* scenes = nullptr; // the provider tree's store
    AppState* state = nullptr;        // AppState::instance()
    // unset: the catalogue the app state's bridge read at its start
    std::function<SceneBuilderCatalogue()> catalogue;

    // What a builder made by QML uses (tests, the page viewer).
    static void install(SceneBuilderServices services);
    [[nodiscard]] static SceneBuilderServices installed();
};

// One row of the builder's lists: a scene pill, the "New" entry or a group heading in the
// scene list; a mood or location pill in the columns.
struct SceneBuilderRow {
    QString key;  // the row's identity across rebuilds
    QString kind; // "scene", "new", "heading", "mood", "location"
    QString label;
    QVariant icon; // a glyph map, or null
    bool selected = false;
    int value = -1; // scene: its place among the listed scenes; mood, location: the index

    bool operator==(const SceneBuilderRow&) const = default;
};

class SceneBuilderListModel : public RowListModel<SceneBuilderRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The scene builder hands out its lists")

public:
    enum Role { KindRole = Qt::UserRole + 1, LabelRole, IconRole, SelectedRole, ValueRole };

    explicit SceneBuilderListModel(QObject* parent = nullptr)
        : RowListModel({{KindRole, "kind", &SceneBuilderRow::kind}, {LabelRole, "label", &SceneBuilderRow::label},
                           {IconRole, "icon", &SceneBuilderRow::icon},
                           {SelectedRole, "selected", &SceneBuilderRow::selected},
                           {ValueRole, "value", &SceneBuilderRow::value}},
            parent)
    {
    }

    // The same rows in another order are moved (their delegates stay, so a pill's colour
    // can turn); changed rows are told; any other change rebuilds the list.
    void setRows(std::vector<SceneBuilderRow> rows) { updateRows(std::move(rows), &SceneBuilderRow::key, Reorder::move); }
};

class SceneBuilderModalState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool presetsTab READ presetsTab NOTIFY builderChanged)
    // The selection, or the new scene being set up, is custom: the green mode.
    Q_PROPERTY(bool customSelected READ customSelected NOTIFY builderChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY builderChanged)
    Q_PROPERTY(bool newScene READ newScene NOTIFY builderChanged)
    // The scene list of the tab shown, the "New" entry and the group headings included.
    Q_PROPERTY(SceneBuilderListModel* scenes READ sceneList CONSTANT)
    Q_PROPERTY(SceneBuilderListModel* moods READ moodList CONSTANT)
    Q_PROPERTY(SceneBuilderListModel* locations READ locationList CONSTANT)
    Q_PROPERTY(bool deleteEnabled READ deleteEnabled NOTIFY builderChanged)

    // The top row of the editor.
    Q_PROPERTY(QVariant iconGlyph READ iconGlyph NOTIFY builderChanged)
    Q_PROPERTY(bool iconBoxOpen READ iconBoxOpen NOTIFY builderChanged)
    Q_PROPERTY(QString sceneName READ sceneName WRITE setSceneName NOTIFY builderChanged)
    Q_PROPERTY(bool nameClash READ nameClash NOTIFY builderChanged)
    Q_PROPERTY(bool detailsOpen READ detailsOpen NOTIFY builderChanged)
    Q_PROPERTY(bool sceneActive READ sceneActive NOTIFY builderChanged)
    // What fills the pane under the top row: "icons", "details" or "columns".
    Q_PROPERTY(QString pane READ pane NOTIFY builderChanged)
    Q_PROPERTY(int iconCount READ iconCount CONSTANT)
    // The picker's marked icon; -1 when the icon index is outside the list.
    Q_PROPERTY(int pickedIcon READ pickedIcon NOTIFY builderChanged)
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY builderChanged)
    Q_PROPERTY(QStringList tags READ tags NOTIFY builderChanged)

    // The counts pane.
    Q_PROPERTY(int trackCount READ trackCount NOTIFY builderChanged)
    Q_PROPERTY(int ambienceCount READ ambienceCount NOTIFY builderChanged)
    Q_PROPERTY(bool resetShown READ resetShown NOTIFY builderChanged)

    // The actions.
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY builderChanged)
    Q_PROPERTY(bool saveAsNewEnabled READ saveAsNewEnabled NOTIFY builderChanged)
    Q_PROPERTY(QString saveAsNewTooltip READ saveAsNewTooltip NOTIFY builderChanged)

public:
    static inline const QString kNameTaken = QStringLiteral("A scene with this name already exists");

    explicit SceneBuilderModalState(QObject* parent = nullptr);
    explicit SceneBuilderModalState(SceneBuilderServices services, QObject* parent = nullptr);
    ~SceneBuilderModalState() override;

    // The moods the columns offer, and the locations: "Unspecified" first, then the others
    // but "Null" by value name.
    [[nodiscard]] static const std::vector<GameMood>& builderMoods();
    [[nodiscard]] static const std::vector<GameLocation>& builderLocations();

    [[nodiscard]] bool presetsTab() const { return _isPresetsTab; }
    [[nodiscard]] bool customSelected() const { return _isCustomSelected; }
    [[nodiscard]] bool hasSelection() const { return _selectedScene.has_value(); }
    [[nodiscard]] bool newScene() const { return _isCustomSelected && !_selectedScene; }
    [[nodiscard]] SceneBuilderListModel* sceneList() { return &_sceneList; }
    [[nodiscard]] SceneBuilderListModel* moodList() { return &_moodList; }
    [[nodiscard]] SceneBuilderListModel* locationList() { return &_locationList; }
    [[nodiscard]] bool deleteEnabled() const;
    [[nodiscard]] QVariant iconGlyph() const;
    [[nodiscard]] bool iconBoxOpen() const { return _isCustomSelected && _showIconPicker; }
    [[nodiscard]] QString sceneName() const { return _sceneName; }
    [[nodiscard]] bool nameClash() const;
    [[nodiscard]] bool detailsOpen() const { return _isCustomSelected && _showDescriptionTags; }
    [[nodiscard]] bool sceneActive() const;
    [[nodiscard]] QString pane() const;
    [[nodiscard]] static int iconCount();
    [[nodiscard]] int pickedIcon() const;
    [[nodiscard]] QString description() const { return _description; }
    [[nodiscard]] QStringList tags() const { return _tags; }
    [[nodiscard]] int trackCount() const { return _counts().second; }
    [[nodiscard]] int ambienceCount() const { return _counts().first; }
    [[nodiscard]] bool resetShown() const { return _selectedScene && !_isCustomSelected; }
    [[nodiscard]] bool saveEnabled() const;
    [[nodiscard]] bool saveAsNewEnabled() const;
    [[nodiscard]] QString saveAsNewTooltip() const;

    [[nodiscard]] const std::optional<Scene>& selectedScene() const { return _selectedScene; }
    [[nodiscard]] const std::vector<GameMood>& selectedMoods() const { return _selectedMoods; }
    [[nodiscard]] const std::vector<GameLocation>& selectedLocations() const { return _selectedLocations; }
    [[nodiscard]] qint64 iconIndex() const { return _iconIndex; }
    // The name "Save as New Scene" would use.
    [[nodiscard]] QString nameForSaveAsNew() const;

    // The name as typed, untrimmed.
    void setSceneName(const QString& name);
    void setDescription(const QString& text);

    // The dialog opens: a fresh state, the first selection from the current scene.
    Q_INVOKABLE void begin();
    // The dialog closed: unsaved edits are dropped, and what is still under way changes
    // nothing here any more.
    Q_INVOKABLE void end();

    Q_INVOKABLE void switchToPresetsTab();
    Q_INVOKABLE void switchToCustomTab();
    // A tap on a row of the scene list ("New" or a scene).
    Q_INVOKABLE void selectRow(int row);
    Q_INVOKABLE void toggleMood(int mood);
    Q_INVOKABLE void toggleLocation(int location);
    Q_INVOKABLE void toggleIconPicker();
    Q_INVOKABLE void toggleDescriptionTags();
    Q_INVOKABLE void chooseIcon(int index);
    // Stores the selected scene's active mark at once.
    Q_INVOKABLE void setActive(bool active);
    // The tag dialog's text: added trimmed, when non-empty and not yet among the tags.
    Q_INVOKABLE void addTag(const QString& text);
    Q_INVOKABLE void removeTag(int index);
    Q_INVOKABLE void resetToDefault();
    Q_INVOKABLE void deleteSelected();
    Q_INVOKABLE void saveScene();
    Q_INVOKABLE void saveAsNewScene();

    // Tasks behind the actions (tests await them); they do not test the buttons' rules.
    Task<> deleteTask();
    Task<> saveSceneTask();
    Task<> saveAsNewTask();

Q_SIGNALS:
    void builderChanged();

private:
    void _reset();
    void _ensureInitialSelection();
    void _load(const Scene& scene);
    void _startNewScene();
    void _selectPreset(const Scene& scene);
    void _switchToPresetsTab(const std::optional<QString>& sceneName);
    void _switchToCustomTab(const std::optional<QString>& sceneName);
    void _onStoreChanged();
    void _refresh();
    void _rebuildLists();

    [[nodiscard]] AppState& _state() const;
    [[nodiscard]] Scene _currentScene() const;
    [[nodiscard]] std::vector<Scene> _builderPresets() const;
    [[nodiscard]] std::vector<Scene> _customScenes() const;
    [[nodiscard]] bool _isCustomName(const QString& name) const;
    [[nodiscard]] bool _nameExists(const QString& name) const;
    [[nodiscard]] bool _hasPresetChanges() const;
    [[nodiscard]] bool _hasCustomChanges() const;
    [[nodiscard]] std::pair<int, int> _counts() const;
    // The opening a save or delete started in is still on screen.
    [[nodiscard]] bool _stillOpen(int opening) const;

    SceneBuilderServices _services;
    ScenesProvider* _store = nullptr;
    Subscription _storeSubscription;
    bool _open = false;
    // Each opening and closing starts a new one; a save of an older one leaves the dialog alone.
    int _opening = 0;

    bool _isPresetsTab = true;
    std::optional<Scene> _selectedScene;
    std::vector<GameMood> _selectedMoods; // insertion-ordered sets
    std::vector<GameLocation> _selectedLocations;
    std::vector<GameMood> _loadedMoods;
    std::vector<GameLocation> _loadedLocations;
    bool _isCustomSelected = false;
    QString _sceneName;
    bool _initialSelectionDone = false;
    bool _showIconPicker = false;
    bool _showDescriptionTags = false;
    qint64 _iconIndex = 0;
    QString _description;
    QStringList _tags;

    // The scenes the list shows, in the order of its rows.
    std::vector<Scene> _listedScenes;
    SceneBuilderListModel _sceneList;
    SceneBuilderListModel _moodList;
    SceneBuilderListModel _locationList;
    AliveToken _alive;
};

} // namespace lumro
