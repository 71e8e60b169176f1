// The home page's logic (HomePage.qml lays it out): its start-up after the first frame, the
// layers a pending change hides, the prompted-changes layer, the notices when the host
// removed the user from a room or ended it and when the room's server goes out of reach and
// comes back, the usage periods of the application's life cycle, and the log-out.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/observable_property.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "app/platform/subscription.h"

namespace lumro {

class AnalyticsService;
class AppState;
class CloudAuth;
class PaletteTint;
class PendingChange;
class RoomService;

// What a home page reaches; each unset one takes the process's own.
struct HomePageServices {
    AppState* state = nullptr;    // AppState::instance()
    RoomService* rooms = nullptr; // RoomService::instance()
    CloudAuth* auth = nullptr;    // cloud::auth()
    Clock* clock = nullptr;       // the system clock (the log-out's pauses)
    // The bridge and its engine; unset: state->initialize().
    std::function<Task<>()> initialize;
    // The log-out's stop of playback and listening; unset: state->stopForLogout().
    std::function<Task<>()> stopAudio;
    // The engine's end; unset: ForegroundTaskService::instance().stop().
    std::function<Task<>()> stopEngine;
    // Starts following the user's room and returns how to stop; unset: a RoomStateProvider
    // on the provider tree's scenes (none while there is no tree).
    std::function<std::function<void()>()> followRoom;
    // The page for a route in place of this one; unset: Router::instance()->replace.
    std::function<void(const QString& route)> replaceRoute;

    // What a page made by QML uses (tests). Unset fields keep taking the process's own.
    static void install(HomePageServices services);
    [[nodiscard]] static HomePageServices installed();
};

class HomePageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool initialized READ initialized NOTIFY initializedChanged)
    Q_PROPERTY(bool pendingChangeShown READ pendingChangeShown NOTIFY pendingChangeShownChanged)
    Q_PROPERTY(bool promptedChangesShown READ promptedChangesShown NOTIFY promptedChangesShownChanged)
    Q_PROPERTY(QColor raisedButtonColor READ raisedButtonColor NOTIFY raisedButtonColorChanged)

public:
    static constexpr Millis kLogoutPause{100};
    static constexpr int kNoticeMs = 4000;
    // How long after the start-up the freed memory is handed back.
    static constexpr int kSettleMs = 3000;
    static inline const QString kKickedText = QStringLiteral("You have been kicked from the room by the host");
    static inline const QString kSessionEndedText = QStringLiteral("The session has been ended by the host");

    // Made by QML: the installed services.
    explicit HomePageState(QObject* parent = nullptr);
    explicit HomePageState(HomePageServices services, QObject* parent = nullptr);
    // The page's disposal.
    ~HomePageState() override;

    [[nodiscard]] bool initialized() const { return _initialized; }
    // A pending change that is not empty is on the stage.
    [[nodiscard]] bool pendingChangeShown() const;
    [[nodiscard]] bool promptedChangesShown() const;
    // Raised buttons over the stage and panel: the tint at 75%, else black at 75%.
    [[nodiscard]] QColor raisedButtonColor() const;

    // The area of the control bar: the larger of 136 and a tenth of the window's height.
    Q_INVOKABLE static int controlAreaHeight(double windowHeight);

    // The page is there: observes the life cycle, starts a usage period, watches the room's
    // booted and session-ended flags, asks for landscape, and after the page's first frame
    // runs the start-up. Once per page.
    Q_INVOKABLE void start(QQuickItem* page);
    // The log-out of the settings panel and the side drawer.
    Q_INVOKABLE void logout();
    Task<> logoutTask();

    // A life-cycle change of the application.
    void onApplicationStateChanged(Qt::ApplicationState state);
    [[nodiscard]] bool inUsagePeriod() const { return _sessionStart.has_value(); }

Q_SIGNALS:
    void initializedChanged();
    void pendingChangeShownChanged();
    void promptedChangesShownChanged();
    void raisedButtonColorChanged();
    // A notice for the page's snack-bar host.
    void notice(const QString& text, int durationMs);
    // The welcome popup, once after an account was created in this run.
    void welcomePopupRequested();

private:
    Task<> _startUp();
    void _watchFlag(Observable<bool>& flag, QString text, Subscription& subscription);
    // A notice on the next frame, while the page is there.
    void _noticeAfterFrame(QString text);
    void _startSession();
    void _endSession();
    static void _onDetachedOnly();

    HomePageServices _services;
    AppState& _state;
    RoomService& _rooms;
    std::unique_ptr<AnalyticsService> _analytics;
    ObservableProperty<std::shared_ptr<const PendingChange>> _pending;
    ObservableProperty<bool> _prompted;
    QPointer<PaletteTint> _tint;
    QPointer<QQuickItem> _page;
    bool _started = false;
    bool _initialized = false;
    bool _paused = false;
    std::optional<QDateTime> _sessionStart;
    Subscription _booted;
    Subscription _sessionEnded;
    Subscription _serverReach;
    bool _serverOutOfReachTold = false;
    Subscription _readyOnce;
    std::function<void()> _stopFollowingRoom;
    QMetaObject::Connection _lifecycle;
    AliveToken _alive;
};

} // namespace lumro
