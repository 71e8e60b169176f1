/*
 * Runs a home page from its first frame to its disposal, on services that resolved() has filled
 * in. start() opens a usage period, subscribes to the room's flags and schedules _startUp(), which
 * initializes the application state and then follows the room. Room events become notice signals
 * on the next frame. Detached coroutines and frame callbacks can outlast the page, so those that
 * use it again first test an alive guard or a QPointer. The destructor ends the guards, the
 * subscriptions and an open period.
 */
#include "app/pages/home_page_state.h"

#include <QGuiApplication>
#include <QTimer>

#include "app/after_frame.h"
#include "app/app_providers.h"
#include "app/app_state.h"
#include "app/helpers/helper_functions.h"
#include "app/helpers/memory_release.h"
#include "app/helpers/orientation_manager.h"
#include "app/models/pending_change.h"
#include "app/platform/cloud.h"
#include "app/platform/exception.h"
#include "app/platform/logging.h"
#include "app/providers/room_state_provider.h"
#include "app/router.h"
#include "app/services/analytics_service.h"
#include "app/services/foreground_task_service.h"
#include "app/services/room_service.h"
#include "app/widgets/control_panel/control_panel_widget_web.h"
#include "app/widgets/palette_tint.h"
#include "app/widgets/room_drawer.h"

namespace lumro {
namespace {

HomePageServices& homePageServices()
{
    static HomePageServices services;
    return services;
}

// Every unset service becomes the process's own.
HomePageServices resolved(HomePageServices s)
{
    if (!s.state) {
        s.state = &AppState::instance();
    }
    if (!s.rooms) {
        s.rooms = &RoomService::instance();
    }
    if (!s.auth) {
        s.auth = &cloud::auth();
    }
    if (!s.clock) {
        s.clock = &Clock::system();
    }
    // Read after the defaults above, so the default actions below work on a state the caller gave
    // rather than on AppState::instance().
    AppState* state = s.state;
    if (!s.initialize) {
        s.initialize = [state] { return state->initialize(); };
    }
    if (!s.stopAudio) {
        s.stopAudio = [state] { return state->stopForLogout(); };
    }
    if (!s.stopEngine) {
        s.stopEngine = [] { return ForegroundTaskService::instance().stop(); };
    }
    if (!s.followRoom) {
        // The room-state application on the provider tree's scenes, while the tree is there.
        RoomService* rooms = s.rooms;
        s.followRoom = [state, rooms]() -> std::function<void()> {
            AppProviders* providers = AppProviders::instance();
            if (!providers) {
                // An empty function means that nothing is followed; the destructor tests for it
                // before calling.
                return {};
            }
            auto provider = std::make_shared<RoomStateProvider>(*rooms, providers->scenesProvider(), *state,
                ForegroundTaskService::instance());
            provider->startSyncing();
            // The returned function shares ownership of the provider, which therefore lives at
            // least until that function is dropped.
            return [provider] { provider->stopSyncing(); };
        };
    }
    if (!s.replaceRoute) {
        s.replaceRoute = [](const QString& route) {
            if (Router* router = Router::instance()) {
                router->replace(route);
            }
        };
    }
    return s;
}

Task<> logAppTerminated(std::shared_ptr<AnalyticsService> analytics)
{
    Task<> logged = analytics->logLogin();
    co_await std::move(logged);
}

} // namespace

void HomePageServices::install(HomePageServices services)
{
    homePageServices() = std::move(services);
}

HomePageServices HomePageServices::installed()
{
    return homePageServices();
}

HomePageState::HomePageState(QObject* parent) : HomePageState(HomePageServices::installed(), parent) {}

// _services must stay declared before _state, _rooms and _analytics: members are initialized in
// declaration order, and these three are made from its pointers. resolved() has replaced the null
// ones by then, so they can be dereferenced.
HomePageState::HomePageState(HomePageServices services, QObject* parent)
    : QObject(parent), _services(resolved(std::move(services))), _state(*_services.state), _rooms(*_services.rooms),
      _analytics(std::make_unique<AnalyticsService>(AnalyticsService::EventSink{}, *_services.clock)),
      _pending(_state.pendingChangeNotifier, this, &HomePageState::pendingChangeShownChanged),
      _prompted(_state.showPromptedChangesModalNotifier, this, &HomePageState::promptedChangesShownChanged),
      _tint(PaletteTint::instance())
{
    if (_tint) {
        connect(_tint, &PaletteTint::colorChanged, this, &HomePageState::raisedButtonColorChanged);
    }
}

HomePageState::~HomePageState()
{
    // Ended first, so that a coroutine resumed from here on finds its guard false and leaves the
    // members alone.
    _alive.end();
    _booted.cancel();
    _sessionEnded.cancel();
    _serverReach.cancel();
    _readyOnce.cancel();
    if (_stopFollowingRoom) {
        _stopFollowingRoom();
    }
    // A page that was never started opened no usage period and asked for no orientation, so
    // nothing more is to be undone.
    if (!_started) {
        return;
    }
    startDetached(OrientationManager::forcePortrait());
    QObject::disconnect(_lifecycle);
    _endSession();
    _onDetachedOnly();
}

bool HomePageState::pendingChangeShown() const
{
    const std::shared_ptr<const PendingChange>& change = _pending.value();
    return change && !change->isEmpty();
}

bool HomePageState::promptedChangesShown() const
{
    return _prompted.value();
}

QColor HomePageState::raisedButtonColor() const
{
    QColor color = _tint && _tint->hasColor() ? _tint->color() : QColor(Qt::black);
    // Replaces the tint's own alpha rather than scaling it: a tint at 0.5 also comes out at 0.75.
    color.setAlphaF(0.75F);
    return color;
}

int HomePageState::controlAreaHeight(double windowHeight)
{
    return ControlPanelModel::areaHeight(windowHeight);
}

void HomePageState::start(QQuickItem* page)
{
    // A call without a page does not use up the single start, because _started is set only below.
    if (_started || !page) {
        return;
    }
    _started = true;
    _page = page;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        _lifecycle =
            connect(app, &QGuiApplication::applicationStateChanged, this, &HomePageState::onApplicationStateChanged);
    }
    _startSession();
    _watchFlag(_rooms.bootedNotifier, kKickedText, _booted);
    _watchFlag(_rooms.sessionEndedNotifier, kSessionEndedText, _sessionEnded);
    // Once when the room's server goes out of reach, once when it is back.
    _serverReach = _rooms.backendReachableNotifier.listen([this](const bool& reachable) {
        if (!reachable) {
            _serverOutOfReachTold = true;
            _noticeAfterFrame(RoomContentState::kServerOutOfReach);
        } else if (std::exchange(_serverOutOfReachTold, false) && _rooms.isInRoomNotifier.value()) {
            // The exchange clears the mark even when the user is in no room. Out of reach and back
            // while in a room gives two notices; leaving the room in between gives only the first,
            // and the next return is silent unless another loss was told.
            _noticeAfterFrame(RoomContentState::kServerBack);
        }
    });
    startDetached(OrientationManager::forceLandscape());
    startDetached(initializeUserApiKey(_services.auth));
    // The frame may come after the page is destroyed; the QPointer is then null and the start-up
    // is skipped.
    QPointer<HomePageState> self(this);
    afterNextFrame(page, [self] {
        if (self) {
            startDetached(self->_startUp());
        }
    });
}

