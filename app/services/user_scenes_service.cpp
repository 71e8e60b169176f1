/*
 * Keeps a user's scene data in a cloud document with a copy in local preferences, and reconciles
 * the two after edits that did not reach the cloud. The public load and save hand their work to
 * one chain, which runs _load and _save. When a cloud write fails, the edit stays in preferences
 * beside a base, the document as last known. The next load that can read the document merges base,
 * local and cloud, writes the result if it differs, and then drops the base. Owner checks keep
 * entries written by one account out of another account's document.
 */
#include "app/services/user_scenes_service.h"

#include <map>

#include "app/models/scene_json.h"
#include "app/platform/cloud.h"
#include "app/platform/preferences.h"
#include "app/services/user_document_service.h"

namespace lumro {
namespace {

// Not owned. Null until instance() first needs it; setting it back to null makes instance() return
// to its own static service.
UserScenesService* g_userScenes = nullptr;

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
    // With no account, only entries without an owner pass, because a set owner does not equal an
    // empty optional.
    return !entriesOwner || entriesOwner == account;
}

void appendName(QStringList& names, QString name)
{
    if (!names.contains(name)) {
        names.push_back(std::move(name));
    }
}

// One store as keyed JSON values, in order. Custom scenes are keyed by name and occurrence,
// so two of one name both survive a merge.
using Keyed = std::vector<std::pair<QString, Value>>;

// The result points into entries, so it is valid only while they live unchanged.
const Value* findKey(const Keyed& entries, const QString& key)
{
    for (const auto& [k, v] : entries) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

// Two scenes named "Cave" get the occurrence numbers 0 and 1, counted separately in each list, so
// equal names are matched across lists by their order. The null character keeps name and number
// apart: without it, "Cave1" with number 0 and "Cave" with number 10 would both give "Cave10".
Keyed keyedScenes(const std::vector<Scene>& scenes)
{
    Keyed out;
    std::map<QString, int> seen;
    for (const Scene& scene : scenes) {
        out.emplace_back(scene.name + QChar(0) + QString::number(seen[scene.name]++), sceneToJson(scene));
    }
    return out;
}

Keyed keyedOverrides(const SceneOverrides& overrides)
{
    Keyed out;
    for (const auto& [name, scene] : overrides) {
        out.emplace_back(name, sceneToJson(scene));
    }
    return out;
}

Keyed keyedNames(const QStringList& names)
{
    Keyed out;
    for (const QString& name : names) {
        // The value is the same for each name, so a merge sees only whether a name is present.
        out.emplace_back(name, Value(true));
    }
    return out;
}

// Three-way merge in which base tells an edit from an old value. With base A=1, B=1, local A=2 and
// cloud A=1, B=1, C=1, the result is A=2, C=1: A was changed here, B was removed here and C was
// added there. If both sides changed a key, the local value wins. Cloud order is kept and entries
// found only locally follow.
Keyed mergeKeyed(const Keyed& base, const Keyed& local, const Keyed& cloud)
{
    Keyed out;
    for (const auto& [key, cloudValue] : cloud) {
        const Value* before = findKey(base, key);
        const Value* mine = findKey(local, key);
        if (mine && (!before || *mine != *before)) {
            out.emplace_back(key, *mine); // added or changed here
        } else if (mine || !before || *before != cloudValue) {
            out.emplace_back(key, cloudValue); // untouched here, or changed there after a removal here
        }
    }
    // The first loop covered the keys the cloud has; this one covers the rest. An entry equal to
    // its base but missing from the cloud was removed there, so it stays removed.
    for (const auto& [key, mine] : local) {
        const Value* before = findKey(base, key);
        if (!findKey(cloud, key) && (!before || *before != mine)) {
            out.emplace_back(key, mine); // added here, or changed here and removed there
        }
    }
    return out;
}

} // namespace

// Merges just the three collections. Owner, document id and fromCloud are left for the caller to
// set, as _mergeIntoCloud does. Scenes pass through JSON, so whatever sceneFromJson throws reaches
// the caller.
UserSceneData mergeUnsyncedEdits(const UserSceneData& base, const UserSceneData& local, const UserSceneData& cloud)
{
    UserSceneData merged;
    for (const auto& [key, scene] :
        mergeKeyed(keyedScenes(base.customScenes), keyedScenes(local.customScenes), keyedScenes(cloud.customScenes))) {
        merged.customScenes.push_back(sceneFromJson(scene));
    }
    for (const auto& [name, scene] : mergeKeyed(keyedOverrides(base.presetOverrides),
             keyedOverrides(local.presetOverrides), keyedOverrides(cloud.presetOverrides))) {
        merged.presetOverrides.emplace_back(name, sceneFromJson(scene));
    }
    for (const auto& [name, mark] :
        mergeKeyed(keyedNames(base.inactiveScenes), keyedNames(local.inactiveScenes), keyedNames(cloud.inactiveScenes))) {
        merged.inactiveScenes.push_back(name);
    }
    return merged;
}

// Returns a pointer into overrides, or null when the name is absent; it must not outlive them.
const Scene* findOverride(const SceneOverrides& overrides, const QString& name)
{
    for (const auto& [key, scene] : overrides) {
        if (key == name) {
            return &scene;
        }
    }
    return nullptr;
}

// Replaces an existing entry in place, so its position stays, and appends a new name at the end.
// With repeated names the last scene put wins.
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

// An empty account source is replaced by one that reads the uid of the current cloud user at each
// call, so a later sign-in change is noticed.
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
    if (!g_userScenes) {
        static UserScenesService service([] { return ensureUserDocumentAndGetDocId(); });
        g_userScenes = &service;
    }
    return *g_userScenes;
}

