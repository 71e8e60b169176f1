// What a scene builder reaches, all fakes: the scene stores (presets file, the signed-in
// user's scene document, preferences), the screens' scene store over them, the app state over
// a recording sender, and a small catalogue. Installed as the builder's services while it
// lives; start() makes the store and lets its first load finish.
#pragma once

#include <memory>
#include <optional>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/providers/scenes_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "app/widgets/scene_builder/scene_builder_modal.h"
#include "tests/support/catalogue_rows.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/scene_stores.h"

namespace lumro::test {

class SceneBuilderWorld {
public:
    static constexpr const char* kUser = "gm";

    // Three presets (the second without moods, the third with a description and tags).
    static constexpr const char* kPresets = R"({"scenes": [
        {"name": "Tavern Brawl", "moods": ["Fighting", "Action"], "locations": ["Tavern", "City"], "iconIndex": 22},
        {"name": "Ocean Voyage", "locations": ["Ocean", "Beach"]},
        {"name": "Haunted Forest", "moods": ["Ominous"], "locations": ["Forest", "Swamp"],
         "description": "Fog, whispers and things between the trees", "tags": ["spooky", "night"]}]})";

    // Two custom scenes of the signed-in user.
    static constexpr const char* kUserDocument = R"({
        "customScenes": [
            {"name": "Pirate Cove", "moods": ["Action", "Whimsical"], "locations": ["Beach", "Ocean"], "iconIndex": 8,
             "description": "Smugglers and sea shanties", "tags": ["pirates"]},
            {"name": "Night Market", "moods": ["Casual"], "locations": ["City", "Shop"], "iconIndex": 11}],
        "presetOverrides": {}, "inactiveScenes": []})";

    explicit SceneBuilderWorld(const char* presets = kPresets, const char* userDocument = kUserDocument)
    {
        stores.putPresets(presets);
        stores.signIn(QString::fromLatin1(kUser));
        if (userDocument) {
            stores.cloud.documents.put(UserScenesService::documentPath(QString::fromLatin1(kUser)),
                Value::parse(userDocument));
        }
        songs = {
            song("Brawl at the Bar", {"Fighting", "Tavern"}),
            song("Swords in the Square", {"Action", "City"}),
            song("Sea Shanty", {"Whimsical", "Ocean", "Beach"}),
            song("Quiet Hearth", {"Casual", "Unspecified"}),
            song("Fog Lanterns", {"Ominous", "Forest"}),
        };
        ambiance = {
            Ambiance(QStringLiteral("Crowded Tavern"), QStringLiteral("tavern.ogg"), row({"Fighting", "Casual", "Tavern"})),
            Ambiance(QStringLiteral("Waves"), QStringLiteral("waves.ogg"), row({"Casual", "Whimsical", "Ocean"})),
            Ambiance(QStringLiteral("Night Wind"), QStringLiteral("wind.ogg"), row({"Ominous", "Forest", "Swamp"})),
        };
        SceneBuilderServices::install(services());
    }
    ~SceneBuilderWorld()
    {
        drainEventLoop();
        SceneBuilderServices::install({});
        if (scenes) {
            scenes->dispose();
        }
    }
    SceneBuilderWorld(const SceneBuilderWorld&) = delete;
    SceneBuilderWorld& operator=(const SceneBuilderWorld&) = delete;

    // The store, made and loaded.
    ScenesProvider& start()
    {
        scenes.emplace(stores.userScenes, stores.presets, stores.cloud.auth);
        drainEventLoop();
        SceneBuilderServices::install(services());
        return *scenes;
    }

    [[nodiscard]] SceneBuilderServices services()
    {
        SceneBuilderServices s;
        s.scenes = scenes ? &*scenes : nullptr;
        s.state = &state;
        s.catalogue = [this] {
            return catalogueLoaded ? SceneBuilderCatalogue{&ambiance, &songs} : SceneBuilderCatalogue{};
        };
        return s;
    }

    // The "setScene" messages the app state sent, in order.
    [[nodiscard]] std::vector<Value> sceneMessages() const { return messagesWith(sender.sent, "setScene"); }

    static Song song(const char* title, std::initializer_list<const char*> columns)
    {
        const QString name = QString::fromLatin1(title);
        return Song(name, QStringLiteral("The Lantern Trio"), name + QStringLiteral(".ogg"),
            name + QStringLiteral(" | The Lantern Trio"), row(columns));
    }

    SceneStores stores;
    FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    RoomService rooms{stores.cloud.auth, stores.cloud.documents, functions, Clock::system()};
    FakeTaskMessageSender sender;
    AppState state{sender, rooms};
    std::optional<ScenesProvider> scenes;
    std::vector<Song> songs;
    std::vector<Ambiance> ambiance;
    bool catalogueLoaded = true;
};

} // namespace lumro::test
