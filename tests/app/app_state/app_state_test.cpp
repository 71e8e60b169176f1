/*
 * Feeds AppState the JSON messages a task engine would send and checks three outcomes: the values
 * its notifiers then hold, the messages it sends back, and the HTTP requests it makes for a room.
 * The fixture wires it to fakes for cloud, HTTP and clock, and handle() delivers a message and
 * then drains the event loop, so follow-up work is done before the assertions. Many tests are
 * tables, and those whose rules depend on earlier messages build a new AppState for each case. One
 * test puts a real ForegroundTaskService with a small scripted engine in place of the fake sender,
 * to cover starting, stopping and restarting.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/app_state.h"
#include "app/platform/event_loop.h"
#include "app/platform/image_cache.h"
#include "app/providers/room_state_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/foreground_task_service.h"
#include "app/services/room_service.h"
#include "app/services/task_engine.h"
#include "tests/support/fake_audio_recorder.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_http_download.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

using namespace lumro;

namespace {

Value json(const char* text)
{
    return Value::parse(text);
}

// Awaits a task started without waiting and keeps its result.
template <class T>
struct Pending {
    // The outer optional is filled when the task finishes. T may be an optional itself, so an
    // empty outer value means still waiting, while a filled one holding nullopt means completed
    // with none. The slot is shared with the coroutine, so returning or moving a Pending does not
    // break the link.
    std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
    Task<> keeper;
};

// Both parameters are taken by value on purpose: the coroutine frame then owns the task and a
// share of the slot. References would dangle as soon as await() returned.
template <class T>
Task<> keep(Task<T> task, std::shared_ptr<std::optional<T>> out)
{
    *out = co_await task;
}

// Returns without requiring that the task has finished. The caller drains the event loop and then
// looks at has_value() to see whether it completed.
template <class T>
Pending<T> await(Task<T> task)
{
    Pending<T> p;
    p.keeper = keep<T>(std::move(task), p.result);
    return p;
}

class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Signs in u1 before the test body runs, which is what makes join("u1") a host's join and
        // join("host1") a guest's.
        cloud.auth.signInAs(CloudUser{"u1", "ann@example.com", {}});
        drainEventLoop();
    }
    // The flag is static, so a test that sets it and ends would otherwise change how the following
    // tests in the same process treat moods and locations.
    void TearDown() override { RoomStateProvider::isApplyingRoomState = false; }

    void handle(const char* message)
    {
        state.handleTaskData(json(message));
        drainEventLoop();
    }
    // Joins room r1 created by creator (the user is its host when creator is "u1").
    void join(const char* creator)
    {
        // The reply has to be queued before joinRoom() runs, since the fake client answers from
        // what was enqueued. The creator's id goes in through %1 and decides whether u1 is the
        // host.
        http.enqueue(200, QStringLiteral(R"({"roomId":"r1","code":"ABCD","createdBy":"%1"})").arg(creator).toUtf8());
        test::runTask(rooms.joinRoom(QStringLiteral("ABCD")));
        drainEventLoop();
        // Drops the join's own request, so that postedPaths() and http.requests show just what the
        // test causes afterwards.
        http.requests.clear();
    }
    [[nodiscard]] std::vector<QString> postedPaths() const
    {
        // Reduces each request to the last segment of its URL, in sending order: a URL ending in
        // "/update_room_state" gives "update_room_state".
        std::vector<QString> paths;
        for (const HttpRequest& r : http.requests) {
            paths.push_back(r.url.section(u'/', -1));
        }
        return paths;
    }

    // Members are built in this order and destroyed in reverse, so the fakes exist before the
    // services that receive them and outlive them. Keep a dependency above its user when adding
    // one.
    test::LogCapture log{LogLevel::Fine};
    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    VirtualClock clock;
    RoomService rooms{cloud.auth, cloud.documents, functions, clock};
    test::FakeTaskMessageSender sender;
    // The third argument is the bridge; it is null here because the fake sender takes its place.
    // The engine test below passes a real one.
    AppState state{sender, rooms, nullptr, clock};
};

} // namespace

// Progress is held between 0 and 1 and may not drop, except by a step as tiny as a rounding error.
// A ready message clears both progress and failure, after which a new run may start low again.
TEST_F(AppStateTest, SpeechProgressIsClampedNeverGoesBackAndClearsOnReady)
{
    struct Case {
        const char* name;
        std::vector<const char*> messages;
        std::optional<double> progress;
        bool failed;
    };
    // A step from 0.5 to 0.4 is refused, but 0.4999999999 is accepted and stored as it is, not
    // rounded back to 0.5. In the last case "asrReady" is false yet still claims the message, so
    // the "asrFailed": false beside it is not read and the failure stays.
    const std::vector<Case> cases = {
        {"back", {R"({"asrProgress": 0.5})", R"({"asrProgress": 0.4})"}, 0.5, false},
        {"above", {R"({"asrProgress": 1.7})"}, 1.0, false},
        {"below", {R"({"asrProgress": -2})"}, 0.0, false},
        {"within tolerance", {R"({"asrProgress": 0.5})", R"({"asrProgress": 0.4999999999})"}, 0.4999999999, false},
        {"forward", {R"({"asrProgress": 0.2})", R"({"asrProgress": 0.9})"}, 0.9, false},
        {"ready clears", {R"({"asrProgress": 0.5})", R"({"asrFailed": true})", R"({"asrReady": true})"}, std::nullopt,
            false},
        {"fresh after ready", {R"({"asrProgress": 0.8})", R"({"asrReady": true})", R"({"asrProgress": 0.1})"}, 0.1, false},
        {"not ready reads nothing else", {R"({"asrFailed": true})", R"({"asrReady": false, "asrFailed": false})"},
            std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Progress does not go back, so a value left over from the previous case would hide a
        // lower one in this case. Each case therefore starts from a new AppState.
        AppState fresh{sender, rooms, nullptr, clock};
        for (const char* m : c.messages) {
            fresh.handleTaskData(json(m));
        }
        EXPECT_EQ(fresh.asrProgressNotifier.value(), c.progress);
        EXPECT_EQ(fresh.asrFailedNotifier.value(), c.failed);
    }
}

// A message with several known keys acts on one of them, chosen by AppState's own precedence and
// not by the order in the text: in the second case "asrReady" is written first but "ready" wins.
// The batched message is the exception by design, as its inner mood, location and scene are
// applied together.
TEST_F(AppStateTest, TheFirstKnownKeyDecides)
{
    struct Case {
        const char* message;
        // Checks both halves of a case: that the winning key took effect and that the losing one
        // left its notifier at the starting value.
        std::function<bool(const AppState&)> holds;
    };
    const std::vector<Case> cases = {
        {R"({"mood": 2, "location": 3})",
            [](const AppState& s) {
                return s.moodNotifier.value() == GameMood::Fighting
                    && s.locationNotifier.value() == GameLocation::Unspecified;
            }},
        {R"({"asrReady": true, "ready": true})",
            [](const AppState& s) { return s.readyNotifier.value() && !s.asrReadyNotifier.value(); }},
        {R"({"song": "A | B", "image": {"path": "p.png"}})",
            [](const AppState& s) {
                return s.songNotifier.value() == QStringLiteral("A | B") && !s.currentImageNotifier.value();
            }},
        {R"({"isListening": true, "asrProcessing": true})",
            [](const AppState& s) { return s.asrProcessingNotifier.value() && !s.isListeningNotifier.value(); }},
        {R"({"scene": {"name": "Tavern Brawl", "sceneMoodIndices": [2]}, "song": "A"})",
            [](const AppState& s) {
                // The scene's mood indices become GameMood values, here 2 to Fighting. Missing
                // location indices stay none, which is different from an empty list.
                return s.sceneNotifier.value().name == QStringLiteral("Tavern Brawl")
                    && s.sceneNotifier.value().moods == std::vector<GameMood>{GameMood::Fighting}
                && !s.sceneNotifier.value().locations && !s.songNotifier.value();
            }},
        {R"({"musicVolume": 0.2, "ambianceVolume": 0.1})",
            [](const AppState& s) {
                return s.musicVolumeNotifier.value() == 0.2
                    && s.ambianceVolumeNotifier.value() == AppState::kDefaultAmbianceVolume;
            }},
        {R"({"showPromptedChangesModal": null})",
            [](const AppState& s) { return s.showPromptedChangesModalNotifier.value(); }},
        {R"({"batchedPendingUiApply": {"mood": 99, "location": -4, "scene": {}}})",
            [](const AppState& s) {
                // Numbers outside the enumerations land on the nearest end: mood 99 becomes
                // Unknown and location -4 becomes Void. A scene without a name is shown as
                // "Custom".
                return s.moodNotifier.value() == GameMood::Unknown && s.locationNotifier.value() == GameLocation::Void
                    && s.sceneNotifier.value().name == QStringLiteral("Custom");
            }},
        {R"({"musicPlayerState": 2})",
            [](const AppState& s) { return s.musicPlayerStateNotifier.value() == PlayerState::playing; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        AppState fresh{sender, rooms, nullptr, clock};
        fresh.handleTaskData(json(c.message));
        EXPECT_TRUE(c.holds(fresh));
    }
}

TEST_F(AppStateTest, ReadySendsTheVolumesWhateverItsValue)
{
    handle(R"({"ambianceVolume": 0.3})");
    handle(R"({"ready": false})");
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[0], json(R"({"setAmbianceVolume": 0.3})"));
    EXPECT_EQ(sender.sent[1], json(R"({"setMusicVolume": 0.75})"));
    // A value of the wrong type throws before anything is sent, so the count below is still two.
    EXPECT_THROW(state.handleTaskData(json(R"({"ready": "yes"})")), TypeError);
    EXPECT_EQ(sender.sent.size(), 2u);
}

// A map holding nothing but "inRoom" and "isHost" is passed over quietly. One foreign key beside
// them, or an empty map, is enough to have it logged as unknown.
TEST_F(AppStateTest, MembershipOnlyMapsAreSilentOtherUnknownMapsAreLogged)
{
    struct Case {
        const char* message;
        bool logged;
    };
    const std::vector<Case> cases = {
        {R"({"inRoom": true, "isHost": false})", false},
        {R"({"isHost": true})", false},
        {R"({})", true},
        {R"({"inRoom": true, "volume": 1})", true},
        {R"({"setMood": 2})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        log.records.clear();
        handle(c.message);
        // The log prints compact JSON, so the expected line is the message without its spaces.
        // This works only while no key or value in the table contains a space.
        const QString line = QStringLiteral("AppState INFO Unknown command : ") + QString::fromUtf8(c.message).remove(u' ');
        EXPECT_EQ(log.records, c.logged ? QStringList{line} : QStringList{});
    }
    EXPECT_TRUE(sender.sent.empty());
}

// A new offer is laid over the pending one field by field, and a null field counts as not given:
// "sceneName": null leaves "S" in place. Only "pendingChangeReplace": true discards the old offer
// first, and a null offer removes it, so the next one starts from nothing.
TEST_F(AppStateTest, PendingChangesMergeUnlessReplacedOrCleared)
{
    struct Case {
        const char* name;
        std::vector<const char*> messages;
        std::optional<QString> label; // none: no pending change
    };
    const std::vector<Case> cases = {
        {"fills in", {R"({"pendingChange": {"moodName": "Fighting"}})", R"({"pendingChange": {"locationName": "Cave"}})"},
            "Fighting Cave"},
        {"newer wins",
            {R"({"pendingChange": {"moodName": "Fighting", "sceneName": "S"}})",
                R"({"pendingChange": {"moodName": "Ominous", "sceneName": null}})"},
            "Ominous (S)"},
        {"replace",
            {R"({"pendingChange": {"moodName": "Fighting"}})",
                R"({"pendingChange": {"sceneName": "S"}, "pendingChangeReplace": true})"},
            "S"},
        {"replace false merges",
            {R"({"pendingChange": {"moodName": "Fighting"}})",
                R"({"pendingChange": {"sceneName": "S"}, "pendingChangeReplace": false})"},
            "Fighting (S)"},
        {"cleared", {R"({"pendingChange": {"moodName": "Fighting"}})", R"({"pendingChange": null})"}, std::nullopt},
        {"after a clear",
            {R"({"pendingChange": {"moodName": "Fighting"}})", R"({"pendingChange": null})",
                R"({"pendingChange": {"locationName": "Cave"}})"},
            "Cave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState fresh{sender, rooms, nullptr, clock};
        for (const char* m : c.messages) {
            fresh.handleTaskData(json(m));
        }
        const auto& change = fresh.pendingChangeNotifier.value();
        // Compares the label instead of the fields. The scene stands in brackets after a mood, as
        // in "Fighting (S)", but without them when it is alone.
        EXPECT_EQ(change ? std::optional<QString>(change->displayLabel()) : std::nullopt, c.label);
    }
}

// An equal mood is not announced twice, whereas an equal offer, picture or history is, because
// each arrives as a new object. Observers of those three must therefore cope with repeats.
TEST_F(AppStateTest, RecordsAndListsAlwaysNotifyValuesOnlyOnAChange)
{
    int moods = 0, pending = 0, images = 0, history = 0;
    // The subscriptions are kept in variables so that they last for the whole test. Subscribing
    // does not itself call the listener, so the counters start from zero.
    auto s1 = state.moodNotifier.listen([&](GameMood) { ++moods; });
    auto s2 = state.pendingChangeNotifier.listen([&](const auto&) { ++pending; });
    auto s3 = state.currentImageNotifier.listen([&](const auto&) { ++images; });
    auto s4 = state.contextHistoryNotifier.listen([&](const auto&) { ++history; });
    for (int i = 0; i < 2; ++i) {
        handle(R"({"mood": 3})");
        handle(R"({"pendingChange": {"moodName": "Action"}})");
        handle(R"({"image": {"path": "p.png", "credit": null}})");
        handle(R"({"contextHistory": []})");
    }
    handle(R"({"pendingChange": null})");
    handle(R"({"pendingChange": null})");
    EXPECT_EQ(moods, 1);
    // Two offers and the first null make three. The second null changes none into none and is not
    // announced.
    EXPECT_EQ(pending, 3);
    EXPECT_EQ(images, 2);
    EXPECT_EQ(history, 2);
}

TEST_F(AppStateTest, AReplyCompletesTheRequestHeldWhenItArrives)
{
    // A reply with nobody waiting is dropped and does not answer a later request.
    handle(R"({"getMusicPosition": 10})");
    // Only one request of a kind can wait. The second call takes the place of the first, which
    // completes with none instead of waiting for a reply that would now go to the second.
    auto first = await(state.getMusicPositionFromTask());
    auto second = await(state.getMusicPositionFromTask());
    drainEventLoop();
    ASSERT_TRUE(first.result->has_value());
    EXPECT_EQ(**first.result, std::nullopt); // replaced: completed with none
    EXPECT_FALSE(second.result->has_value());

    handle(R"({"getMusicPosition": 3400.9})");
    ASSERT_TRUE(second.result->has_value());
    // The position arrives as a fraction and is cut, not rounded: 3400.9 becomes 3400.
    EXPECT_EQ(**second.result, 3400);
    handle(R"({"getMusicPosition": 5})"); // nobody waiting
    // Exactly two messages, one for each request. Neither the replaced request nor the unclaimed
    // replies caused another to be sent.
    EXPECT_EQ(sender.sent, std::vector<Value>(2, json(R"({"getMusicPosition": true})")));

    struct Case {
        const char* reply;
        std::optional<Value> info;
    };
    // A null reply still completes the request, with none as its result, so the caller is not left
    // waiting.
    const std::vector<Case> cases = {
        {R"({"getPlaybackInfoForRoomCreate": {"mood": 2}})", json(R"({"mood": 2})")},
        {R"({"getPlaybackInfoForRoomCreate": null})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto info = await(state.getPlaybackInfoForRoomCreate());
        handle(c.reply);
        ASSERT_TRUE(info.result->has_value());
        EXPECT_EQ(**info.result, c.info);
    }
}

// An engine behind the real bridge that answers the two requests with a reply only while
// answering is on; a request it leaves unanswered stands for a lost reply.
class ReplyingEngine final : public TaskEngine {
public:
    // The flag is held by reference, so the test can turn replies on and off after the bridge has
    // taken the engine. The bool must therefore outlive every engine built on it.
    ReplyingEngine(TaskEngineCallbacks callbacks, const bool& answering)
        : _callbacks(std::move(callbacks)), _answering(answering)
    {
    }
    Task<> initialize() override
    {
        // Sends "ready" as part of starting, which is what sets readyNotifier in the test below.
        _callbacks.sendToUi(json(R"({"ready": true})"));
        co_return;
    }
    Task<> onReceiveData(Value message) override
    {
        if (!_answering) {
            co_return;
        }
        // Anything other than the two requests, such as the volumes AppState sends on "ready", is
        // accepted without a reply.
        if (message.contains("getMusicPosition")) {
            _callbacks.sendToUi(json(R"({"getMusicPosition": 4200})"));
        } else if (message.contains("getPlaybackInfoForRoomCreate")) {
            _callbacks.sendToUi(json(R"({"getPlaybackInfoForRoomCreate": {"mood": 2}})"));
        }
    }
    Task<> dispose() override { co_return; }

private:
    TaskEngineCallbacks _callbacks;
    const bool& _answering;
};

// Walks one AppState through two engine lifetimes: a lost reply, a request held across a log-out,
// late messages before the stop, and a second log-in. The order matters, since each stage starts
// from what the previous one left.
TEST_F(AppStateTest, NoLostReplyOrLateOfferOutlivesTheEngineAcrossLogOuts)
{
    test::TempPreferences prefs;
    QTemporaryDir cacheDir;
    ImageCache cache{cacheDir.path(), 1 << 20, std::make_shared<test::FakeHttpDownloadClient>(), clock};
    bool answering = false;
    TaskBridgeSources sources;
    sources.readCatalogue = []() -> Task<Catalogue> { co_return Catalogue{}; };
    sources.loadAllScenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{}; };
    sources.makeEngine = [&answering](TaskEngineCallbacks callbacks) -> std::unique_ptr<TaskEngine> {
        return std::make_unique<ReplyingEngine>(std::move(callbacks), answering);
    };
    ForegroundTaskService bridge{sources, cache};
    auto recorder = std::make_shared<test::FakeAudioRecorder>();
    // The bridge is given twice, as the sender of messages and as the bridge itself. It is
    // declared before this AppState, so it is destroyed after it.
    AppState bridged{bridge, rooms, &bridge, clock, AppStateDevices{.makeRecorder = [recorder] { return recorder; }}};
    test::runTask(bridged.initialize());
    drainEventLoop();
    ASSERT_TRUE(bridged.readyNotifier.value());

    // A lost reply, then a later request of the same kind: the engine's answer completes it.
    auto lost = await(bridged.getMusicPositionFromTask());
    // The request must reach the engine while answering is still off. Without this drain it could
    // be delivered after the flag changes and be answered, and no reply would be lost.
    drainEventLoop();
    answering = true;
    auto later = await(bridged.getMusicPositionFromTask());
    drainEventLoop();
    ASSERT_TRUE(later.result->has_value());
    EXPECT_EQ(**later.result, 4200);
    ASSERT_TRUE(lost.result->has_value());
    EXPECT_EQ(**lost.result, std::nullopt);

    // A request held when the engine stops at a log-out completes with none at once...
    answering = false;
    auto held = await(bridged.getPlaybackInfoForRoomCreate());
    drainEventLoop();
    EXPECT_FALSE(held.result->has_value());
    test::runTask(bridged.stopForLogout());
    // An offer, a mood, a location and a scene the engine sends between the log-out and its
    // stop go with the engine: the next one starts at Casual, No Location and No Scene.
    bridged.handleTaskData(json(R"({"pendingChange": {"moodName": "Fighting"}})"));
    bridged.handleTaskData(json(R"({"showPromptedChangesModal": true})"));
    bridged.handleTaskData(json(R"({"mood": 4})"));
    bridged.handleTaskData(json(R"({"location": 7})"));
    bridged.handleTaskData(json(R"({"scene": {"index": -1, "name": "Crypt Delve"}})"));
    // Confirms that the late messages did take effect. Otherwise the checks after the stop would
    // pass even if nothing had been reset.
    ASSERT_TRUE(bridged.pendingChangeNotifier.value());
    ASSERT_EQ(bridged.moodNotifier.value(), GameMood::Ominous);
    ASSERT_EQ(bridged.locationNotifier.value(), GameLocation::Dungeon);
    ASSERT_EQ(bridged.sceneNotifier.value().name, QStringLiteral("Crypt Delve"));
    test::runTask(bridge.stop());
    drainEventLoop();
    ASSERT_TRUE(held.result->has_value());
    EXPECT_EQ(**held.result, std::nullopt);
    EXPECT_EQ(bridged.pendingChangeNotifier.value(), nullptr);
    EXPECT_FALSE(bridged.showPromptedChangesModalNotifier.value());
    EXPECT_EQ(bridged.moodNotifier.value(), GameMood::Casual);
    EXPECT_EQ(bridged.locationNotifier.value(), GameLocation::Unspecified);
    EXPECT_EQ(bridged.sceneNotifier.value(), Scene::noScene());

    // ...and after the next log-in the new engine's answers complete the requests again.
    answering = true;
    test::runTask(bridged.initialize());
    drainEventLoop();
    // Both kinds of request wait at the same time without displacing each other, and the second
    // round shows that a completed request leaves nothing behind that blocks the next.
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        auto info = await(bridged.getPlaybackInfoForRoomCreate());
        auto position = await(bridged.getMusicPositionFromTask());
        drainEventLoop();
        ASSERT_TRUE(info.result->has_value());
        EXPECT_EQ(**info.result, json(R"({"mood": 2})"));
        ASSERT_TRUE(position.result->has_value());
        EXPECT_EQ(**position.result, 4200);
    }
    test::runTask(bridge.stop());
}

// Sound tags and bracketed noises are removed before a line is used. A line with nothing left is
// neither shown nor posted, but "asrProcessing" in the same message is still read.
TEST_F(AppStateTest, TranscriptsThatFilterToNothingAreNeitherShownNorPosted)
{
    join("host1");
    std::vector<DecodedTranscript> shown;
    auto sub = state.decoded.subscribe([&](const DecodedTranscript& t) { shown.push_back(t); });
    // One reply is enough, because only the final line with words left in it is posted.
    http.enqueue(200, "{}");
    struct Case {
        const char* message;
        QStringList shown;
        std::vector<QString> posted;
        bool processing;
    };
    // The first message uses the delimiter R"j( because its text contains a bracket followed by a
    // quote, which would end a plain raw string. In the third, removing the tag also closes the
    // double gap: "Roll  [music] initiative" becomes "Roll initiative". A line that is not final
    // is shown but not posted.
    const std::vector<Case> cases = {
        {R"j({"decoded": {"transcript": "[music] (laughs)", "isFinal": true}, "asrProcessing": true})j", {}, {}, true},
        {R"({"decoded": {"isFinal": true}, "asrProcessing": false})", {}, {}, false},
        {R"({"decoded": {"transcript": "Roll  [music] initiative", "isFinal": true,
             "speechEndedAt": "2026-01-02T03:04:05.000"}})",
            {"Roll initiative"}, {"add_room_transcript"}, false},
        {R"({"decoded": {"transcript": "not yet", "isFinal": false}})", {"not yet"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        shown.clear();
        http.requests.clear();
        handle(c.message);
        QStringList texts;
        for (const DecodedTranscript& t : shown) {
            texts << t.transcript;
        }
        EXPECT_EQ(texts, c.shown);
        EXPECT_EQ(postedPaths(), c.posted);
        EXPECT_EQ(state.asrProcessingNotifier.value(), c.processing);
    }
}

// Putting a mood inside a batched message does not get round the rule: mood 4 is refused just like
// mood 2.
TEST_F(AppStateTest, InARoomMoodAndLocationNeedAuthorityButSceneAndImageDoNot)
{
    join("host1"); // a guest without collaborative control
    handle(R"({"mood": 2})");
    handle(R"({"location": 3})");
    handle(R"({"song": "A | B"})");
    handle(R"({"batchedPendingUiApply": {"mood": 4}})");
    handle(R"({"scene": {"name": "Cave Crawl"}})");
    handle(R"({"image": {"path": "p.png", "credit": "C"}})");
    EXPECT_EQ(state.moodNotifier.value(), GameMood::Casual);
    EXPECT_EQ(state.locationNotifier.value(), GameLocation::Unspecified);
    EXPECT_EQ(state.songNotifier.value(), std::nullopt);
    EXPECT_EQ(state.sceneNotifier.value().name, QStringLiteral("Cave Crawl"));
    ASSERT_TRUE(state.currentImageNotifier.value());
    EXPECT_EQ(state.currentImageNotifier.value()->credit, QStringLiteral("C"));
    EXPECT_TRUE(http.requests.empty());
    EXPECT_TRUE(log.hasRecord("AppState INFO Ignoring task-local song update while in room"));

    // While this flag is set the authority check is passed over. The mood is shown but not posted,
    // so applying the room's state does not write it back to the room.
    RoomStateProvider::isApplyingRoomState = true; // the room's own state comes through
    handle(R"({"mood": 2})");
    EXPECT_EQ(state.moodNotifier.value(), GameMood::Fighting);
    EXPECT_TRUE(http.requests.empty());
}

// For a host the room is the source of truth: the engine's mood is written to it, and the local
// notifier stays at Casual until the room's state comes back.
TEST_F(AppStateTest, AHostsMoodFromTheEngineIsWrittenToTheRoomNotShown)
{
    join("u1");
    ASSERT_TRUE(rooms.isHostNotifier.value());
    http.enqueue(200, "{}");
    handle(R"({"mood": 2})");
    EXPECT_EQ(state.moodNotifier.value(), GameMood::Casual);
    ASSERT_EQ(postedPaths(), std::vector<QString>{QStringLiteral("update_room_state")});
    const Value body = Value::parse(http.requests.back().body.toStdString());
    // The update holds a whole playback state and not just the mood, so the old playlist and song
    // are emptied with it. The timestamp can be compared exactly because the services run on the
    // virtual clock.
    EXPECT_EQ(body["updates"], json(R"({"mood": 2, "location": 21, "playlist": [], "ambiancePlaylist": [],
        "currentSongIndex": 0, "currentAmbianceIndex": 0, "currentSong": null, "currentAmbiance": null,
        "currentImage": null, "playbackPosition": 0, "isPaused": false,
        "playbackPositionTimestamp": "2026-01-01T12:00:00.000Z"})"));
}

// "path" is preferred over "imagePath", and the credit comes from "credit" or from "Credit" inside
// "raw". A "raw" that is not a map simply gives no credit. The cases share one AppState, so the
// null case also shows that the previous picture is removed.
TEST_F(AppStateTest, RoomPicturesReadEitherShape)
{
    struct Case {
        const char* image;
        std::optional<QString> path; // none: no picture
        std::optional<QString> credit;
    };
    const std::vector<Case> cases = {
        {R"({"path": "a.png", "credit": "Ann"})", "a.png", "Ann"},
        {R"({"imagePath": "b.png", "raw": {"Credit": "Bo"}})", "b.png", "Bo"},
        {R"({"path": "c.png", "imagePath": "x.png", "raw": "no map"})", "c.png", std::nullopt},
        {R"(null)", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        state.setImageFromRoom(json(c.image));
        const auto& shown = state.currentImageNotifier.value();
        EXPECT_EQ(shown ? std::optional<QString>(shown->path) : std::nullopt, c.path);
        EXPECT_EQ(shown ? shown->credit : std::nullopt, c.credit);
    }
    state.setImageFromRoom(json(R"({"path": "d.png"})"));
    // An empty path is treated differently from null: it leaves the shown picture as it was,
    // credit included.
    state.setImageFromRoom(json(R"({"path": "", "credit": "E"})")); // no path: unchanged
    EXPECT_EQ(state.currentImageNotifier.value()->path, QStringLiteral("d.png"));
}
