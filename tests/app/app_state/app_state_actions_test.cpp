/*
 * Drives AppState through its actions and the engine's messages and checks what leaves it:
 * messages to the engine, collected by a fake sender, and room writes, read back from the requests
 * a fake HTTP client recorded. The fixture signs a user in, gives a small playlist and ties the
 * services to a virtual clock. A test usually enters a room in some role, places a room state,
 * clears the recorded traffic, acts, drains the event loop and compares. The clearing has to come
 * after the set-up, or the set-up's own traffic would be counted.
 */
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/models/room_state.h"
#include "app/platform/event_loop.h"
#include "app/providers/playlist_repository.h"
#include "app/providers/playlist_state_provider.h"
#include "app/providers/room_state_provider.h"
#include "app/services/asr_language_service.h"
#include "app/services/backend_functions.h"
#include "app/services/microphone_service.h"
#include "app/services/room_service.h"
#include "tests/support/fake_audio_recorder.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

using namespace lumro;

namespace {

// The tables below write their expectations as JSON text; the text "null" gives a null value,
// which some of them use for "nothing expected".
Value json(const char* text)
{
    return Value::parse(text);
}

// The tests' virtual now, as a room write stamps the position it takes.
const char* const kNow = "2026-01-01T12:00:00.000Z";

// True when every entry of expected is in actual with the same value (maps compared the
// same way, recursively).
bool holds(const Value& actual, const Value& expected)
{
    // Anything but a map, lists included, has to be equal as a whole. Of a map only the expected
    // keys are looked at: {"mood": 2, "location": 21} holds {"mood": 2}, but {"mood": 2} does not
    // hold {"mood": 2, "location": 21}.
    if (!expected.is_object()) {
        return actual == expected;
    }
    if (!actual.is_object()) {
        return false;
    }
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const Value* entry = value::find(actual, it.key().c_str());
        if (!entry || !holds(*entry, it.value())) {
            return false;
        }
    }
    return true;
}

// Builds a song through the repository's own row reader, so its tags are read as they are from a
// playlist row. flags has to be a JSON object, as the name and link are added to it as further
// columns; "{}" gives a song without tags.
Song song(const char* name, const char* flags)
{
    Value row = json(flags);
    row["Display Name"] = name;
    row["Hyperlink"] = std::string("http://h/") + name + ".ogg";
    return PlaylistRepository::songFromRow(row);
}

Ambiance loop(const char* name, const char* flags)
{
    Value row = json(flags);
    row["Display Name"] = name;
    row["Hyperlink"] = std::string("http://h/") + name + ".ogg";
    return PlaylistRepository::ambianceFromRow(row);
}

// The order is used as an index: the first test looks up outcomes[role], so its table lists the
// roles in this same order.
enum class Role { solo, guest, guestWithControl, host };

const char* roleName(Role role)
{
    switch (role) {
    case Role::solo:
        return "solo";
    case Role::guest:
        return "guest";
    case Role::guestWithControl:
        return "guest with control";
    case Role::host:
        return "host";
    }
    return "";
}

class AppStateActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // enter() makes this user the host by naming "u1" as the room's creator. The drain lets
        // the sign-in reach its listeners before a test begins.
        cloud.auth.signInAs(CloudUser{"u1", "ann@example.com", {}});
        drainEventLoop();
        // Later expectations are worked out from these tags. Cave with Fighting fits "calm" and
        // "loud", of which only "calm" is stream-friendly; Cave with Ominous fits "grim" alone,
        // which is not. The loop "drip" fits both pairs.
        state.usePlaylistStateProvider(std::make_unique<PlaylistStateProvider>(
            std::vector<Song>{song("calm | A", R"({"Fighting": true, "Cave": true, "stream-friendly": true})"),
                song("loud | B", R"({"Fighting": true, "Cave": true})"),
                song("grim | C", R"({"Ominous": true, "Cave": true})")},
            std::vector<Ambiance>{loop("drip", R"({"Fighting": true, "Ominous": true, "Cave": true})")},
            std::vector<LumroImage>{}));
    }
    // The flag is static and so outlives the fixture; a test that stopped while it was set would
    // otherwise change the next one.
    void TearDown() override { RoomStateProvider::isApplyingRoomState = false; }

    // Enters room r1 in the given role; solo stays outside.
    void enter(Role role)
    {
        // Returns before the requests are cleared, so a solo caller that counts requests clears
        // them itself.
        if (role == Role::solo) {
            return;
        }
        // Being host is decided by the creator's id: "u1" is the signed-in user, "host1" somebody
        // else.
        const char* creator = role == Role::host ? "u1" : "host1";
        // The answer is queued first, because joinRoom asks for it while it runs.
        http.enqueue(200, QStringLiteral(R"({"roomId":"r1","code":"ABCD","createdBy":"%1"})").arg(creator).toUtf8());
        test::runTask(rooms.joinRoom(QStringLiteral("ABCD")));
        drainEventLoop();
        // Set in both directions, so that control given to an earlier role does not stay on for
        // the next one.
        rooms.collaborativeControlNotifier.set(role == Role::guestWithControl);
        // Drops the join's own request, so a test starts counting from none.
        http.requests.clear();
    }
    // Puts the state straight into the notifier, as if it had arrived from the room, without a
    // write of its own.
    void setRoom(const char* stateJson)
    {
        rooms.roomStateNotifier.set(std::make_shared<const RoomState>(RoomState::fromMap(json(stateJson))));
    }
    // The "updates" of every room-state write since the last clear.
    [[nodiscard]] std::vector<Value> roomWrites() const
    {
        // Keeps the order of the requests, so writes[0] is the one that went out first. Requests
        // to other addresses, such as the one for joining, are passed over.
        std::vector<Value> out;
        for (const HttpRequest& r : http.requests) {
            if (r.url.endsWith(QStringLiteral("/update_room_state"))) {
                out.push_back(Value::parse(r.body.toStdString())["updates"]);
            }
        }
        return out;
    }
    // The drain picks up work that the action started without awaiting it, such as a room write.
    void run(Task<> task)
    {
        test::runTask(std::move(task));
        drainEventLoop();
    }

    // The order of the fixture's members matters: functions holds on to http, rooms to cloud,
    // functions and clock, and state to sender, rooms and clock. Members are destroyed in reverse,
    // so state goes before what it uses.
    test::TempPreferences prefs;
    test::LogCapture log{LogLevel::Info};
    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    // Starts at kNow. Time passes when a test advances it, which is how time stamps, the retry
    // pause and the request limit can be checked exactly.
    VirtualClock clock;
    RoomService rooms{cloud.auth, cloud.documents, functions, clock};
    test::FakeTaskMessageSender sender;
    std::shared_ptr<test::FakeAudioRecorder> recorder = std::make_shared<test::FakeAudioRecorder>();
    // The device's answer to "where is the music". With a value, a pause in a room writes it;
    // without one, the engine is asked.
    std::optional<Millis> localPosition = Millis(1234);
    std::optional<QString> listingError;
    // The device functions read the fixture's fields when they are called, so a test can change
    // localPosition or listingError between two actions. The recorder is shared with the fixture,
    // which can then look at what AppState did with it.
    AppState state{sender, rooms, nullptr, clock,
        AppStateDevices{.makeRecorder = [this] { return recorder; },
            .musicPosition = [this]() -> Task<std::optional<Millis>> { co_return localPosition; },
            .listMicrophones = [this]() -> Task<std::vector<InputDevice>> {
                if (listingError) {
                    throw Exception(listingError->toStdString());
                }
                co_return std::vector<InputDevice>{{"usb-1", "Desk mic"}};
            }}};
};