void UserScenesService::setInstance(UserScenesService* service)
{
    g_userScenes = service;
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
    // The data moves into the closure so that it stays available until the chain runs the work.
    return _chain.run<std::optional<QString>>([this, data = std::move(data)] { return _save(data); });
}

Task<UserSceneData> UserScenesService::_load()
{
    // Read before the lookup, which takes the same signed-in user at its start.
    const std::optional<QString> account = _account();
    const std::optional<QString> id = co_await _userDocId();
    // Signed out, local entries that belong to an account are hidden by returning empty data; they
    // are not erased.
    if (!id || !account) {
        LocalData local = _loadFromLocal();
        co_return usableFor(local.owner, std::nullopt) ? std::move(local.data) : UserSceneData{};
    }
    try {
        if (std::optional<UserSceneData> cloudData = co_await _loadFromFirestore(*id)) {
            // _loadFromFirestore sets the document id and fromCloud but not the owner.
            cloudData->owner = account;
            if (std::optional<UserSceneData> base = _unsyncedBase(account)) {
                // This needs no usableFor check: _unsyncedBase gives a base only when the stored
                // local owner is this account.
                LocalData local = _loadFromLocal();
                *cloudData = co_await _mergeIntoCloud(*id, std::move(*base), std::move(local.data), *cloudData);
            }
            // Copied before the move below. If a later write fails, _save can use this copy as the
            // base for the edit.
            _cloudCopy = cloudData;
            co_return std::move(*cloudData);
        }
        LocalData local = _loadFromLocal();
        UserSceneData data = usableFor(local.owner, account) ? std::move(local.data) : UserSceneData{};
        data.owner = account;
        data.documentId = id;
        data.fromCloud = true; // the document is missing: writing it replaces nothing
        // With nothing to migrate, no document is created.
        if (data.isEmpty()) {
            co_return data;
        }
        _logger.info(QStringLiteral("Migrating local scene data to Firestore for user ") + *id);
        co_await _saveToFirestore(*id, data);
        // Claims the entries only after the write succeeded. Entries without an owner now belong
        // to this account, so usableFor refuses them to the next one; had the write thrown, they
        // would still be free.
        _setLocalOwner(account);
        _dropUnsyncedBase();
        _cloudCopy = data;
        co_return data;
    } catch (...) {
        // Failures in the migration and in the merge land here too, and the function goes on with
        // local data below.
        _logger.warning(QStringLiteral("Failed to load from Firestore, falling back to local: ")
            + describeException(std::current_exception()));
    }
    LocalData local = _loadFromLocal();
    UserSceneData data = usableFor(local.owner, account) ? std::move(local.data) : UserSceneData{};
    data.owner = account;
    data.documentId = id;
    // With fromCloud false, _saveToCloud will write this data only if the document turns out to be
    // missing.
    data.fromCloud = false;
    // Edits from here on are made against what this machine knew of the document.
    std::optional<UserSceneData> base = _unsyncedBase(account);
    // A base that is already kept predates the waiting edits and must stay. Otherwise the data
    // just read is the starting point for new edits.
    if (!base) {
        base = data;
        _keepUnsyncedBase(*account, *base);
    }
    data.unsyncedBase = std::make_shared<const UserSceneData>(std::move(*base));
    co_return data;
}

