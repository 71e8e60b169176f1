/*
 * Drives RoomStateProvider by setting RoomService's notifiers and checks both of its outputs: the
 * messages it sends to the engine and the values it mirrors into AppState. The usual path is
 * startSyncing(), then enter() or create(), then apply() for each room state, with leave() ending
 * the stay and making the provider forget the last state. An applied state yields four fixed
 * commands, followed by a playlist snapshot, a transport snapshot, both or neither, depending on
 * what changed since the last applied state. The final test covers the RoomState equality operator
 * by itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/platform/exception.h"
#include "app/providers/room_state_provider.h"
#include "app/providers/scenes_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/room_service.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scene_stores.h"

using namespace lumro;

namespace {

Value json(const char* text)
{
    return Value::parse(text);
}

// The bridge as the provider sees it; throws instead of sending while failWhen holds.
class Sender final : public TaskMessageSender {
public:
    std::vector<Value> sent;
    std::function<bool(const Value&)> failWhen;
    void send(Value message) override
    {
        // An empty failWhen counts as never failing. The check comes before the message is stored,
        // so a message that throws does not appear in sent while earlier ones remain.
        if (failWhen && failWhen(message)) {
            throw Exception("bridge closed");
        }
        sent.push_back(std::move(message));
    }
};

// What a message is, in a word: its command, or the snapshot it carries.
QString kindOf(const Value& message)
{
    // The snapshots are recognised by their marker key, since "playbackIntent" is the first key of
    // both and could not tell them apart.
    if (message.contains("setPlaylistFromRoom")) {
        return QStringLiteral("playlist");
    }
    if (message.contains("syncPlaybackFromRoom")) {
        return QStringLiteral("transport");
    }
    // Takes the first key, which relies on Value keeping keys in the order they were written: the
    // message with "setMoodFromRoom" and "setLocationFromRoom" is named after the mood. The
    // message must not be an empty object.
    return QString::fromStdString(message.items().begin().key());
}

QStringList kindsOf(const std::vector<Value>& messages)
{
    QStringList out;
    for (const Value& m : messages) {
        out << kindOf(m);
    }
    return out;
}

// A room state with a playlist of three songs and two ambience loops, playing the second song.
RoomState playing()
{
    // Indices and names agree, as 1 is "Song B | Y" and 0 is "Rain". The position is deliberately
    // not zero and no timestamp is set, because a new timestamp at position 0 means that the song
    // started again.
    RoomState s;
    s.mood = 2;
    s.location = 18;
    s.playlist = {QStringLiteral("Song A | X"), QStringLiteral("Song B | Y"), QStringLiteral("Song C | Z")};
    s.ambiancePlaylist = {QStringLiteral("Rain"), QStringLiteral("Wind")};
    s.currentSongIndex = 1;
    s.currentSong = QStringLiteral("Song B | Y");
    s.currentAmbianceIndex = 0;
    s.currentAmbiance = QStringLiteral("Rain");
    s.currentImage = json(R"({"path": "images/tavern.jpg", "credit": "by someone"})");
    s.playbackPosition = 12'000;
    return s;
}

// The commands that open each application, in sending order. Tests use the same positions as
// indices: sent[1] is mood and location, sent[3] the scene, and sent[4] the first snapshot.
const QStringList kCommands = {"setPlaybackAuthority", "setMoodFromRoom", "toggleStreamFriendlyFilter", "setSceneFromRoom"};

// The four commands are expected even when the state is unchanged, so commandsThen({}) means that
// no snapshot followed, not that nothing was sent.
QStringList commandsThen(QStringList snapshots)
{
    return kCommands + snapshots;
}

class RoomStateProviderTest : public ::testing::Test {
protected:
    RoomStateProviderTest()
    {
        // The two presets differ on purpose: one limits moods and locations, the other has an
        // empty mood list and no locations, which tests that such limits are left out of the scene
        // message.
        stores.putPresets(R"({"scenes": [
            {"name": "Tavern Brawl", "moods": ["Fighting", "Action"], "locations": ["Tavern"], "iconIndex": 3},
            {"name": "Ocean Voyage", "moods": []}]})");
        stores.signIn(QStringLiteral("u1"));
        drainEventLoop();
    }
    // The flag is static and would otherwise carry over to the next test if one ended with it set.
    void TearDown() override { RoomStateProvider::isApplyingRoomState = false; }

    // In a room, as host or guest, without the skip flag of a room this user created.
    void enter(bool host, bool collaborative = false)
    {
        // Entering comes last, so that when the provider hears of it the host and collaborative
        // values are already those of the new stay.
        rooms.collaborativeControlNotifier.set(collaborative);
        rooms.isHostNotifier.set(host);
        rooms.isInRoomNotifier.set(true);
    }
    // Creates a room: this user is its host and the first state is the one it was created from.
    void create()
    {
        // Unlike enter(), this goes through RoomService, which also marks the next state as one
        // whose playback the creator need not apply again.
        http.enqueue(200, R"({"roomId":"r1","code":"ABCD"})");
        test::runTask(rooms.createRoom(std::nullopt, false));
        drainEventLoop();
    }
    void leave() { rooms.isInRoomNotifier.set(false); }
    // Applies one state and returns the messages it sent.
    std::vector<Value> apply(const RoomState& room)
    {
        // Clears what entering or a change of host has sent, so the result holds only what this
        // state caused.
        sender.sent.clear();
        // A new pointer each time makes the notifier fire even when the content is equal, which
        // the "identical" case depends on. The provider works inside this call, so no drain of the
        // event loop is needed.
        rooms.roomStateNotifier.set(std::make_shared<const RoomState>(room));
        return std::exchange(sender.sent, {});
    }
    // The pointer refers into the given vector and is valid only as long as that vector is. It is
    // null when no message has this kind.
    const Value* find(const std::vector<Value>& messages, const QString& kind)
    {
        for (const Value& m : messages) {
            if (kindOf(m) == kind) {
                return &m;
            }
        }
        return nullptr;
    }

    // The provider is declared last because it is built from the members above it, and it is
    // therefore destroyed first.
    test::LogCapture log{LogLevel::Fine};
    test::SceneStores stores;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    VirtualClock clock;
    RoomService rooms{stores.cloud.auth, stores.cloud.documents, functions, clock};
    test::FakeTaskMessageSender appSender;
    AppState state{appSender, rooms, nullptr, clock};
    ScenesProvider scenes{stores.userScenes, stores.presets, stores.cloud.auth};
    // Receives the provider's messages, while AppState has a sender of its own. Keeping them apart
    // lets a test prove that mirroring a state makes AppState send nothing.
    Sender sender;
    RoomStateProvider provider{rooms, scenes, state, sender};
};

} // namespace

// The same limited numbers go to the screen and to the engine. Mood 12 becomes 7 and location 40
// becomes 23, the last values of their enumerations; 7 and 23 themselves pass unchanged.
TEST_F(RoomStateProviderTest, MoodAndLocationAreClampedIntoTheEnumerations)
{
    struct Case {
        int mood, location;
        GameMood shownMood;
        GameLocation shownLocation;
        int sentMood, sentLocation;
    };
    const std::vector<Case> cases = {
        {12, 40, GameMood::Unknown, GameLocation::Null, 7, 23},
        {7, 23, GameMood::Unknown, GameLocation::Null, 7, 23},
        {0, 0, GameMood::Casual, GameLocation::Void, 0, 0},
        {3, 16, GameMood::Action, GameLocation::Shop, 3, 16},
    };
    provider.startSyncing();
    enter(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mood << "/" << c.location);
        RoomState s;
        s.mood = c.mood;
        s.location = c.location;
        const auto sent = apply(s);
        EXPECT_EQ(state.moodNotifier.value(), c.shownMood);
        EXPECT_EQ(state.locationNotifier.value(), c.shownLocation);
        ASSERT_GE(sent.size(), 2U);
        EXPECT_EQ(sent[1], Value::object({{"setMoodFromRoom", c.sentMood}, {"setLocationFromRoom", c.sentLocation}}));
    }
}

// A playlist snapshot follows a first state, a new song or playlist, a filter being switched on,
// or the same song starting again. A change of position or pause alone gives a transport. Mood,
// scene and picture travel by other means and give neither.
TEST_F(RoomStateProviderTest, SnapshotsFollowWhatChangedSinceTheLastAppliedState)
{
    struct Case {
        const char* name;
        bool creator;                                        // this user created the room (else a guest)
        // The functions edit one running state, so changes add up: the third state of a case still
        // has what the second one changed.
        std::vector<std::function<void(RoomState&)>> states; // each a change of the previous state
        std::vector<QStringList> snapshots;                  // sent after the four commands, per state
    };
    const auto same = [](RoomState&) {};
    const std::vector<Case> cases = {
        {"first state", false, {same}, {{"playlist"}}},
        {"creator's first state skipped, the next new song is not", true,
            {same,
                [](RoomState& s) {
                    // The skipped first state is still remembered as the last one. Only the new
                    // song makes this a playlist; an unchanged state would have sent none.
                    s.currentSongIndex = 2;
                    s.currentSong = QStringLiteral("Song C | Z");
                }},
            {{}, {"playlist"}}},
        {"creator's skip is used once: a position change after it is a transport", true,
            {same, [](RoomState& s) { s.playbackPosition = 30'000; }}, {{}, {"transport"}}},
        {"position only", false, {same, [](RoomState& s) { s.playbackPosition = 20'000; }}, {{"playlist"}, {"transport"}}},
        {"pause only", false, {same, [](RoomState& s) { s.isPaused = true; }}, {{"playlist"}, {"transport"}}},
        {"identical", false, {same, same, same}, {{"playlist"}, {}, {}}},
        {"filter on", false, {same, [](RoomState& s) { s.streamFriendlyFilter = true; }}, {{"playlist"}, {"playlist"}}},
        {"filter off", false,
            {[](RoomState& s) { s.streamFriendlyFilter = true; }, [](RoomState& s) { s.streamFriendlyFilter = false; }},
            {{"playlist"}, {}}},
        {"picture only", false, {same, [](RoomState& s) { s.currentImage = json(R"({"path": "images/cave.jpg"})"); }},
            {{"playlist"}, {}}},
        {"picture with its keys in another order is the same", false,
            {same, [](RoomState& s) { s.currentImage = json(R"({"credit": "by someone", "path": "images/tavern.jpg"})"); }},
            {{"playlist"}, {}}},
        {"scene or mood only", false,
            {same,
                [](RoomState& s) {
                    // The four commands already carry the scene and the mood, so neither is a
                    // reason to load the playlist again.
                    s.mood = 4;
                    s.sceneName = QStringLiteral("Tavern Brawl");
                }},
            {{"playlist"}, {}}},
        // No music: the empty playlist stops what played; nothing more follows.
        {"empty playlist, no song", false,
            {[](RoomState& s) {
                 // The empty list is sent once, to stop the music. With no song there is no
                 // playback to adjust, so the later changes of position and pause send nothing.
                 s.playlist.clear();
                 s.currentSong.reset();
             },
                [](RoomState& s) { s.playbackPosition = 1'000; }, [](RoomState& s) { s.isPaused = true; }},
            {{"playlist"}, {}, {}}},
        {"a mood without music after songs", false,
            {same,
                [](RoomState& s) {
                    s.playlist.clear();
                    s.currentSong.reset();
                },
                same},
            {{"playlist"}, {"playlist"}, {}}},
        {"empty playlist with a song: transport only", false,
            {[](RoomState& s) { s.playlist.clear(); }, [](RoomState& s) { s.playbackPosition = 1'000; }},
            {{}, {"transport"}}},
        {"filter on with a new position: both, playlist first", false,
            {same,
                [](RoomState& s) {
                    // Switching the filter on sends the list again for the same song, and the move
                    // from 12000 to 40000 is sent separately after it. The playlist must come
                    // first.
                    s.streamFriendlyFilter = true;
                    s.playbackPosition = 40'000;
                }},
            {{"playlist"}, {"playlist", "transport"}}},
        {"new song with a new position: the playlist alone", false,
            {same,
                [](RoomState& s) {
                    // Here the position belongs to the new song and is already part of the
                    // playlist snapshot, so a transport would only repeat it.
                    s.currentSongIndex = 0;
                    s.currentSong = QStringLiteral("Song A | X");
                    s.playbackPosition = 0;
                }},
            {{"playlist"}, {"playlist"}}},
        // A one-song playlist's next round: the same song from its start, taken anew.
        {"the same song started again", false,
            {[](RoomState& s) {
                 // The song, its index and position 0 stay the same through all three states; only
                 // the timestamp moves, from 1000 to 1010 to 1020 seconds. That alone marks a new
                 // round, so each state sends the playlist.
                 s.playbackPosition = 0;
                 s.playbackPositionTimestamp = QDateTime::fromMSecsSinceEpoch(1'000'000, Qt::UTC);
             },
                [](RoomState& s) { s.playbackPositionTimestamp = s.playbackPositionTimestamp->addSecs(10); },
                [](RoomState& s) { s.playbackPositionTimestamp = s.playbackPositionTimestamp->addSecs(10); }},
            {{"playlist"}, {"playlist"}, {"playlist"}}},
        {"the first stamp of a playing song starts it again", false,
            {[](RoomState& s) { s.playbackPosition = 0; },
                [](RoomState& s) { s.playbackPositionTimestamp = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); }},
            {{"playlist"}, {"playlist"}}},
        {"a pause and a resume at the start are transports", false,
            {[](RoomState& s) { s.playbackPosition = 0; },
                [](RoomState& s) {
                    // Position 0 with a new timestamp would read as a new start, but the pause
                    // flag changes as well, and that makes it a transport. Otherwise resuming at
                    // the very beginning would load the playlist again.
                    s.isPaused = true;
                    s.playbackPositionTimestamp = QDateTime::fromMSecsSinceEpoch(5'000, Qt::UTC);
                },
                [](RoomState& s) {
                    s.isPaused = false;
                    s.playbackPositionTimestamp = QDateTime::fromMSecsSinceEpoch(9'000, Qt::UTC);
                }},
            {{"playlist"}, {"transport"}, {"transport"}}},
        {"a new stamp on a position within the song is a transport", false,
            {same,
                [](RoomState& s) {
                    // The position is 20000 and not 0, so the new timestamp only says when it was
                    // measured and does not mean that the song started again.
                    s.playbackPosition = 20'000;
                    s.playbackPositionTimestamp = QDateTime::fromMSecsSinceEpoch(5'000, Qt::UTC);
                }},
            {{"playlist"}, {"transport"}}},
    };
    provider.startSyncing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The provider syncs throughout the table, so leaving is what makes it forget the previous
        // case. Without it the first state of a case would be compared with the last one before
        // it.
        leave();
        if (c.creator) {
            create();
        } else {
            enter(false);
        }
        RoomState s = playing();
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            SCOPED_TRACE(i);
            c.states[i](s);
            // Compares the whole list in order, so an extra message, a missing one or a transport
            // sent ahead of its playlist would fail.
            EXPECT_EQ(kindsOf(apply(s)), commandsThen(c.snapshots[i]));
        }
        if (c.creator) {
            // The mark must be gone after the first state even though that state sent no snapshot;
            // a mark left over would swallow the playback of a later one.
            EXPECT_FALSE(rooms.consumeSkipNextHostCreatePlaybackApply()) << "consumed by the first state";
        }
    }
}

// The creator skips only the state its creation wrote: a mood it picked before the room's
// first snapshot came back is in that snapshot, and its engine must play the new playlist.
TEST_F(RoomStateProviderTest, TheCreatorAppliesAFirstStateThatHoldsItsOwnWrite)
{
    struct Case {
        const char* name;
        // Holds a write number for each user id. An entry for u1 shows that the document contains
        // something this user wrote after creating the room, and that decides between skipping and
        // applying.
        const char* sequences; // the document's "stateSequences", or none
        bool snapshot;
    };
    const std::vector<Case> cases = {
        {"the creation's own state", nullptr, false},
        {"a mood picked right after creating", R"({"u1": 7})", true},
    };
    provider.startSyncing();
    int room = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        leave();
        // A new id for each case, "fresh1" and then "fresh2", keeps the second room from meeting
        // the document of the first.
        const QString id = QStringLiteral("fresh%1").arg(++room);
        http.enqueue(200, QStringLiteral(R"({"roomId":"%1","code":"ABCD"})").arg(id).toUtf8());
        test::runTask(rooms.createRoom(std::nullopt, false));
        drainEventLoop();
        Value doc = json(R"({"code": "ABCD", "createdBy": "u1", "state": {"mood": 4, "location": 18,
            "playlist": ["Song C | Z", "Song A | X"], "ambiancePlaylist": ["Wind"], "currentSongIndex": 0,
            "currentAmbianceIndex": 0, "currentSong": "Song C | Z", "currentAmbiance": "Wind",
            "playbackPosition": 0, "isPaused": false, "streamFriendlyFilter": false}})");
        if (c.sequences) {
            doc["stateSequences"] = json(c.sequences);
        }
        // Removes the messages sent on creating and entering the room, so that only those caused
        // by the document remain.
        sender.sent.clear();
        // Writes the document to the fake store instead of calling apply(), so RoomService itself
        // parses the state and its sequences before the provider sees them.
        test::runTask(stores.cloud.documents.setDocument(QStringLiteral("rooms/") + id, doc));
        drainEventLoop();
        const auto sent = std::exchange(sender.sent, {});
        EXPECT_EQ(kindsOf(sent), commandsThen(c.snapshot ? QStringList{"playlist"} : QStringList{}));
        if (const Value* playlist = find(sent, QStringLiteral("playlist"))) {
            EXPECT_EQ((*playlist)["currentSong"], "Song C | Z");
        }
        EXPECT_FALSE(rooms.consumeSkipNextHostCreatePlaybackApply()) << "consumed by the first state";
    }
}

// The two snapshots treat an ambience index outside the list differently: the playlist wraps it
// round, the transport reports no ambience. The room's own ambience name, "Storm", is used by
// neither.
TEST_F(RoomStateProviderTest, SnapshotsCarryTheRoomsPlaybackAndTheAmbienceTheIndexPointsAt)
{
    provider.startSyncing();
    enter(false, true);
    RoomState s = playing();
    s.currentAmbianceIndex = 3; // 3 modulo 2: "Wind"; outside the list for the transport
    s.currentAmbiance = QStringLiteral("Storm");
    s.playbackPositionTimestamp = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:05.250Z"), Qt::ISODateWithMs);
    // Index 3 in a list of two gives 3 modulo 2, which is 1, hence "Wind". The message still
    // carries the index 3 as the room has it.
    auto sent = apply(s);
    ASSERT_EQ(sent.size(), 5U);
    EXPECT_EQ(sent[4], json(R"({
        "playbackIntent": {"type": "setPlaylist", "source": "roomSnapshot", "sessionMode": "room",
            "hasAuthority": true, "reason": "roomPlaylistSnapshot", "metadata": {"snapshotKind": "playlist"}},
        "setPlaylistFromRoom": true,
        "playlist": ["Song A | X", "Song B | Y", "Song C | Z"], "ambiancePlaylist": ["Rain", "Wind"],
        "currentSongIndex": 1, "currentAmbianceIndex": 3, "currentSong": "Song B | Y", "currentAmbiance": "Wind",
        "currentImage": {"path": "images/tavern.jpg", "credit": "by someone"},
        "playbackPosition": 12000, "playbackPositionTimestamp": "2026-03-01T10:00:05.250Z", "isPaused": false,
        "firstRoomState": true, "seenStateSequence": 0})"));
    EXPECT_EQ(sent[0], json(R"({"setPlaybackAuthority": true})")) << "a guest with collaborative control";

    // Only the pause changes, so a transport follows. Index 3 is outside the list of two and is
    // not wrapped here, which is why the expected ambience is null.
    s.isPaused = true;
    sent = apply(s);
    ASSERT_EQ(sent.size(), 5U);
    EXPECT_EQ(sent[4], json(R"({
        "playbackIntent": {"type": "applyRoomSnapshot", "source": "roomSnapshot", "sessionMode": "room",
            "hasAuthority": true, "reason": "roomTransportSnapshot", "metadata": {"snapshotKind": "transport"}},
        "syncPlaybackFromRoom": true, "isPaused": true, "currentSong": "Song B | Y", "currentAmbiance": null,
        "seenStateSequence": 0})"));

    s.currentAmbianceIndex = 1;
    s.isPaused = false;
    // With an empty list there is nothing to take the index modulo, so the ambience has to come
    // out as null although the index is now 1.
    s.ambiancePlaylist.clear();
    s.playbackPositionTimestamp.reset();
    sent = apply(s);
    ASSERT_EQ(kindsOf(sent), commandsThen({"playlist"}));
    EXPECT_TRUE(sent[4]["currentAmbiance"].is_null()) << "an empty ambience list";
    EXPECT_FALSE(sent[4].contains("playbackPositionTimestamp")) << "only a known time is sent";
    // The key is left out on later states, not sent as false, so a reader has to test for its
    // presence.
    EXPECT_FALSE(sent[4].contains("firstRoomState")) << "a later state of the same stay";

    // Back in the room after leaving it: the first state is the first again.
    leave();
    // The same state is applied again here, so the playlist and the "firstRoomState" mark can only
    // come from the stay being new.
    enter(false, true);
    sent = apply(s);
    ASSERT_EQ(kindsOf(sent), commandsThen({"playlist"}));
    EXPECT_EQ(sent[4]["firstRoomState"], true);
}

TEST_F(RoomStateProviderTest, TheStateIsMirroredIntoAppState)
{
    provider.startSyncing();
    enter(false);
    // A local name is put in place first, so the check below proves that the room's song replaces
    // it.
    state.songNotifier.set(QStringLiteral("Local | Song"));
    RoomState s = playing();
    s.streamFriendlyFilter = true;
    apply(s);
    EXPECT_EQ(state.songNotifier.value(), QStringLiteral("Song B | Y"));
    EXPECT_TRUE(state.streamFriendlyFilterNotifier.value());
    ASSERT_TRUE(state.currentImageNotifier.value());
    EXPECT_EQ(state.currentImageNotifier.value()->path, QStringLiteral("images/tavern.jpg"));

    // The song is missing but the playlist is not empty. That is not the same as having no music,
    // so the last name stays on screen and noMusic remains false.
    s.currentSong.reset();
    s.currentImage.reset();
    apply(s);
    EXPECT_EQ(state.songNotifier.value(), QStringLiteral("Song B | Y")) << "no song: the name stays";
    EXPECT_FALSE(state.noMusicNotifier.value());
    EXPECT_EQ(state.currentImageNotifier.value(), nullptr) << "no picture: cleared";

    // No music for the room's mood and location: no song, and the bar says why.
    s.playlist.clear();
    // Now song and playlist are both empty, and only this combination clears the name and sets
    // noMusic. The next state with a song undoes both.
    apply(s);
    EXPECT_EQ(state.songNotifier.value(), std::nullopt);
    EXPECT_TRUE(state.noMusicNotifier.value());
    s = playing();
    apply(s);
    EXPECT_EQ(state.songNotifier.value(), QStringLiteral("Song B | Y"));
    EXPECT_FALSE(state.noMusicNotifier.value());
    EXPECT_TRUE(appSender.sent.empty()) << "mirroring sends nothing of AppState's own";
}

// The message and the screen can differ. A host whose room names no scene keeps its own on screen
// while the engine is told "No Scene"; a guest is moved to "No Scene" in both, whatever the room
// names.
TEST_F(RoomStateProviderTest, OnlyTheHostTakesOverTheRoomsScene)
{
    struct Case {
        const char* name;
        bool host;
        std::optional<QString> roomScene;
        const char* shownBefore;
        const char* sent; // the "setSceneFromRoom" message
        const char* shownAfter;
    };
    // The index is the position in allScenes(), so "Tavern Brawl" is 1, and its names become the
    // numbers 2 and 3 for moods and 18 for the location. "Ocean Voyage" limits nothing, so the two
    // index lists are missing from its message.
    const std::vector<Case> cases = {
        {"host, a preset", true, QStringLiteral("Tavern Brawl"), "No Scene",
            R"({"setSceneFromRoom": true, "sceneName": "Tavern Brawl", "sceneIndex": 1,
                "sceneMoodIndices": [2, 3], "sceneLocationIndices": [18]})",
            "Tavern Brawl"},
        {"host, a scene with an empty mood list and all locations", true, QStringLiteral("Ocean Voyage"), "No Scene",
            R"({"setSceneFromRoom": true, "sceneName": "Ocean Voyage", "sceneIndex": 2})", "Ocean Voyage"},
        {"host, a name no scene has", true, QStringLiteral("Nowhere"), "Tavern Brawl",
            R"({"setSceneFromRoom": true, "sceneName": "No Scene", "sceneIndex": -1})", "No Scene"},
        {"host, no scene in the room", true, std::nullopt, "Tavern Brawl",
            R"({"setSceneFromRoom": true, "sceneName": "No Scene", "sceneIndex": -1})", "Tavern Brawl"},
        {"guest", false, QStringLiteral("Tavern Brawl"), "Tavern Brawl",
            R"({"setSceneFromRoom": true, "sceneName": "No Scene", "sceneIndex": -1})", "No Scene"},
        {"guest, no scene in the room", false, std::nullopt, "No Scene",
            R"({"setSceneFromRoom": true, "sceneName": "No Scene", "sceneIndex": -1})", "No Scene"},
    };
    // The expected indices rest on this order, so a change in the presets is reported here first
    // and not as a puzzling mismatch in the table.
    ASSERT_EQ(test::sceneNames(scenes.allScenes()), (QStringList{"No Scene", "Tavern Brawl", "Ocean Voyage"}));
    provider.startSyncing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enter(c.host);
        // Sets what is on screen before the state arrives, so that a scene that stays can be told
        // from one that is replaced.
        state.setSceneFromRoom(scenes.getScene(QString::fromLatin1(c.shownBefore)));
        RoomState s = playing();
        s.sceneName = c.roomScene;
        const auto sent = apply(s);
        ASSERT_GE(sent.size(), 4U);
        EXPECT_EQ(sent[3], json(c.sent));
        EXPECT_EQ(state.sceneNotifier.value().name, QString::fromLatin1(c.shownAfter));
    }
}

TEST_F(RoomStateProviderTest, TheHostForwardsEachRoomTranscriptLineOnce)
{
    // Reduces the forwarded lines to "id:text" and ignores other messages, so commands sent in
    // between do not disturb the comparison.
    const auto forwarded = [](const std::vector<Value>& sent) {
        QStringList out;
        for (const Value& m : sent) {
            if (const Value* p = value::find(m, "processTranscriptForLlm")) {
                out << QString::fromStdString((*p)["docId"].get<std::string>() + ":"
                    + (*p)["transcript"].get<std::string>());
            }
        }
        return out;
    };
    const auto line = [](const char* id, const char* text) {
        return RoomTranscript{QString::fromLatin1(id), QStringLiteral("u2"), QStringLiteral("Bea"),
            QString::fromLatin1(text)};
    };
    provider.startSyncing();
    enter(true);

    sender.sent.clear();
    // Line "b" filters down to nothing. It is not forwarded and not remembered either, so it gets
    // another chance once its text changes.
    rooms.transcriptsNotifier.set({line("a", "hello there"), line("b", "[music] (laughs)")});
    EXPECT_EQ(forwarded(sender.sent), (QStringList{"a:hello there"}));
    ASSERT_EQ(sender.sent.size(), 1U);
    EXPECT_EQ(sender.sent[0], json(R"({"processTranscriptForLlm": {"transcript": "hello there", "docId": "a"}})"))
        << "no room state yet: no indices";

    RoomState s;
    s.mood = 12;
    s.location = 40;
    apply(s);
    sender.sent.clear();
    // The notifier delivers the whole list each time, so the provider has to pick out the new
    // lines by id: "a" was forwarded before, "b" has words now and "c" is new.
    rooms.transcriptsNotifier.set({line("a", "hello there"), line("b", "now [music] words"), line("c", "the dragon")});
    EXPECT_EQ(forwarded(sender.sent), (QStringList{"b:now words", "c:the dragon"}))
        << "an empty line is looked at again, a forwarded one is not";
    // Once a state is known its mood and location go with each line, limited as for the engine: 12
    // becomes 7 and 40 becomes 23.
    EXPECT_EQ(sender.sent[0]["processTranscriptForLlm"]["roomMoodIndex"], 7);
    EXPECT_EQ(sender.sent[0]["processTranscriptForLlm"]["roomLocationIndex"], 23);

    sender.sent.clear();
    rooms.isHostNotifier.set(false);
    // Giving up the host role itself sends messages, which are removed so that only the
    // transcript's effect is examined.
    sender.sent.clear();
    rooms.transcriptsNotifier.set({line("d", "a guest never forwards")});
    EXPECT_TRUE(forwarded(sender.sent).isEmpty());

    // Leaving forgets the lines: the next room's lines with the same ids are new.
    leave();
    enter(true);
    sender.sent.clear();
    // The id "a" was forwarded during the previous stay. That it goes out again shows that the
    // remembered ids are dropped on leaving.
    rooms.transcriptsNotifier.set({line("a", "hello again")});
    EXPECT_EQ(forwarded(sender.sent), (QStringList{"a:hello again"}));
}

TEST_F(RoomStateProviderTest, MembershipTellsTheEngineAndResetsWhatTheRoomGrew)
{
    struct Case {
        bool inRoom, host, collaborative;
        bool authority;
    };
    // Authority is held outside a room, or inside one by the host or with collaborative control. A
    // plain guest, the third row, is the only one without it.
    const std::vector<Case> cases = {
        {false, false, true, true},
        {true, true, false, true},
        {true, false, false, false},
        {true, false, true, true},
    };
    provider.startSyncing();
    ASSERT_EQ(sender.sent.size(), 2U) << "the membership at the start";
    EXPECT_EQ(sender.sent[0], json(R"({"inRoom": false, "isHost": false})"));
    EXPECT_EQ(sender.sent[1], json(R"({"setPlaybackAuthority": true})"));
    EXPECT_TRUE(log.hasRecord("RoomStateProvider INFO Started syncing room state with AppState"));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRoom << c.host << c.collaborative);
        rooms.collaborativeControlNotifier.set(c.collaborative);
        // Notifiers report only real changes, so the value is first set to its opposite. This
        // makes sure that a report follows once all three values of the row are in place.
        rooms.isInRoomNotifier.set(!c.inRoom); // a change that is then undone, so the last message counts
        rooms.isHostNotifier.set(c.host);
        rooms.isInRoomNotifier.set(c.inRoom);
        ASSERT_GE(sender.sent.size(), 2U);
        // The number of messages depends on how many values changed, so only the last two are
        // compared: membership, then authority.
        const std::size_t n = sender.sent.size();
        EXPECT_EQ(sender.sent[n - 2], Value::object({{"inRoom", c.inRoom}, {"isHost", c.host}}));
        EXPECT_EQ(sender.sent[n - 1], Value::object({{"setPlaybackAuthority", c.authority}}));
        EXPECT_EQ(log.records.last(),
            QStringLiteral("RoomStateProvider INFO Playback authority: %1 (inRoom=%2)")
                .arg(c.authority ? "true" : "false", c.inRoom ? "true" : "false"));
    }

    // Leaving forgets the last state: the same state in the next room is entirely new.
    leave();
    enter(false);
    EXPECT_EQ(kindsOf(apply(playing())), commandsThen({"playlist"}));
    // An equal state within the same stay sends no snapshot, so the playlist in the line before
    // came from the stay being new.
    EXPECT_EQ(kindsOf(apply(playing())), commandsThen({}));
    rooms.isHostNotifier.set(true); // a change of host only keeps it
    EXPECT_EQ(kindsOf(apply(playing())), commandsThen({}));
    leave();
    enter(false);
    EXPECT_EQ(kindsOf(apply(playing())), commandsThen({"playlist"}));

    // Stopping removes the listeners and forgets the state too.
    provider.stopSyncing();
    EXPECT_TRUE(log.hasRecord("RoomStateProvider INFO Stopped syncing room state with AppState"));
    sender.sent.clear();
    leave();
    enter(true);
    EXPECT_TRUE(apply(playing()).empty());
    // No listener may remain on RoomService, or a stopped provider would keep answering changes.
    EXPECT_EQ(rooms.roomStateNotifier.listenerCount(), 0U);
    EXPECT_EQ(rooms.isHostNotifier.listenerCount(), 0U);
    provider.startSyncing();
    // This state equals the one the notifier already holds. The playlist shows that starting again
    // neither keeps the old reference nor applies the held state by itself; if it did, an equal
    // state would send no snapshot.
    EXPECT_EQ(kindsOf(apply(playing())), commandsThen({"playlist"}));
}

// Mirroring a state calls observers, and one of them may set a new room state in the middle of it.
// Such a state is dropped, not queued, so that applications do not nest.
TEST_F(RoomStateProviderTest, AStateSetDuringAnApplicationIsDroppedAndTheFlagsHoldOnlyDuringIt)
{
    provider.startSyncing();
    enter(false);
    std::vector<bool> flagSeen;
    int nested = 0;
    Subscription s = state.moodNotifier.listen([&](const GameMood&) {
        flagSeen.push_back(RoomStateProvider::isApplyingRoomState);
        // Only the first call sets another state. If that state were applied, the mood would
        // change to 5 and a second entry would appear in flagSeen.
        if (nested++ == 0) {
            RoomState other = playing();
            other.mood = 5;
            rooms.roomStateNotifier.set(std::make_shared<const RoomState>(other));
        }
    });
    RoomState first = playing();
    first.mood = 4;
    const auto sent = apply(first);
    EXPECT_EQ(flagSeen, (std::vector<bool>{true}));
    EXPECT_FALSE(RoomStateProvider::isApplyingRoomState);
    EXPECT_EQ(kindsOf(sent), commandsThen({"playlist"})) << "one application only";
    EXPECT_EQ(sent[1]["setMoodFromRoom"], 4);
    // The dropped state is not even logged, so one line stands for one application.
    EXPECT_EQ(log.lines.filter(QStringLiteral("Room state changed: ")).size(), 1);

    // The dropped state was never applied: the same state again is a change of mood only.
    RoomState dropped = playing();
    dropped.mood = 5;
    // Compared with the last applied state only the mood differs, so no snapshot follows. Had the
    // dropped state been applied, AppState would already have shown mood 5 before this point.
    EXPECT_EQ(kindsOf(apply(dropped)), commandsThen({}));
    EXPECT_EQ(state.moodNotifier.value(), GameMood::Whimsical);

    // The state going none prints and applies nothing.
    sender.sent.clear();
    rooms.roomStateNotifier.set(nullptr);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(log.lines.last(), QStringLiteral("Room state changed: null"));
}

// The provider mirrors a state before it sends anything, and records it as the last one only after
// everything has succeeded. A failure therefore leaves the old reference in place, and the same
// state can be applied again in full.
TEST_F(RoomStateProviderTest, AFailureIsLoggedTheFlagsClearAndWhatWasSentStays)
{
    provider.startSyncing();
    enter(false);
    apply(playing());

    // A mirror's observer throws: nothing is sent, the last state stays the reference.
    {
        // The subscription lives only in this block; beyond it the observer would break the later
        // applications too. Location 3 differs from the 18 applied before, so the notifier does
        // fire.
        Subscription s = state.locationNotifier.listen([](const GameLocation&) { throw Exception("observer broke"); });
        RoomState moved = playing();
        moved.location = 3;
        EXPECT_TRUE(apply(moved).empty());
        EXPECT_TRUE(log.hasRecord("RoomStateProvider SEVERE Error syncing room state: Exception: observer broke"));
        EXPECT_FALSE(RoomStateProvider::isApplyingRoomState);
    }

    // The bridge throws at the filter command: the two before it stay sent.
    RoomState next = playing();
    next.currentSongIndex = 2;
    next.currentSong = QStringLiteral("Song C | Z");
    // The filter is the third command. The two before it have already gone out and are not taken
    // back.
    sender.failWhen = [](const Value& m) { return m.contains("toggleStreamFriendlyFilter"); };
    EXPECT_EQ(kindsOf(apply(next)), (QStringList{"setPlaybackAuthority", "setMoodFromRoom"}));
    EXPECT_TRUE(log.hasRecord("RoomStateProvider SEVERE Error syncing room state: Exception: bridge closed"));
    EXPECT_FALSE(RoomStateProvider::isApplyingRoomState);

    // The next state is applied as usual and still counts as new against the last one applied.
    sender.failWhen = nullptr;
    // This is the same state that failed. It still brings the playlist because it is compared with
    // playing(), not with the failed attempt, so the song change is not lost.
    EXPECT_EQ(kindsOf(apply(next)), commandsThen({"playlist"}));
}

TEST(RoomStateEquality, EveryFieldCountsAndPicturesIgnoreKeyOrder)
{
    // The base has a scene, a nested picture and a playlist, so that removing or altering them in
    // the table makes a real difference.
    const RoomState base = [] {
        RoomState s;
        s.sceneName = QStringLiteral("Tavern Brawl");
        s.currentImage = Value::parse(R"({"path": "a.jpg", "raw": {"Credit": "x", "Id": 3}})");
        s.playlist = {QStringLiteral("A")};
        return s;
    }();
    // Each entry changes one field, so a field missing from the comparison fails under its own
    // name. The timestamp at the epoch is compared with none at all, which must count as different
    // even though its number is 0. A new field of RoomState needs an entry here.
    const std::vector<std::pair<const char*, std::function<void(RoomState&)>>> changes = {
        {"mood", [](RoomState& s) { s.mood = 1; }},
        {"location", [](RoomState& s) { s.location = 1; }},
        {"scene", [](RoomState& s) { s.sceneName.reset(); }},
        {"song", [](RoomState& s) { s.currentSong = QStringLiteral("A"); }},
        {"ambience", [](RoomState& s) { s.currentAmbiance = QStringLiteral("Rain"); }},
        {"picture value",
            [](RoomState& s) { s.currentImage = Value::parse(R"({"path": "a.jpg", "raw": {"Credit": "y", "Id": 3}})"); }},
        {"picture key", [](RoomState& s) { s.currentImage = Value::parse(R"({"path": "a.jpg"})"); }},
        {"no picture", [](RoomState& s) { s.currentImage.reset(); }},
        {"filter", [](RoomState& s) { s.streamFriendlyFilter = true; }},
        {"position", [](RoomState& s) { s.playbackPosition = 1; }},
        {"timestamp", [](RoomState& s) { s.playbackPositionTimestamp = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); }},
        {"paused", [](RoomState& s) { s.isPaused = true; }},
        {"playlist", [](RoomState& s) { s.playlist << QStringLiteral("B"); }},
        {"ambience playlist", [](RoomState& s) { s.ambiancePlaylist << QStringLiteral("Rain"); }},
        {"song index", [](RoomState& s) { s.currentSongIndex = 1; }},
        {"ambience index", [](RoomState& s) { s.currentAmbianceIndex = 1; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        RoomState other = base;
        change(other);
        EXPECT_FALSE(other == base);
    }
    RoomState reordered = base;
    // The keys are swapped at both levels, "path" with "raw" and "Credit" with "Id" inside it, so
    // the comparison has to ignore order in nested maps as well.
    reordered.currentImage = Value::parse(R"({"raw": {"Id": 3, "Credit": "x"}, "path": "a.jpg"})");
    EXPECT_EQ(reordered, base);
}