// The current song is the first of three, so a skip forward gives index 1 and a skip back wraps to
// index 2. The position 50 differs from the device's 1234, so a write shows which of the two was
// taken.
constexpr const char* kRoom = R"({"mood": 0, "location": 21, "playlist": ["loud | B", "calm | A", "grim | C"],
    "ambiancePlaylist": ["drip"], "currentSongIndex": 0, "currentAmbianceIndex": 0, "currentSong": "loud | B",
    "isPaused": false, "playbackPosition": 50})";

} // namespace

TEST_F(AppStateActionsTest, EveryActionIsGatedByTheRoleInARoom)
{
    using Action = std::function<Task<>(AppState&)>;
    // Turns a plain action into a task, so the table can hold both kinds. The returned lambda is
    // itself a coroutine and reads f from its closure, which therefore has to live until the task
    // ends; rows keeps it that long.
    const auto sync = [](std::function<void(AppState&)> f) {
        return [f](AppState& s) -> Task<> {
            f(s);
            co_return;
        };
    };
    struct Row {
        const char* action;
        Action run;
        // For solo, guest, guest with control and host: the engine message (a subset; null:
        // nothing sent), the room write (a subset; null: none) and a line logged (or "").
        struct Outcome {
            const char* sent;
            const char* written;
            const char* logged;
        };
        std::array<Outcome, 4> outcomes;
        // Whether the room is paused before the action; the two resume rows start from a paused
        // room.
        bool paused = false;
    };
    const char* noControl = "";
    // The roles differ by action. A guest without control has mood, location and transport refused
    // with a log line, but the scene's name is still written, and the filter goes to the guest's
    // own engine with hasAuthority false. With authority the actions go to the room and nothing
    // goes to the engine. The numbers follow from kRoom: setMood sends 2 with the room's location
    // 21, setLocation sends 3 with the room's mood 0, and turning the filter on leaves the
    // unfriendly "loud | B" at index 0 for "calm | A" at index 1.
    const std::vector<Row> rows = {
        {"setMood", sync([](AppState& s) { s.setMood(GameMood::Fighting); }),
            {{{R"({"setMood": 2})", "null", noControl},
                {"null", "null", "AppState INFO setMood ignored in room (no collaborative control)"},
                {"null", R"({"mood": 2, "location": 21, "isPaused": false})", noControl},
                {"null", R"({"mood": 2, "location": 21, "isPaused": false})", noControl}}}},
        {"setLocation", sync([](AppState& s) { s.setLocation(GameLocation::Cave); }),
            {{{R"({"setLocation": 3})", "null", noControl},
                {"null", "null", "AppState INFO setLocation ignored in room (no collaborative control)"},
                {"null", R"({"mood": 0, "location": 3})", noControl},
                {"null", R"({"mood": 0, "location": 3})", noControl}}}},
        {"setScene", sync([](AppState& s) { s.setScene(Scene(QStringLiteral("Den")), 4); }),
            {{{R"({"setScene": 4, "sceneName": "Den"})", "null", noControl}, {"null", R"({"sceneName": "Den"})", noControl},
                {"null", R"({"sceneName": "Den"})", noControl}, {"null", R"({"sceneName": "Den"})", noControl}}}},
        {"setStreamFriendlyFilter", sync([](AppState& s) { s.setStreamFriendlyFilter(true); }),
            {{{R"({"playbackIntent": {"type": "setStreamFriendlyFilter", "sessionMode": "solo",
                   "hasAuthority": true, "streamFriendlyFilter": true, "source": "user"}})",
                  "null", noControl},
                {R"({"playbackIntent": {"type": "setStreamFriendlyFilter", "sessionMode": "room",
                     "hasAuthority": false, "streamFriendlyFilter": true}})",
                    "null", noControl},
                {"null", R"({"streamFriendlyFilter": true, "currentSongIndex": 1, "currentSong": "calm | A"})", noControl},
                {"null", R"({"streamFriendlyFilter": true, "currentSongIndex": 1, "currentSong": "calm | A"})",
                    noControl}}}},
        {"nextSong", [](AppState& s) { return s.nextSong(); },
            {{{R"({"playbackIntent": {"type": "skipNext", "reason": "manualSkipNext", "direction": "forward",
                   "hasAuthority": true, "sessionMode": "solo"}})",
                  "null", noControl},
                {"null", "null", "AppState INFO skip ignored in room (no collaborative control)"},
                {"null", R"({"currentSongIndex": 1, "currentSong": "calm | A", "playbackPosition": 0})", noControl},
                {"null", R"({"currentSongIndex": 1, "currentSong": "calm | A", "playbackPosition": 0})", noControl}}}},
        {"previousSong", [](AppState& s) { return s.previousSong(); },
            {{{R"({"playbackIntent": {"type": "skipPrevious", "reason": "manualSkipPrevious", "direction": "backward"}})",
                  "null", noControl},
                {"null", "null", "AppState INFO skip ignored in room (no collaborative control)"},
                {"null", R"({"currentSongIndex": 2, "currentSong": "grim | C"})", noControl},
                {"null", R"({"currentSongIndex": 2, "currentSong": "grim | C"})", noControl}}}},
        {"pauseMusic", [](AppState& s) { return s.pauseMusic(); },
            {{{R"({"playbackIntent": {"type": "pause", "reason": "manualPause"}})", "null", noControl},
                {"null", "null", "AppState INFO pause ignored in room (no collaborative control)"},
                {"null", R"({"isPaused": true, "playbackPosition": 1234})", noControl},
                {"null", R"({"isPaused": true, "playbackPosition": 1234})", noControl}}}},
        {"resumeMusic", [](AppState& s) { return s.resumeMusic(); },
            {{{R"({"playbackIntent": {"type": "resume", "reason": "manualResume"}})", "null", noControl},
                {"null", "null", "AppState INFO resume ignored in room (no collaborative control)"},
                {"null", R"({"isPaused": false, "playbackPosition": 1234})", noControl},
                {"null", R"({"isPaused": false, "playbackPosition": 1234})", noControl}}},
            true},
        {"resumeMusicFromUserGesture", [](AppState& s) { return s.resumeMusicFromUserGesture(); },
            {{{R"({"playbackIntent": {"type": "resume"}})", "null", noControl},
                {"null", "null", "AppState INFO resume ignored in room (no collaborative control)"},
                {"null", R"({"isPaused": false})", noControl}, {"null", R"({"isPaused": false})", noControl}}},
            true},
    };
    // Nine actions in four roles give 36 runs, each with a new AppState on the shared room
    // service.
    for (const Role role : {Role::solo, Role::guest, Role::guestWithControl, Role::host}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.action) + " as " + roleName(role));
            const Row::Outcome& expected = row.outcomes[static_cast<std::size_t>(role)];
            // Leaving first ends the membership of the run before; a solo run then simply stays
            // outside.
            test::runTask(rooms.leaveRoom());
            drainEventLoop();
            // A new state for each run, as the actions leave traces: with the filter still on from
            // an earlier run, turning it on again would be ignored as no change.
            AppState fresh{sender, rooms, nullptr, clock,
                AppStateDevices{.musicPosition = [this]() -> Task<std::optional<Millis>> { co_return localPosition; }}};
            fresh.usePlaylistStateProvider(std::make_unique<PlaylistStateProvider>(
                std::vector<Song>{song("calm | A", R"({"stream-friendly": true})"), song("loud | B", "{}")},
                std::vector<Ambiance>{}, std::vector<LumroImage>{}));
            enter(role);
            // The template is patched and turned back into text, because setRoom takes text.
            Value room = json(kRoom);
            room["isPaused"] = row.paused;
            setRoom(room.dump().c_str());
            // Cleared last before the action, so that messages and log records of joining and of
            // the room state do not count.
            sender.sent.clear();
            log.records.clear();
            run(row.run(fresh));

            const Value sent = json(expected.sent);
            if (sent.is_null()) {
                // The text after << is evaluated only if the check fails, so front() is never
                // called on an empty list here.
                EXPECT_TRUE(sender.sent.empty()) << sender.sent.front().dump();
            } else {
                ASSERT_EQ(sender.sent.size(), 1u);
                EXPECT_TRUE(holds(sender.sent.front(), sent)) << sender.sent.front().dump();
            }
            const std::vector<Value> writes = roomWrites();
            const Value written = json(expected.written);
            if (written.is_null()) {
                EXPECT_TRUE(writes.empty());
            } else {
                ASSERT_EQ(writes.size(), 1u);
                EXPECT_TRUE(holds(writes.front(), written)) << writes.front().dump();
            }
            if (*expected.logged) {
                EXPECT_TRUE(log.hasRecord(QString::fromUtf8(expected.logged))) << log.records.join(u'\n').toStdString();
            }
            // Neither an accepted nor a refused action may leave the controls shown as busy.
            EXPECT_FALSE(fresh.playbackPendingNotifier.value());
            EXPECT_FALSE(fresh.playbackPendingActionNotifier().value());
        }
    }
}

