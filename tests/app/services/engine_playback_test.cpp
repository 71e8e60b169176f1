/*
 * Drives one EnginePlayback over fake audio players on a virtual clock and checks which tracks it
 * starts, what it sends to the UI and what it hands to the room. Each test builds a PlaybackRig,
 * loads a playlist with begin(), sets room and filter flags on the shared state, then feeds
 * intents, player states or scene changes and advances the clock so that fades and timers run.
 * Results are read back from the fake players' call lists, the messages and hook calls the rig
 * collects, and the log text. begin() has to come first, because it creates the playlist state
 * that the checks read through. The table-driven tests build a fresh rig per row, so nothing
 * carries over between rows.
 */
#include <gtest/gtest.h>

#include "app/services/engine_playback.h"
#include "tests/support/channel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/qt_print.h"

namespace lumro {
namespace {

using test::finished;

// A short form for playlist rows: {"a"} is a stream-friendly song, {"b", false} one that the
// filter has to pass over.
struct TrackSpec {
    const char* name;
    bool friendly = true;
};

// Builds the tag row of a song, loop or picture. A named column is set to true and the others are
// simply absent, so row({"Casual", "Forest"}, true) has three keys, all true.
Value row(std::initializer_list<const char*> columns, bool friendly)
{
    Value r = Value::object();
    for (const char* c : columns) {
        r[c] = true;
    }
    // Unlike the tag columns, this key is written for false as well.
    r["stream-friendly"] = friendly;
    return r;
}

// The name decides everything a test later compares: song("a", true) has the title "a" and the
// path "a.ogg", which is what the play lists are checked against. The location is fixed to
// "Unspecified"; a song for a location has to be built by hand, as begin() does for "woods".
Song song(const char* name, bool friendly, const char* mood = "Casual")
{
    const QString n = QString::fromLatin1(name);
    return Song(n, QStringLiteral("Artist"), n + QStringLiteral(".ogg"), n, row({mood, "Unspecified"}, friendly));
}

// Log records with the virtual time at which each was made.
class TimedLog {
public:
    // Takes over the one global log handler and level for its lifetime and keeps the old ones for
    // the destructor. The level is saved in the initialiser list, before the body lowers it to
    // Fine.
    explicit TimedLog(const Clock& clock) : _clock(clock), _previousLevel(Logger::rootLevel())
    {
        Logger::setRootLevel(LogLevel::Fine);
        // The time is read when the record arrives, so a record made by a timer carries the
        // virtual time at which that timer ran.
        _previous = Logger::setHandler([this](const LogRecord& r) { records.emplace_back(_clock.monotonic(), r.format()); });
    }
    // Putting the old handler back is required, not just tidy: the installed one holds a pointer
    // to this object and would write into a dead vector.
    ~TimedLog()
    {
        Logger::setHandler(std::move(_previous));
        Logger::setRootLevel(_previousLevel);
    }
    // A copy would leave the handler pointing at the first object, and both destructors would then
    // restore the global settings.
    TimedLog(const TimedLog&) = delete;
    TimedLog& operator=(const TimedLog&) = delete;

    // When each record that ends with text was made.
    [[nodiscard]] std::vector<Millis> times(const QString& text) const
    {
        std::vector<Millis> at;
        for (const auto& [t, r] : records) {
            // The end of the record has to match, so a caller can leave out what the formatter
            // puts in front, while extra text after the message makes it a different record.
            if (r.endsWith(text)) {
                at.push_back(t);
            }
        }
        return at;
    }
    [[nodiscard]] bool has(const QString& text) const { return !times(text).empty(); }
    // The text may stand anywhere in the formatted record, so rows can give just the start of a
    // message without its logger name and level.
    [[nodiscard]] bool hasPrefix(const QString& prefix) const
    {
        return std::ranges::any_of(records, [&](const auto& r) { return r.second.contains(prefix); });
    }

    // Kept in the order the records were made, each with its virtual time and its formatted text.
    std::vector<std::pair<Millis, QString>> records;

private:
    // Only a reference, so the clock has to outlive this object. A test therefore declares the
    // rig, which owns the clock, before its TimedLog.
    const Clock& _clock;
    LogLevel _previousLevel;
    Logger::Handler _previous;
};

// Gives the full text of an INFO record from the core logger: core("x") is "LumroTaskHandlerCore
// INFO x". Using it checks the level and the logger along with the message.
QString core(const char* text)
{
    return QStringLiteral("LumroTaskHandlerCore INFO ") + QString::fromUtf8(text);
}

// One engine's playback over fake plugin players on virtual time.
class PlaybackRig {
public:
    PlaybackRig()
    {
        finished(audio.initialize());
        // Each message is stamped with the number of music plays requested up to that moment. That
        // makes order testable: a song message stamped 0 was sent before the first play call, and
        // one stamped 1 came before the second.
        state.sendToUi = [this](Value m) {
            m["pluginPlaysSoFar"] = static_cast<int>(musicPlays().size());
            sent.push_back(std::move(m));
        };
        // Only the player-state listener is registered here. The track and scene listeners wait
        // for begin(), which first creates the playlist state.
        playback.listenToMusicPlayerState();
    }

