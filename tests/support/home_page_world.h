// What a home page on screen reaches, all fakes: a signed-in cloud, the room service, the
// app state over a recording sender, preferences on a temporary file, and the page's own
// services (the bridge's start, the engine's stop and the route change) as hooks a test
// steers. Installed as the process's own while it lives.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QStringList>

#include "app/app_state.h"
#include "app/pages/home_page_state.h"
#include "app/platform/event_loop.h"
#include "app/platform/exception.h"
#include "app/providers/palette_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "app/widgets/background_image_widget.h"
#include "app/widgets/palette_tint.h"
#include "app/widgets/picture_tint.h"
#include "tests/support/fake_audio_recorder.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/temp_preferences.h"

namespace lumro::test {

class HomePageWorld {
public:
    HomePageWorld()
    {
        cloud.auth.signInAs(CloudUser{QStringLiteral("u1"), QStringLiteral("ann@example.com"), {}});
        functions = std::make_unique<BackendFunctions>(QStringLiteral("http://backend"), http);
        rooms = std::make_unique<RoomService>(cloud.auth, cloud.documents, *functions, Clock::system());
        auto mic = recorder;
        state = std::make_unique<AppState>(sender, *rooms, nullptr, Clock::system(),
            AppStateDevices{.makeRecorder = [mic] { return mic; }});
        RoomService::setInstance(rooms.get());
        AppState::setInstance(state.get());
        PaletteTint::setInstance(&tint);
        // A picture's address is a local file here.
        BackgroundImageSources pictures;
        pictures.fetch = [](QString address) -> Task<QString> { co_return address; };
        pictures.extract = [](QString address) -> Task<std::optional<Argb>> { co_return picture_tint::ofFile(address); };
        BackgroundImageSources::install(std::move(pictures));
        HomePageServices::install(services());
    }
    ~HomePageWorld()
    {
        drainEventLoop();
        HomePageServices::install({});
        BackgroundImageSources::install({});
        PaletteTint::setInstance(nullptr);
        AppState::setInstance(nullptr);
        RoomService::setInstance(nullptr);
    }
    HomePageWorld(const HomePageWorld&) = delete;
    HomePageWorld& operator=(const HomePageWorld&) = delete;

    // The page's services on this world; the hooks read the fields below when called.
    HomePageServices services()
    {
        HomePageServices s;
        s.state = state.get();
        s.rooms = rooms.get();
        s.auth = &cloud.auth;
        s.initialize = [this]() -> Task<> {
            ++initializeCalls;
            if (initializeFailure) {
                throw Exception(initializeFailure->toStdString());
            }
            if (holdInitialize) {
                co_await initializeGate;
            }
        };
        if (stopAudioFailure) {
            s.stopAudio = [this]() -> Task<> {
                throw Exception(stopAudioFailure->toStdString());
                co_return;
            };
        }
        s.stopEngine = [this]() -> Task<> {
            ++engineStops;
            if (stopEngineFailure) {
                throw Exception(stopEngineFailure->toStdString());
            }
            co_return;
        };
        s.followRoom = [this] {
            ++roomFollows;
            return std::function<void()>([this] { ++roomUnfollows; });
        };
        s.replaceRoute = [this](const QString& route) { routes.push_back(route); };
        return s;
    }
    // Reinstalls the services after a change of the failure fields.
    void reinstall() { HomePageServices::install(services()); }

    TempPreferences preferences;
    FakeCloud cloud;
    FakeHttpClient http;
    std::unique_ptr<BackendFunctions> functions;
    std::unique_ptr<RoomService> rooms;
    FakeTaskMessageSender sender;
    std::shared_ptr<FakeAudioRecorder> recorder = std::make_shared<FakeAudioRecorder>();
    std::unique_ptr<AppState> state;
    PaletteProvider palette;
    PaletteTint tint{palette};

    std::optional<QString> initializeFailure;
    std::optional<QString> stopAudioFailure; // none: the app state's own stop
    std::optional<QString> stopEngineFailure;
    bool holdInitialize = false;
    Completer<void> initializeGate;
    int initializeCalls = 0;
    int engineStops = 0;
    int roomFollows = 0;
    int roomUnfollows = 0;
    QStringList routes;
};

} // namespace lumro::test