// A song skip in a room moves the ambience along by one as well, and its index wraps on its own
// list, not on that of the songs.
TEST_F(AppStateActionsTest, ARoomSkipStepsTheAmbienceModuloItsLoops)
{
    struct Case {
        const char* loops;
        int index;
        bool forward;
        int expectedIndex;
        const char* expectedLoop; // JSON: a name or null
    };
    // Worked out for three loops: from 2 forward, 3 mod 3 gives 0; from 0 back, -1 wraps to 2;
    // from -1 back, -2 wraps to 1. An empty list gives index 0 and no loop instead of a division
    // by zero.
    const std::vector<Case> cases = {
        {"[]", 0, true, 0, "null"},
        {"[]", 0, false, 0, "null"},
        {R"(["a"])", 0, true, 0, R"("a")"},
        {R"(["a"])", 0, false, 0, R"("a")"},
        {R"(["a", "b", "c"])", 0, true, 1, R"("b")"},
        {R"(["a", "b", "c"])", 0, false, 2, R"("c")"},
        {R"(["a", "b", "c"])", 2, true, 0, R"("a")"},
        {R"(["a", "b", "c"])", -1, true, 0, R"("a")"},
        {R"(["a", "b", "c"])", -1, false, 1, R"("b")"},
    };
    enter(Role::host);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.loops) + " from " + std::to_string(c.index) + (c.forward ? " forward" : " back"));
        // Two songs are needed for the skip to happen at all; the last part of the test shows the
        // case without them.
        RoomState room = RoomState::fromMap(json(R"({"playlist": ["loud | B", "calm | A"]})"));
        for (const Value& name : json(c.loops)) {
            room.ambiancePlaylist << QString::fromStdString(name.get<std::string>());
        }
        room.currentAmbianceIndex = c.index; // set directly: the document reader never gives a negative one
        rooms.roomStateNotifier.set(std::make_shared<const RoomState>(room));
        http.requests.clear();
        run(c.forward ? state.nextSong() : state.previousSong());
        const std::vector<Value> writes = roomWrites();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes.front()["currentAmbianceIndex"], c.expectedIndex);
        EXPECT_EQ(writes.front()["currentAmbiance"], json(c.expectedLoop));
        EXPECT_EQ(writes.front()["isPaused"], false);
    }
    // There is a loop to step to here, but no song, and then nothing is written.
    setRoom(R"({"playlist": [], "ambiancePlaylist": ["a"]})");
    http.requests.clear();
    run(state.nextSong());
    EXPECT_TRUE(roomWrites().empty()) << "a skip needs songs";
}