Task<> HomePageState::_startUp()
{
    auto alive = _alive.guard();
    // One-shot: the first change of readiness decides, then the listener goes.
    _readyOnce = _state.readyNotifier.listen([this](const bool& ready) {
        _readyOnce.cancel();
        if (ready) {
            startDetached(_state.listen());
        } else {
            printLine(QStringLiteral("Error: could not initialize app."));
        }
    });
    // Tasks are built outside the co_await expressions (g++ 12 destroys their temporaries
    // twice), and the hook is copied so that it outlives a page that goes meanwhile.
    const std::function<Task<>()> initialize = _services.initialize;
    // The readiness listener is already set, so a change during initialization is heard.
    Task<> initialized = initialize();
    co_await std::move(initialized);
    if (!alive) {
        co_return;
    }
    Task<> language = _state.loadAsrLanguage();
    co_await std::move(language);
    if (!alive) {
        co_return;
    }
    // Reached only when both tasks ended without an exception; otherwise initialized stays false
    // and the room is not followed.
    _initialized = true;
    Q_EMIT initializedChanged();
    // Once the first screen has settled (the catalogue read, the first song, the panel's
    // first page), the start-up's freed memory goes back to the system.
    QTimer::singleShot(kSettleMs, this, &releaseFreedMemory);
    if (_services.followRoom) {
        // Kept for the destructor, which is the one place that stops the following.
        _stopFollowingRoom = _services.followRoom();
    }
    if (!_page) {
        co_return;
    }
    QPointer<HomePageState> self(this);
    std::function<Task<>()> showWelcome = [self]() -> Task<> {
        if (self && self->_page) {
            Q_EMIT self->welcomePopupRequested();
        }
        co_return;
    };
    Task<> welcome = AnalyticsService::showWelcomePopupIfNeeded(std::move(showWelcome));
    co_await std::move(welcome);
}

