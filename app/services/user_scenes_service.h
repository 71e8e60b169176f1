// The user's own scene data: custom scenes, preset overrides and inactive marks, kept in the
// cloud document users/<userDocId>/preferences/scenes and in three local preference entries.
//
// Every load and save runs on one serial chain, in the order they were asked for, so a load
// never reads around a save still in flight and saves land in the order they were made.
//
// Each UserSceneData carries where it came from: the signed-in account (its uid) it belongs
// to and the user document it was read under. A save replaces a cloud document only when the
// data was read from that document (or the document was found missing): data read from the
// local fallback after a failed cloud read never overwrites cloud scenes nobody read. Data
// read from a document goes back to that document, even when a later id lookup fell back to
// the uid. Whatever the cloud cannot take, the local entries keep: every save writes them.
// The local entries are tagged with the account that wrote them; another account's entries
// are neither shown nor moved into a different account's cloud document.
//
// Edits the cloud could not take (its read failed before, or its write failed) are not lost
// to the cloud copy at the next read: the document as this machine last knew it is kept
// beside the local entries, and once the document can be read again the local edits since
// then are merged into it and written back (see mergeUnsyncedEdits).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QStringList>

#include "app/models/scene.h"
#include "app/platform/async.h"
#include "app/platform/logging.h"
#include "common/value.h"

namespace lumro {

// Overrides keyed by preset name, in insertion order.
using SceneOverrides = std::vector<std::pair<QString, Scene>>;
[[nodiscard]] const Scene* findOverride(const SceneOverrides& overrides, const QString& name);
// Replaces the entry of that name in place, or appends one.
void putOverride(SceneOverrides& overrides, const QString& name, Scene scene);

struct UserSceneData {
    std::vector<Scene> customScenes;
    SceneOverrides presetOverrides;
    QStringList inactiveScenes; // a set: no duplicates, insertion order

    // The uid of the account the data belongs to; nullopt for data of nobody signed in.
    std::optional<QString> owner;
    // The user document id the data was loaded under; nullopt when nobody was signed in.
    std::optional<QString> documentId;
    // True when the data reflects that document as read (or found missing), so that a save
    // may replace it.
    bool fromCloud = false;
    // Data read from the local entries after a failed cloud read: the document as this
    // machine last knew it, which the data's edits are made against; null otherwise.
    std::shared_ptr<const UserSceneData> unsyncedBase;

    [[nodiscard]] bool isEmpty() const
    {
        return customScenes.empty() && presetOverrides.empty() && inactiveScenes.isEmpty();
    }
};

class UserScenesService {
public:
    // The user document id of the signed-in user; nullopt when nobody is signed in.
    using UserDocIdSource = std::function<Task<std::optional<QString>>()>;
    // The uid of the signed-in account; nullopt when nobody is signed in.
    using AccountSource = std::function<std::optional<QString>()>;

    // Uses the default cloud app's document database and the process-wide preferences store;
    // the process-wide instance asks ensureUserDocumentAndGetDocId for the id. account unset:
    // the default cloud app's signed-in user.
    explicit UserScenesService(UserDocIdSource userDocId, AccountSource account = {});

    static UserScenesService& instance();
    // Replaces the process-wide instance (tests). The caller keeps ownership.
    static void setInstance(UserScenesService* service);

    static constexpr const char* kCustomScenesKey = "lumro_custom_scenes";
    static constexpr const char* kPresetOverridesKey = "lumro_preset_overrides";
    static constexpr const char* kInactiveScenesKey = "lumro_inactive_scenes";
    // The uid of the account whose data the three entries hold; absent: written signed out.
    static constexpr const char* kOwnerKey = "lumro_scenes_owner";
    // While the entries hold edits the cloud document has not got: {"owner": uid, and the
    // three stores as that document held them when this machine last knew it}.
    static constexpr const char* kUnsyncedBaseKey = "lumro_scenes_unsynced_base";

    // The cloud document when it can be read, else the local entries of this account.
    // Only a failure of the preferences store reaches the caller.
    Task<UserSceneData> load();
    // Writes the cloud document (see the rules above) and always the local entries. Cloud
    // failures are logged and swallowed. Returns the user document id whose document now
    // holds the data; nullopt when only the local entries do.
    Task<std::optional<QString>> save(UserSceneData data);

    [[nodiscard]] static QString documentPath(const QString& userDocId);

private:
    struct LocalData {
        UserSceneData data;
        std::optional<QString> owner;
    };

    Task<UserSceneData> _load();
    Task<std::optional<QString>> _save(UserSceneData data);
    // Writes the data to the cloud when its rules allow; the document id written, if any.
    Task<std::optional<QString>> _saveToCloud(UserSceneData data, QString lookedUpId, QString account);
    Task<std::optional<UserSceneData>> _loadFromFirestore(QString userDocId);
    Task<> _saveToFirestore(QString userDocId, UserSceneData data);
    [[nodiscard]] LocalData _loadFromLocal() const;
    void _saveToLocal(const UserSceneData& data) const;
    void _setLocalOwner(const std::optional<QString>& owner) const;
    // The kept base of account's unsynced edits; none when the entries hold none.
    [[nodiscard]] std::optional<UserSceneData> _unsyncedBase(const std::optional<QString>& account) const;
    // Keeps base for account's unsynced edits unless one is kept already.
    void _keepUnsyncedBase(const QString& account, const UserSceneData& base) const;
    void _dropUnsyncedBase() const;
    // Merges the kept edits into the document just read (writing it when that changes it)
    // and returns what the document now holds.
    Task<UserSceneData> _mergeIntoCloud(QString userDocId, UserSceneData base, UserSceneData local, UserSceneData cloud);

    static std::vector<Scene> _parseSceneList(const Value& value);
    static SceneOverrides _parseOverridesMap(const Value& value);
    static QStringList _parseStringSet(const Value& value);
    static std::vector<Scene> _parseSceneListFromJson(const std::optional<QString>& text);
    static SceneOverrides _parseOverridesFromJson(const std::optional<QString>& text);
    static QStringList _parseStringSetFromJson(const std::optional<QString>& text);

    Logger _logger{QStringLiteral("UserScenesService")};
    UserDocIdSource _userDocId;
    AccountSource _account;
    SerialChain _chain;
    // The user document as this run last read or wrote it (owner and documentId set).
    std::optional<UserSceneData> _cloudCopy;
};

// The three stores of cloud with the edits that turned base into local: a scene (or an
// override, or an inactive mark) added or changed on local's side is local's, one it removed
// is removed unless the cloud changed it meanwhile (a removal never discards an edit made
// elsewhere), and everything local left as it was follows the cloud. Custom scenes keep the
// cloud's order, with local's additions after them in local's order.
[[nodiscard]] UserSceneData mergeUnsyncedEdits(
    const UserSceneData& base, const UserSceneData& local, const UserSceneData& cloud);

// The three stores as their JSON forms: "customScenes", "presetOverrides", "inactiveScenes".
[[nodiscard]] Value customScenesToJson(const std::vector<Scene>& scenes);
[[nodiscard]] Value overridesToJson(const SceneOverrides& overrides);
[[nodiscard]] Value namesToJson(const QStringList& names);

} // namespace lumro