TEST_F(AppStateActionsTest, TheFilterInARoomMovesOffAnUnfriendlySongOnly)
{
    struct Case {
        const char* name;
        const char* room;
        bool on;
        const char* written; // the whole update
    };
    // A friendly current song, switching off and an empty playlist write the flag alone. Otherwise
    // the write is a skip as well: in the fourth case song index 0 moves to 1, loop index 1 of two
    // wraps to 0, the position restarts and the pause ends. In the fifth, index 9 is clamped to 1,
    // the unfriendly "loud | B", so the room moves to index 0. In the last, no song is friendly:
    // index 0 and "gone" stay, but the skip's other fields are written all the same.
    const std::vector<Case> cases = {
        {"friendly current song", R"({"playlist": ["loud | B", "calm | A"], "currentSong": "calm | A"})", true,
            R"({"streamFriendlyFilter": true})"},
        {"off", R"({"playlist": ["loud | B", "calm | A"], "currentSong": "loud | B"})", false,
            R"({"streamFriendlyFilter": false})"},
        {"no songs", R"({"playlist": []})", true, R"({"streamFriendlyFilter": true})"},
        {"unfriendly current song", R"({"playlist": ["loud | B", "calm | A"], "currentSong": "loud | B",
             "ambiancePlaylist": ["x", "y"], "currentAmbianceIndex": 1, "isPaused": true})",
            true,
            R"({"streamFriendlyFilter": true, "currentSongIndex": 1, "currentAmbianceIndex": 0, "currentSong": "calm | A",
                "currentAmbiance": "x", "playbackPosition": 0, "isPaused": false,
                "playbackPositionTimestamp": "2026-01-01T12:00:00.000Z"})"},
        {"current song by clamped index", R"({"playlist": ["calm | A", "loud | B"], "currentSongIndex": 9})", true,
            R"({"streamFriendlyFilter": true, "currentSongIndex": 0, "currentAmbianceIndex": 0, "currentSong": "calm | A",
                "currentAmbiance": null, "playbackPosition": 0, "isPaused": false,
                "playbackPositionTimestamp": "2026-01-01T12:00:00.000Z"})"},
        {"unknown song, nothing friendly", R"({"playlist": ["gone", "loud | B"], "currentSongIndex": 0})", true,
            R"({"streamFriendlyFilter": true, "currentSongIndex": 0, "currentAmbianceIndex": 0, "currentSong": "gone",
                "currentAmbiance": null, "playbackPosition": 0, "isPaused": false,
                "playbackPositionTimestamp": "2026-01-01T12:00:00.000Z"})"},
    };
    enter(Role::host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setRoom(c.room);
        // Puts the filter on the opposite value first, since a call that changes nothing is
        // ignored and would write nothing.
        state.setStreamFriendlyFilterFromRoom(!c.on);
        http.requests.clear();
        sender.sent.clear();
        state.setStreamFriendlyFilter(c.on);
        drainEventLoop();
        EXPECT_EQ(state.streamFriendlyFilterNotifier.value(), c.on);
        // Compared for equality and not with holds(), so a key too many fails as well.
        EXPECT_EQ(roomWrites(), std::vector<Value>{json(c.written)});
        // In a room the host's change goes to the room alone; the engine gets no message of its
        // own.
        EXPECT_TRUE(sender.sent.empty());
    }
}

TEST_F(AppStateActionsTest, AMoodPushKeepsOnlyStreamFriendlySongsWhileTheFilterIsOn)
{
    struct Case {
        GameMood mood;
        bool filter;
        const char* playlist;
        const char* currentSong;
    };
    // Each case leaves at most one song, so the list has just one possible order. In Cave, Ominous
    // fits "grim | C", which the filter takes away, leaving an empty list and no current song;
    // Fighting fits two songs, of which the filter keeps "calm | A".
    const std::vector<Case> cases = {
        {GameMood::Ominous, false, R"(["grim | C"])", R"("grim | C")"},
        {GameMood::Ominous, true, "[]", "null"},
        {GameMood::Fighting, true, R"(["calm | A"])", R"("calm | A")"},
    };
    enter(Role::host);
    // Sets the location as a room state would; the mood pushes below then pick their songs for
    // Cave.
    state.setLocationFromRoom(GameLocation::Cave);
    for (const Case& c : cases) {
        SCOPED_TRACE(moodToString(c.mood).toStdString() + (c.filter ? " filtered" : ""));
        state.setStreamFriendlyFilterFromRoom(c.filter);
        http.requests.clear();
        state.setMood(c.mood);
        drainEventLoop();
        const std::vector<Value> writes = roomWrites();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes.front()["playlist"], json(c.playlist));
        EXPECT_EQ(writes.front()["currentSong"], json(c.currentSong));
        // The filter concerns songs only: the loop is pushed in every case, even when no song is
        // left.
        EXPECT_EQ(writes.front()["ambiancePlaylist"], json(R"(["drip"])"));
        // The host's own mood does not change on the push; it follows when the room's new state
        // comes back, which does not happen in this test.
        EXPECT_EQ(state.moodNotifier.value(), GameMood::Casual) << "the room's state brings it back";
    }
}

TEST_F(AppStateActionsTest, RoomPauseTakesTheLocalThenTheEnginePositionElseZero)
{
    struct Case {
        std::optional<Millis> local;
        const char* engineReply; // null: the engine is not asked
        int position;
    };
    // The device's position comes first and then the engine is not asked. Without it the engine's
    // 900.7 is cut to whole milliseconds, 900, and a null answer becomes 0.
    const std::vector<Case> cases = {
        {Millis(1234), nullptr, 1234},
        {std::nullopt, R"({"getMusicPosition": 900.7})", 900},
        {std::nullopt, R"({"getMusicPosition": null})", 0},
    };
    enter(Role::host);
    setRoom(kRoom);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        localPosition = c.local;
        http.requests.clear();
        sender.sent.clear();
        std::vector<std::optional<QString>> actions;
        // Records each change of the pending action. The subscription is kept in sub for the whole
        // case, so that the changes go on arriving.
        auto sub = state.playbackPendingActionNotifier().listen([&](const auto& a) { actions.push_back(a); });
        // Started but not run to its end: where the engine is asked, the task waits for an answer
        // that the test itself gives further down.
        Task<> pause = state.pauseMusic();
        drainEventLoop();
        if (c.engineReply) {
            EXPECT_EQ(sender.sent, std::vector<Value>{json(R"({"getMusicPosition": true})")});
            EXPECT_TRUE(state.playbackPendingNotifier.value()) << "pending while the write is built";
            // Hands over the engine's answer, which lets the waiting pause go on to its write.
            state.handleTaskData(json(c.engineReply));
        }
        run(std::move(pause));
        // The whole update: a pause carries no song, mood or playlist, so it cannot overwrite
        // these with old values.
        EXPECT_EQ(roomWrites(),
            std::vector<Value>{
                Value::object({{"isPaused", true}, {"playbackPosition", c.position}, {"playbackPositionTimestamp", kNow}})});
        // One change to "toggle" and one back to none, so the control is marked busy once for each
        // pause.
        EXPECT_EQ(actions, (std::vector<std::optional<QString>>{QStringLiteral("toggle"), std::nullopt}));
        EXPECT_FALSE(state.playbackPendingNotifier.value());
    }
}

