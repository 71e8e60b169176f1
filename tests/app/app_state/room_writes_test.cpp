// The host's room writes through a backend that stalls and goes down, in virtual time: the
// room's state document on the fake backend, the room service's listener, the room-state
// application mirroring it into AppState, and the host's engine as a stand-in that reports
// the end of its song the way the engine does (from the room as it last saw it).
#include <gtest/gtest.h>

#include <set>

#include "app/app_state.h"
#include "app/models/room_state.h"
#include "app/platform/event_loop.h"
#include "app/providers/playlist_repository.h"
#include "app/providers/playlist_state_provider.h"
#include "app/providers/room_state_provider.h"
#include "app/providers/scenes_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_room_backend.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scene_stores.h"

using namespace lumro;

namespace {

Song song(const char* name, const char* flags)
{
    Value row = Value::parse(flags);
    row["Display Name"] = name;
    row["Hyperlink"] = std::string("http://h/") + name + ".ogg";
    return PlaylistRepository::songFromRow(row);
}

class RoomWrites : public ::testing::Test {
protected:
    void SetUp() override
    {
        stores.signIn(QStringLiteral("u1"));
        drainEventLoop();
        state.usePlaylistStateProvider(std::make_unique<PlaylistStateProvider>(
            std::vector<Song>{song("Calm A", R"({"Casual": true, "Unspecified": true, "Cave": true})"),
                song("Calm B", R"({"Casual": true, "Unspecified": true, "Cave": true})"),
                song("Clash A", R"({"Fighting": true, "Unspecified": true, "Cave": true})"),
                song("Clash B", R"({"Fighting": true, "Unspecified": true, "Cave": true})")},
            std::vector<Ambiance>{}, std::vector<LumroImage>{}));
        http.useClock(clock);
        provider.startSyncing();
        open();
    }
    void TearDown() override
    {
        provider.stopSyncing();
        RoomStateProvider::isApplyingRoomState = false;
    }

    // The host creates a room playing the first of two calm songs.
    void open()
    {
        const Value info = Value::parse(R"({"mood": 0, "location": 21, "playlist": ["Calm A", "Calm B"],
            "ambiancePlaylist": [], "currentSongIndex": 0, "playbackPosition": 0, "isPaused": false})");
        test::runTask(rooms.createRoom(info, false));
        drainEventLoop();
        ASSERT_TRUE(rooms.roomStateNotifier.value());
    }

    [[nodiscard]] const Value& room() { return backend.room(*rooms.roomId())["state"]; }
    // The last playlist snapshot the engine was handed, with the mood and location sent before it.
    [[nodiscard]] Value lastSnapshot() const
    {
        const std::vector<Value> snapshots = test::messagesWith(engine.sent, "setPlaylistFromRoom");
        if (snapshots.empty()) {
            return Value();
        }
        Value last = snapshots.back();
        const std::vector<Value> moods = test::messagesWith(engine.sent, "setMoodFromRoom");
        last["mood"] = moods.back()["setMoodFromRoom"];
        last["location"] = moods.back()["setLocationFromRoom"];
        return last;
    }
    // The host's engine reports the end of its song: the next song of the room as the engine
    // saw it in taken (by default the last snapshot it was handed), with the sequence that
    // snapshot showed. Before any snapshot it reads the room's state.
    void songEnds(Value taken = Value())
    {
        RoomState seen = *rooms.roomStateNotifier.value();
        Value shown = 0;
        if (taken.is_null()) {
            taken = lastSnapshot();
        }
        if (!taken.is_null()) {
            const Value& last = taken;
            seen.playlist.clear();
            for (const Value& name : last["playlist"]) {
                seen.playlist << QString::fromStdString(name.get<std::string>());
            }
            seen.currentSongIndex = last["currentSongIndex"].get<int>();
            shown = last.value("seenStateSequence", Value(0));
            seen.mood = last["mood"].get<int>();
            seen.location = last["location"].get<int>();
        }
        ASSERT_FALSE(seen.playlist.empty()) << "no song to end";
        Value playlist = Value::array();
        for (const QString& name : seen.playlist) {
            playlist.push_back(name.toStdString());
        }
        const int next = (seen.currentSongIndex + 1) % static_cast<int>(seen.playlist.size());
        state.handleTaskData(Value::object({{"roomPlaylistSync",
            Value::object({{"mood", seen.mood}, {"location", seen.location}, {"sceneName", "No Scene"},
                {"playlist", playlist}, {"ambiancePlaylist", Value::array()}, {"currentSongIndex", next},
                {"currentAmbianceIndex", 0}, {"currentSong", playlist[next]}, {"currentAmbiance", Value()},
                {"playbackPosition", 0}, {"isPaused", false}, {"seenStateSequence", shown}})}}));
        drainEventLoop();
    }
    // The writes held by now reach the backend after delay; the next ones are held again.
    void landAfter(Millis delay)
    {
        clock.advance(delay);
        http.release();
        drainEventLoop();
    }
    // The room holds Fighting in the Cave with the second song of their playlist playing.
    void expectTheHostsChoices(const char* when)
    {
        SCOPED_TRACE(when);
        const Value& s = room();
        EXPECT_EQ(s["mood"], 2) << s.dump();
        EXPECT_EQ(s["location"], 3) << s.dump();
        std::set<std::string> songs;
        for (const Value& name : s["playlist"]) {
            songs.insert(name.get<std::string>());
        }
        EXPECT_EQ(songs, (std::set<std::string>{"Clash A", "Clash B"})) << s.dump();
        EXPECT_EQ(s["currentSongIndex"], 1) << s.dump();
        EXPECT_EQ(s["currentSong"], s["playlist"][1]) << s.dump();
        EXPECT_EQ(s["isPaused"], false) << s.dump();
        EXPECT_EQ(state.moodNotifier.value(), GameMood::Fighting);
        EXPECT_EQ(state.locationNotifier.value(), GameLocation::Cave);
    }