// Expects cloud.owner to be set already, since the merged data takes its owner from there.
Task<UserSceneData> UserScenesService::_mergeIntoCloud(
    QString userDocId, UserSceneData base, UserSceneData local, UserSceneData cloud)
{
    UserSceneData merged = mergeUnsyncedEdits(base, local, cloud);
    merged.owner = cloud.owner;
    merged.documentId = userDocId;
    merged.fromCloud = true;
    // Writes only when the merge changed something compared with the cloud, so edits that are
    // already there cause no second write.
    if (customScenesToJson(merged.customScenes) != customScenesToJson(cloud.customScenes)
        || overridesToJson(merged.presetOverrides) != overridesToJson(cloud.presetOverrides)
        || merged.inactiveScenes != cloud.inactiveScenes) {
        _logger.info(QStringLiteral("Merging scene edits made while the cloud was out of reach into ")
            + documentPath(userDocId));
        co_await _saveToFirestore(userDocId, merged);
    }
    // Comes after the cloud write on purpose. If that write throws, the local edits and their base
    // are both untouched and the next load can merge again.
    _saveToLocal(merged);
    _dropUnsyncedBase();
    co_return merged;
}

Task<std::optional<QString>> UserScenesService::_save(UserSceneData data)
{
    const std::optional<QString> account = _account();
    std::optional<QString> id;
    // The lookup is skipped for data of another owner, because that data goes to this machine
    // only.
    if (data.owner == account) {
        id = co_await _userDocId();
    }
    std::optional<QString> written;
    // The account is read again because the sign-in may have changed while the lookup was
    // suspended.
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
            // The edit waits on this machine, made against the document as last known.
            if (data.unsyncedBase) {
                // The base that came with the data is preferred, then the last cloud copy if owner
                // and document both match.
                _keepUnsyncedBase(*account, *data.unsyncedBase);
            } else if (_cloudCopy && _cloudCopy->owner == account && _cloudCopy->documentId == data.documentId) {
                _keepUnsyncedBase(*account, *_cloudCopy);
            } else {
                // With an empty base each local entry counts as added, so none is lost in the
                // merge. The price is that an entry removed here but still in the cloud comes
                // back.
                _keepUnsyncedBase(*account, UserSceneData{});
            }
        }
    }
    // Runs on each path, after any base was kept. _keepUnsyncedBase checks the stored owner, and
    // writing this data first could make an old base of this account look current after another
    // account's data had replaced its edits.
    _saveToLocal(data);
    co_return written;
}

// Returns the id of the document written, or none when an existing document was left alone. Cloud
// failures are thrown to _save, which keeps a base for the edit.
Task<std::optional<QString>> UserScenesService::_saveToCloud(UserSceneData data, QString lookedUpId, QString account)
{
    QString target = lookedUpId;
    // Data may replace a document without a check only if it was loaded from that same document.
    bool replace = data.fromCloud && data.documentId == lookedUpId;
    // For example, data loaded from document "d7" for uid "u1" is still written to "d7" when the
    // lookup now returns "u1".
    if (!replace && data.fromCloud && data.documentId && lookedUpId == account) {
        // The lookup fell back to the uid; the data reflects the document the backend named.
        target = *data.documentId;
        replace = true;
    }
    const QString path = documentPath(target);
    _logger.info(QStringLiteral("Saving scene data to Firestore: ") + path);
    if (!replace) {
        const DocumentSnapshot current = co_await cloud::documents().getDocument(path);
        // Data that does not reflect the document may create it but not overwrite it.
        replace = !current.exists;
    }
    if (!replace) {
        _logger.warning(QStringLiteral("Scene data at ") + path
            + QStringLiteral(" could not be read before; keeping it and saving to local only"));
        if (data.unsyncedBase) {
            // The next read of the document merges the edit in (another load may have merged
            // the earlier ones and dropped the base meanwhile).
            _keepUnsyncedBase(account, *data.unsyncedBase);
        }
        // None is returned instead of an exception, so the catch in _save does not run and its
        // choice of a base does not apply here.
        co_return std::nullopt;
    }
    co_await _saveToFirestore(target, data);
    _logger.info(QStringLiteral("Scene data saved to Firestore successfully"));
    _dropUnsyncedBase();
    _cloudCopy = data;
    // The data may carry another id or none. _save later compares this id with that of the data it
    // is given, so it must name the document really written.
    _cloudCopy->documentId = target;
    co_return target;
}