TEST_F(AppStateActionsTest, ARefusedRoomTransportActionIsLoggedAndWritesNothing)
{
    // The room's filter is on and none of its songs is stream-friendly: the resolver refuses.
    enter(Role::host);
    // Both songs lack the stream-friendly tag in the fixture's playlist, so a skip finds no
    // allowed song in either direction.
    setRoom(R"({"playlist": ["loud | B", "grim | C"], "currentSong": "loud | B", "streamFriendlyFilter": true})");
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "next" : "previous");
        http.requests.clear();
        log.records.clear();
        std::vector<bool> pending;
        // Listens for changes, so even a short flash of the busy state would be recorded.
        auto sub = state.playbackPendingNotifier.listen([&](bool p) { pending.push_back(p); });
        run(forward ? state.nextSong() : state.previousSong());
        EXPECT_TRUE(roomWrites().empty());
        EXPECT_TRUE(pending.empty()) << "never shown as in flight";
        // The refusal is logged as one JSON object; its key is looked for here and the reason
        // inside it below.
        const QStringList ignored = log.records.filter(QStringLiteral("AppState INFO {\"manualPlaybackIntentIgnored\":{"));
        ASSERT_EQ(ignored.size(), 1) << log.records.join(u'\n').toStdString();
        EXPECT_TRUE(ignored.front().contains(QStringLiteral("stream-friendly invariant blocked")))
            << ignored.front().toStdString();
    }
}

TEST_F(AppStateActionsTest, TheEnginesPlaylistSyncIsCopiedIntoARoomWriteOnlyWithAuthority)
{
    struct Case {
        const char* name;
        const char* payload;
        const char* written; // exactly, in key order
    };
    // The first payload lists its keys in the reverse of the expected order, so a plain copy would
    // not pass. The second shows which nulls are dropped: those of mood, location, scene and
    // picture, while the null currentAmbiance is written, as it says that no loop plays. Neither
    // payload has a time stamp; it is added because the write sets a position.
    const std::vector<Case> cases = {
        {"everything, in the room's order",
            R"({"isPaused": false, "currentImage": {"imagePath": "cave.png"}, "playbackPosition": 0, "sceneName": "Den",
                "currentAmbiance": "drip", "currentSong": "grim | C", "currentAmbianceIndex": 0, "currentSongIndex": 1,
                "ambiancePlaylist": ["drip"], "playlist": ["loud | B", "grim | C"], "location": 3, "mood": 4})",
            R"({"mood": 4, "location": 3, "sceneName": "Den", "playlist": ["loud | B", "grim | C"],
                "ambiancePlaylist": ["drip"], "currentSongIndex": 1, "currentAmbianceIndex": 0, "currentSong": "grim | C",
                "currentAmbiance": "drip", "currentImage": {"imagePath": "cave.png"}, "playbackPosition": 0,
                "isPaused": false, "playbackPositionTimestamp": "2026-01-01T12:00:00.000Z"})"},
        {"none leaves out only mood, location, scene and picture",
            R"({"mood": null, "location": null, "sceneName": null, "currentImage": null, "playlist": ["grim | C"],
                "ambiancePlaylist": [], "currentSongIndex": 0, "currentAmbianceIndex": 0, "currentSong": "grim | C",
                "currentAmbiance": null, "playbackPosition": 0, "isPaused": false})",
            R"({"playlist": ["grim | C"], "ambiancePlaylist": [], "currentSongIndex": 0, "currentAmbianceIndex": 0,
                "currentSong": "grim | C", "currentAmbiance": null, "playbackPosition": 0, "isPaused": false,
                "playbackPositionTimestamp": "2026-01-01T12:00:00.000Z"})"},
    };
    for (const Role role : {Role::solo, Role::guest, Role::guestWithControl, Role::host}) {
        // The same AppState serves all four roles here, so the room is left before the next one is
        // entered.
        test::runTask(rooms.leaveRoom());
        drainEventLoop();
        enter(role);
        // The host and a guest with control may write. For a solo player and a plain guest the
        // same message must lead to no write.
        const bool authority = role == Role::guestWithControl || role == Role::host;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " as " + roleName(role));
            http.requests.clear();
            state.handleTaskData(Value::object({{"roomPlaylistSync", json(c.payload)}}));
            drainEventLoop();
            const std::vector<Value> writes = roomWrites();
            if (!authority) {
                EXPECT_TRUE(writes.empty());
                continue;
            }
            ASSERT_EQ(writes.size(), 1u);
            // Compares the texts, so the order of the keys counts as well as their values.
            EXPECT_EQ(writes.front().dump(), json(c.written).dump());
        }
    }
}