    test::LogCapture log{LogLevel::Info};
    test::SceneStores stores;
    test::FakeHttpClient http;
    test::FakeRoomBackend backend{http, stores.cloud.documents, QStringLiteral("u1")};
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    VirtualClock clock;
    RoomService rooms{stores.cloud.auth, stores.cloud.documents, functions, clock};
    test::FakeTaskMessageSender engine;
    AppState state{engine, rooms, nullptr, clock,
        AppStateDevices{.musicPosition = []() -> Task<std::optional<Millis>> { co_return Millis(1234); }}};
    ScenesProvider scenes{stores.userScenes, stores.presets, stores.cloud.auth};
    RoomStateProvider provider{rooms, scenes, state, engine};
};

} // namespace

TEST_F(RoomWrites, TheHostsLastChoicesAreTheRoomsStateAfterAStall)
{
    struct Case {
        int stallMs;
        bool beforeTheMood; // the stall begins before the mood click, else right after it landed
        bool newestFirst;   // the backend takes the held requests newest first when it resumes
    };
    const Case cases[] = {{5000, true, false}, {5000, false, false}, {15000, true, false}, {15000, true, true},
        {15000, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stallMs << " ms, " << (c.beforeTheMood ? "before" : "after") << " the mood"
                                        << (c.newestFirst ? ", newest first" : ""));
        test::runTask(rooms.leaveRoom());
        open();
        if (!c.beforeTheMood) {
            state.setMood(GameMood::Fighting);
            drainEventLoop();
            ASSERT_EQ(state.moodNotifier.value(), GameMood::Fighting);
        }
        http.holdRequests(true);
        if (c.beforeTheMood) {
            state.setMood(GameMood::Fighting);
        }
        clock.advance(Millis(800));
        state.setLocation(GameLocation::Cave);
        clock.advance(Millis(800));
        startDetached(state.nextSong());
        clock.advance(Millis(800));
        songEnds(); // its sync reads the room from before the stall
        clock.advance(Millis(c.stallMs - 2400));
        http.holdRequests(false);
        http.release(c.newestFirst);
        drainEventLoop();
        clock.advance(Millis(6000));
        expectTheHostsChoices("after the stall");
        // Nothing on its way lands later and takes the room back.
        clock.advance(Millis(30000));
        expectTheHostsChoices("30 s later");
    }
    EXPECT_GT(backend.staleWrites, 0) << "a request given up on arrived after the one that replaced it";
}

