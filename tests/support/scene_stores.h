// The scene stores of one test: the in-memory cloud, a preferences file of its own, and the
// preset and user-scene services installed as the process-wide ones. The user document id
// is the one documentIds names for the signed-in uid, else the uid itself (as the lookup's
// fallback gives); a test may hold the next lookup to interleave operations.
#pragma once

#include <map>
#include <memory>

#include "app/platform/preferences.h"
#include "app/services/scene_presets_service.h"
#include "app/services/user_scenes_service.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

namespace lumro::test {

inline QStringList sceneNames(const std::vector<Scene>& scenes)
{
    QStringList out;
    for (const Scene& s : scenes) {
        out << s.name;
    }
    return out;
}

struct SceneStores {
    SceneStores()
    {
        UserScenesService::setInstance(&userScenes);
        ScenePresetsService::setInstance(&presets);
    }
    ~SceneStores()
    {
        ScenePresetsService::setInstance(nullptr);
        UserScenesService::setInstance(nullptr);
    }
    SceneStores(const SceneStores&) = delete;
    SceneStores& operator=(const SceneStores&) = delete;

    void signIn(const QString& uid) { cloud.auth.signInAs(CloudUser{uid, uid + QStringLiteral("@example.org"), {}}); }
    void signOut() { runTask(cloud.auth.signOut()); }

    void putPresets(const QByteArray& json)
    {
        cloud.storage.objects[QString::fromLatin1(ScenePresetsService::kPresetsPath)] = json;
    }
    [[nodiscard]] std::optional<Value> userDocument(const QString& uid) const
    {
        return cloud.documents.stored(UserScenesService::documentPath(uid));
    }

    // The next user document id lookup waits until the returned completer is completed.
    std::shared_ptr<Completer<void>> holdNextLookup()
    {
        heldLookup = std::make_shared<Completer<void>>();
        return heldLookup;
    }

    Task<std::optional<QString>> userDocId()
    {
        ++lookups;
        if (auto held = std::exchange(heldLookup, nullptr)) {
            co_await *held;
        }
        if (failLookups) {
            throw Exception("user document id lookup failed");
        }
        const auto user = cloud.auth.currentUser();
        if (!user || user->uid.isEmpty()) {
            co_return std::nullopt;
        }
        const auto named = documentIds.find(user->uid);
        co_return named != documentIds.end() ? named->second : user->uid;
    }
    [[nodiscard]] std::optional<QString> signedInUid() const
    {
        const auto user = cloud.auth.currentUser();
        return user ? std::optional<QString>(user->uid) : std::nullopt;
    }

    FakeCloud cloud;
    TempPreferences tempPreferences;
    Preferences& prefs = tempPreferences.store();
    std::map<QString, QString> documentIds; // uid -> the id the backend names
    UserScenesService userScenes{[this] { return userDocId(); }, [this] { return signedInUid(); }};
    ScenePresetsService presets;
    std::shared_ptr<Completer<void>> heldLookup;
    int lookups = 0;
    bool failLookups = false;
};

} // namespace lumro::test