void HomePageState::_watchFlag(Observable<bool>& flag, QString text, Subscription& subscription)
{
    subscription = flag.listen([this, &flag, text](const bool& on) {
        if (!on) {
            return; // the reset below, or the room service's own
        }
        // Lowered at once, so that a second kick is a change from false to true again and gives
        // its own notice.
        flag.set(false);
        _noticeAfterFrame(text);
    });
}

void HomePageState::_noticeAfterFrame(QString text)
{
    if (!_page) {
        return;
    }
    QPointer<HomePageState> self(this);
    // The page is tested again inside the callback, since it can go between the request and the
    // frame.
    afterNextFrame(_page, [self, text] {
        if (self && self->_page) {
            Q_EMIT self->notice(text, kNoticeMs);
        }
    });
}

void HomePageState::logout()
{
    startDetached(logoutTask());
}

Task<> HomePageState::logoutTask()
{
    // Everything this needs after a pause is copied: the page may go meanwhile.
    auto alive = _alive.guard();
    // The copied functions and pointers serve the steps below, so the log-out carries on when the
    // page is destroyed halfway.
    const HomePageServices services = _services;
    Clock& clock = *services.clock;
    printLine(QStringLiteral("Starting the logout process!"));
    // A failure is printed and the next step still runs. The pause sits inside the try, so a
    // failed stop skips it: with both stops working the pauses add up to 300 ms, with both failing
    // only the last 100 ms remain.
    try {
        Task<> stopped = services.stopAudio();
        co_await std::move(stopped);
        Task<> pause = delay(kLogoutPause, clock);
        co_await std::move(pause);
        printLine(QStringLiteral("Audio stopped."));
    } catch (...) {
        printLine(QStringLiteral("Error with stopAudio: ") + failureText());
    }
    try {
        Task<> stopped = services.stopEngine();
        co_await std::move(stopped);
        Task<> pause = delay(kLogoutPause, clock);
        co_await std::move(pause);
        printLine(QStringLiteral("Background audio also stopped."));
    } catch (...) {
        printLine(QStringLiteral("Error with stopping the background audio: ") + failureText());
    }
    // A local service, because _analytics is destroyed with the page.
    AnalyticsService analytics(AnalyticsService::EventSink{}, clock);
    Task<> toggled = analytics.logListeningToggle(false);
    co_await std::move(toggled);
    printLine(QStringLiteral("analytics: Listening disabled."));
    Task<> loggedOut = analytics.logLogin();
    co_await std::move(loggedOut);
    printLine(QStringLiteral("analytics: Logging logout."));
    try {
        Task<> signedOut = services.auth->signOut();
        co_await std::move(signedOut);
        printLine(QStringLiteral("ATTENTION: Firebase signout successful."));
    } catch (...) {
        printLine(QStringLiteral("ATTENTION: Firebase signout error: ") + failureText());
    }
    Task<> pause = delay(kLogoutPause, clock);
    co_await std::move(pause);
    // Without the page no route is replaced, so whatever is shown by then stays.
    if (alive) {
        services.replaceRoute(QStringLiteral("/login"));
    }
}

void HomePageState::onApplicationStateChanged(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationSuspended:
    case Qt::ApplicationHidden:
        _paused = true;
        // Hidden followed by Suspended comes here twice; the second call finds no open period and
        // logs nothing.
        _endSession();
        break;
    case Qt::ApplicationActive:
        // Focus coming back without a pause before it starts no new period.
        if (_paused) {
            _paused = false;
            _startSession();
        }
        break;
    case Qt::ApplicationInactive:
        break;
    }
}

void HomePageState::_startSession()
{
    _sessionStart = _services.clock->now();
    startDetached(_analytics->logLogin());
}

void HomePageState::_endSession()
{
    if (!_sessionStart) {
        return;
    }
    // A start at 12:00:00 and an end at 12:01:30 give 90000 ms. The start is then emptied, so that
    // a period is logged once.
    const Millis duration(_sessionStart->msecsTo(_services.clock->now()));
    _sessionStart.reset();
    startDetached(_analytics->logSessionEnd(duration));
}

void HomePageState::_onDetachedOnly()
{
    // From the first disposal on, the only life-cycle message heard is the app's end.
    static bool installed = false;
    auto* app = QCoreApplication::instance();
    // The flag is shared by the whole process: however many pages are disposed, one handler is
    // connected. Without an application object it stays unset, and a later disposal tries again.
    if (installed || !app) {
        return;
    }
    installed = true;
    // No page is the receiver, so the connection outlasts the one being destroyed.
    QObject::connect(app, &QCoreApplication::aboutToQuit, [] {
        printLine(QStringLiteral("ANALTYICS: Log app terminated!"));
        startDetached(logAppTerminated(std::make_shared<AnalyticsService>()));
    });
}

} // namespace lumro