TEST_F(RoomWrites, AWriteThatFailedGoesAgainUntilTheBackendIsBack)
{
    // The backend goes down mid-song; the host's song ends meanwhile; nobody touches anything.
    http.failAll(QStringLiteral("Connection refused"));
    songEnds();
    ASSERT_EQ(room()["currentSongIndex"], 0);
    clock.advance(Millis(RoomService::kUnreachableGrace));
    EXPECT_FALSE(rooms.backendReachableNotifier.value());
    clock.advance(Millis(60000));
    EXPECT_EQ(room()["currentSongIndex"], 0);

    // Back: the next retry, at most the longest pause later, writes the song's end.
    http.failAll(std::nullopt);
    clock.advance(Millis(5000));
    EXPECT_EQ(room()["currentSongIndex"], 1) << room().dump();
    EXPECT_EQ(room()["currentSong"], "Calm B");
    EXPECT_TRUE(rooms.backendReachableNotifier.value());

    // Down again, and the listener is heard first: the write goes at once, not at its retry.
    http.failAll(QStringLiteral("Connection refused"));
    songEnds();
    clock.advance(Millis(30000));
    http.failAll(std::nullopt);
    stores.cloud.documents.setConnected(true);
    drainEventLoop();
    EXPECT_EQ(room()["currentSongIndex"], 0) << room().dump();
}

TEST_F(RoomWrites, AWriteUnderWayWhenTheListenerWasLostGoesAgainOnceItIsBack)
{
    // The song's end goes out on a flow that dies with it; the listener hears nothing, drops
    // the connection and is back on a new one a few seconds later.
    http.holdRequests(true);
    songEnds();
    stores.cloud.documents.setConnected(false);
    EXPECT_FALSE(rooms.backendReachableNotifier.value());
    clock.advance(Millis(3000));
    http.holdRequests(false);
    stores.cloud.documents.setConnected(true);
    drainEventLoop();
    EXPECT_EQ(room()["currentSongIndex"], 1) << "written again at once, not after the attempt's limit";

    // The first attempt reaches the backend late, after a newer choice: it changes nothing.
    state.setMood(GameMood::Fighting);
    drainEventLoop();
    ASSERT_EQ(room()["mood"], 2);
    const int staleBefore = backend.staleWrites;
    http.release();
    clock.advance(RoomStateWriter::kAttemptLimit);
    drainEventLoop();
    EXPECT_EQ(backend.staleWrites, staleBefore + 1);
    EXPECT_EQ(room()["mood"], 2) << room().dump();
}

TEST_F(RoomWrites, APositionIsStampedWhenItsWriteIsSent)
{
    http.holdRequests(true);
    state.setMood(GameMood::Fighting);
    drainEventLoop();
    clock.advance(Millis(3000));
    songEnds(); // gives way to the mood on its way
    startDetached(state.pauseMusic());
    clock.advance(Millis(4000));
    http.holdRequests(false);
    http.release();
    drainEventLoop();
    // The mood's write went at 12:00:00; the pause joined the next write, sent at 12:00:07.
    EXPECT_EQ(room()["isPaused"], true) << room().dump();
    EXPECT_EQ(room()["playbackPosition"], 0) << "the chosen song has not started: it holds at its start";
    EXPECT_EQ(room()["playbackPositionTimestamp"], "2026-01-01T12:00:07.000Z") << room().dump();
    EXPECT_EQ(room()["mood"], 2);
}

TEST_F(RoomWrites, APositionSentAgainKeepsTheStampOfItsFirstSending)
{
    // The pause's answer is lost (the request reaches the backend after its sender gave up on
    // it); it goes again, later, with the same position and the same stamp.
    http.holdRequests(true);
    const auto sent = http.requests.size();
    startDetached(state.pauseMusic());
    drainEventLoop();
    clock.advance(RoomStateWriter::kAttemptLimit + RoomStateWriter::kFirstRetry);
    http.holdRequests(false);
    http.release();
    drainEventLoop();
    std::vector<Value> writes;
    for (auto r = http.requests.begin() + static_cast<std::ptrdiff_t>(sent); r != http.requests.end(); ++r) {
        if (r->url.endsWith(QLatin1String("/update_room_state"))) {
            writes.push_back(Value::parse(r->body.toStdString())["updates"]);
        }
    }
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1]["playbackPosition"], writes[0]["playbackPosition"]);
    EXPECT_EQ(writes[1]["playbackPositionTimestamp"], writes[0]["playbackPositionTimestamp"]);
    EXPECT_EQ(writes[0]["playbackPositionTimestamp"], "2026-01-01T12:00:00.000Z");
    EXPECT_EQ(room()["isPaused"], true);
}

