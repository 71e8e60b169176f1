/*
 * Covers the context change event as a map, as a moment in local time and as a holder of ids.
 * Writing leaves out optional fields that are not set, and reading fills gaps with defaults, so an
 * event survives the trip in both directions. The virtual clock stands still until advanced, which
 * lets default timestamps and the time part of the ids be compared exactly. Ids come from one
 * shared counter, so the order of the calls decides their numbers.
 */
#include <gtest/gtest.h>

#include "app/models/context_change_event.h"
#include "app/platform/exception.h"

using namespace lumro;

namespace {

// Builds the expected times in the zone of the machine, so the tests hold in whatever zone they
// run.
QDateTime local(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

// Sets every field, so its map has all eleven keys.
ContextChangeEvent fullEvent()
{
    ContextChangeEvent e;
    e.id = QStringLiteral("1767268800000000_3");
    e.correlationId = QStringLiteral("1767268800000000_1");
    e.entityType = ContextEntityType::location;
    e.lifecycle = ContextChangeLifecycle::dismissed;
    e.source = ContextChangeSource::pendingApply;
    e.value = QStringLiteral("Magic Wild");
    e.priorValue = QStringLiteral("No Location");
    e.utterance = QStringLiteral("we step through the fey gate");
    e.reason = QStringLiteral("fey imagery");
    e.sceneContext = QStringLiteral("Forest Trek");
    // QDateTime stops at milliseconds, so the microseconds are kept beside it: 89 ms and 12 µs are
    // written as .089012.
    e.timestamp = LocalDateTime{local(2026, 3, 4, 5, 6, 7, 89), 12};
    return e;
}

} // namespace

TEST(ContextChangeEvent, MapKeepsKeyOrderLeavesOutNoneAndReadsBack)
{
    const ContextChangeEvent full = fullEvent();
    // The dump is compared as text, which fixes the order of the keys too.
    EXPECT_EQ(full.toMap().dump(),
        R"({"id":"1767268800000000_3","correlationId":"1767268800000000_1","entityType":"location",)"
        R"("lifecycle":"dismissed","source":"pendingApply","value":"Magic Wild","priorValue":"No Location",)"
        R"("utterance":"we step through the fey gate","reason":"fey imagery","sceneContext":"Forest Trek",)"
        R"("timestamp":"2026-03-04T05:06:07.089012"})");
    EXPECT_EQ(ContextChangeEvent::fromMap(full.toMap()), full);

    ContextChangeEvent bare = full;
    bare.priorValue.reset();
    bare.utterance.reset();
    bare.reason.reset();
    bare.sceneContext = QString(); // empty is not none
    bare.entityType = ContextEntityType::scene;
    bare.source = ContextChangeSource::wrongSceneEval;
    // With zero microseconds the fraction shrinks to three digits, here .000.
    bare.timestamp = LocalDateTime{local(2026, 3, 4, 5, 6, 7), 0};
    EXPECT_EQ(bare.toMap().dump(),
        R"({"id":"1767268800000000_3","correlationId":"1767268800000000_1","entityType":"scene",)"
        R"("lifecycle":"dismissed","source":"wrongSceneEval","value":"Magic Wild","sceneContext":"",)"
        R"("timestamp":"2026-03-04T05:06:07.000"})");
    EXPECT_EQ(ContextChangeEvent::fromMap(bare.toMap()), bare);
}

TEST(ContextChangeEvent, MissingAndUnknownNamesTakeTheDefaults)
{
    VirtualClock clock;
    const LocalDateTime now = LocalDateTime::fromDateTime(clock.now());
    // Reading takes the clock as an argument because a missing timestamp becomes the current time.
    const ContextChangeEvent empty = ContextChangeEvent::fromMap(Value::object(), clock);
    EXPECT_EQ(empty.id, QString());
    EXPECT_EQ(empty.correlationId, QString());
    EXPECT_EQ(empty.value, QString());
    EXPECT_EQ(empty.entityType, ContextEntityType::mood);
    EXPECT_EQ(empty.lifecycle, ContextChangeLifecycle::applied);
    EXPECT_EQ(empty.source, ContextChangeSource::manual);
    EXPECT_FALSE(empty.priorValue || empty.utterance || empty.reason || empty.sceneContext);
    EXPECT_EQ(empty.timestamp, now);

    // Names that are unknown, empty or in another case fall back to the defaults, and so does a
    // timestamp that cannot be read. Nothing throws here.
    const ContextChangeEvent odd = ContextChangeEvent::fromMap(
        Value::parse(R"({"entityType": "Scene", "lifecycle": "", "source": "room_sync", "timestamp": "soon"})"), clock);
    EXPECT_EQ(odd.entityType, ContextEntityType::mood) << "names match exactly";
    EXPECT_EQ(odd.lifecycle, ContextChangeLifecycle::applied);
    EXPECT_EQ(odd.source, ContextChangeSource::manual);
    EXPECT_EQ(odd.timestamp, now);

    // A value of the wrong type is not treated like a missing one: it throws.
    EXPECT_THROW((void)ContextChangeEvent::fromMap(Value::parse(R"({"value": 3})")), TypeError);
}

TEST(ContextChangeEvent, TimestampTextsReadAsLocalTimes)
{
    struct Case {
        const char* text;
        std::optional<LocalDateTime> expected;
    };
    // The three texts with a zone all mean this moment: 07:06:07 at +02:00 and 04:36:07 at -0030
    // are both 05:06:07 UTC.
    const QDateTime utcMorning(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);
    // Texts without a zone are local time, missing seconds read as zero and a bare date as
    // midnight. A seventh fraction digit is cut, not rounded: .1234567 gives 123 ms and 456 µs.
    // Impossible dates such as February 30 or hour 25 give none instead of rolling over into the
    // next day.
    const Case cases[] = {
        {"2026-03-04T05:06:07.123456", LocalDateTime{local(2026, 3, 4, 5, 6, 7, 123), 456}},
        {"2026-03-04T05:06:07.1234567", LocalDateTime{local(2026, 3, 4, 5, 6, 7, 123), 456}},
        {"2026-03-04T05:06:07.5", LocalDateTime{local(2026, 3, 4, 5, 6, 7, 500), 0}},
        {"2026-03-04T05:06:07,250", LocalDateTime{local(2026, 3, 4, 5, 6, 7, 250), 0}},
        {"2026-03-04 05:06", LocalDateTime{local(2026, 3, 4, 5, 6, 0), 0}},
        {"20260304T050607", LocalDateTime{local(2026, 3, 4, 5, 6, 7), 0}},
        {"2026-03-04", LocalDateTime{local(2026, 3, 4, 0, 0, 0), 0}},
        {"2026-03-04T05:06:07Z", LocalDateTime{utcMorning.toLocalTime(), 0}},
        {"2026-03-04T07:06:07+02:00", LocalDateTime{utcMorning.toLocalTime(), 0}},
        {"2026-03-04T04:36:07.000001-0030", LocalDateTime{utcMorning.toLocalTime(), 1}},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-13-01T00:00:00", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"2026-03-04T25:00:00", std::nullopt},
        {"2026-03-04T05:06:07 UTC", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<LocalDateTime> parsed = LocalDateTime::parse(QString::fromLatin1(c.text));
        EXPECT_EQ(parsed, c.expected) << c.text << " gave " << (parsed ? parsed->toIso8601().toStdString() : "none");
    }

    EXPECT_EQ((LocalDateTime{local(2026, 1, 2, 3, 4, 5, 6), 0}.toIso8601()), "2026-01-02T03:04:05.006");
    // The microseconds are padded to three digits: 6 ms and 7 µs become .006007.
    EXPECT_EQ((LocalDateTime{local(2026, 1, 2, 3, 4, 5, 6), 7}.toIso8601()), "2026-01-02T03:04:05.006007");
    EXPECT_EQ(LocalDateTime::fromDateTime(utcMorning).time.timeSpec(), Qt::LocalTime);
}

TEST(ContextChangeEvent, IdsCountUpAndAStandaloneEventTakesTwo)
{
    VirtualClock clock;
    // The prefix is the clock's milliseconds times 1000. While the clock stands still, only the
    // counter after the underscore tells ids apart.
    const QString micros = QString::number(clock.now().toMSecsSinceEpoch() * 1000);
    CorrelationIdSource ids(clock);
    EXPECT_EQ(ids.next(), micros + "_1");

    ContextChangeDraft standalone;
    standalone.entityType = ContextEntityType::scene;
    standalone.value = QStringLiteral("Dungeon Crawl");
    // Without a correlation id in the draft, the event draws two numbers, its own id first and
    // then the correlation id.
    const ContextChangeEvent alone = makeContextChangeEvent(standalone, ids);
    EXPECT_EQ(alone.id, micros + "_2");
    EXPECT_EQ(alone.correlationId, micros + "_3");
    EXPECT_EQ(alone.timestamp, LocalDateTime::fromDateTime(clock.now()));

    // The time part moves on by 1500 ms while the counter goes on from 3 to 4.
    clock.advance(Millis(1500));
    ContextChangeDraft answer = standalone;
    // As the draft brings its correlation id, only one number is drawn, and both events share the
    // same correlation.
    answer.correlationId = alone.correlationId;
    const ContextChangeEvent joined = makeContextChangeEvent(answer, ids);
    EXPECT_EQ(joined.id, QString::number(clock.now().toMSecsSinceEpoch() * 1000) + "_4");
    EXPECT_EQ(joined.correlationId, alone.correlationId);
}
