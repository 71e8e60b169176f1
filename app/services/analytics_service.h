// Usage-event hooks. Each builds an event record and hands it to the event sink, which on
// this platform does nothing and completes at once: nothing is stored or sent. The one
// piece of state is the flag that arms the welcome popup after an account was created.
#pragma once

#include <functional>

#include <QString>

#include "app/platform/async.h"
#include "app/platform/clock.h"
#include "common/value.h"

namespace lumro {

class AnalyticsService {
public:
    // Receives each event by name with its record; the default does nothing.
    using EventSink = std::function<Task<>(QString event, Value record)>;

    explicit AnalyticsService(EventSink sink = {}, Clock& clock = Clock::system());

    // {"timestamp"}: a sign-in, a home-page session start, a logout, the app's end.
    Task<> logLogin();
    // {"timestamp"}; prints "We did a signup custom!!" and arms the welcome popup.
    Task<> logSignUp();
    // {"timestamp"}: the listening button, on or off.
    Task<> logListeningToggle(bool on);
    // {"duration_seconds", "timestamp"}: the whole seconds of the period (fraction cut off).
    Task<> logSessionEnd(Millis duration);

    // When an account was created in this run: awaits showWelcomePopup, then disarms, so
    // the popup shows once. Otherwise nothing.
    static Task<> showWelcomePopupIfNeeded(std::function<Task<>()> showWelcomePopup);
    [[nodiscard]] static bool showWelcomeAfterSignUp() { return _showWelcomeAfterSignUp; }

private:
    Task<> send(QString event, Value record);
    [[nodiscard]] QString timestamp() const;

    static bool _showWelcomeAfterSignUp;
    EventSink _sink;
    Clock& _clock;
};

} // namespace lumro