// A member stored the top of the sequences for itself: every write of it is refused as stale.
TEST_F(RoomWrites, AWriterAtTheTopOfTheSequencesStaysThereAndPacesItsStaleWrites)
{
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    backend.edit(*rooms.roomId())["stateSequences"]["u1"] = top;
    backend.write(*rooms.roomId());
    drainEventLoop();
    const auto sent = http.requests.size();
    const int staleBefore = backend.staleWrites;
    state.setMood(GameMood::Fighting);
    drainEventLoop();
    EXPECT_LE(backend.staleWrites - staleBefore, 2) << "at once only the first time";
    clock.advance(Millis(20000));
    std::vector<std::int64_t> sequences;
    for (auto r = http.requests.begin() + static_cast<std::ptrdiff_t>(sent); r != http.requests.end(); ++r) {
        if (r->url.endsWith(QLatin1String("/update_room_state"))) {
            sequences.push_back(Value::parse(r->body.toStdString())["sequence"].get<std::int64_t>());
        }
    }
    // 0 s, at once again, then after 0.5, 1, 2, 4 and 5 s pauses: eight in 20 s.
    EXPECT_LE(sequences.size(), 8u);
    EXPECT_GE(sequences.size(), 6u);
    ASSERT_GE(sequences.size(), 2u);
    for (std::size_t i = 1; i < sequences.size(); ++i) {
        EXPECT_EQ(sequences[i], top) << "write " << i << " wrapped round";
    }
}

TEST_F(RoomWrites, DisposeStopsTheRoomWriter)
{
    const auto writes = [&] {
        return std::count_if(http.requests.begin(), http.requests.end(),
            [](const HttpRequest& r) { return r.url.endsWith(QLatin1String("/update_room_state")); });
    };
    // An attempt under way, and a value waiting behind it.
    http.holdRequests(true);
    state.setMood(GameMood::Fighting);
    drainEventLoop();
    clock.advance(Millis(100));
    startDetached(state.pauseMusic());
    drainEventLoop();
    ASSERT_EQ(writes(), 1);
    state.dispose();
    http.holdRequests(false);
    http.release();
    drainEventLoop();
    EXPECT_EQ(writes(), 1) << "nothing follows the attempt after the end";

    // A retry that waits: it never goes.
    RoomStateWriter writer(rooms, clock);
    http.failAll(QStringLiteral("Connection refused"));
    startDetached(writer.write(Value::object({{"mood", 4}})));
    drainEventLoop();
    const auto before = writes();
    writer.dispose();
    http.failAll(std::nullopt);
    clock.advance(Millis(30000));
    EXPECT_EQ(writes(), before);
}

TEST_F(RoomWrites, TheUsersPauseOutlastsTheEnginesReportFromBefore)
{
    // Through a slow link the host picks Fighting, then Action 0.46 s later (no songs here),
    // then pauses; the engine's song of the Fighting playlist ends after all three were stored
    // and came back, before the engine has taken up the room's later states.
    http.holdRequests(true);
    state.setMood(GameMood::Fighting);
    drainEventLoop();
    clock.advance(Millis(460));
    state.setMood(GameMood::Action);
    drainEventLoop();
    landAfter(Millis(340)); // Fighting
    ASSERT_EQ(room()["mood"], 2) << room().dump();
    const Value fighting = lastSnapshot();
    landAfter(Millis(800)); // Action
    ASSERT_EQ(room()["mood"], 3) << room().dump();
    ASSERT_TRUE(room()["playlist"].empty()) << room().dump();
    startDetached(state.pauseMusic());
    drainEventLoop();
    landAfter(Millis(800));
    ASSERT_EQ(room()["isPaused"], true) << room().dump();
    clock.advance(Millis(700));
    songEnds(fighting); // the engine has not taken up the snapshots after Fighting's yet
    landAfter(Millis(800));
    clock.advance(Millis(30000));
    EXPECT_EQ(room()["isPaused"], true) << room().dump();
    EXPECT_EQ(room()["mood"], 3) << room().dump();
    EXPECT_TRUE(room()["playlist"].empty()) << room().dump();
    EXPECT_EQ(state.moodNotifier.value(), GameMood::Action);

    // Once the engine has been handed the user's last choice its reports count again.
    state.setMood(GameMood::Casual);
    drainEventLoop();
    landAfter(Millis(800));
    ASSERT_EQ(room()["mood"], 0) << room().dump();
    const Value songBefore = room()["currentSong"];
    songEnds();
    landAfter(Millis(800));
    EXPECT_EQ(room()["currentSongIndex"], 1) << room().dump();
    EXPECT_NE(room()["currentSong"], songBefore) << room().dump();
    EXPECT_EQ(room()["isPaused"], false) << room().dump();
}