    // The playlist in this order, at index; the playback listeners are registered afterwards,
    // as the engine's start-up does after its first load.
    void begin(std::vector<TrackSpec> tracks, int index = 0)
    {
        std::vector<Song> songs;
        QStringList names;
        for (const auto& t : tracks) {
            songs.push_back(song(t.name, t.friendly));
            names << QString::fromLatin1(t.name);
        }
        // "fight" and "woods" go into the library but not into names, so the starting playlist
        // does not hold them. They can only turn up when a mood or location change builds a new
        // playlist, which is how the tests recognise a reload.
        songs.push_back(song("fight", true, "Fighting"));
        songs.emplace_back(QStringLiteral("woods"), QStringLiteral("Artist"), QStringLiteral("woods.ogg"),
            QStringLiteral("woods"), row({"Casual", "Forest"}, true));
        // The starting ambience playlist is rain and wind. Drums is the only loop tagged Fighting
        // and birds the only one tagged Forest, so the loop heard after a scene change tells which
        // tags were matched.
        std::vector<Ambiance> loops{
            Ambiance(QStringLiteral("rain"), QStringLiteral("rain.ogg"), row({"Casual", "Unspecified"}, true)),
            Ambiance(QStringLiteral("wind"), QStringLiteral("wind.ogg"), row({"Casual", "Unspecified"}, true)),
            Ambiance(QStringLiteral("drums"), QStringLiteral("drums.ogg"), row({"Fighting", "Unspecified"}, true)),
            Ambiance(QStringLiteral("birds"), QStringLiteral("birds.ogg"), row({"Casual", "Forest"}, true))};
        // One picture for each tag pair in use, so the current picture's path shows whether a
        // change of scene also changed the picture.
        std::vector<LumroImage> images{
            LumroImage(QStringLiteral("inn.png"), QStringLiteral("inn.png"), row({"Casual", "Unspecified"}, true)),
            LumroImage(QStringLiteral("arena.png"), QStringLiteral("arena.png"), row({"Fighting", "Unspecified"}, true)),
            LumroImage(QStringLiteral("woods.png"), QStringLiteral("woods.png"), row({"Casual", "Forest"}, true))};
        state.playlistState = std::make_unique<PlaylistStateProvider>(songs, loops, images);
        // The starting picture is named outright, so every test begins with inn.png, whatever the
        // order of the images.
        Value picture = Value::object();
        picture["imagePath"] = "inn.png";
        // The song starts at the given index and the ambience at 0, which is rain.
        state.playlistState->setPlaylistFromRoom(names, {QStringLiteral("rain"), QStringLiteral("wind")}, index, 0,
            std::nullopt, picture, std::nullopt);
        // Registered only now, so the changes made by loading the playlist do not reach these
        // listeners. Rows that expect no plays at all rely on that.
        playback.listenToCurrentTracks();
        playback.listenToSceneState();
    }

    // The plugin player of a channel ("music", "ambiant"), made on its first use.
    test::FakeAudioPlayer* plugin(const char* id)
    {
        // Searched from the newest player back, so when a channel has had several players the
        // latest one is returned. The result is null while the channel has none.
        for (auto it = factory.players.rbegin(); it != factory.players.rend(); ++it) {
            if ((*it)->playerId().startsWith(QString::fromLatin1(id))) {
                return it->get();
            }
        }
        return nullptr;
    }
    // The tracks the music plugin was asked to play, in order.
    QStringList pluginPlays(const char* id)
    {
        // Goes through all players from the oldest to the newest, not just the current one, so
        // plays on a player that has since been replaced still count. A restart of the same song
        // shows as the same path twice.
        QStringList plays;
        for (const auto& p : factory.players) {
            if (!p->playerId().startsWith(QString::fromLatin1(id))) {
                continue;
            }
            for (const auto& c : p->calls) {
                if (c.startsWith(QStringLiteral("play "))) {
                    // Cuts the path out of the recorded call: the second word, then everything
                    // after its first colon. "play x:a.ogg 1" gives "x:a.ogg" and then "a.ogg". A
                    // path with a space would be cut short, so test names have none.
                    plays << c.section(QLatin1Char(' '), 1, 1).section(QLatin1Char(':'), 1);
                }
            }
        }
        return plays;
    }
    QStringList musicPlays() { return pluginPlays("music"); }
    // Looks at the newest player only and compares the whole recorded call, so "pause" does not
    // match a call recorded with arguments. It is also false when the channel has no player yet.
    bool pluginCalled(const char* id, const char* call)
    {
        auto* p = plugin(id);
        return p && p->calls.contains(QString::fromLatin1(call));
    }

    std::vector<Value> sentWith(const char* key) const { return test::messagesWith(sent, key); }

    // Handles an intent and lets wait pass on the clock (fades, timers); it must have ended.
    void handle(PlaybackIntent intent, Millis wait = Millis(3000))
    {
        // Shared with the detached coroutine, which may still be suspended when this function
        // returns after a failed check. A local bool would then be written after its lifetime.
        auto done = std::make_shared<bool>(false);
        // The task and the flag are passed as parameters because a coroutine keeps its parameters
        // in its own frame. Captures would live in the lambda object, which is gone at the end of
        // this statement.
        startDetached([](Task<> t, std::shared_ptr<bool> d) -> Task<> {
            co_await t;
            *d = true;
        }(playback.handlePlaybackIntent(std::move(intent)), done));
        // Nothing moves by itself on virtual time: an intent that waits for a fade or a timer goes
        // on only during this call. A caller that passes a shorter wait also asserts that the
        // intent ends within it.
        clock.advance(wait);
        EXPECT_TRUE(*done) << "the intent was still running";
    }
    // The direction is forward for every type, skipPrevious included, so in these tests it is the
    // type alone that makes a skip go back.
    PlaybackIntent intent(PlaybackIntentType type, const char* reason, Value metadata = Value::object())
    {
        return state.taskPlaybackIntent(QString::fromLatin1(reason), PlaybackIntentSource::user, type,
            PlaybackDirection::forward, std::move(metadata));
    }
    // Plays the current song and lets it run past the coordinator's duplicate window.
    void playCurrent() { handle(intent(PlaybackIntentType::play, "postInitInitialPlay")); }
    // Gives -1 when there is no current song, which keeps that case apart from index 0.
    int songIndex() const { return state.playlistState->currentSongIndex().value_or(-1); }