TEST_F(AppStateActionsTest, RoomWritesGoOutOneAfterAnother)
{
    // Two writes in flight at once may be stored in either order; the second waits for the
    // first answer, and is built on the first: the location push keeps the mood on its way.
    enter(Role::host);
    setRoom(kRoom);
    // Requests are recorded from here on but get no answer, so the first write stays in flight.
    http.holdRequests(true);
    state.setMood(GameMood::Fighting);
    state.setLocation(GameLocation::Cave);
    drainEventLoop();
    // Both actions were taken, but only the first write is out; the location waits for its answer.
    ASSERT_EQ(roomWrites().size(), 1u);
    EXPECT_TRUE(holds(roomWrites()[0], json(R"({"mood": 2, "location": 21})")));

    http.holdRequests(false);
    // Answers the held write, and with that the next one may go.
    http.release();
    drainEventLoop();
    const std::vector<Value> writes = roomWrites();
    ASSERT_EQ(writes.size(), 2u);
    // The room state in the notifier still says mood 0. The 2 comes from the write before, so
    // without building on it the location push would put the old mood back.
    EXPECT_TRUE(holds(writes[1], json(R"({"mood": 2, "location": 3})"))) << writes[1].dump();

    // A write that failed goes again after a pause, with the values wanted by then.
    http.requests.clear();
    // The next request fails instead of being answered.
    http.enqueueFailure(QStringLiteral("connection reset"));
    state.setMood(GameMood::Ominous);
    drainEventLoop();
    // Changed while the failed write waits, to show that the retry is built anew: it carries mood
    // 4 and location 1 together, not the mood alone.
    state.setLocation(GameLocation::Beach);
    drainEventLoop();
    ASSERT_EQ(roomWrites().size(), 1u) << "nothing goes while the failed one waits for its retry";
    // The retry pause is 500 ms on the virtual clock, so advancing by just that sends the write.
    clock.advance(Millis(500));
    ASSERT_EQ(roomWrites().size(), 2u);
    EXPECT_TRUE(holds(roomWrites()[1], json(R"({"mood": 4, "location": 1})"))) << roomWrites()[1].dump();
    EXPECT_TRUE(log.hasRecord(QStringLiteral("RoomStateWriter INFO Room write goes again in 500 ms")));

    // One that never gets an answer (its connection died) is cancelled at the limit: the
    // transport waiting behind it goes with the retry, and is no longer shown in flight.
    http.requests.clear();
    // From here on the requests' time limit runs on the virtual clock too, so the test reaches it
    // without waiting.
    http.useClock(clock);
    http.holdRequests(true);
    state.setMood(GameMood::Whimsical);
    drainEventLoop();
    // Not awaited, as the pause cannot finish while the write before it has no answer.
    startDetached(state.pauseMusic());
    drainEventLoop();
    ASSERT_EQ(roomWrites().size(), 1u);
    EXPECT_TRUE(state.playbackPendingNotifier.value());
    // Without release() the held request stays unanswered and runs into its limit, while the retry
    // that follows is answered normally.
    http.holdRequests(false);
    // Brings the request to its limit of 10 seconds; the 500 ms of the retry pause are counted
    // from there.
    clock.advance(Millis(10000));
    EXPECT_EQ(http.timedOut, 1) << "the request was cancelled";
    clock.advance(Millis(500));
    const std::vector<Value> after = roomWrites();
    ASSERT_EQ(after.size(), 2u);
    // One retry carries both actions: the new mood and the pause. The position is 0, although the
    // device still reports 1234.
    EXPECT_TRUE(holds(after[1], json(R"({"mood": 5, "isPaused": true, "playbackPosition": 0})"))) << after[1].dump();
    EXPECT_FALSE(state.playbackPendingNotifier.value());
}

// Every write that sets the position says when it was taken: a one-song playlist's next
// round is then a new state for every member, not the same one again.
TEST_F(AppStateActionsTest, AWriteOfThePositionCarriesTheTimeItWasTaken)
{
    enter(Role::host);
    setRoom(kRoom);
    // Moves the clock from 12:00:00.000 to 12:00:01.500, so a stamp taken now cannot be mistaken
    // for one from the start.
    clock.advance(Millis(1500));
    state.handleTaskData(json(R"({"roomPlaylistSync": {"playlist": ["grim | C"], "currentSongIndex": 0,
        "currentSong": "grim | C", "playbackPosition": 0, "isPaused": false}})"));
    run(state.nextSong());
    state.setScene(Scene(QStringLiteral("Den")), -1);
    drainEventLoop();
    const std::vector<Value> writes = roomWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0]["playbackPositionTimestamp"], "2026-01-01T12:00:01.500Z");
    EXPECT_EQ(writes[1]["playbackPositionTimestamp"], "2026-01-01T12:00:01.500Z");
    // A scene write sets no position, so it must not claim that one was taken.
    EXPECT_FALSE(writes[2].contains("playbackPositionTimestamp")) << writes[2].dump();
}

TEST_F(AppStateActionsTest, ABatchedPendingRoomApplyWritesTheMoodPushAndTheSceneName)
{
    // The keys of a mood push in the order they are written; the check below compares lists, so a
    // changed order fails too.
    const QStringList pushKeys{"mood", "location", "playlist", "ambiancePlaylist", "currentSongIndex",
        "currentAmbianceIndex", "currentSong", "currentAmbiance", "currentImage", "playbackPosition", "isPaused"};
    struct Case {
        const char* name;
        const char* payload;
        int mood; // -1: no mood push
        int location;
        const char* sceneName; // null: no "sceneName"
    };
    // What the message leaves out comes from the room: mood 4 alone goes with location 3, location
    // 17 alone with mood 0. Values out of range are clamped, 99 to 7 and -5 to 0. A scene alone
    // pushes no mood and no songs, just its name, or "Custom" if it has none; in those rows the
    // location is not looked at.
    const std::vector<Case> cases = {
        {"mood, the room's location", R"({"mood": 4})", 4, 3, nullptr},
        {"location, the room's mood", R"({"location": 17})", 0, 17, nullptr},
        {"clamped", R"({"mood": 99, "location": -5})", 7, 0, nullptr},
        {"scene only", R"({"scene": {"name": "Heist"}})", -1, 0, "Heist"},
        {"a scene without a name", R"({"scene": {}})", -1, 0, "Custom"},
        {"mood and scene", R"({"mood": 2, "scene": {"name": "Heist"}})", 2, 3, "Heist"},
    };
    enter(Role::host);
    setRoom(R"({"mood": 0, "location": 3, "playlist": ["loud | B"], "currentSong": "loud | B"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.requests.clear();
        state.handleTaskData(Value::object({{"batchedPendingRoomApply", json(c.payload)}}));
        drainEventLoop();
        const std::vector<Value> writes = roomWrites();
        ASSERT_EQ(writes.size(), 1u);
        const Value& update = writes.front();
        QStringList keys;
        for (const auto& [key, v] : update.items()) {
            keys << QString::fromStdString(key);
        }
        QStringList expectedKeys = c.mood < 0 ? QStringList{} : pushKeys;
        // The scene's name follows the push in the same single write, and the time stamp comes
        // last of all.
        if (c.sceneName) {
            expectedKeys << "sceneName";
            EXPECT_EQ(update["sceneName"], c.sceneName);
        }
        if (c.mood >= 0) {
            expectedKeys << "playbackPositionTimestamp"; // stamped as the write goes out
        }
        EXPECT_EQ(keys, expectedKeys);
        if (c.mood >= 0) {
            EXPECT_EQ(update["mood"], c.mood);
            EXPECT_EQ(update["location"], c.location);
            EXPECT_EQ(update["currentSongIndex"], 0);
            EXPECT_EQ(update["isPaused"], false);
        }
    }
    // (Ominous, Cave) holds one song, so the pushed playlist is known.
    http.requests.clear();
    state.handleTaskData(json(R"({"batchedPendingRoomApply": {"mood": 4}})"));
    drainEventLoop();
    ASSERT_EQ(roomWrites().size(), 1u);
    // The room's location 3 is Cave, which with mood 4, Ominous, fits "grim | C" alone among the
    // fixture's songs.
    EXPECT_EQ(roomWrites().front()["playlist"], json(R"(["grim | C"])"));
    EXPECT_EQ(roomWrites().front()["currentSong"], "grim | C");
    EXPECT_EQ(roomWrites().front()["ambiancePlaylist"], json(R"(["drip"])"));

    // Nothing is written without one of the three keys, while a room state is applied, or
    // without authority.
    http.requests.clear();
    state.handleTaskData(json(R"({"batchedPendingRoomApply": {"other": 1}})"));
    RoomStateProvider::isApplyingRoomState = true;
    state.handleTaskData(json(R"({"batchedPendingRoomApply": {"mood": 2}})"));
    RoomStateProvider::isApplyingRoomState = false;
    test::runTask(rooms.leaveRoom());
    drainEventLoop();
    enter(Role::guest);
    setRoom(R"({"mood": 0, "location": 3})");
    state.handleTaskData(json(R"({"batchedPendingRoomApply": {"mood": 2, "scene": {"name": "Heist"}}})"));
    drainEventLoop();
    EXPECT_TRUE(roomWrites().empty());
}

