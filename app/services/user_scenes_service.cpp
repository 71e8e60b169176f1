#include "app/services/user_scenes_service.h"

#include "app/models/scene_json.h"
#include "app/platform/cloud.h"
#include "app/platform/preferences.h"
#include "app/services/user_document_service.h"

namespace lumro {
namespace {

UserScenesService* g_instance = nullptr;

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

std::optional<Value> parseJsonText(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    return value::parse(text->toStdString());
}

// Local entries are usable for an account when that account wrote them, or when nobody
// signed in did (data from before any sign-in may move into the first account's document).
bool usableFor(const std::optional<QString>& entriesOwner, const std::optional<QString>& account)
{
    return !entriesOwner || entriesOwner == account;
}

void appendName(QStringList& names, QString name)
{
    if (!names.contains(name)) {
        names.push_back(std::move(name));
    }
}

} // namespace

const Scene* findOverride(const SceneOverrides& overrides, const QString& name)
{
    for (const auto& [key, scene] : overrides) {
        if (key == name) {
            return &scene;
        }
    }
    return nullptr;
}

void putOverride(SceneOverrides& overrides, const QString& name, Scene scene)
{
    for (auto& [key, existing] : overrides) {
        if (key == name) {
            existing = std::move(scene);
            return;
        }
    }
    overrides.emplace_back(name, std::move(scene));
}

Value customScenesToJson(const std::vector<Scene>& scenes)
{
    Value list = Value::array();
    for (const Scene& s : scenes) {
        list.push_back(sceneToJson(s));
    }
    return list;
}

Value overridesToJson(const SceneOverrides& overrides)
{
    Value map = Value::object();
    for (const auto& [name, scene] : overrides) {
        map[name.toStdString()] = sceneToJson(scene);
    }
    return map;
}

Value namesToJson(const QStringList& names)
{
    Value list = Value::array();
    for (const QString& n : names) {
        list.push_back(n.toStdString());
    }
    return list;
}

UserScenesService::UserScenesService(UserDocIdSource userDocId, AccountSource account)
    : _userDocId(std::move(userDocId)), _account(std::move(account))
{
    if (!_account) {
        _account = [] {
            const std::optional<CloudUser> user = cloud::auth().currentUser();
            return user ? std::optional<QString>(user->uid) : std::nullopt;
        };
    }
}

UserScenesService& UserScenesService::instance()
{
    if (!g_instance) {
        static UserScenesService service([] { return ensureUserDocumentAndGetDocId(); });
        g_instance = &service;
    }
    return *g_instance;
}

void UserScenesService::setInstance(UserScenesService* service)
{
    g_instance = service;
}

QString UserScenesService::documentPath(const QString& userDocId)
{
    return QStringLiteral("users/") + userDocId + QStringLiteral("/preferences/scenes");
}

Task<UserSceneData> UserScenesService::load()
{
    return _chain.run<UserSceneData>([this] { return _load(); });
}

Task<std::optional<QString>> UserScenesService::save(UserSceneData data)
{
    return _chain.run<std::optional<QString>>([this, data = std::move(data)] { return _save(data); });
}

Task<UserSceneData> UserScenesService::_load()
{
    // Read before the lookup, which takes the same signed-in user at its start.
    const std::optional<QString> account = _account();
    const std::optional<QString> id = co_await _userDocId();
    if (!id || !account) {
        LocalData local = _loadFromLocal();
        co_return usableFor(local.owner, std::nullopt) ? std::move(local.data) : UserSceneData{};
    }
    try {
        if (auto cloudData = co_await _loadFromFirestore(*id)) {
            cloudData->owner = account;
            co_return std::move(*cloudData);
        }
        LocalData local = _loadFromLocal();
        UserSceneData data = usableFor(local.owner, account) ? std::move(local.data) : UserSceneData{};
        data.owner = account;
        data.documentId = id;
        data.fromCloud = true; // the document is missing: writing it replaces nothing
        if (data.isEmpty()) {
            co_return data;
        }
        _logger.info(QStringLiteral("Migrating local scene data to Firestore for user ") + *id);
        co_await _saveToFirestore(*id, data);
        _setLocalOwner(account);
        co_return data;
    } catch (...) {
        _logger.warning(QStringLiteral("Failed to load from Firestore, falling back to local: ")
            + describeException(std::current_exception()));
    }
    LocalData local = _loadFromLocal();
    UserSceneData data = usableFor(local.owner, account) ? std::move(local.data) : UserSceneData{};
    data.owner = account;
    data.documentId = id;
    data.fromCloud = false;
    co_return data;
}

Task<std::optional<QString>> UserScenesService::_save(UserSceneData data)
{
    const std::optional<QString> account = _account();
    std::optional<QString> id;
    if (data.owner == account) {
        id = co_await _userDocId();
    }
    std::optional<QString> written;
    if (data.owner != account || _account() != account) {
        // Loaded for another account (or before a sign-in change): it belongs in no cloud
        // document of the account now signed in; this machine keeps it under its own owner.
        _logger.warning(QStringLiteral("Scene data of a previous sign-in was saved on this machine only"));
    } else if (!id || !account) {
        _logger.info(QStringLiteral("Not logged in - saving to local only (Firestore requires auth)"));
    } else {
        try {
            written = co_await _saveToCloud(data, *id, *account);
        } catch (...) {
            _logger.warning(QStringLiteral("Failed to save to Firestore: ") + describeException(std::current_exception()));
        }
    }
    _saveToLocal(data);
    co_return written;
}

Task<std::optional<QString>> UserScenesService::_saveToCloud(UserSceneData data, QString lookedUpId, QString account)
{
    QString target = lookedUpId;
    bool replace = data.fromCloud && data.documentId == lookedUpId;
    if (!replace && data.fromCloud && data.documentId && lookedUpId == account) {
        // The lookup fell back to the uid; the data reflects the document the backend named.
        target = *data.documentId;
        replace = true;
    }
    const QString path = documentPath(target);
    _logger.info(QStringLiteral("Saving scene data to Firestore: ") + path);
    if (!replace) {
        const DocumentSnapshot current = co_await cloud::documents().getDocument(path);
        replace = !current.exists;
    }
    if (!replace) {
        _logger.warning(QStringLiteral("Scene data at ") + path
            + QStringLiteral(" could not be read before; keeping it and saving to local only"));
        co_return std::nullopt;
    }
    co_await _saveToFirestore(target, data);
    _logger.info(QStringLiteral("Scene data saved to Firestore successfully"));
    co_return target;
}

Task<std::optional<UserSceneData>> UserScenesService::_loadFromFirestore(QString userDocId)
{
    const DocumentSnapshot doc = co_await cloud::documents().getDocument(documentPath(userDocId));
    if (!doc.exists) {
        co_return std::nullopt;
    }
    static const Value kNull;
    auto field = [&doc](const char* key) -> const Value& {
        const Value* v = value::find(doc.data, key);
        return v ? *v : kNull;
    };
    UserSceneData data;
    data.customScenes = _parseSceneList(field("customScenes"));
    data.presetOverrides = _parseOverridesMap(field("presetOverrides"));
    data.inactiveScenes = _parseStringSet(field("inactiveScenes"));
    data.documentId = userDocId;
    data.fromCloud = true;
    co_return data;
}

Task<> UserScenesService::_saveToFirestore(QString userDocId, UserSceneData data)
{
    Value doc = Value::object();
    doc["customScenes"] = customScenesToJson(data.customScenes);
    doc["presetOverrides"] = overridesToJson(data.presetOverrides);
    doc["inactiveScenes"] = namesToJson(data.inactiveScenes);
    co_await cloud::documents().setDocument(documentPath(userDocId), std::move(doc));
}

UserScenesService::LocalData UserScenesService::_loadFromLocal() const
{
    Preferences& prefs = Preferences::instance();
    prefs.reload();
    LocalData local;
    local.data.customScenes = _parseSceneListFromJson(prefs.getString(QLatin1String(kCustomScenesKey)));
    local.data.presetOverrides = _parseOverridesFromJson(prefs.getString(QLatin1String(kPresetOverridesKey)));
    local.data.inactiveScenes = _parseStringSetFromJson(prefs.getString(QLatin1String(kInactiveScenesKey)));
    local.owner = prefs.getString(QLatin1String(kOwnerKey));
    local.data.owner = local.owner;
    return local;
}

void UserScenesService::_saveToLocal(const UserSceneData& data) const
{
    Preferences& prefs = Preferences::instance();
    prefs.setString(QLatin1String(kCustomScenesKey), text(customScenesToJson(data.customScenes).dump()));
    prefs.setString(QLatin1String(kPresetOverridesKey), text(overridesToJson(data.presetOverrides).dump()));
    prefs.setString(QLatin1String(kInactiveScenesKey), text(namesToJson(data.inactiveScenes).dump()));
    _setLocalOwner(data.owner);
}

void UserScenesService::_setLocalOwner(const std::optional<QString>& owner) const
{
    Preferences& prefs = Preferences::instance();
    if (owner) {
        prefs.setString(QLatin1String(kOwnerKey), *owner);
    } else {
        prefs.remove(QLatin1String(kOwnerKey));
    }
}

std::vector<Scene> UserScenesService::_parseSceneList(const Value& value)
{
    std::vector<Scene> scenes;
    if (!value.is_array()) {
        return scenes;
    }
    for (const Value& element : value) {
        if (element.is_object()) {
            scenes.push_back(sceneFromJson(element)); // a rejected scene fails the whole load
        }
    }
    return scenes;
}

SceneOverrides UserScenesService::_parseOverridesMap(const Value& value)
{
    SceneOverrides overrides;
    if (!value.is_object()) {
        return overrides;
    }
    for (const auto& [key, scene] : value.items()) {
        if (scene.is_object()) {
            putOverride(overrides, text(key), sceneFromJson(scene));
        }
    }
    return overrides;
}

QStringList UserScenesService::_parseStringSet(const Value& value)
{
    QStringList names;
    if (!value.is_array()) {
        return names;
    }
    for (const Value& element : value) {
        if (element.is_null()) {
            continue;
        }
        appendName(names, element.is_string() ? text(element.get<std::string>()) : text(element.dump()));
    }
    return names;
}

std::vector<Scene> UserScenesService::_parseSceneListFromJson(const std::optional<QString>& json)
{
    const auto parsed = parseJsonText(json);
    if (!parsed || !parsed->is_array()) {
        return {};
    }
    std::vector<Scene> scenes;
    try {
        for (const Value& element : *parsed) {
            scenes.push_back(sceneFromJson(element));
        }
    } catch (const TypeError&) {
        return {};
    }
    return scenes;
}

SceneOverrides UserScenesService::_parseOverridesFromJson(const std::optional<QString>& json)
{
    const auto parsed = parseJsonText(json);
    if (!parsed || !parsed->is_object()) {
        return {};
    }
    SceneOverrides overrides;
    try {
        for (const auto& [key, scene] : parsed->items()) {
            putOverride(overrides, text(key), sceneFromJson(scene));
        }
    } catch (const TypeError&) {
        return {};
    }
    return overrides;
}

QStringList UserScenesService::_parseStringSetFromJson(const std::optional<QString>& json)
{
    const auto parsed = parseJsonText(json);
    if (!parsed || !parsed->is_array()) {
        return {};
    }
    QStringList names;
    for (const Value& element : *parsed) {
        if (!element.is_string()) {
            return {};
        }
        appendName(names, text(element.get<std::string>()));
    }
    return names;
}

} // namespace lumro