    // The order of these members matters. The audio provider is built from the factory and the
    // clock, the state from the audio provider, and the playback from the state, so each must come
    // after what it uses and is destroyed before it.
    VirtualClock clock;
    test::FakeAudioPlayerFactory factory;
    AudioCoordinationProvider audio{factory, clock};
    EngineState state{audio, clock};
    std::vector<Value> sent;
    // The positions passed to the room sync hook, one entry per call, so the tests check both the
    // value and how often it was called.
    std::vector<qint64> syncs;
    std::vector<Value> roomPlaylists;
    std::vector<PlaybackIntent> seeks;
    // The room hooks only record their argument and finish at once, so nothing comes back from a
    // room and a test sees just what the playback asked for. They capture this, which ties the
    // playback to the address of this rig.
    EnginePlayback playback{state,
        EnginePlayback::RoomHooks{.sendRoomPlaylistSync = [this](qint64 position) -> Task<> {
                                      syncs.push_back(position);
                                      co_return;
                                  },
            .applyRoomPlaylist = [this](Value command) -> Task<> {
                roomPlaylists.push_back(std::move(command));
                co_return;
            },
            .seekToRoomPosition = [this](PlaybackIntent seek) -> Task<> {
                seeks.push_back(std::move(seek));
                co_return;
            }}};
};

// Matches part of a record, so an expected text can be just the opening of a JSON message, such as
// its first key.
bool anyContains(const QStringList& records, const QString& text)
{
    return std::ranges::any_of(records, [&](const QString& l) { return l.contains(text); });
}

// A skip moves the index, announces the song and then plays it, once each. In a room it moves the
// index and reports, and the playing is left to the room.
TEST(EnginePlayback, SkipsMoveThroughThePlaylist)
{
    struct Row {
        const char* name;
        std::vector<TrackSpec> tracks;
        int start;
        bool filter;
        PlaybackIntentType skip;
        bool inRoom;
        int expectedIndex;
        QStringList expectedPlays;
        std::vector<qint64> expectedSyncs;
        const char* expectedLog;
    };
    // With three songs, next from index 2 gives 0 and previous from 0 gives 2. With the filter on
    // and "b" unfriendly, next from 0 passes over 1 and lands on 2. With no friendly song at all
    // the index stays at 0 and nothing plays. In a room the index goes from 0 to 1 with one sync
    // at position 0 and no local play.
    const std::vector<Row> rows = {
        {"next wraps from the last song to the first", {{"a"}, {"b"}, {"c"}}, 2, false, PlaybackIntentType::skipNext, false,
            0, {"a.ogg"}, {}, "Advancing song for nextSong"},
        {"previous wraps from the first song to the last", {{"a"}, {"b"}, {"c"}}, 0, false, PlaybackIntentType::skipPrevious,
            false, 2, {"c.ogg"}, {}, "Advancing song for previousSong"},
        {"the filter passes over unfriendly songs", {{"a"}, {"b", false}, {"c"}}, 0, true, PlaybackIntentType::skipNext,
            false, 2, {"c.ogg"}, {}, "Advancing song for nextSong"},
        {"and going back", {{"a"}, {"b", false}, {"c"}}, 2, true, PlaybackIntentType::skipPrevious, false, 0, {"a.ogg"}, {},
            "Advancing song for previousSong"},
        {"no friendly song: the skip is refused", {{"a", false}, {"b", false}}, 0, true, PlaybackIntentType::skipNext, false,
            0, {}, {}, "{\"taskAdvanceIgnored\":"},
        {"in a room the skip only reports to the room", {{"a"}, {"b"}, {"c"}}, 0, false, PlaybackIntentType::skipNext, true,
            1, {}, {0}, "Advancing room song state for nextSong"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        PlaybackRig rig;
        rig.begin(r.tracks, r.start);
        // The flags are set on the state directly, after the playlist is loaded, so the skip is
        // the only intent the playback handles.
        rig.state.streamFriendlyFilter = r.filter;
        rig.state.inRoom = r.inRoom;
        rig.handle(rig.intent(r.skip, "manualSkip"));
        // The intent has ended by now. The extra time is there to let a late second play or sync
        // show up in the counts below.
        rig.clock.advance(Millis(3000));
        EXPECT_EQ(rig.songIndex(), r.expectedIndex);
        EXPECT_EQ(rig.musicPlays(), r.expectedPlays);
        EXPECT_EQ(rig.syncs, r.expectedSyncs);
        EXPECT_TRUE(anyContains(logs.records, QString::fromLatin1(r.expectedLog))) << r.expectedLog;
        EXPECT_FALSE(anyContains(logs.records, QStringLiteral("Current song changed")))
            << "the advance moves the index without the current-song listener starting it";
        if (!r.expectedPlays.empty()) {
            const auto songs = rig.sentWith("song");
            // This has to be an ASSERT, because front() on an empty vector is undefined. The exact
            // count also catches a song that is announced twice.
            ASSERT_EQ(songs.size(), 1u);
            EXPECT_EQ(songs.front()["pluginPlaysSoFar"], 0) << "announced before it plays";
        }
    }
}

// A skip on a one-song playlist starts the song again from its beginning, on a track
// prepared anew, unless that song started less than 2 s before; while paused it always does.
TEST(EnginePlayback, ASkipOnAOneSongPlaylistStartsItAgain)
{
    struct Row {
        const char* name;
        PlaybackIntentType skip;
        Millis after; // since the song's start
        bool paused;
        QStringList expectedPlays;
    };
    using T = PlaybackIntentType;
    // A second "a.ogg" in the list means the song was started again. At 1.5 s the skip falls
    // inside the 2 s window and leaves one play, but the same 1.5 s while paused gives two.
    const std::vector<Row> rows = {
        {"next, 3 s after its start", T::skipNext, Millis(3000), false, {"a.ogg", "a.ogg"}},
        {"previous, 3 s after its start", T::skipPrevious, Millis(3000), false, {"a.ogg", "a.ogg"}},
        {"next, 1.5 s after its start", T::skipNext, Millis(1500), false, {"a.ogg"}},
        {"next while paused, 1.5 s after its start", T::skipNext, Millis(1500), true, {"a.ogg", "a.ogg"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PlaybackRig rig;
        rig.begin({{"a"}});
        // In the paused row the time is split: 100 ms of playing, then 1400 ms after the pause
        // request, so the skip still comes 1500 ms after the song's start.
        rig.handle(rig.intent(T::play, "postInitInitialPlay"), r.paused ? Millis(100) : r.after);
        if (r.paused) {
            rig.handle(rig.intent(T::pause, "manual"), r.after - Millis(100));
        }
        rig.handle(rig.intent(r.skip, "manualSkip"));
        EXPECT_EQ(rig.musicPlays(), r.expectedPlays);
        // This holds for every row: a skip that is passed over must leave the first run playing,
        // and a skip from paused must end in playing.
        EXPECT_EQ(rig.audio.musicPlayerStateNotifier.value(), PlayerState::playing);
    }
}

// Feeds player states straight into the notifier, without a play intent, so whatever follows comes
// from the player-state listener and its timers.
TEST(EnginePlayback, PlayerStatesAdvanceCompletedAndStalledLoads)
{
    using S = PlayerState;
    struct Step {
        // Counted from the step before, not from the start of the test.
        int afterMs;
        PlayerState state;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        bool inRoom;
        bool authority;
        const char* expectedAdvance; // "" for none
        // Absolute virtual time, so it is the sum of the steps and the engine's own delays.
        int expectedAtMs;
        const char* expectedLog;
    };
    const char* natural = "Advancing song for naturalCompletion";
    const char* stuck = "Advancing song for loadStuck";
    // A natural end at 1000 ms advances at 1000 + 500 = 1500, or at 1000 in a room with authority,
    // where the report is not delayed. A load stopped at 400 waits 10000 and then 500 more, which
    // gives 10900. In the last row the second load stops at 5000 + 400 + 400 = 5800, so its
    // advance is due at 16300; an advance at 10900 would mean that the first load's check had
    // survived the second load.
    const std::vector<Row> rows = {
        {"completed right after loading is a track switch", {{0, S::loading}, {200, S::completed}}, false, true, "", 0,
            "Ignoring: stopped immediately after loading (200ms), likely track switch"},
        {"playing to completed advances after 500 ms", {{0, S::playing}, {1000, S::completed}}, false, true, natural, 1500,
            "Music player state changed : PlayerState.completed (from PlayerState.playing)"},
        {"completed in a room without authority waits for the room", {{0, S::playing}, {1000, S::completed}}, true, false,
            "", 0, "Music player state changed : PlayerState.completed (from PlayerState.playing)"},
        {"completed in a room with authority reports to the room at once", {{0, S::playing}, {1000, S::completed}}, true,
            true, "Advancing room song state for naturalCompletion", 1000, "Advancing room song state for naturalCompletion"},
        {"a track started before the report leaves nothing to report", {{0, S::playing}, {1000, S::completed},
            {100, S::loading}}, false, true, "", 0, "Track completion passed over: another track has started since"},
        {"outside a room the engine advances without authority", {{0, S::playing}, {1000, S::completed}}, false, false,
            natural, 1500, natural},
        {"a load stopped after 300 ms moves on 10.5 s later", {{0, S::loading}, {400, S::stopped}}, false, true, stuck,
            10900, "Loading->stopped (400ms); waiting for playing or 0:00:10.000000 timeout"},
        {"a playing event cancels the stall check", {{0, S::loading}, {400, S::stopped}, {5000, S::playing}}, false, true,
            "", 0, "Loading->stopped (400ms); waiting for playing or 0:00:10.000000 timeout"},
        {"a stall in a room without authority is left to the room", {{0, S::loading}, {400, S::stopped}}, true, false, "", 0,
            "Loading->stopped (400ms); waiting for playing or 0:00:10.000000 timeout"},
        {"outside a room a stall moves on without authority", {{0, S::loading}, {400, S::stopped}}, false, false, stuck,
            10900, "Load stuck in stopped for 0:00:10.000000, advancing to next song"},
        {"each stall check belongs to its own load",
            {{0, S::loading}, {400, S::stopped}, {5000, S::loading}, {400, S::stopped}}, false, true, stuck, 16300,
            "Load stuck in stopped for 0:00:10.000000, advancing to next song"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PlaybackRig rig;
        TimedLog log(rig.clock);
        rig.begin({{"a"}, {"b"}, {"c"}});
        rig.state.inRoom = r.inRoom;
        rig.state.hasPlaybackAuthority = r.authority;
        for (const auto& step : r.steps) {
            rig.clock.advance(Millis(step.afterMs));
            rig.audio.musicPlayerStateNotifier.set(step.state);
        }
        // Long enough for the latest advance: the last row's steps end at 5800 ms, so the clock
        // reaches 25800, well past 16300.
        rig.clock.advance(Millis(20000));
        EXPECT_TRUE(log.hasPrefix(QString::fromLatin1(r.expectedLog))) << r.expectedLog;
        std::vector<Millis> advances;
        // Both kinds of advance are counted, so a room report where a local advance was expected,
        // or one on top of the other, fails the test.
        for (const char* label : {"Advancing song for ", "Advancing room song state for "}) {
            for (const auto& [at, text] : log.records) {
                if (text.contains(QString::fromLatin1(label))) {
                    advances.push_back(at);
                }
            }
        }
        // An empty expectedAdvance means that the listener must leave the index alone.
        if (*r.expectedAdvance == '\0') {
            EXPECT_TRUE(advances.empty());
            EXPECT_EQ(rig.songIndex(), 0);
        } else {
            // Compares the whole list of times, so a missing, late or repeated record fails as
            // well.
            EXPECT_EQ(log.times(core(r.expectedAdvance)), std::vector<Millis>{Millis(r.expectedAtMs)});
            EXPECT_EQ(advances.size(), 1u) << "exactly one advance";
            EXPECT_EQ(rig.songIndex(), 1);
        }
        // Only the first state message is compared, with the state sent as the enum's number. An
        // advance that plays the next song can add further ones.
        EXPECT_EQ(rig.sentWith("musicPlayerState").front()["musicPlayerState"], static_cast<int>(r.steps.front().state));
    }
}

// Switching the filter touches the song only outside a room, only when it is switched on, and only
// when the current song is unfriendly.
TEST(EnginePlayback, StreamFriendlyFilterInAndOutOfARoom)
{
    struct Row {
        const char* name;
        bool inRoom;
        std::vector<TrackSpec> tracks;
        bool from;
        bool to;
        int expectedIndex;
        QStringList expectedPlays;
        std::vector<qint64> expectedSyncs;
        bool expectedPause;
        const char* expectedLog;
    };
    // In the first row "a" and "b" are both unfriendly, so the index goes from 0 to 2, "c" plays
    // and one sync with position 0 is asked for. Without a friendly song the index stays and the
    // music is paused instead. Switching off keeps the unfriendly "a". In a room just the flag
    // changes.
    const std::vector<Row> rows = {
        {"on over an unfriendly song skips forward to a friendly one", false, {{"a", false}, {"b", false}, {"c"}}, false,
            true, 2, {"c.ogg"}, {0}, false,
            "Enabling stream-friendly filter: Current song 'a' is not stream-friendly, skipping forward"},
        {"on over a friendly song changes nothing", false, {{"a"}, {"b", false}}, false, true, 0, {}, {}, false,
            "Enabling stream-friendly filter: current is stream-friendly; no change"},
        {"on with no friendly song pauses", false, {{"a", false}, {"b", false}}, false, true, 0, {}, {}, true,
            "{\"streamFriendlyFilterIgnored\":"},
        {"off keeps what plays", false, {{"a", false}, {"b"}}, true, false, 0, {}, {}, false,
            "Disabling stream-friendly filter: keeping current playlist and song"},
        {"on in a room waits for the room's playlist", true, {{"a", false}, {"b"}}, false, true, 0, {}, {}, false,
            "Stream-friendly filter updated from room; waiting for room playlist sync"},
        {"off in a room waits for the room's playlist", true, {{"a", false}, {"b"}}, true, false, 0, {}, {}, false,
            "Stream-friendly filter updated from room; waiting for room playlist sync"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        PlaybackRig rig;
        rig.begin(r.tracks);
        rig.state.inRoom = r.inRoom;
        // The old value is written directly and the new one travels in the intent, so the check on
        // the flag below proves that the intent was applied.
        rig.state.streamFriendlyFilter = r.from;
        rig.handle(rig.intent(PlaybackIntentType::setStreamFriendlyFilter, "setStreamFriendlyFilter")
                       .copyWith({.streamFriendlyFilter = r.to}));
        rig.clock.advance(Millis(3000));
        EXPECT_EQ(rig.state.streamFriendlyFilter, r.to);
        EXPECT_EQ(rig.songIndex(), r.expectedIndex);
        EXPECT_EQ(rig.musicPlays(), r.expectedPlays);
        EXPECT_EQ(rig.syncs, r.expectedSyncs);
        EXPECT_EQ(rig.pluginCalled("music", "pause"), r.expectedPause);
        EXPECT_TRUE(anyContains(logs.records, QString::fromLatin1(r.expectedLog))) << r.expectedLog;
        // Only the first row expects a play, which is why the song can be compared with a fixed
        // "c".
        if (!r.expectedPlays.empty()) {
            const auto songs = rig.sentWith("song");
            ASSERT_FALSE(songs.empty());
            EXPECT_EQ(songs.front()["song"], "c");
            EXPECT_EQ(songs.front()["pluginPlaysSoFar"], 0) << "announced before it plays";
        }
    }
}

TEST(EnginePlayback, ResumeFromStoppedRestartsAndFromPausedContinues)
{
    struct Row {
        const char* name;
        PlaybackIntentType transport;
        QStringList expectedMusicPlays;
        bool expectedMusicResume;
        QStringList expectedAmbiancePlays;
    };
    // A stopped song has to be played again, which gives a second play call and no resume call. A
    // paused one keeps its player, so there is one resume call and the play list does not grow.
    // The ambience is expected to follow the same rule.
    const std::vector<Row> rows = {
        {"from stopped", PlaybackIntentType::stop, {"a.ogg", "a.ogg"}, false, {"rain.ogg", "rain.ogg"}},
        {"from paused", PlaybackIntentType::pause, {"a.ogg"}, true, {"rain.ogg"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        PlaybackRig rig;
        rig.begin({{"a"}, {"b"}});
        rig.playCurrent();
        rig.handle(rig.intent(r.transport, "manual"));
        rig.clock.advance(Millis(100));
        // Drops the messages of the first play, so the single song message counted below is the
        // one sent by the resume.
        rig.sent.clear();
        rig.handle(rig.intent(PlaybackIntentType::resume, "manualResume"));
        rig.clock.advance(Millis(3000));
        EXPECT_EQ(rig.musicPlays(), r.expectedMusicPlays);
        EXPECT_EQ(rig.pluginCalled("music", "resume"), r.expectedMusicResume);
        // Compares just the leading entries, as many as the row lists. Ambience plays after those
        // are not looked at.
        EXPECT_EQ(rig.pluginPlays("ambiant").mid(0, r.expectedAmbiancePlays.size()), r.expectedAmbiancePlays);
        EXPECT_EQ(rig.audio.musicPlayerStateNotifier.value(), PlayerState::playing);
        const auto songs = rig.sentWith("song");
        ASSERT_EQ(songs.size(), 1u);
        EXPECT_EQ(songs[0]["song"], "a");
        EXPECT_EQ(songs[0]["ambiancePath"], "rain.ogg");
        EXPECT_EQ(songs[0]["pluginPlaysSoFar"], 1) << "announced before anything starts again";
        // Checks both ways: the restart record must be there after a stop and must be missing
        // after a pause.
        EXPECT_EQ(anyContains(logs.records,
                      QStringLiteral("ResumeMusic: playing current (state=PlayerState.stopped, song=a)")),
            r.transport == PlaybackIntentType::stop);
    }
}

TEST(EnginePlayback, RefusedSongsAndTransportsPauseOrChangeNothing)
{
    using T = PlaybackIntentType;
    struct Row {
        const char* name;
        std::vector<TrackSpec> tracks;
        bool filter;
        bool inRoom;
        PlaybackIntentType type;
        QStringList expectedPlays;
        bool expectedPause;
        const char* expectedRefusedSong; // reported with "isStreamFriendly" false, or ""
        const char* expectedLog;
    };
    // Three outcomes are covered. With no friendly song, "a" is reported as refused and the music
    // paused. With a friendly "b", play moves the index from 0 to 1 and starts "b.ogg". In a room
    // without authority the request is dropped, even a completion that has a next song to go to.
    const std::vector<Row> rows = {
        {"play with no friendly song reports it and pauses", {{"a", false}, {"b", false}}, true, false, T::play, {}, true,
            "a", "\"reason\":\"playCurrentNoPlayableSong\""},
        {"resume with no friendly song pauses", {{"a", false}, {"b", false}}, true, false, T::resume, {}, true, "a",
            "\"reason\":\"resumeNoPlayableSong\""},
        {"play under the filter moves on to a friendly song", {{"a", false}, {"b"}}, true, false, T::play, {"b.ogg"}, false,
            "", "Stream-friendly filter active: skipping 'a' before playback"},
        {"pause in a room without authority is refused", {{"a"}}, false, true, T::pause, {}, false, "",
            "{\"taskTransportIgnored\":"},
        {"a completion in a room without authority is ignored", {{"a"}, {"b"}}, false, true, T::trackCompleted, {}, false,
            "", "Track completion ignored in room without authority"},
        {"a load recovery in a room without authority is ignored", {{"a"}, {"b"}}, false, true, T::loadRecoveryAdvance, {},
            false, "", "Load recovery ignored in room without authority"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        PlaybackRig rig;
        rig.begin(r.tracks);
        rig.state.streamFriendlyFilter = r.filter;
        rig.state.inRoom = r.inRoom;
        // Authority is the opposite of being in a room here, so every room row runs without it.
        rig.state.hasPlaybackAuthority = !r.inRoom;
        rig.handle(rig.intent(r.type, "manual"));
        EXPECT_EQ(rig.musicPlays(), r.expectedPlays);
        EXPECT_EQ(rig.pluginCalled("music", "pause"), r.expectedPause);
        // The one row that plays anything plays the second song; in all others the index must not
        // have moved.
        EXPECT_EQ(rig.songIndex(), r.expectedPlays.isEmpty() ? 0 : 1);
        EXPECT_TRUE(anyContains(logs.records, QString::fromLatin1(r.expectedLog))) << r.expectedLog;
        const auto songs = rig.sentWith("song");
        // A refused song is still sent to the UI, marked as unfriendly and with its ambience,
        // although nothing of it plays.
        if (*r.expectedRefusedSong != '\0') {
            ASSERT_EQ(songs.size(), 1u);
            EXPECT_EQ(songs[0]["song"], r.expectedRefusedSong);
            EXPECT_EQ(songs[0]["isStreamFriendly"], false);
            EXPECT_EQ(songs[0]["ambiancePath"], "rain.ogg");
            EXPECT_TRUE(anyContains(logs.records,
                QStringLiteral("LumroTaskHandlerCore WARNING Stream-friendly filter "
                               "active but no stream-friendly song was available; skipping playback")));
        } else if (r.expectedPlays.isEmpty()) {
            // Rows that neither play nor refuse a song must not announce one.
            EXPECT_TRUE(songs.empty());
        }
    }
}

// A playlist reload while a skip waits for its fade-out still starts the reloaded song.
TEST(EnginePlayback, MoodChangeReloadsAndPlaysAlsoDuringASkip)
{
    for (const bool duringSkip : {false, true}) {
        SCOPED_TRACE(duringSkip ? "during a skip" : "alone");
        PlaybackRig rig;
        rig.begin({{"a"}, {"b"}, {"c"}});
        rig.playCurrent();
        const auto picture = rig.state.playlistState->currentImageNotifier.value();
        // Clears the syncs of the first play, so the check below sees only what the mood change
        // caused.
        rig.syncs.clear();
        // The task is held here and not passed to handle(), because the skip has to stay suspended
        // while the mood changes.
        std::optional<Task<>> skip;
        if (duringSkip) {
            skip.emplace(rig.playback.handlePlaybackIntent(rig.intent(PlaybackIntentType::skipNext, "manualSkipNext")));
            rig.clock.advance(Millis(300)); // inside the old song's fade-out
            ASSERT_EQ(rig.musicPlays(), QStringList{"a.ogg"});
        }
        // "fight" is the only song tagged Fighting, so the reloaded playlist leaves no doubt about
        // what should play.
        finished(rig.state.sceneState.setMood(GameMood::Fighting));
        rig.clock.advance(Millis(5000));
        if (skip) {
            // Collected only after the clock has moved, since the skip needs that time to get
            // through its fade and find itself overtaken. The skipped-to "b.ogg" must never reach
            // the plugin.
            finished(std::move(*skip));
        }
        EXPECT_EQ(rig.musicPlays(), (QStringList{"a.ogg", "fight.ogg"})) << "the skipped-to song was superseded";
        EXPECT_EQ(rig.state.currentSong()->displayName, "fight");
        EXPECT_EQ(rig.pluginPlays("ambiant").last(), "drums.ogg");
        EXPECT_EQ(rig.state.playlistState->currentImageNotifier.value(), picture) << "a mood change keeps the picture";
        EXPECT_EQ(rig.syncs, std::vector<qint64>{0}) << "the listener's play asks for a room sync";
        EXPECT_EQ(rig.sentWith("song").back()["song"], "fight");
    }
}

TEST(EnginePlayback, AMoodWithoutMusicStopsTheSongAndSkipsPlayNothing)
{
    PlaybackRig rig;
    rig.begin({{"a"}, {"b"}});
    rig.playCurrent();
    ASSERT_EQ(rig.musicPlays(), QStringList{"a.ogg"});
    finished(rig.state.sceneState.setMood(GameMood::Action)); // no song has Action
    rig.clock.advance(Millis(5000));
    EXPECT_TRUE(rig.pluginCalled("music", "stop"));
    EXPECT_EQ(rig.state.audio.musicPlayerStateNotifier.value(), PlayerState::stopped);
    ASSERT_FALSE(rig.sentWith("song").empty());
    EXPECT_TRUE(rig.sentWith("song").back()["song"].is_null()) << "the screens learn there is no song";
    // With no current song both directions have nowhere to go, and each intent still has to end
    // within the time handle() allows.
    for (const auto type : {PlaybackIntentType::skipNext, PlaybackIntentType::skipPrevious}) {
        rig.handle(rig.intent(type, "manualSkip"));
    }
    EXPECT_EQ(rig.musicPlays(), QStringList{"a.ogg"}) << "nothing plays after the skips";
    EXPECT_EQ(rig.state.audio.musicPlayerStateNotifier.value(), PlayerState::stopped);
}

// The scene-state and current-song listeners: a location change reloads the playlists with
// their first picture; in a room the current-song listener leaves playing to the room's
// state, and while a room state is applied neither change reloads anything.
TEST(EnginePlayback, SceneStateAndCurrentSongListenersInAndOutOfARoom)
{
    struct Row {
        const char* name;
        bool inRoom;
        bool applyingRoomSync;
        std::function<void(PlaybackRig&)> change;
        QStringList expectedPlays;
        const char* expectedSong;    // the playlists' current song afterwards
        const char* expectedPicture; // the current picture afterwards
        const char* expectedLog;
    };
    // Only "woods", "birds" and woods.png carry the Forest tag, so their names prove that the
    // playlists were rebuilt for the location.
    const auto toForest = [](PlaybackRig& r) { finished(r.state.sceneState.setLocation(GameLocation::Forest)); };
    // The second row sets the index on the playlists directly, so "b" becomes the current song
    // through the notifier alone and must stay silent. In the last two rows the scene does change,
    // yet "a" and inn.png remain, because the reload is skipped while a room state is applied.
    const std::vector<Row> rows = {
        {"a location change plays the new playlist under a new picture", false, false, toForest, {"woods.ogg"}, "woods",
            "woods.png", "Current song changed, routing playback through intent"},
        {"in a room a new current song waits for the room", true, false, [](PlaybackRig& r) { r.state.playlists().setSongIndex(1); },
            {}, "b", "inn.png", "Ignoring local song notifier playback while in room; waiting for room state"},
        {"a mood change while a room state is applied", true, true,
            [](PlaybackRig& r) { finished(r.state.sceneState.setMood(GameMood::Fighting)); }, {}, "a", "inn.png",
            "Skipping local mood playlist reload during room sync"},
        {"a location change while a room state is applied", true, true, toForest, {}, "a", "inn.png",
            "Skipping local location playlist reload during room sync"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        PlaybackRig rig;
        rig.begin({{"a"}, {"b"}, {"c"}});
        rig.state.inRoom = r.inRoom;
        rig.state.isApplyingRoomSync = r.applyingRoomSync;
        r.change(rig);
        rig.clock.advance(Millis(5000));
        EXPECT_EQ(rig.musicPlays(), r.expectedPlays);
        EXPECT_EQ(rig.state.currentSong()->displayName, QString::fromLatin1(r.expectedSong));
        const ImageRef picture = rig.state.playlistState->currentImageNotifier.value();
        // Stops the row here when there is no picture, since the next line dereferences it.
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->imagePath, QString::fromLatin1(r.expectedPicture));
        EXPECT_TRUE(anyContains(logs.records, core(r.expectedLog))) << r.expectedLog;
    }
}

// An idle ambience moves along with the song, from rain at 0 to wind at 1. One that already plays
// is left alone, so rain is asked for once and the index stays at 0, while the song moves to "b"
// in both cases.
TEST(EnginePlayback, SkipMovesTheAmbienceOnlyWhileItIsIdle)
{
    for (const bool ambiencePlays : {false, true}) {
        SCOPED_TRACE(ambiencePlays ? "ambience playing" : "ambience idle");
        PlaybackRig rig;
        rig.begin({{"a"}, {"b"}});
        if (ambiencePlays) {
            rig.playCurrent();
        }
        rig.handle(rig.intent(PlaybackIntentType::skipNext, "manualSkipNext"));
        rig.clock.advance(Millis(3000));
        EXPECT_EQ(rig.state.playlistState->currentAmbianceIndex(), ambiencePlays ? 0 : 1);
        EXPECT_EQ(rig.pluginPlays("ambiant"), ambiencePlays ? QStringList{"rain.ogg"} : QStringList{"wind.ogg"});
        EXPECT_EQ(rig.musicPlays().last(), "b.ogg");
    }
}

TEST(EnginePlayback, RoomSnapshotsAndSeeksGoToTheRoomSide)
{
    struct Row {
        const char* name;
        PlaybackIntentType type;
        Value metadata;
        std::optional<Value> command;
        int expectedRoomPlaylists;
        int expectedSeeks;
        const char* expectedLog;
    };
    // Metadata that calls the snapshot a playlist while the command is missing, which is the case
    // that must end in a warning and not in a call to the room hook.
    Value playlistKind = Value::object();
    playlistKind["snapshotKind"] = "playlist";
    // Each row expects at most one hook call: the playlist with its payload reaches
    // applyRoomPlaylist, and the seek reaches seekToRoomPosition. The other two leave just their
    // log record.
    const std::vector<Row> rows = {
        {"a transport snapshot is the dispatcher's", PlaybackIntentType::applyRoomSnapshot, Value::object(), std::nullopt, 0,
            0, "Playback intent not handled yet: PlaybackIntentType.applyRoomSnapshot"},
        {"a playlist snapshot without its payload", PlaybackIntentType::setPlaylist, playlistKind, std::nullopt, 0, 0,
            "WARNING setPlaylist room snapshot missing playlist payload"},
        {"a playlist snapshot with its payload", PlaybackIntentType::setPlaylist, Value::object(),
            Value::parse(R"({"setPlaylistFromRoom": true, "playlist": ["b"]})"), 1, 0, "{\"playbackIntent\":"},
        {"a seek", PlaybackIntentType::seekToRoomPosition, Value::object(), std::nullopt, 0, 1, "{\"taskPlaybackIntent\":"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::LogCapture logs;
        PlaybackRig rig;
        rig.begin({{"a"}, {"b"}});
        auto i = rig.state.taskPlaybackIntent(QStringLiteral("roomPlaylistSnapshot"), PlaybackIntentSource::roomSnapshot,
            r.type, PlaybackDirection::forward, r.metadata);
        // A playlist intent is sent to its own handler because the payload travels as a second
        // argument, which handlePlaybackIntent() does not take.
        if (r.type == PlaybackIntentType::setPlaylist) {
            finished(rig.playback.handleSetPlaylistIntent(i, r.command));
        } else {
            rig.handle(i);
        }
        EXPECT_EQ(static_cast<int>(rig.roomPlaylists.size()), r.expectedRoomPlaylists);
        EXPECT_EQ(static_cast<int>(rig.seeks.size()), r.expectedSeeks);
        EXPECT_TRUE(anyContains(logs.records, QString::fromLatin1(r.expectedLog))) << r.expectedLog;
        // The hooks do nothing but record, so any music play here would have been started by the
        // playback itself.
        EXPECT_TRUE(rig.musicPlays().isEmpty());
    }
}

TEST(EnginePlayback, NothingRunsAfterDispose)
{
    PlaybackRig rig;
    rig.begin({{"a"}, {"b"}});
    // Both states are set without letting time pass, so the advance for a natural end is still 500
    // ms away when dispose() is called. The 20 s that follow would let it run if it were still
    // pending.
    rig.audio.musicPlayerStateNotifier.set(PlayerState::playing);
    rig.audio.musicPlayerStateNotifier.set(PlayerState::completed);
    rig.playback.dispose();
    rig.clock.advance(Millis(20000));
    // Tries the scene listener as well: the state outlives the playback's listeners, and a mood
    // change that still got through would load and play "fight.ogg".
    finished(rig.state.sceneState.setMood(GameMood::Fighting));
    rig.clock.advance(Millis(3000));
    EXPECT_EQ(rig.songIndex(), 0);
    EXPECT_TRUE(rig.musicPlays().isEmpty());
}

} // namespace
} // namespace lumro