TEST_F(AppStateActionsTest, ActionsOutsideARoomSendTheirMessages)
{
    // sent lists the complete messages in their order; clearsPending tells whether the action also
    // takes the pending change off the screen.
    struct Case {
        const char* name;
        std::function<void(AppState&)> act;
        std::vector<const char*> sent;
        bool clearsPending = false;
    };
    const Scene brawl(QStringLiteral("Brawl"), std::vector<GameLocation>{}, std::vector<GameMood>{GameMood::Fighting});
    // The cases share one AppState, so their order counts: "equal filter" relies on the filter
    // still being off, and the toggle after it leaves it on. A scene index outside the list, here
    // -7, is sent as -1, with the scene's name and its mood indices, as the index alone would not
    // tell which scene is meant. Confirming one item or dismissing clears the pending change at
    // once; an empty selection sends nothing and leaves it.
    const std::vector<Case> cases = {
        {"placeholder scene", [](AppState& s) { s.setScene(Scene::noScene(), 0); }, {R"({"setScene": 0})"}},
        {"scene not in the list", [&](AppState& s) { s.setScene(brawl, -7); },
            {R"({"setScene": -1, "sceneName": "Brawl", "sceneMoodIndices": [2]})"}},
        {"volumes",
            [](AppState& s) {
                s.setMusicVolume(0.3);
                s.setAmbianceVolume(0.2);
            },
            {R"({"setMusicVolume": 0.3})", R"({"setAmbianceVolume": 0.2})"}},
        {"equal mood", [](AppState& s) { s.setMood(GameMood::Casual); }, {}},
        {"equal filter", [](AppState& s) { s.setStreamFriendlyFilter(false); }, {}},
        {"toggled filter", [](AppState& s) { s.toggleStreamFriendlyFilter(); },
            {R"({"playbackIntent": {"type": "setStreamFriendlyFilter", "source": "user", "sessionMode": "solo",
                "hasAuthority": true, "direction": null, "reason": "setStreamFriendlyFilter",
                "playbackPositionMs": null, "streamFriendlyFilter": true}})"}},
        {"empty selection", [](AppState& s) { s.applyPendingChangeSelection({}); }, {}},
        {"one item", [](AppState& s) { s.applyPendingChangeItem(QStringLiteral("scene")); },
            {R"({"applyPendingChangeSelection": ["scene"]})"}, true},
        {"dismiss", [](AppState& s) { s.dismissPendingChange(); }, {R"({"dismissPendingChange": true})"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender.sent.clear();
        // Every case begins with a pending change, so that clearing it, or leaving it, can be
        // seen. It comes after the sender was cleared, so a message sent in answer to it would
        // fail the comparison.
        state.handleTaskData(json(R"({"pendingChange": {"moodName": "Fighting"}})"));
        c.act(state);
        std::vector<Value> expected;
        for (const char* m : c.sent) {
            expected.push_back(json(m));
        }
        for (Value& m : sender.sent) {
            if (m.contains("playbackIntent")) {
                // The time of the request is the one field taken out; the rest of the intent is
                // compared exactly.
                m["playbackIntent"].erase("requestedAt");
            }
        }
        EXPECT_EQ(sender.sent, expected);
        EXPECT_EQ(state.pendingChangeNotifier.value() == nullptr, c.clearsPending);
    }
    EXPECT_TRUE(log.hasRecord("AppState INFO setMood ignored: already GameMood.Casual"));
    EXPECT_EQ(state.musicVolumeNotifier.value(), AppState::kDefaultMusicVolume) << "only the engine's echo sets it";
}

TEST_F(AppStateActionsTest, LogOutStopsListeningSoTheNextEngineStartsItAgain)
{
    // The home page's start-up: listen once readiness first changes, when it became true.
    for (int login = 0; login < 2; ++login) {
        SCOPED_TRACE(login);
        bool fired = false;
        // std::exchange lets only the first change through, so the change back to not ready at
        // log-out does nothing here. Each round subscribes anew, as the home page does after a new
        // log-in.
        Subscription page = state.readyNotifier.listen([&](bool ready) {
            if (!std::exchange(fired, true) && ready) {
                startDetached(state.listen());
            }
        });
        sender.sent.clear();
        // Starts listening only if readiness changes, so the second round depends on the log-out
        // having set it back to false.
        state.handleTaskData(json(R"({"ready": true})"));
        drainEventLoop();
        EXPECT_TRUE(state.isListeningNotifier.value());
        EXPECT_TRUE(recorder->isRecording());
        EXPECT_EQ(std::count(sender.sent.begin(), sender.sent.end(), json(R"({"listen": true})")), 1);

        // Moves mood and location away from their defaults; without that, the checks after the
        // log-out would hold even if nothing was reset.
        state.handleTaskData(json(R"({"mood": 2, "location": 17})"));
        drainEventLoop();
        ASSERT_NE(state.moodNotifier.value(), GameMood::Casual);
        sender.sent.clear();
        run(state.stopForLogout());
        EXPECT_EQ(state.moodNotifier.value(), GameMood::Casual) << "the next engine starts there, unannounced";
        EXPECT_EQ(state.locationNotifier.value(), GameLocation::Unspecified);
        EXPECT_EQ(state.sceneNotifier.value(), Scene::noScene());
        EXPECT_FALSE(state.isListeningNotifier.value());
        EXPECT_FALSE(state.readyNotifier.value());
        EXPECT_FALSE(recorder->isRecording());
        // Exactly two messages, the stop of the playback before the stop of the listening.
        // Resetting mood, location and scene sends none.
        ASSERT_EQ(sender.sent.size(), 2u);
        EXPECT_TRUE(holds(sender.sent[0], json(R"({"playbackIntent": {"type": "stop", "source": "system",
            "reason": "teardown", "hasAuthority": true, "sessionMode": "solo"}})")));
        EXPECT_EQ(sender.sent[1], json(R"({"stopListening": true})"));
    }
    // One start for each round: the second log-in really started the recorder again.
    EXPECT_EQ(recorder->starts.size(), 2u);
}

TEST_F(AppStateActionsTest, LogOutTakesTheSessionAlongAndKeepsTheMachinesSettings)
{
    // A new engine starts unfiltered with nothing pending and an empty journal, and the next
    // account sees nothing of this one's evening: after a log-out and a log-in the screens
    // show that, and the first tap on the filter turns it on in the engine.
    for (int login = 0; login < 2; ++login) {
        // The second round repeats it all on the same AppState, so anything the first log-out left
        // behind would show up.
        SCOPED_TRACE(login);
        enter(Role::host);
        state.handleTaskData(json(R"({"ready": true})"));
        // Turns the filter on, which works only from off; the toggle at the end of the round takes
        // care of that.
        state.toggleStreamFriendlyFilter();
        state.handleTaskData(json(R"({"pendingChange": {"moodName": "Fighting", "sceneName": "Heist"}})"));
        state.handleTaskData(json(R"({"showPromptedChangesModal": true})"));
        state.handleTaskData(json(R"({"contextHistory": [{"entityType": "scene", "lifecycle": "applied",
            "value": "Heist", "utterance": "we rob the bank"}]})"));
        state.handleTaskData(json(R"({"song": "Vault Run | The Lantern Trio"})"));
        state.handleTaskData(json(R"({"image": {"path": "vault.png", "credit": "Photo by Ann"}})"));
        // The volumes are set as the engine's echo, since the notifiers do not follow
        // setMusicVolume itself.
        state.handleTaskData(json(R"({"musicVolume": 0.3})"));
        state.handleTaskData(json(R"({"ambianceVolume": 0.2})"));
        run(state.setAsrLanguage(QStringLiteral("de")));
        // These make sure that there is something to lose; otherwise the checks after the log-out
        // could pass without anything having been cleared.
        ASSERT_TRUE(state.streamFriendlyFilterNotifier.value());
        ASSERT_TRUE(state.pendingChangeNotifier.value());
        ASSERT_EQ(state.contextHistoryNotifier.value().size(), 1u);
        ASSERT_TRUE(rooms.isInRoomNotifier.value());
        sender.sent.clear();
        http.requests.clear();
        run(state.stopForLogout());
        EXPECT_FALSE(rooms.isInRoomNotifier.value());
        EXPECT_FALSE(rooms.roomCodeNotifier.value());
        EXPECT_TRUE(rooms.membersNotifier.value().empty());
        EXPECT_TRUE(roomWrites().empty()) << "the room is left behind, not written";
        // A new engine reports ready. What the screens show is checked after that, so nothing old
        // may come back with it either.
        state.handleTaskData(json(R"({"ready": true})"));
        drainEventLoop();
        EXPECT_FALSE(state.streamFriendlyFilterNotifier.value());
        EXPECT_EQ(state.pendingChangeNotifier.value(), nullptr);
        EXPECT_FALSE(state.showPromptedChangesModalNotifier.value());
        // The pending change is cleared on this side alone; a dismissal would be addressed to an
        // engine that has stopped.
        EXPECT_TRUE(test::messagesWith(sender.sent, "dismissPendingChange").empty()) << "the engine is gone";
        EXPECT_TRUE(state.contextHistoryNotifier.value().empty());
        EXPECT_FALSE(state.songNotifier.value());
        EXPECT_EQ(state.currentImageNotifier.value(), nullptr);
        // Volumes and language belong to the machine and not to the account, so they stay as they
        // were set before the log-out.
        EXPECT_EQ(state.musicVolumeNotifier.value(), 0.3);
        EXPECT_EQ(state.ambianceVolumeNotifier.value(), 0.2);
        EXPECT_EQ(state.asrLanguageNotifier.value(), QStringLiteral("de"));

        sender.sent.clear();
        // Outside a room again, so the toggle goes to the engine. Had the filter silently stayed
        // on, this tap would send false instead of true.
        state.toggleStreamFriendlyFilter();
        const std::vector<Value> intents = test::messagesWith(sender.sent, "playbackIntent");
        ASSERT_EQ(intents.size(), 1u);
        EXPECT_TRUE(holds(intents.front(), json(R"({"playbackIntent": {"type": "setStreamFriendlyFilter",
            "streamFriendlyFilter": true}})")));
        // Back to off, so that the toggle at the start of the next round turns it on again.
        state.toggleStreamFriendlyFilter();
    }
}