Task<std::optional<UserSceneData>> UserScenesService::_loadFromFirestore(QString userDocId)
{
    const DocumentSnapshot doc = co_await cloud::documents().getDocument(documentPath(userDocId));
    if (!doc.exists) {
        co_return std::nullopt;
    }
    // The lambda returns a reference, so a missing field needs an object that outlives the call.
    // The parsers turn this null into an empty collection.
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

// Stores just the three collections; owner, document id, fromCloud and the base stay out of the
// document.
Task<> UserScenesService::_saveToFirestore(QString userDocId, UserSceneData data)
{
    Value doc = Value::object();
    doc["customScenes"] = customScenesToJson(data.customScenes);
    doc["presetOverrides"] = overridesToJson(data.presetOverrides);
    doc["inactiveScenes"] = namesToJson(data.inactiveScenes);
    co_await cloud::documents().setDocument(documentPath(userDocId), std::move(doc));
}

// Returns the entries whoever owns them. Callers must check the owner before using them for an
// account.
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

// Replaces the entries of whichever account was stored before and takes over data.owner with them.
// A kept base is not touched, which is why _unsyncedBase compares the stored owner.
void UserScenesService::_saveToLocal(const UserSceneData& data) const
{
    Preferences& prefs = Preferences::instance();
    prefs.setString(QLatin1String(kCustomScenesKey), text(customScenesToJson(data.customScenes).dump()));
    prefs.setString(QLatin1String(kPresetOverridesKey), text(overridesToJson(data.presetOverrides).dump()));
    prefs.setString(QLatin1String(kInactiveScenesKey), text(namesToJson(data.inactiveScenes).dump()));
    _setLocalOwner(data.owner);
}

// None means that no edits of this account are waiting. An empty base is a different answer: edits
// are waiting, and each local entry counts as one.
std::optional<UserSceneData> UserScenesService::_unsyncedBase(const std::optional<QString>& account) const
{
    Preferences& prefs = Preferences::instance();
    const std::optional<Value> kept = parseJsonText(prefs.getString(QLatin1String(kUnsyncedBaseKey)));
    const Value* owner = kept && kept->is_object() ? value::find(*kept, "owner") : nullptr;
    if (!account || !owner || !owner->is_string() || owner->get<std::string>() != account->toStdString()) {
        return std::nullopt;
    }
    if (prefs.getString(QLatin1String(kOwnerKey)) != account) {
        return std::nullopt; // another account's data replaced the edits it was kept for
    }
    UserSceneData base;
    try {
        base.customScenes = _parseSceneList(kept->value("customScenes", Value()));
        base.presetOverrides = _parseOverridesMap(kept->value("presetOverrides", Value()));
        base.inactiveScenes = _parseStringSet(kept->value("inactiveScenes", Value()));
    } catch (const TypeError&) {
        return UserSceneData{}; // unreadable: every local scene counts as an edit
    }
    base.owner = account;
    return base;
}

void UserScenesService::_keepUnsyncedBase(const QString& account, const UserSceneData& base) const
{
    // The first base wins. If the document held A and B and then C were added out of reach, the
    // base must stay at A; moving it on to A and B would make B look like an old entry that the
    // cloud had removed.
    if (_unsyncedBase(account)) {
        return;
    }
    Value kept = Value::object();
    kept["owner"] = account.toStdString();
    kept["customScenes"] = customScenesToJson(base.customScenes);
    kept["presetOverrides"] = overridesToJson(base.presetOverrides);
    kept["inactiveScenes"] = namesToJson(base.inactiveScenes);
    Preferences::instance().setString(QLatin1String(kUnsyncedBaseKey), text(kept.dump()));
}

void UserScenesService::_dropUnsyncedBase() const
{
    Preferences::instance().remove(QLatin1String(kUnsyncedBaseKey));
}

// Removing the key marks the entries as having no owner, so usableFor lets any account take them.
void UserScenesService::_setLocalOwner(const std::optional<QString>& owner) const
{
    Preferences& prefs = Preferences::instance();
    if (owner) {
        prefs.setString(QLatin1String(kOwnerKey), *owner);
    } else {
        prefs.remove(QLatin1String(kOwnerKey));
    }
}

// Anything but an array gives an empty list and elements that are not objects are skipped, but an
// exception from sceneFromJson is passed on. In _load that leads to the local data instead of a
// partly read document.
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

// Nulls are skipped and other values that are not strings are kept as their JSON text, so the
// number 5 becomes "5". Repeated names are kept once, in first position.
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

// All or nothing: one scene rejected with a TypeError empties the whole list, where
// _parseSceneList would let the exception through.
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

// Handles a TypeError like the scene list above, dropping the overrides already read.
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
            // Stricter than _parseStringSet: a single element that is not a string discards all
            // the names.
            return {};
        }
        appendName(names, text(element.get<std::string>()));
    }
    return names;
}

} // namespace lumro
