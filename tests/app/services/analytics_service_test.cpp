// The usage hooks: the records they hand to the sink, the sign-up line and the welcome
// popup that shows once after a sign-up.
#include <gtest/gtest.h>

#include "app/services/analytics_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;
using namespace std::chrono_literals;

namespace {

class FixedClock final : public Clock {
public:
    // The time is set in local time and handed out as UTC, so the expected stamp reads
    // 18:30:15.250 in whatever time zone the test runs.
    QDateTime now() const override { return QDateTime(QDate(2024, 5, 4), QTime(18, 30, 15, 250), Qt::LocalTime).toUTC(); }
    Millis monotonic() const override { return 0ms; }
    // Timers are accepted and never fire, so nothing tested here may wait for one.
    TimerHandle singleShot(Millis, std::function<void()>) override { return {}; }
    TimerHandle periodic(Millis, std::function<void()>) override { return {}; }
};

struct Sent {
    QString event;
    Value record;
};

} // namespace

TEST(AnalyticsService, EachHookHandsItsRecordToTheSink)
{
    FixedClock clock;
    std::vector<Sent> sent;
    // The sink refers to the list by reference, so the list is declared before the service and
    // outlives it.
    AnalyticsService analytics(
        [&](QString event, Value record) -> Task<> {
            sent.push_back({event, record});
            co_return;
        },
        clock);
    test::runTask(analytics.logLogin());
    test::runTask(analytics.logListeningToggle(true));
    test::runTask(analytics.logListeningToggle(false));
    test::runTask(analytics.logSessionEnd(125999ms));

    const Value stamp = "2024-05-04T18:30:15.250";
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].record, Value::object({{"timestamp", stamp}}));
    // Switching listening on and off differs in the event name and not in the record.
    EXPECT_NE(sent[1].event, sent[2].event);
    EXPECT_EQ(sent[2].record, Value::object({{"timestamp", stamp}}));
    // 125999 ms is cut to 125 whole seconds, not rounded to 126. Comparing the dumped text also
    // pins how the number is written.
    EXPECT_EQ(sent[3].record.dump(), Value::object({{"duration_seconds", 125}, {"timestamp", stamp}}).dump());
}

TEST(AnalyticsService, TheWelcomePopupShowsOnceAfterASignUp)
{
    test::LogCapture capture;
    int shown = 0;
    auto show = [&]() -> Task<> {
        ++shown;
        co_return;
    };
    // The flag belongs to the class and not to an instance. This check therefore needs a process
    // in which no earlier test has left a sign-up waiting.
    test::runTask(AnalyticsService::showWelcomePopupIfNeeded(show));
    EXPECT_EQ(shown, 0);

    AnalyticsService analytics; // the default sink keeps nothing
    test::runTask(analytics.logSignUp());
    EXPECT_EQ(capture.lines, QStringList{QStringLiteral("We did a signup custom!!")});
    EXPECT_TRUE(AnalyticsService::showWelcomeAfterSignUp());

    // The first call shows the popup and clears the flag, so the second finds nothing to do.
    test::runTask(AnalyticsService::showWelcomePopupIfNeeded(show));
    test::runTask(AnalyticsService::showWelcomePopupIfNeeded(show));
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(AnalyticsService::showWelcomeAfterSignUp());
}