TEST_F(AppStateActionsTest, MicrophoneAndLanguageChangesReachTheEngineDespiteFailures)
{
    run(state.setAsrLanguage(QStringLiteral("de")));
    EXPECT_EQ(state.asrLanguageNotifier.value(), QStringLiteral("de"));
    // Read back through the service, which shows that the choice was stored and not just shown.
    EXPECT_EQ(test::runTask(AsrLanguageService::getLanguage()), QStringLiteral("de"));

    // The recorder has to be running, because a new microphone restarts it only then, and the
    // failure is placed in that restart.
    run(state.listen());
    // Makes the next start of the stream fail, which is the one that the change of microphone
    // causes.
    recorder->gate.failNext("startStream", "device busy");
    sender.sent.clear();
    const PreferredMicrophone desk{QStringLiteral("usb-1"), QStringLiteral("Desk mic")};
    run(state.setPreferredMicrophone(desk));
    // The failed restart does not undo the choice: it is shown and stored, and the engine still
    // gets its resetMicrophone message last.
    EXPECT_EQ(state.preferredMicrophoneNotifier.value(), desk);
    EXPECT_EQ(test::runTask(MicrophoneService::get()), desk);
    EXPECT_TRUE(log.hasRecord("AppState WARNING Error restarting mic after selection change: Exception: device busy"));
    EXPECT_EQ(sender.sent.back(), json(R"({"resetMicrophone": true})"));

    struct Case {
        std::optional<QString> error;
        std::size_t devices;
    };
    // A listing that fails gives an empty list and a log line instead of an exception, so the
    // caller needs no handling of its own.
    for (const Case& c : {Case{std::nullopt, 1}, Case{QStringLiteral("no plugin"), 0}}) {
        listingError = c.error;
        EXPECT_EQ(test::runTask(state.listMicrophones()).size(), c.devices);
    }
    EXPECT_TRUE(log.hasRecord("AppState WARNING listMicrophones failed: Exception: no plugin"));
}
