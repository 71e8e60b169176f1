/*
 * Turns usage events into small records stamped with local time and passes them through send to
 * the sink given at construction. The flag for the welcome popup is static, so every instance in
 * the process shares it.
 */
#include "app/services/analytics_service.h"

#include "app/platform/logging.h"

namespace lumro {

bool AnalyticsService::_showWelcomeAfterSignUp = false;

AnalyticsService::AnalyticsService(EventSink sink, Clock& clock) : _sink(std::move(sink)), _clock(clock) {}

QString AnalyticsService::timestamp() const
{
    // Local time: Qt writes no zone suffix for it.
    return _clock.now().toLocalTime().toString(Qt::ISODateWithMs);
}

// Completes without doing anything when the sink is empty; otherwise it finishes when the sink's
// task does.
Task<> AnalyticsService::send(QString event, Value record)
{
    if (_sink) {
        // Built outside the co_await expression (g++ 12 destroys its temporaries twice).
        Task<> sent = _sink(std::move(event), std::move(record));
        co_await std::move(sent);
    }
}

Task<> AnalyticsService::logLogin()
{
    return send(QStringLiteral("login"), Value::object({{"timestamp", timestamp().toStdString()}}));
}

Task<> AnalyticsService::logSignUp()
{
    printLine(QStringLiteral("We did a signup custom!!"));
    // Set before the event is sent, so a failing sink still leaves the popup armed.
    _showWelcomeAfterSignUp = true;
    return send(QStringLiteral("sign_up"), Value::object({{"timestamp", timestamp().toStdString()}}));
}

Task<> AnalyticsService::logListeningToggle(bool on)
{
    return send(on ? QStringLiteral("listening_on") : QStringLiteral("listening_off"),
        Value::object({{"timestamp", timestamp().toStdString()}}));
}

Task<> AnalyticsService::logSessionEnd(Millis duration)
{
    // The cast cuts toward zero: 2999 ms is reported as 2 seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return send(QStringLiteral("session_end"),
        Value::object({{"duration_seconds", seconds}, {"timestamp", timestamp().toStdString()}}));
}

Task<> AnalyticsService::showWelcomePopupIfNeeded(std::function<Task<>()> showWelcomePopup)
{
    if (!_showWelcomeAfterSignUp) {
        co_return;
    }
    if (showWelcomePopup) {
        Task<> shown = showWelcomePopup();
        co_await std::move(shown);
    }
    // Reached only if the popup's task did not throw, so a failed popup stays armed for the next
    // call. An empty callback disarms too.
    _showWelcomeAfterSignUp = false;
}

} // namespace lumro
