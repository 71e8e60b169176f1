// Shows one page of the app in a real window titled "lumro", as the program draws it, for
// screenshots of pages the program does not lead to (scripts/screenshot):
//   lumro-screens [--signed-in] [--size WxH] [--picture FILE] [--pending M,L,S] [--prompted]
//                 [--no-microphone] <route or page name>
// A route ("/theme-showcase") or a page name ("LogoShowcase") shows that page's component
// alone; "Main" shows the whole app from its loading page, on a stand-in sign-in state.
// --picture makes FILE the current background picture, served to the app's picture cache
// as a download (the background showcase, "BackgroundShowcase", shows it with its tint).
// The home page ("/home", "HomePage") runs on a stand-in app state, room and engine start,
// playing a song with FILE (when given) as its picture; --pending proposes a mood, location
// and scene (an empty name proposes none of that kind), --prompted shows the offer to ask
// before changes and --no-microphone has no input device to listen with. "MicrophoneSelectShowcase" lists three stand-in input devices, the second
// one preferred. The room panel's page ("RoomPanelShowcase") runs on the same stand-ins with
// the backend's room functions faked: "Create Room" makes a room with two guests, the code
// "GUST" joins a room of three. The scene builder's page ("SceneBuilderShowcase") runs on
// faked scene stores with three presets and two custom scenes, "Tavern Brawl" current. The
// home page has the rooms and devices too, three preset scenes and a custom one, and a few
// entries in the cue journal.
#include <cstdio>
#include <memory>
#include <optional>

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include "app/app_state.h"
#include "app/models/pending_change.h"
#include "app/platform/assets.h"
#include "app/platform/cloud.h"
#include "app/platform/image_cache.h"
#include "app/providers/palette_provider.h"
#include "app/providers/scenes_provider.h"
#include "app/router.h"
#include "app/ui_engine.h"
#include "app/widgets/background_image_widget.h"
#include "app/widgets/microphone_select_dialog.h"
#include "app/widgets/palette_tint.h"
#include "app/widgets/room_drawer.h"
#include "app/widgets/scene_builder/scene_builder_modal.h"
#include "app/widgets/settings_panel.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http_download.h"
#include "tests/support/fake_room_backend.h"
#include "tests/support/home_page_world.h"
#include "tests/support/scene_builder_world.h"
#include "tests/support/scene_stores.h"
#include "tests/support/screen_harness.h"

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    const bool signedIn = args.removeAll(QStringLiteral("--signed-in")) > 0;
    QSize size(1280, 720);
    if (const qsizetype i = args.indexOf(QStringLiteral("--size")); i >= 0 && i + 1 < args.size()) {
        const QStringList wh = args.at(i + 1).split(QLatin1Char('x'));
        if (wh.size() == 2) {
            size = QSize(wh[0].toInt(), wh[1].toInt());
        }
        args.remove(i, 2);
    }
    QString picture;
    if (const qsizetype i = args.indexOf(QStringLiteral("--picture")); i >= 0 && i + 1 < args.size()) {
        picture = args.at(i + 1);
        args.remove(i, 2);
    }
    QStringList pending;
    if (const qsizetype i = args.indexOf(QStringLiteral("--pending")); i >= 0 && i + 1 < args.size()) {
        pending = args.at(i + 1).split(QLatin1Char(','));
        args.remove(i, 2);
    }
    const bool prompted = args.removeAll(QStringLiteral("--prompted")) > 0;
    const bool noMicrophone = args.removeAll(QStringLiteral("--no-microphone")) > 0;
    if (args.size() != 1) {
        std::fprintf(stderr,
            "usage: lumro-screens [--signed-in] [--size WxH] [--picture FILE] [--pending M,L,S] [--prompted] "
            "[--no-microphone] <route or page name | Main>\n");
        return 2;
    }
    const QString what = args.first();

    // What the home page reaches: stand-ins, its engine start done at once. The scene stores
    // come first, so the home page's preferences and cloud are the ones in force.
    const bool showsHome = what == QLatin1String("/home") || what == QLatin1String("HomePage");
    std::optional<lumro::test::SceneStores> sceneStores;
    if (showsHome) {
        sceneStores.emplace();
    }
    lumro::test::HomePageWorld home;

    // The settings panel's scenes: three presets and a custom scene of the signed-in user.
    home.cloud.storage.objects[QString::fromLatin1(lumro::ScenePresetsService::kPresetsPath)] = R"({"scenes": [
        {"name": "Tavern Brawl", "moods": ["Fighting", "Action"], "locations": ["Tavern", "City"], "iconIndex": 3},
        {"name": "Ocean Voyage", "moods": ["Casual", "Whimsical"], "locations": ["Ocean", "Beach"], "iconIndex": 7},
        {"name": "Haunted Manor", "moods": ["Ominous", "Lamenting"], "locations": ["Manor", "Shadow"], "iconIndex": 12}]})";
    home.cloud.documents.put(lumro::UserScenesService::documentPath(QStringLiteral("u1")), lumro::Value::parse(R"({
        "customScenes": [{"name": "Heist in the Lantern District", "moods": ["Action", "Ominous"], "iconIndex": 5}],
        "presetOverrides": {}, "inactiveScenes": []})"));
    if (sceneStores) {
        sceneStores->signIn(QStringLiteral("u1"));
    }

    std::unique_ptr<lumro::test::FakeRoomBackend> roomBackend;
    if (what == QLatin1String("RoomPanelShowcase") || showsHome) {
        using lumro::test::FakeRoomBackend;
        roomBackend = std::make_unique<FakeRoomBackend>(home.http, home.cloud.documents, QStringLiteral("u1"));
        roomBackend->guestsOnCreate["u2"] = FakeRoomBackend::member("u2", "Bram the Bard");
        roomBackend->guestsOnCreate["u3"] = FakeRoomBackend::member("u3", "Cora", "member", false);
        lumro::Value members = lumro::Value::object();
        members["host9"] = FakeRoomBackend::member("host9", "Dungeon Master Vex", "host");
        members["u7"] = FakeRoomBackend::member("u7", "Elsie");
        roomBackend->addRoom(QStringLiteral("room-gust"), QStringLiteral("GUST"), QStringLiteral("host9"), members);
        // The engine's answer to the playback information asked for before a room is made.
        lumro::AppState* state = home.state.get();
        home.sender.onSend = [state](const lumro::Value& message) {
            if (message.contains("getPlaybackInfoForRoomCreate")) {
                lumro::postToEventLoop([state] {
                    state->handleTaskData(lumro::Value::parse(
                        R"({"getPlaybackInfoForRoomCreate": {"mood": 4, "location": 2, "playlist": [], "isPaused": false}})"));
                });
            }
        };
        lumro::RoomPanelServices::install({home.rooms.get(), home.state.get(), &home.cloud.auth, nullptr, {}});
    }

    lumro::test::FakeCloudAuth auth;
    if (signedIn) {
        auth.signInAs(lumro::CloudUser{QStringLiteral("viewer"), QStringLiteral("viewer@lumro.example"), {}});
    }
    if (showsHome) {
        // The home page's user, whose scenes the settings panel reads.
        auth.signInAs(lumro::CloudUser{QStringLiteral("u1"), QStringLiteral("ann@example.com"), {}});
        lumro::cloud::install(&auth, &home.cloud.documents, &home.cloud.storage);
    } else {
        lumro::cloud::install(&auth, nullptr, nullptr);
    }
    std::optional<lumro::ScenesProvider> panelScenes;
    if (sceneStores) {
        panelScenes.emplace(sceneStores->userScenes, sceneStores->presets, auth);
        lumro::SettingsPanelServices::install({home.state.get(), home.rooms.get(), &*panelScenes});
        lumro::SceneBuilderServices builder;
        builder.scenes = &*panelScenes;
        builder.state = home.state.get();
        lumro::SceneBuilderServices::install(std::move(builder));
    }
    lumro::Router router(&auth);
    lumro::Router::setInstance(&router);

    // The scene stores install their own cloud, which the builder's page alone reaches.
    std::optional<lumro::test::SceneBuilderWorld> scenes;
    if (what == QLatin1String("SceneBuilderShowcase")) {
        scenes.emplace();
        lumro::ScenesProvider& store = scenes->start();
        scenes->state.sceneNotifier.set(store.getScene(QStringLiteral("Tavern Brawl")));
    }

    // The background picture and its tint, on a picture cache in a folder of its own.
    lumro::assets::setFolder(lumro::test::buildAssetsFolder());
    QTemporaryDir cacheDir;
    auto downloads = std::make_shared<lumro::test::FakeHttpDownloadClient>();
    lumro::ImageCache cache(cacheDir.path(), lumro::ImageCache::kDefaultMaxBytes, downloads);
    lumro::ImageCache::setInstance(&cache);
    lumro::ShownImageSource shownImage;
    lumro::PaletteProvider palette;
    lumro::PaletteTint tint(palette);
    lumro::PaletteTint::setInstance(&tint);
    if (showsHome) {
        // The home page shows the app state's picture, a local file here.
        lumro::PaletteTint::setInstance(&home.tint);
        auto message = [&home](const char* text) { home.state->handleTaskData(lumro::Value::parse(text)); };
        // The engine becomes ready once the page is up, so the page starts listening.
        if (noMicrophone) {
            home.recorder->gate.failNext(QStringLiteral("startStream"), QStringLiteral("[no_device] no audio input device"));
        }
        QTimer::singleShot(800, &app, [message] { message(R"({"ready": true})"); });
        message(R"({"musicPlayerState": 2})");
        message(R"({"song": "Embers of the Old Road | The Lantern Trio"})");
        message(R"({"mood": 4})");
        message(R"({"location": 2})");
        if (!picture.isEmpty()) {
            lumro::Value image = lumro::Value::object();
            image["path"] = QFileInfo(picture).absoluteFilePath().toStdString();
            image["credit"] = "Painted by K. Moss";
            lumro::Value shown = lumro::Value::object();
            shown["image"] = image;
            home.state->handleTaskData(shown);
        }
        // Once the page is up, as the engine would send them.
        QTimer::singleShot(1000, &app, [&home, pending, prompted] {
            const auto name = [&pending](qsizetype i) -> std::optional<QString> {
                if (i >= pending.size() || pending.at(i).isEmpty()) {
                    return std::nullopt;
                }
                return pending.at(i);
            };
            if (!pending.isEmpty()) {
                home.state->pendingChangeNotifier.set(std::make_shared<const lumro::PendingChange>(name(0), name(1),
                    name(2)));
            }
            if (prompted) {
                home.state->showPromptedChangesModalNotifier.set(true);
            }
        });
    } else if (lumro::BackgroundImageSources::install({&shownImage, &palette, nullptr, {}, {}}); !picture.isEmpty()) {
        QFile file(picture);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "lumro-screens: cannot read %s\n", qPrintable(picture));
            return 2;
        }
        const QString name = QFileInfo(picture).fileName();
        downloads->answers[name] = lumro::test::FakeDownloadAnswer{200, -2, {file.readAll()}, false};
        shownImage.set(std::make_shared<const lumro::ShownImage>(lumro::ShownImage{
            QStringLiteral("https://pictures.invalid/") + name, std::nullopt}));
    }

    if (showsHome) {
        // A few entries of the cue journal, as the engine reports them.
        home.state->handleTaskData(lumro::Value::parse(R"({"contextHistory": [
            {"entityType": "location", "lifecycle": "applied", "value": "Campfire", "source": "llm",
             "utterance": "We set up camp by the old road and light a fire."},
            {"entityType": "mood", "lifecycle": "proposed", "value": "Ominous", "source": "llm",
             "utterance": "Something is watching us from the tree line."},
            {"entityType": "mood", "lifecycle": "applied", "value": "Ominous", "source": "pendingApply"},
            {"entityType": "scene", "lifecycle": "dismissed", "value": "Haunted Manor", "source": "llm"}]})"));
    }

    if (what == QLatin1String("MicrophoneSelectShowcase") || showsHome) {
        home.state->preferredMicrophoneNotifier.set(lumro::PreferredMicrophone{QStringLiteral("usb-2"),
            QStringLiteral("USB Podcast Microphone")});
        lumro::MicrophoneDialogServices devices;
        devices.state = home.state.get();
        devices.listMicrophones = []() -> lumro::Task<std::vector<lumro::InputDevice>> {
            co_return std::vector<lumro::InputDevice>{
                {QStringLiteral("alsa-0"), QStringLiteral("Built-in Audio Analog Stereo")},
                {QStringLiteral("usb-2"), QStringLiteral("USB Podcast Microphone")},
                {QStringLiteral("hdmi-1"), QString()},
            };
        };
        lumro::MicrophoneDialogServices::install(std::move(devices));
    }

    lumro::ui::loadFonts(lumro::test::buildAssetsFolder());
    QQuickView view;
    lumro::ui::prepareEngine(*view.engine());
    view.setTitle(QStringLiteral("lumro"));
    view.setColor(QColor(0x18, 0x18, 0x18));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(size);
    QUrl url;
    if (what == QLatin1String("Main")) {
        url = lumro::ui::mainUrl();
    } else if (what.startsWith(QLatin1Char('/'))) {
        url = lumro::Router::pageUrl(what);
    } else {
        url = QUrl(QStringLiteral("qrc:/lumro/Lumro/App/pages/%1.qml").arg(what));
    }
    view.setSource(url);
    if (view.status() != QQuickView::Ready) {
        for (const QQmlError& error : view.errors()) {
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        }
        return 1;
    }
    view.show();
    const int rc = QGuiApplication::exec();
    view.setSource(QUrl());
    lumro::MicrophoneDialogServices::install({});
    lumro::RoomPanelServices::install({});
    scenes.reset();
    lumro::SettingsPanelServices::install({});
    lumro::SceneBuilderServices::install({});
    lumro::BackgroundImageSources::install({});
    lumro::PaletteTint::setInstance(nullptr);
    lumro::ImageCache::setInstance(nullptr);
    lumro::cloud::install(nullptr, nullptr, nullptr);
    return rc;
}
