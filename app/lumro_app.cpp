#include "app/lumro_app.h"

#include <QLocale>
#include <QQmlEngine>

#include "app/app_startup.h"
#include "app/app_state.h"
#include "app/platform/assets.h"
#include "app/platform/image_cache.h"
#include "app/platform/logging.h"
#include "app/providers/playlist_repository.h"
#include "app/providers/sherpa_transcriber.h"
#include "app/services/foreground_task_service.h"
#include "app/services/lumro_task_handler_core.h"
#include "app/services/remote_config_service.h"
#include "app/services/room_service.h"
#include "app/services/scene_loader.h"
#include "app/services/sherpa_model_service.h"
#include "app/ui_engine.h"

namespace lumro {
namespace {

// The start-up preparation's own service, dropped once its preparation ended.
Task<> preloadSpeechModels()
{
    SherpaModelService service;
    co_await service.ensureModels();
}

} // namespace

LumroApp::LumroApp(const LumroAppHost& host) : _wiring(host), _view(host.view)
{
    Router::setInstance(&_router);
    // The bridge's sources, before anything asks for the bridge: the catalogue, the scenes
    // and the pipeline engine, all over the clients the wiring installed.
    TaskBridgeSources sources;
    sources.readCatalogue = [] { return PlaylistRepository::readCatalogue(); };
    sources.loadAllScenes = [] { return loadAllScenes(); };
    sources.makeEngine = LumroTaskHandlerCore::factory();
    ForegroundTaskService::installSources(std::move(sources));
}

// The engine calls the app's shutdown (this destructor) when the window has closed, before
// it destroys the plugins and the channels. Everything the app runs stops here, in this
// order, so that nothing of it runs or calls into the engine afterwards:
// 1. the screens, and the QML singletons over the app's state (the page states stop
//    following the room and end the session);
// 2. the app's state: listening (the capture stream), requests waiting for the engine;
// 3. the room service: the room document's and transcripts' listeners;
// 4. the pipeline engine: its timers, listeners, speech front end and classifier;
// 5. the speech worker: a transcription or model load under way ends, queued ones go;
//    the picture downloads under way: their partly written files;
// 6. the provider tree, the tint and the router;
// 7. the wiring (last member): both audio channels with their fades and plugin players,
//    the clients, and then the messenger ends.
LumroApp::~LumroApp()
{
    if (_view) {
        _view->setSource(QUrl()); // the screens go before what they show
        _view->engine()->clearSingletons();
    }
    if (AppState* state = AppState::existing()) {
        state->dispose();
    }
    if (RoomService* rooms = RoomService::existing()) {
        rooms->dispose();
    }
    if (ForegroundTaskService* bridge = ForegroundTaskService::existing()) {
        bridge->dispose();
    }
    SherpaTranscriber::speechWorker()->settle();
    if (ImageCache* pictures = ImageCache::existing()) {
        pictures->dispose();
    }
    if (_tint) {
        PaletteTint::setInstance(nullptr);
        _tint.reset();
    }
    if (_providers) {
        AppProviders::setInstance(nullptr);
        _providers->dispose();
    }
    if (Router::instance() == &_router) {
        Router::setInstance(nullptr);
    }
}

void LumroApp::start()
{
    StartupSteps steps;
    steps.initializeCloud = [this] { return _wiring.initializeCloud(); };
    steps.initializePrompts = [] { return RemoteConfigService::instance().initialize(); };
    steps.preloadModels = [] { return preloadSpeechModels(); };
    steps.showApp = [this] { showApp(); };
    startDetached(runStartup(std::move(steps), QPointer<QObject>(this)));
}

void LumroApp::showApp()
{
    if (!_view) {
        return;
    }
    // The app has one locale, English (United States).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ui::loadFonts(assets::folder());
    _providers = std::make_unique<AppProviders>();
    AppProviders::setInstance(_providers.get());
    _tint = std::make_unique<PaletteTint>(_providers->paletteProvider());
    PaletteTint::setInstance(_tint.get());
    ui::prepareEngine(*_view->engine());
    _view->setSource(ui::mainUrl());
    if (_view->status() != QQuickView::Ready) {
        for (const QQmlError& error : _view->errors()) {
            printLine(QStringLiteral("lumro app: ") + error.toString());
        }
    }
}

} // namespace lumro
