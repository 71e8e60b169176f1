/*
 * Tests how an engine in a shared room turns room messages into plays, seeks, pauses and messages
 * to the UI. Most cases are tables; each row builds a fresh RoomSyncRig, feeds it a snapshot,
 * moves the virtual clock on, and then compares the calls recorded by the fake plugin players, the
 * messages sent and the log. A failure or hold on a fake player must be set before the call it is
 * meant for. The last test joins two rigs through a hand-kept room state, so that the host's
 * reports come back to both as snapshots.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "app/services/engine_room_sync.h"
#include "tests/support/channel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/qt_print.h"

namespace lumro {
namespace {

using test::finished;
using RoomPlay = EngineRoomSync::RoomPlay;

// Only the "stream-friendly" flag varies; the other two are the same on everything, so a song that
// is passed over here was passed over for that flag.
Value row(bool friendly)
{
    Value r = Value::object();
    r["Casual"] = true;
    r["Unspecified"] = true;
    r["stream-friendly"] = friendly;
    return r;
}

// The file is the name plus ".ogg", so song("b") is found again as "b.ogg" in the recorded plays
// and as "b" in the "song" messages.
Song song(const char* name, bool friendly = true)
{
    const QString n = QString::fromLatin1(name);
    return Song(n, QStringLiteral("Artist"), n + QStringLiteral(".ogg"), n, row(friendly));
}

// Builds a whole log line, such as "LumroTaskHandlerCore WARNING text", so that tests can compare
// records for equality, level included, and not just search in them.
QString core(const char* level, const QString& text)
{
    return QStringLiteral("LumroTaskHandlerCore ") + QString::fromLatin1(level) + QLatin1Char(' ') + text;
}

// Substring search, for records such as JSON lines of which a test knows just one field; false on
// an empty list.
bool anyContains(const QStringList& records, const QString& text)
{
    return std::ranges::any_of(records, [&](const QString& l) { return l.contains(text); });
}

// One engine's playback and room synchronisation over fake plugin players on virtual time,
// in a room. Songs "a" (unfriendly), "b", "c"; loops "rain", "wind".
class RoomSyncRig {
public:
    // The rig is in a room from the start, and authority is the one thing a test chooses here. By
    // default it has none and follows the room.
    explicit RoomSyncRig(bool authority = false)
    {
        // Tests that set factory.onCreate do so after this and then initialise again, because this
        // first call ran without their hook.
        finished(audio.initialize());
        state.inRoom = true;
        state.hasPlaybackAuthority = authority;
        // The callback holds this, so a rig has to stay where it was built: use it as a local and
        // do not move or copy it. Messages are kept in the order they were sent, which is why
        // tests read the last one as what the UI was told in the end.
        state.sendToUi = [this](Value m) { sent.push_back(std::move(m)); };
        std::vector<Song> songs{song("a", false), song("b"), song("c")};
        std::vector<Ambiance> loops{Ambiance(QStringLiteral("rain"), QStringLiteral("rain.ogg"), row(true)),
            Ambiance(QStringLiteral("wind"), QStringLiteral("wind.ogg"), row(true))};
        std::vector<LumroImage> images{LumroImage(QStringLiteral("inn.png"), QStringLiteral("inn.png"), row(true))};
        state.playlistState = std::make_unique<PlaylistStateProvider>(songs, loops, images);
        // With the listeners attached, a room play that set off a second start through them would
        // show in the recorded plays.
        playback.listenToMusicPlayerState();
        playback.listenToCurrentTracks();
        playback.listenToSceneState();
    }

    // The room's playlist snapshot as the room-state application sends it.
    static Value playlistSnapshot(RoomPlaybackFields fields) { return playlistSnapshotMessage(fields, false); }
    // The index must be 0 to 2, since it is looked up with at(); the loop is "wind" at index 1
    // whatever the song. The age counts back from this rig's clock at the time of the call, so
    // build the fields right before sending them.
    RoomPlaybackFields roomFields(int index, qint64 position, std::optional<qint64> anchorAgeMs, bool paused) const
    {
        RoomPlaybackFields f;
        f.playlist = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        f.ambiancePlaylist = {QStringLiteral("rain"), QStringLiteral("wind")};
        f.currentSongIndex = index;
        f.currentAmbianceIndex = 1;
        f.currentSong = f.playlist.at(index);
        f.currentAmbiance = QStringLiteral("wind");
        f.playbackPosition = position;
        // Without an age the timestamp stays unset, and the engine then uses the position as it
        // is. An age of 5000 gives a time 5 s before the virtual now.
        if (anchorAgeMs) {
            f.playbackPositionTimestamp = clock.now().addMSecs(-*anchorAgeMs).toString(Qt::ISODateWithMs);
        }
        f.isPaused = paused;
        return f;
    }

    // Handles a room message as the dispatcher does and lets wait pass; it must have ended.
    void apply(Value message, Millis wait = Millis(3000))
    {
        // The intent has to be read before the next line moves the message away.
        PlaybackIntent intent = PlaybackIntent::fromMap(message["playbackIntent"]);
        run(sync.handleRoomSnapshotPlaybackIntent(std::move(intent), std::move(message)), wait);
    }
    // Runs a task to its end on virtual time. The wait must be longer than what the task itself
    // waits for, or the "still running" check fails; the default of 3 s covers the 1 s fade
    // between songs. An exception does not leave this function: its text is kept in failure, which
    // each call overwrites and which is empty after a success.
    void run(Task<> task, Millis wait = Millis(3000))
    {
        // Shared ownership, since a task that outlasts the wait would still write to both after
        // this function has returned.
        auto done = std::make_shared<bool>(false);
        auto error = std::make_shared<std::exception_ptr>();
        // The lambda captures nothing and takes all it needs as parameters: these live in the
        // coroutine's frame, whereas captures would die with the temporary lambda at the end of
        // the statement.
        startDetached([](Task<> t, std::shared_ptr<bool> d, std::shared_ptr<std::exception_ptr> e) -> Task<> {
            try {
                co_await t;
            } catch (...) {
                *e = std::current_exception();
            }
            *d = true;
        }(std::move(task), done, error));
        clock.advance(wait);
        // The flag is set after an exception too, so this checks only that the task ended; failure
        // tells how.
        EXPECT_TRUE(*done) << "still running";
        failure = *error ? describeException(*error) : QString();
    }

    // Calls of every plugin player of a channel ("music", "ambiant"), in creation order.
    QStringList calls(const char* id, const char* prefix) const
    {
        // Calls are grouped by player, oldest player first, and are in call order only within one
        // player. Players that were replaced still count, so a song played again after a
        // re-initialisation appears twice.
        QStringList found;
        for (const auto& p : factory.players) {
            if (!p->playerId().startsWith(QString::fromLatin1(id))) {
                continue;
            }
            for (const auto& c : p->calls) {
                if (c.startsWith(QString::fromLatin1(prefix))) {
                    found << c;
                }
            }
        }
        return found;
    }
    // The tracks a channel was asked to play, in order.
    QStringList plays(const char* id) const
    {
        QStringList out;
        for (const auto& c : calls(id, "play ")) {
            // The call "play asset:b.ogg 0 0" is first cut at the spaces to "asset:b.ogg"; then
            // what follows the first colon is kept, "b.ogg".
            out << c.section(QLatin1Char(' '), 1, 1).section(QLatin1Char(':'), 1);
        }
        return out;
    }
    int musicPlugins() const
    {
        // Replaced players are counted as well, so a rise by one shows that the music player was
        // made anew.
        return static_cast<int>(std::ranges::count_if(factory.players,
            [](const auto& p) { return p->playerId().startsWith(QStringLiteral("music")); }));
    }
    std::vector<Value> sentWith(const char* key) const { return test::messagesWith(sent, key); }

    // Members are built from top to bottom, and the engine objects are handed ones declared above
    // them, so this order cannot be changed freely. They go away in reverse, sync and playback
    // before the state they work on.
    VirtualClock clock;
    test::FakeAudioPlayerFactory factory;
    AudioCoordinationProvider audio{factory, clock};
    EngineState state{audio, clock};
    EnginePlayback playback{state};
    EngineRoomSync sync{state, playback};
    std::vector<Value> sent;
    QString failure;
};

// The target is the base position plus, while the room plays, the time since the anchor. The rows
// bend these inputs to show which limit then applies, and whether the engine warns about it.
TEST(EngineRoomSync, SeekTargetFollowsTheRoomClock)
{
    struct Row {
        const char* name;
        qint64 base;
        bool paused;
        std::optional<qint64> anchorAgeMs; // none: no anchor
        const char* anchorText;            // used when given instead of the age
        // With no duration the target is not limited at the end. With one, a base past the end is
        // clamped, but an age that would carry a good base past it is dropped: 178000 + 5000 is
        // over 180000, so the song plays from 178000 and not from 179750.
        std::optional<qint64> durationMs;
        qint64 expected;
        const char* warning; // "" for none
    };
    // The first row is 60000 + 5000 = 65000. In the offset row 13:59:58.500 at +02:00 is
    // 11:59:58.500 UTC, 1500 ms before the virtual clock's start at 12:00:00, hence 61500; that
    // row breaks if the clock starts elsewhere. Limits are tried from both sides: a base of
    // 28800000 ms (8 h) passes while 30000000 becomes 0, and an age of 7200000 ms (2 h) passes
    // while 10800000 is dropped. The clamp leaves 250 ms to play: 180000 - 250 = 179750.
    const std::vector<Row> rows = {
        {"fresh anchor 5 s old", 60000, false, 5000, nullptr, 300000, 65000, ""},
        {"paused: the base as it is", 60000, true, 5000, nullptr, 300000, 60000, ""},
        {"no anchor", 60000, false, std::nullopt, nullptr, 300000, 60000, ""},
        {"empty anchor", 60000, false, std::nullopt, "", 300000, 60000, ""},
        {"unreadable anchor", 60000, false, std::nullopt, "yesterday", 300000, 60000, ""},
        {"anchor with an offset", 60000, false, std::nullopt, "2026-01-01T13:59:58.500+02:00", 300000, 61500, ""},
        {"corrupt base", 30'000'000, true, std::nullopt, nullptr, std::nullopt, 0,
            "Room playback: ignoring absurd base position 30000000ms (likely corrupt)"},
        {"eight hours is still a position", 28'800'000, true, std::nullopt, nullptr, std::nullopt, 28'800'000, ""},
        {"negative base", -5000, true, std::nullopt, nullptr, 300000, 0, ""},
        {"stale anchor 3 h old", 60000, false, 3 * 3600 * 1000, nullptr, std::nullopt, 60000,
            "Room playback: ignoring wall-clock delta 10800000ms (stale anchor?)"},
        {"two hours is not stale", 0, false, 2 * 3600 * 1000, nullptr, std::nullopt, 7'200'000, ""},
        {"anchor in the future", 60000, false, -4000, nullptr, 300000, 60000, ""},
        {"beyond the end", 200000, true, std::nullopt, nullptr, 180000, 179750,
            "Clamping seek 200000ms to ~179750ms (duration 180000ms)"},
        {"250 ms before the end stays", 179750, true, std::nullopt, nullptr, 180000, 179750, ""},
        {"a time since the position that passes the end is stale", 178000, false, 5000, nullptr, 180000, 178000,
            "Room playback: 5000ms since the position was taken would pass the end of the song (duration 180000ms); "
            "playing from 178000ms"},
        {"so is a start 13 s old on a shorter song", 0, false, 13364, nullptr, 7789, 0,
            "Room playback: 13364ms since the position was taken would pass the end of the song (duration 7789ms); "
            "playing from 0ms"},
        {"a track of 800 ms is not clamped", 2000, true, std::nullopt, nullptr, 800, 2000, ""},
        {"unknown duration", 200000, true, std::nullopt, nullptr, std::nullopt, 200000, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        RoomSyncRig rig;
        // The hook is in place before the audio is initialised again, so players made from here on
        // report the row's duration.
        rig.factory.onCreate = [&](test::FakeAudioPlayer& p) {
            if (r.durationMs) {
                p.duration = Millis(*r.durationMs);
            }
        };
        finished(rig.audio.initialize());
        std::optional<QString> anchor;
        if (r.anchorText) {
            anchor = QString::fromLatin1(r.anchorText);
        } else if (r.anchorAgeMs) {
            // A negative age puts the anchor ahead of the clock: -4000 gives a time 4 s in the
            // future, for which the base stands unchanged.
            anchor = rig.clock.now().addMSecs(-*r.anchorAgeMs).toString(Qt::ISODateWithMs);
        }
        const qint64 target = finished(rig.sync.roomPlaybackSeekTargetDuration(r.base, r.paused, anchor));
        EXPECT_EQ(target, r.expected);
        // Not limited to one source, so that an unexpected warning from elsewhere in the engine
        // fails the row as well.
        const QStringList warnings = logs.records.filter(QStringLiteral(" WARNING "));
        if (*r.warning) {
            EXPECT_EQ(warnings, QStringList{core("WARNING", QString::fromLatin1(r.warning))});
        } else {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
        }
    }
}

// When the duration cannot be read, the lower limit still holds: -20 becomes 0. The error does not
// reach the caller; it is logged at FINE, and a target comes back all the same.
TEST(EngineRoomSync, DurationFailureLeavesTheTarget)
{
    test::LogCapture logs;
    RoomSyncRig rig;
    rig.factory.onCreate = [](test::FakeAudioPlayer& p) { p.gate.failNext(QStringLiteral("getDuration"), "no duration"); };
    finished(rig.audio.initialize());
    EXPECT_EQ(finished(rig.sync.clampMusicSeekPosition(-20)), 0);
    EXPECT_TRUE(logs.hasRecord(core("FINE", QStringLiteral("getMusicDuration before seek clamp: Exception: no duration"))));
}

// Each row sends one playlist snapshot to an engine without authority and checks what follows from
// it: the song and loop started, the seek, the pause, what the UI is told and what goes back to
// the room.
TEST(EngineRoomSync, PlaylistSnapshotsPlayTheRoomSongAtTheRoomPosition)
{
    struct Row {
        const char* name;
        int index;
        qint64 position;
        std::optional<qint64> anchorAgeMs;
        bool paused;
        bool filter;
        QStringList expectedPlays;
        QStringList expectedSeeks;
        bool expectPause;
        std::optional<QString> expectedSong;    // the last "song" message
        // Stays empty unless the engine chose a song other than the room's; only then does the
        // room need telling.
        std::vector<QString> expectedSyncSongs; // "currentSong" of each "roomPlaylistSync"
    };
    // In the first row the room is at 60000 + 5000 = 65000; when it is paused the age does not
    // count and the seek goes to 60000. With the filter on, "a" at index 0 is passed over for "b",
    // which still gets the room's position of 1000. The last row has position 0 and no timestamp,
    // so the song simply starts and no seek is sent.
    const std::vector<Row> rows = {
        {"a playing room 5 s on", 1, 60000, 5000, false, false, {"b.ogg"}, {"seek 65000"}, false, "b", {}},
        {"a paused room seeks to its base and pauses", 1, 60000, 5000, true, false, {"b.ogg"}, {"seek 60000"}, true, "b",
            {}},
        {"the filter plays the next friendly song and tells the room", 0, 1000, std::nullopt, true, true, {"b.ogg"},
            {"seek 1000"}, true, "b", {"b"}},
        {"an unfriendly room song without the filter plays", 0, 0, std::nullopt, false, false, {"a.ogg"}, {}, false, "a",
            {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        RoomSyncRig rig;
        // Has to be set before the snapshot is handled, since the song is chosen during the
        // handling.
        rig.state.streamFriendlyFilter = r.filter;
        rig.apply(RoomSyncRig::playlistSnapshot(rig.roomFields(r.index, r.position, r.anchorAgeMs, r.paused)));
        EXPECT_EQ(rig.failure, QString());
        EXPECT_EQ(rig.plays("music"), r.expectedPlays);
        EXPECT_EQ(rig.calls("music", "seek "), r.expectedSeeks);
        EXPECT_EQ(rig.calls("music", "pause").size(), r.expectPause ? 1 : 0);
        EXPECT_EQ(rig.plays("ambiant"), QStringList{"wind.ogg"}) << "the room's loop plays without authority";
        const auto songs = rig.sentWith("song");
        ASSERT_FALSE(songs.empty());
        EXPECT_EQ(songs.back()["song"], r.expectedSong->toStdString());
        EXPECT_EQ(songs.back()["ambiancePath"], "wind.ogg");
        std::vector<QString> syncSongs;
        for (const auto& m : rig.sentWith("roomPlaylistSync")) {
            syncSongs.push_back(QString::fromStdString(m["roomPlaylistSync"]["currentSong"].get<std::string>()));
            // The report about the substitute gives position 0, even though the player here was
            // sent to 1000.
            EXPECT_EQ(m["roomPlaylistSync"]["playbackPosition"], 0);
        }
        EXPECT_EQ(syncSongs, r.expectedSyncSongs);
        // A start logged by the song listener would mean a second start beside the room's own. The
        // check after it makes sure that the listener is not left suppressed once the snapshot is
        // done.
        EXPECT_FALSE(anyContains(logs.records, QStringLiteral("song notifier"))) << "the listener started nothing";
        EXPECT_FALSE(rig.state.songNotifierSuppressed());
    }
}

// The music channel's plays, seeks, pauses and resumes from its nth call on.
QStringList musicCallsFrom(const RoomSyncRig& rig, qsizetype from)
{
    // The index counts the music calls of all players and is taken just before the step under
    // test. It holds as long as new calls land on the newest player, since calls() lists older
    // players first. The expression keeps four whole verbs, "pause" alone or "play" with its
    // arguments, and drops other calls such as "stop".
    const QStringList all = rig.calls("music", "");
    return all.mid(from).filter(QRegularExpression(QStringLiteral("^(play|seek|pause|resume)( |$)")));
}

// The room starts "b" while "c" plays: where "b" is heard from, by when the snapshot arrives
// after the position was taken, on this program's first room state or a later one.
TEST(EngineRoomSync, ASongTheRoomStartsIsHeardFromItsBeginning)
{
    struct Row {
        const char* name;
        qint64 position;
        qint64 ageMs; // of the position's time when the snapshot arrives
        bool paused;
        bool firstState;
        std::optional<qint64> durationMs;
        QStringList expected; // the music channel's calls for "b"
        const char* warning;  // "" for none
    };
    // The old song fades out for 1 s before "b" starts.
    const std::vector<Row> rows = {
        {"learned at once: from its beginning, the fade made up for nothing", 0, 150, false, false, std::nullopt,
            {"play asset:b.ogg 0 0"}, ""},
        {"learned 2 s late: still from its beginning", 0, 2000, false, false, std::nullopt, {"play asset:b.ogg 0 0"}, ""},
        {"learned later: where the room is by the time it plays", 0, 3000, false, false, std::nullopt,
            {"play asset:b.ogg 0 0", "seek 4000"}, ""},
        {"the first state after joining: where the room is", 0, 150, false, true, std::nullopt,
            {"play asset:b.ogg 0 0", "seek 1150"}, ""},
        {"a position further on: where the room is", 30000, 150, false, false, std::nullopt,
            {"play asset:b.ogg 0 0", "seek 31150"}, ""},
        {"a start the room has held too long for the song (a stall): from its beginning", 0, 13364, false, false, 7789,
            {"play asset:b.ogg 0 0", "seek 0"},
            "Room playback: 14364ms since the position was taken would pass the end of the song (duration 7789ms); "
            "playing from 0ms"},
        {"a paused start: at its beginning, paused", 0, 150, true, false, std::nullopt,
            {"play asset:b.ogg 0 0", "seek 0", "pause"}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs{LogLevel::Warning};
        RoomSyncRig rig;
        rig.factory.onCreate = [&](test::FakeAudioPlayer& p) {
            // Assigned in both cases, so that rows without a duration have a truly unknown one,
            // whatever the fake starts with.
            p.duration = r.durationMs ? std::optional<Millis>(Millis(*r.durationMs)) : std::nullopt;
        };
        finished(rig.audio.initialize());
        // "c" has to be playing first: it is the song that fades out and so delays "b" by a
        // second.
        rig.apply(RoomSyncRig::playlistSnapshot(rig.roomFields(2, 0, 0, false)));
        ASSERT_EQ(rig.plays("music"), QStringList{"c.ogg"});
        rig.clock.advance(Millis(5000));
        const qsizetype from = rig.calls("music", "").size();
        RoomPlaybackFields f = rig.roomFields(1, r.position, r.ageMs, r.paused);
        Value snapshot = RoomSyncRig::playlistSnapshot(f);
        if (r.firstState) {
            // The flag sits on the message itself, beside the intent. With the same position 0 and
            // age 150, it alone makes the difference between no seek and a seek to 1150.
            snapshot["firstRoomState"] = true;
        }
        rig.apply(snapshot);
        EXPECT_EQ(rig.failure, QString());
        EXPECT_EQ(musicCallsFrom(rig, from), r.expected);
        const QStringList warnings = logs.records.filter(QStringLiteral("LumroTaskHandlerCore WARNING"));
        EXPECT_EQ(warnings, *r.warning ? QStringList{core("WARNING", QString::fromLatin1(r.warning))} : QStringList{});
        EXPECT_EQ(rig.sentWith("song").back()["song"], "b");
    }
}

// "b" plays from the room's start 5 s ago (or, on the first state, by itself 5 s in); then
// the room names "b" again, from a start that differs from that one by some time.
TEST(EngineRoomSync, ASecondReportOfTheSameStartRestartsNothing)
{
    struct Row {
        const char* name;
        qint64 laterByMs;     // the second start's time after the first's
        qint64 arrivesAfterMs; // after the first start was applied
        bool firstState;      // the second is this program's first room state (a rejoin)
        bool firstStillLoads; // the first start's play has not finished yet
        QStringList expected; // the music channel's calls after the first start's play
    };
    // Starts 300 ms apart count as one, whether the second report comes 400 or 2600 ms after the
    // first; 2000 ms apart is a new start, so "b" is played again. On a rejoin the positions
    // count: after 5000 ms the player is at 5000. A room start 500 ms later puts the room at 4500,
    // near enough to go on; one 4000 ms later puts it at 1000, so the player is sent there without
    // a new play.
    const std::vector<Row> rows = {
        {"two members report one song's end: the second report", 300, 400, false, false, {}},
        {"a report that comes back after the duplicate window", 300, 2600, false, false, {}},
        {"a report of the same start while the first still loads", 300, 400, false, true, {}},
        {"a start 2 s later is the song started again: from its beginning, anew", 2000, 2600, false, false,
            {"play asset:b.ogg 0 0"}},
        {"a rejoin that finds the song where the room is goes on", 500, 5000, true, false, {}},
        {"a rejoin that finds it elsewhere plays where the room is", 4000, 5000, true, false, {"seek 1000"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        RoomSyncRig rig;
        if (r.firstStillLoads) {
            // Only the music is held; the loop can start as usual. A held play is recorded but
            // does not finish, so the second report finds the first start still under way.
            rig.factory.onCreate = [](test::FakeAudioPlayer& p) {
                if (p.playerId().startsWith(QStringLiteral("music"))) {
                    p.gate.hold(QStringLiteral("play"));
                }
            };
            finished(rig.audio.initialize());
        }
        const QDateTime first = rig.clock.now().toUTC();
        // Takes the start as a point in time and not as an age, so that the gap between the two
        // starts stays exact however far the clock moves between the reports.
        const auto snapshot = [&](const QDateTime& at, bool firstState) {
            RoomPlaybackFields f = rig.roomFields(1, 0, std::nullopt, false);
            f.playbackPositionTimestamp = at.toString(Qt::ISODateWithMs);
            Value m = RoomSyncRig::playlistSnapshot(f);
            if (firstState) {
                m["firstRoomState"] = true;
            }
            PlaybackIntent intent = PlaybackIntent::fromMap(m["playbackIntent"]);
            // apply() would not do here: with the play held the handler cannot finish yet, and it
            // would be reported as still running. The handler is left to run on by itself, and
            // draining the event loop takes it as far as it gets before the clock is moved.
            startDetached(rig.sync.handleRoomSnapshotPlaybackIntent(std::move(intent), std::move(m)));
            drainEventLoop();
        };
        snapshot(first, false);
        ASSERT_EQ(rig.plays("music"), QStringList{"b.ogg"});
        rig.clock.advance(Millis(r.arrivesAfterMs));
        // Set by hand on each player, because the rejoin rows turn on how far the player is from
        // the room's position.
        for (const auto& p : rig.factory.players) {
            p->position = Millis(first.msecsTo(rig.clock.now().toUTC())); // it has played since
        }
        const qsizetype from = rig.calls("music", "").size();
        snapshot(first.addMSecs(r.laterByMs), r.firstState);
        // Done after the second report, so that in the held row both reports come in before the
        // first play has finished. In the other rows no play is waiting.
        for (const auto& p : rig.factory.players) {
            p->gate.release(QStringLiteral("play"));
        }
        rig.clock.advance(Millis(3000));
        EXPECT_EQ(musicCallsFrom(rig, from), r.expected);
        // One play from the first start plus as many as the row expects: two where the song is
        // started again 2 s later, otherwise one.
        const QStringList starts = QStringList{"b.ogg"} + QStringList(r.expected.filter(QStringLiteral("play ")).size(), "b.ogg");
        EXPECT_EQ(rig.plays("music"), starts) << "one start of the song, and the new one's";
        EXPECT_EQ(rig.sentWith("song").back()["song"], "b");
    }
}

// Under the filter the room's unfriendly song "a" gives way to "b"; the room is told of "b"
// only when "b" really started.
TEST(EngineRoomSync, TheRoomLearnsOfASubstituteOnlyOnceItPlays)
{
    struct Row {
        const char* name;
        const char* failingPlay; // the first music player's play fails with this; "" none
        bool overtaken;          // a newer snapshot (room song "c") arrives while "b" starts
        QStringList expectedPlays;
        std::optional<QString> expectedSong; // the last "song" message's name (none: null)
    };
    // Both rows begin with the room's "a" giving way to "b". If "b" fails, the UI is told of no
    // song. If it is overtaken, "c" is friendly and plays just as the room names it, so nothing
    // has to be reported back then either.
    const std::vector<Row> rows = {
        {"the substitute did not start", "device gone", false, {"b.ogg"}, std::nullopt},
        {"the substitute was overtaken", "", true, {"b.ogg", "c.ogg"}, "c"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        RoomSyncRig rig;
        rig.state.streamFriendlyFilter = true;
        rig.factory.onCreate = [&](test::FakeAudioPlayer& p) {
            // Leaves the loop's player working, so that only the song's start is disturbed.
            if (!p.playerId().startsWith(QStringLiteral("music"))) {
                return;
            }
            if (*r.failingPlay) {
                p.gate.failNext(QStringLiteral("play"), r.failingPlay);
            }
            // Holding the play keeps "b" in the middle of its start until the snapshot for "c" has
            // arrived.
            if (r.overtaken) {
                p.gate.hold(QStringLiteral("play"));
            }
        };
        finished(rig.audio.initialize());
        const auto snapshot = [&rig](int index) {
            Value m = RoomSyncRig::playlistSnapshot(rig.roomFields(index, 0, std::nullopt, false));
            PlaybackIntent intent = PlaybackIntent::fromMap(m["playbackIntent"]);
            // Started without waiting for its end, since in the overtaken row the handler hangs on
            // the held play until the gate is released below.
            startDetached(rig.sync.handleRoomSnapshotPlaybackIntent(std::move(intent), std::move(m)));
            drainEventLoop();
        };
        snapshot(0);
        if (r.overtaken) {
            snapshot(2);
            for (const auto& p : rig.factory.players) {
                p->gate.release(QStringLiteral("play"));
            }
        }
        rig.clock.advance(Millis(5000));
        EXPECT_EQ(rig.plays("music"), r.expectedPlays);
        const auto songs = rig.sentWith("song");
        ASSERT_FALSE(songs.empty());
        // Either a name or an explicit null: a message goes out in both cases, so the UI is not
        // left showing a song that does not play.
        EXPECT_EQ(songs.back()["song"], r.expectedSong ? Value(r.expectedSong->toStdString()) : Value(nullptr));
        EXPECT_TRUE(rig.sentWith("roomPlaylistSync").empty()) << "the substitute never played";
    }
}

// Three snapshots that give nothing to play, each with its own answer: pause when the filter
// leaves no song, stop when the room has no music, and do nothing when the message does not say
// what kind of snapshot it is.
TEST(EngineRoomSync, SnapshotsWithoutAPlayableSongOrAKind)
{
    {
        SCOPED_TRACE("no friendly song under the filter pauses with authority");
        test::LogCapture logs;
        RoomSyncRig rig;
        rig.state.streamFriendlyFilter = true;
        RoomPlaybackFields f = rig.roomFields(0, 0, std::nullopt, false);
        // With "a" as the only song there is no friendly one to move on to, so no substitute can
        // be found.
        f.playlist = {QStringLiteral("a")};
        rig.apply(RoomSyncRig::playlistSnapshot(f));
        EXPECT_TRUE(rig.plays("music").isEmpty());
        EXPECT_TRUE(anyContains(logs.records, QStringLiteral("\"reason\":\"roomPlaylistSnapshotNoPlayableSong\"")));
        // The rig itself was made without authority, and the pause gets through all the same.
        EXPECT_EQ(rig.calls("music", "pause").size(), 1);
        EXPECT_FALSE(rig.state.songNotifierSuppressed());
    }
    {
        SCOPED_TRACE("a room without music stops what plays here");
        RoomSyncRig rig;
        rig.apply(RoomSyncRig::playlistSnapshot(rig.roomFields(1, 0, 0, false)));
        ASSERT_EQ(rig.plays("music"), QStringList{QStringLiteral("b.ogg")});
        // Counted beforehand, so that a stop made while "b" was being started is not taken for the
        // one expected below.
        const auto stopsBefore = rig.calls("music", "stop").size();
        RoomPlaybackFields f = rig.roomFields(0, 0, 0, false);
        // Emptied afterwards, because roomFields() always fills in a playlist and a current song.
        f.playlist.clear();
        f.currentSong.reset();
        // Cleared so that the "song" message checked below can only come from the second snapshot.
        rig.sent.clear();
        rig.apply(RoomSyncRig::playlistSnapshot(f));
        EXPECT_EQ(rig.plays("music").size(), 1) << "nothing new plays";
        EXPECT_EQ(rig.calls("music", "stop").size(), stopsBefore + 1);
        EXPECT_EQ(rig.state.audio.musicPlayerStateNotifier.value(), PlayerState::stopped);
        const std::vector<Value> songs = rig.sentWith("song");
        ASSERT_FALSE(songs.empty());
        EXPECT_TRUE(songs.back()["song"].is_null());
    }
    {
        SCOPED_TRACE("no snapshot kind");
        test::LogCapture logs;
        RoomSyncRig rig;
        // The intent is built by hand and run() is used in place of apply(), because this message
        // carries no intent to read. It has the type of a room snapshot but the message names no
        // kind, so the handler logs that and leaves the players alone.
        PlaybackIntent intent = rig.state.taskPlaybackIntent(QStringLiteral("roomSnapshot"),
            PlaybackIntentSource::roomSnapshot, PlaybackIntentType::applyRoomSnapshot);
        rig.run(rig.sync.handleRoomSnapshotPlaybackIntent(intent, Value::object({{"isPaused", true}})));
        EXPECT_TRUE(logs.hasRecord(core("INFO", QStringLiteral("Room snapshot intent ignored: missing snapshot kind"))));
        EXPECT_TRUE(rig.factory.players.empty() || rig.calls("music", "").isEmpty());
    }
}

// A transport snapshot brings the pause flag and the names of song and loop, but no position. The
// player is touched only where its state differs from the room's, while the song's name goes to
// the UI in each case.
TEST(EngineRoomSync, TransportSnapshotsFollowPauseAndResume)
{
    using S = PlayerState;
    struct Row {
        const char* name;
        bool startPaused; // the music is paused before the snapshot (else playing)
        bool roomPaused;
        const char* expectedCall; // "" for none
        const char* expectedReason;
    };
    const std::vector<Row> rows = {
        {"room paused while playing", false, true, "pause", "roomTransportPauseSnapshot"},
        {"room playing while paused", true, false, "resume", "roomTransportResumeSnapshot"},
        {"room paused while paused changes nothing", true, true, "", ""},
        {"room playing while playing changes nothing", false, false, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        RoomSyncRig rig;
        // The start state is reached the way a room would cause it: a paused playlist snapshot
        // plays the song and then pauses it.
        rig.apply(RoomSyncRig::playlistSnapshot(rig.roomFields(1, 0, std::nullopt, r.startPaused)));
        ASSERT_EQ(rig.audio.musicPlayerStateNotifier.value(), r.startPaused ? S::paused : S::playing);
        // Can already be above zero when the row starts paused, so only a change from here on
        // counts.
        const int pausesBefore = static_cast<int>(rig.calls("music", "pause").size());
        rig.sent.clear();
        // Drops the records of the first snapshot, or a reason logged for it could be mistaken for
        // one of the transport snapshot.
        logs.records.clear();
        rig.apply(transportSnapshotMessage(r.roomPaused, QStringLiteral("b"), QStringLiteral("wind"), false));
        if (*r.expectedCall) {
            EXPECT_TRUE(anyContains(logs.records, QStringLiteral("\"reason\":\"%1\"").arg(QLatin1String(r.expectedReason))));
            EXPECT_EQ(rig.audio.musicPlayerStateNotifier.value(), r.roomPaused ? S::paused : S::playing);
        } else {
            EXPECT_FALSE(anyContains(logs.records, QStringLiteral("roomTransportPauseSnapshot")));
            EXPECT_FALSE(anyContains(logs.records, QStringLiteral("roomTransportResumeSnapshot")));
            EXPECT_EQ(static_cast<int>(rig.calls("music", "pause").size()), pausesBefore);
        }
        const auto songs = rig.sentWith("song");
        ASSERT_FALSE(songs.empty());
        // Compared as a whole, so a second field would fail: a room play sends paths and the
        // friendly flag along, a transport snapshot does not.
        EXPECT_EQ(songs.back(), Value::object({{"song", "b"}})) << "the name alone, last";
    }
}

// A failed pause is repaired by making the channels anew, but only when the error speaks of a lost
// platform player; the other error in the table reaches the caller and ends up in failure.
TEST(EngineRoomSync, TransportRecoveryReinitializesOnce)
{
    struct Row {
        const char* name;
        const char* error;
        int failures; // pauses that fail, on the first and on later plugin players
        QStringList expectedWarnings;
        bool expectFailure;
    };
    const QString sync = QStringLiteral("SyncPlayback failed (likely tab backgrounded), reinitializing: Exception: ");
    const std::vector<Row> rows = {
        {"a platform player gone", "PlatformException: no player", 1,
            {core("WARNING", sync + "PlatformException: no player")}, false},
        {"anything else is passed on", "disk on fire", 1, {}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        RoomSyncRig rig;
        rig.apply(RoomSyncRig::playlistSnapshot(rig.roomFields(1, 0, std::nullopt, false)));
        // Set once the song has started, so it is the pause of the next snapshot that fails.
        // Players made by a re-initialisation come later and have no failure set.
        for (const auto& p : rig.factory.players) {
            if (p->playerId().startsWith(QStringLiteral("music"))) {
                p->gate.failNext(QStringLiteral("pause"), r.error);
            }
        }
        rig.sent.clear();
        rig.apply(transportSnapshotMessage(true, QStringLiteral("b"), QStringLiteral("wind"), false));
        EXPECT_EQ(!rig.failure.isEmpty(), r.expectFailure) << rig.failure.toStdString();
        // Filtered by level and then by source, so that just the handler's own warnings are
        // compared, and these in full.
        EXPECT_EQ(logs.records.filter(QStringLiteral(" WARNING ")).filter(QStringLiteral("LumroTaskHandlerCore")),
            r.expectedWarnings);
        EXPECT_EQ(rig.calls("music", "dispose").size(), r.expectFailure ? 0 : 1) << "the channels were made anew";
        if (!r.expectFailure) {
            // New channels play nothing: the retry finds nothing to pause, and the name goes out.
            EXPECT_EQ(rig.audio.musicPlayerStateNotifier.value(), PlayerState::idle);
            EXPECT_EQ(rig.sentWith("song").back(), Value::object({{"song", "b"}}));
        }
    }
}

// A failure on the music channel: which call fails on the first and on the later plugin
// players, and what the engine then tells.
TEST(EngineRoomSync, RecoveryReinitializesOnceAndReportsWhatPlays)
{
    struct Row {
        const char* name;
        const char* failingCall;
        const char* firstError;
        const char* laterError; // on the plugin players made by the re-initialisation; "" none
        const char* laterFailingCall;
        RoomPlay expected;
        int expectedMusicPlugins;
        QStringList expectedPlays;
        QStringList expectedLogs;
        std::optional<QString> expectedSong; // the last "song" message's name (none: null)
        bool expectFailure;
    };
    const QString played = QStringLiteral("Playback failed (likely tab backgrounded), reinitializing: Exception: ");
    // The plugin counts are read like this: 1 to begin with, one more for a re-initialisation and
    // one more after a play that failed. A failed seek with a working retry gives 2, a failed seek
    // whose retry cannot play gives 3, and a plain failed play gives 2 with a single "b.ogg",
    // since it is not retried. An error the engine does not recognise leaves the count at 1 and
    // ends the handling.
    const std::vector<Row> rows = {
        {"a player that already exists", "seek", "PlatformException(player 'music' already exists)", "", "",
            RoomPlay::started, 2, {"b.ogg", "b.ogg"},
            {core("WARNING", played + "PlatformException(player 'music' already exists)")}, "b", false},
        {"a platform player gone", "seek", "Platform channel lost its Player", "", "", RoomPlay::started, 2,
            {"b.ogg", "b.ogg"}, {core("WARNING", played + "Platform channel lost its Player")}, "b", false},
        {"the retry's seek fails too: the song still plays", "seek", "player already exists", "player already exists",
            "seek", RoomPlay::started, 2, {"b.ogg", "b.ogg"},
            {core("WARNING", played + "player already exists"),
                core("WARNING", QStringLiteral("Retry after reinit failed: Exception: player already exists"))},
            "b", false},
        {"the retry cannot play: no song is claimed", "seek", "player already exists", "device gone", "play",
            RoomPlay::notStarted, 3, {"b.ogg", "b.ogg"},
            {core("WARNING", played + "player already exists"),
                core("WARNING",
                    QStringLiteral("Room song 'b' did not start (AudioPlaybackResult.failed); reporting what plays"))},
            std::nullopt, false},
        {"a play that fails is not announced", "play", "device gone", "", "", RoomPlay::notStarted, 2, {"b.ogg"},
            {core("WARNING",
                QStringLiteral("Room song 'b' did not start (AudioPlaybackResult.failed); reporting what plays"))},
            std::nullopt, false},
        {"any other failure ends the snapshot", "seek", "disk on fire", "", "", RoomPlay::started, 1, {"b.ogg"}, {},
            std::nullopt, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        RoomSyncRig rig;
        // Counts music players only, as the loop's players pass through the same hook. The first
        // gets the row's first error; each later one gets the later error, if the row has one.
        int made = 0;
        rig.factory.onCreate = [&](test::FakeAudioPlayer& p) {
            if (!p.playerId().startsWith(QStringLiteral("music"))) {
                return;
            }
            ++made;
            if (made == 1) {
                p.gate.failNext(QString::fromLatin1(r.failingCall), r.firstError);
            } else if (*r.laterError) {
                p.gate.failNext(QString::fromLatin1(r.laterFailingCall), r.laterError);
            }
        };
        finished(rig.audio.initialize());
        // The position of 30000 is needed: from 0 without a timestamp no seek is sent, and the
        // rows in which the seek fails would test nothing.
        rig.apply(RoomSyncRig::playlistSnapshot(rig.roomFields(1, 30000, std::nullopt, false)));
        EXPECT_EQ(!rig.failure.isEmpty(), r.expectFailure) << rig.failure.toStdString();
        EXPECT_EQ(rig.musicPlugins(), r.expectedMusicPlugins);
        EXPECT_EQ(rig.plays("music"), r.expectedPlays);
        for (const auto& line : r.expectedLogs) {
            EXPECT_TRUE(logs.hasRecord(line)) << line.toStdString();
        }
        // Both channels are made anew although only the music failed, so the loop has to be
        // started a second time.
        if (anyContains(r.expectedLogs, QStringLiteral("reinitializing"))) {
            EXPECT_EQ(rig.plays("ambiant"), (QStringList{"wind.ogg", "wind.ogg"})) << "the new channel plays the loop";
        }
        // The coordinator announces a song that started; the room handler's own report
        // comes last.
        const auto songs = rig.sentWith("song");
        if (r.expectFailure) {
            // What did go out must be the full announcement with its four fields. The error ended
            // the handling, so there is no closing report to check and the row stops here.
            for (const auto& m : songs) {
                EXPECT_EQ(m.size(), 4u);
            }
            continue;
        }
        ASSERT_FALSE(songs.empty());
        if (r.expectedSong) {
            EXPECT_EQ(songs.back()["song"], r.expectedSong->toStdString());
            EXPECT_EQ(songs.back()["songPath"], (*r.expectedSong + QStringLiteral(".ogg")).toStdString());
        } else {
            // The loop is still named because it does play; only what belongs to the song is
            // empty.
            EXPECT_EQ(songs.back(),
                Value::object({{"song", nullptr}, {"songPath", nullptr}, {"ambiancePath", "wind.ogg"},
                    {"isStreamFriendly", false}}))
                << "nothing of the room song is claimed";
        }
    }
}

// Calls playFromRoomWithRecovery() itself, with no snapshot around it, to check its answer: a song
// that did not start is told by the returned RoomPlay and not by an exception.
TEST(EngineRoomSync, DirectPlayAnswersWhatCameOfIt)
{
    test::LogCapture logs;
    RoomSyncRig rig;
    EXPECT_EQ(finished(rig.sync.playFromRoomWithRecovery(std::nullopt, false, 0, std::nullopt, song("c"))),
        RoomPlay::started);
    rig.clock.advance(Millis(3000));
    for (const auto& p : rig.factory.players) {
        // "c" is playing, so it has to fade out and stop before "b" can start. Letting that stop
        // fail ends the start of "b" before its play.
        if (p->playerId().startsWith(QStringLiteral("music"))) {
            p->gate.failNext(QStringLiteral("stop"), "device gone");
        }
    }
    // The old song faded out and the new one never started: nothing plays.
    auto outcome = std::make_shared<std::optional<RoomPlay>>();
    // Started detached because the fade needs virtual time to pass; the answer lands in the shared
    // slot once the clock below has moved far enough.
    startDetached([](Task<RoomPlay> t, std::shared_ptr<std::optional<RoomPlay>> o) -> Task<> {
        *o = co_await t;
    }(rig.sync.playFromRoomWithRecovery(std::nullopt, false, 0, std::nullopt, song("b")), outcome));
    rig.clock.advance(Millis(3000));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, RoomPlay::notStarted);
    // Neither "c", which has faded out, nor "b" may be named.
    EXPECT_EQ(rig.sent.back()["song"], nullptr);
}

// Two room plays overlap. The one that loses must still finish, with superseded as its answer, and
// must leave the messages to the UI to the winner.
TEST(EngineRoomSync, AnOvertakenRoomPlayLeavesTheReportToTheNewerOne)
{
    test::LogCapture logs;
    RoomSyncRig rig;
    rig.factory.onCreate = [](test::FakeAudioPlayer& p) { p.gate.hold(QStringLiteral("play")); };
    finished(rig.audio.initialize());
    auto first = std::make_shared<std::optional<RoomPlay>>();
    auto second = std::make_shared<std::optional<RoomPlay>>();
    // Keeps a task's answer for later. The slot stays empty until the task has ended, which is how
    // the test tells an unfinished play from an answered one.
    const auto keep = [](Task<RoomPlay> t, std::shared_ptr<std::optional<RoomPlay>> o) -> Task<> { *o = co_await t; };
    startDetached(keep(rig.sync.playFromRoomWithRecovery(std::nullopt, false, 0, std::nullopt, song("b")), first));
    // Lets "b" get as far as its held play before "c" is asked for, so that "c" overtakes a start
    // already under way.
    drainEventLoop();
    startDetached(keep(rig.sync.playFromRoomWithRecovery(std::nullopt, false, 0, std::nullopt, song("c")), second));
    drainEventLoop();
    for (const auto& p : rig.factory.players) {
        p->gate.release(QStringLiteral("play"));
    }
    rig.clock.advance(Millis(3000));
    ASSERT_TRUE(first->has_value() && second->has_value());
    EXPECT_EQ(**first, RoomPlay::superseded);
    EXPECT_EQ(**second, RoomPlay::started);
    const auto songs = rig.sentWith("song");
    ASSERT_FALSE(songs.empty());
    // Looks at each message and not just the last, since a passing mention of "b" would be a false
    // report too.
    for (const auto& m : songs) {
        EXPECT_EQ(m["song"], "c") << "the overtaken song is never reported";
    }
}

// The same seek is sent twice, first as it is and then with hasAuthority set on the intent, so
// only authority can account for the different results. It goes in through playback and not
// through sync.
TEST(EngineRoomSync, SeekIntentsNeedAuthorityInARoom)
{
    test::LogCapture logs;
    RoomSyncRig rig;
    finished(rig.sync.playFromRoomWithRecovery(std::nullopt, false, 0, std::nullopt, song("b")));
    // The pause flag travels in the metadata; it is why the music ends up paused once the seek is
    // carried out.
    Value metadata = Value::object({{"isPaused", true}});
    const PlaybackIntent seek = rig.state
                                    .taskPlaybackIntent(QStringLiteral("userSeek"), PlaybackIntentSource::user,
                                        PlaybackIntentType::seekToRoomPosition, PlaybackDirection::forward, metadata)
                                    .copyWith({.playbackPosition = Millis(42000)});
    rig.run(rig.playback.handlePlaybackIntent(seek));
    EXPECT_EQ(rig.calls("music", "seek 42000").size(), 0);
    EXPECT_TRUE(anyContains(logs.records, QStringLiteral("{\"roomSeekIgnored\":")));
    rig.run(rig.playback.handlePlaybackIntent(seek.copyWith({.hasAuthority = true})));
    EXPECT_EQ(rig.calls("music", "seek 42000").size(), 1);
    EXPECT_TRUE(anyContains(logs.records, QStringLiteral("\"reason\":\"roomSeekPausedSnapshot\"")));
    EXPECT_EQ(rig.audio.musicPlayerStateNotifier.value(), PlayerState::paused);
}

// A host with authority and a guest without, joined by a stand-in for the room: each
// "roomPlaylistSync" of the host becomes the room's playlist, which both engines then get
// as a snapshot, and the room's pause flag reaches both as a transport snapshot.
TEST(EngineRoomSync, HostSnapshotsForPlayPauseSeekAndSkip)
{
    // Each engine has a clock of its own, and apply() and run() move only the rig they are called
    // on. The host therefore gets 3 s ahead with each run() that the guest does not share.
    RoomSyncRig host(true);
    RoomSyncRig guest(false);
    guest.clock.advance(Millis(0));
    RoomPlaybackFields room;
    // Lets the function below skip reports it has already taken, as the host's sent messages are
    // not cleared in this test.
    std::size_t reported = 0;
    // The room takes the host's newest report, stamped with the host's clock.
    const auto roomTakesReports = [&] {
        const auto syncs = host.sentWith("roomPlaylistSync");
        for (; reported < syncs.size(); ++reported) {
            const Value& m = syncs[reported]["roomPlaylistSync"];
            // Both lists are filled by appending, so they are emptied first; otherwise each report
            // would add to the one before.
            room.playlist.clear();
            for (const auto& n : m["playlist"]) {
                room.playlist << QString::fromStdString(n.get<std::string>());
            }
            room.ambiancePlaylist.clear();
            for (const auto& n : m["ambiancePlaylist"]) {
                room.ambiancePlaylist << QString::fromStdString(n.get<std::string>());
            }
            room.currentSongIndex = m["currentSongIndex"].get<int>();
            room.currentAmbianceIndex = m["currentAmbianceIndex"].get<int>();
            room.currentSong = QString::fromStdString(m["currentSong"].get<std::string>());
            room.currentAmbiance = QString::fromStdString(m["currentAmbiance"].get<std::string>());
            room.currentImage = m["currentImage"];
            room.playbackPosition = m["playbackPosition"].get<qint64>();
            room.isPaused = m["isPaused"].get<bool>();
            // Stamped when the report is taken, not when it was sent. By then the host has run on
            // for 3 s and the guest has not, so for the guest this time lies ahead and the
            // position is used as it stands.
            room.playbackPositionTimestamp = host.clock.now().toString(Qt::ISODateWithMs);
        }
    };
    // Takes a function, so that the message is built anew for each engine from the room as it is
    // at that moment.
    const auto both = [&](const std::function<Value()>& message) {
        host.apply(message());
        guest.apply(message());
    };

    // Play: the host loads its playlist and reports it; the room plays it everywhere.
    host.state.playlistState->setPlaylistFromRoom({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
        {QStringLiteral("rain"), QStringLiteral("wind")}, 1, 0, std::nullopt, std::nullopt, std::nullopt);
    host.run(host.sync.sendRoomPlaylistSync(0));
    roomTakesReports();
    ASSERT_EQ(reported, 1u);
    // Compared as a whole, so a field added to or dropped from the report shows up here.
    EXPECT_EQ(host.sentWith("roomPlaylistSync").back(),
        Value::object({{"roomPlaylistSync",
            Value::object({{"mood", 0}, {"location", 21}, {"sceneName", "No Scene"}, {"playlist", {"a", "b", "c"}},
                {"ambiancePlaylist", {"rain", "wind"}}, {"currentSongIndex", 1}, {"currentAmbianceIndex", 0},
                {"currentSong", "b"}, {"currentAmbiance", "rain"}, {"currentImage", nullptr}, {"playbackPosition", 0},
                {"isPaused", false}})}}));
    // Unlike the playlist report, this one carries a UTC time with the position and leaves out the
    // names of song and loop.
    const Value info = host.sync.playbackInfoForRoomCreateMessage(1234);
    EXPECT_FALSE(info.contains("currentSong") || info.contains("currentAmbiance"));
    EXPECT_EQ(info["playbackPosition"], 1234);
    EXPECT_EQ(info["playbackPositionTimestamp"], host.clock.now().toUTC().toString(Qt::ISODateWithMs).toStdString())
        << "a member joining before anything changes plays where the host is by then";
    both([&] { return RoomSyncRig::playlistSnapshot(room); });
    // The host too starts the song only on the room's snapshot; sending its report played nothing.
    EXPECT_EQ(host.plays("music"), QStringList{"b.ogg"});
    EXPECT_EQ(guest.plays("music"), QStringList{"b.ogg"});
    EXPECT_EQ(guest.plays("ambiant"), QStringList{"rain.ogg"});

    // Pause: the room's flag reaches both engines.
    both([&] { return transportSnapshotMessage(true, room.currentSong, room.currentAmbiance, true); });
    EXPECT_EQ(host.audio.musicPlayerStateNotifier.value(), PlayerState::paused);
    EXPECT_EQ(guest.audio.musicPlayerStateNotifier.value(), PlayerState::paused);
    // The host is paused by now and its report says so; taking the report copies the flag into the
    // room, on which the seek below depends.
    host.run(host.sync.sendRoomPlaylistSync(0));
    EXPECT_EQ(host.sentWith("roomPlaylistSync").back()["roomPlaylistSync"]["isPaused"], true);
    roomTakesReports();

    // Seek (while paused): the room's new position, 4 s old when the guest applies it.
    room.playbackPosition = 90000;
    room.playbackPositionTimestamp = guest.clock.now().addMSecs(-4000).toString(Qt::ISODateWithMs);
    both([&] { return RoomSyncRig::playlistSnapshot(room); });
    EXPECT_EQ(guest.calls("music", "seek ").back(), QStringLiteral("seek 90000")) << "paused: no extrapolation";
    EXPECT_EQ(guest.audio.musicPlayerStateNotifier.value(), PlayerState::paused);
    // Resume, then seek again while playing: the guest makes up the snapshot's age.
    room.isPaused = false;
    both([&] { return transportSnapshotMessage(false, room.currentSong, room.currentAmbiance, true); });
    EXPECT_EQ(guest.audio.musicPlayerStateNotifier.value(), PlayerState::playing);
    room.playbackPosition = 100000;
    room.playbackPositionTimestamp = guest.clock.now().addMSecs(-4000).toString(Qt::ISODateWithMs);
    // Only the guest gets this one, as the time was set by its clock: 100000 + 4000 = 104000.
    guest.apply(RoomSyncRig::playlistSnapshot(room));
    EXPECT_EQ(guest.calls("music", "seek ").back(), QStringLiteral("seek 104000"));

    // Skip: the host only moves its index and reports; the room's snapshot plays it.
    const int hostPlaysBefore = static_cast<int>(host.plays("music").size());
    host.run(host.playback.handlePlaybackIntent(host.state.taskPlaybackIntent(QStringLiteral("nextSong"),
        PlaybackIntentSource::user, PlaybackIntentType::skipNext)));
    EXPECT_EQ(static_cast<int>(host.plays("music").size()), hostPlaysBefore) << "nothing plays before the room says";
    roomTakesReports();
    EXPECT_EQ(room.currentSong, QStringLiteral("c"));
    EXPECT_EQ(room.currentSongIndex, 2);
    // The report for the new song replaces the 100000 that was set by hand above.
    EXPECT_EQ(room.playbackPosition, 0);
    both([&] { return RoomSyncRig::playlistSnapshot(room); });
    EXPECT_EQ(host.plays("music").back(), QStringLiteral("c.ogg"));
    EXPECT_EQ(guest.plays("music").back(), QStringLiteral("c.ogg"));
    EXPECT_EQ(guest.sentWith("song").back()["song"], "c");
}

} // namespace
} // namespace lumro
