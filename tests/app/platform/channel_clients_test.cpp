// The app-side plugin clients against a scripted host side of the channels.
#include <gtest/gtest.h>

#include "app/platform/channel_clients.h"
#include "app/platform/event_loop.h"
#include "common/messenger_hub.h"
#include "common/plugin_channels.h"
#include "tests/support/run_task.h"

using namespace lumro;
namespace pc = plugin_channels;

namespace {

// Plays the host side: serve() puts handlers on hub.host(), while the tests build their clients on
// hub.app(). Calls are recorded and then passed to answer, which a test can replace between calls.
// The hub's jobs are posted to the event loop, so a test runs a task or drains the loop before it
// checks results.
struct ScriptedHost : ::testing::Test {
    channels::MessengerHub hub{[](std::function<void()> job) { postToEventLoop(std::move(job)); }};
    std::vector<codec::MethodCall> calls;
    std::function<void(const codec::MethodCall&, channels::MethodResult&)> answer =
        [](const codec::MethodCall&, channels::MethodResult& r) { r.success(); };
    // Null until the app side listens on the event channel, hence the ASSERT_TRUE(sink) before a
    // test pushes events through it.
    std::shared_ptr<channels::EventSink> sink;

    void serve(const char* methods, const char* events)
    {
        // Both channel objects are temporaries; the handlers stay registered with the hub after
        // they are gone. They capture this, so they must not be invoked once the fixture is
        // destroyed.
        channels::MethodChannel(hub.host(), methods)
            .setMethodCallHandler([this](const codec::MethodCall& call, std::shared_ptr<channels::MethodResult> r) {
                // Recorded before it is answered, so calls also holds the ones that get an error
                // reply.
                calls.push_back(call);
                answer(call, *r);
            });
        channels::EventChannel(hub.host(), events)
            .setStreamHandler({[this](const Value&,
                                   std::shared_ptr<channels::EventSink> s) -> std::optional<channels::StreamError> {
                                   sink = std::move(s);
                                   return std::nullopt;
                               },
                {}});
    }
};

} // namespace

TEST_F(ScriptedHost, PlayerEventsReachOnlyTheirPlayerAndRepliesMapToResults)
{
    serve(pc::kAudioPlayer, pc::kAudioPlayerEvents);
    answer = [](const codec::MethodCall& call, channels::MethodResult& r) {
        if (call.method == "getDuration") {
            // A null reply is a valid answer that the client maps to nullopt, while 1500 becomes
            // Millis(1500).
            call.arguments["playerId"] == "music" ? r.success(1500) : r.success(nullptr);
        } else if (call.method == "seek") {
            r.error("no_player", "gone");
        } else {
            r.success();
        }
    };
    ChannelAudioPlayerFactory factory(borrowedMessenger(hub.app()));
    auto music = factory.create(QStringLiteral("music"));
    auto ambiance = factory.create(QStringLiteral("ambiant"));
    std::vector<AudioPlayerState> musicStates;
    std::vector<AudioPlayerState> ambianceStates;
    auto s1 = music->onStateChanged([&](AudioPlayerState s) { musicStates.push_back(s); });
    auto s2 = ambiance->onStateChanged([&](AudioPlayerState s) { ambianceStates.push_back(s); });

    test::runTask(music->play(AudioSource::url(QStringLiteral("https://host/a.ogg")), 0.25, Millis(1200)));
    ASSERT_TRUE(sink);
    sink->success(Value::object({{"playerId", "music"}, {"state", "playing"}}));
    sink->success(Value::object({{"playerId", "ambiant"}, {"state", "paused"}}));
    // From here on the events must be dropped: an unknown player, an unknown state, and a value
    // that is not a map. Music's list keeps its single entry and its state stays playing.
    sink->success(Value::object({{"playerId", "nobody"}, {"state", "playing"}}));
    sink->success(Value::object({{"playerId", "music"}, {"state", "exploded"}}));
    sink->success("not a map");
    drainEventLoop();

    EXPECT_EQ(musicStates, std::vector<AudioPlayerState>{AudioPlayerState::playing});
    EXPECT_EQ(ambianceStates, std::vector<AudioPlayerState>{AudioPlayerState::paused});
    EXPECT_EQ(music->state(), AudioPlayerState::playing);
    EXPECT_EQ(music->source(), AudioSource::url(QStringLiteral("https://host/a.ogg")));
    // The checks below index up to calls[2], so fewer than three calls must stop the test here.
    // Both players are created before play is called, which puts play third.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "create");
    // A reference into the calls vector, good only until another call is recorded; the getDuration
    // calls below add more.
    const Value& play = calls[2].arguments;
    EXPECT_EQ(calls[2].method, "play");
    EXPECT_EQ(play["source"], Value::object({{"kind", "url"}, {"location", "https://host/a.ogg"}}));
    EXPECT_EQ(play["volume"], 0.25);
    EXPECT_EQ(play["positionMs"], 1200);

    EXPECT_EQ(test::runTask(music->getDuration()), Millis(1500));
    EXPECT_EQ(test::runTask(ambiance->getDuration()), std::nullopt);
    try {
        test::runTask(music->seek(Millis(10)));
        ADD_FAILURE() << "an error reply must fail the call";
    } catch (const ServiceException& e) {
        // The code of the host's error reply reaches the caller unchanged in the exception.
        EXPECT_EQ(e.code(), "no_player");
    }
}

TEST_F(ScriptedHost, DroppedPlayerIsDisposedUnlessANewerOneTookItsName)
{
    serve(pc::kAudioPlayer, pc::kAudioPlayerEvents);
    ChannelAudioPlayerFactory factory(borrowedMessenger(hub.app()));
    auto first = factory.create(QStringLiteral("music"));
    auto second = factory.create(QStringLiteral("music")); // replaces the first on the plugin
    // Both players carry the name "music", so a dispose sent for the first would hit the one that
    // replaced it. The count below must stay 0.
    first.reset();
    drainEventLoop();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.method == "dispose"; }), 0);
    // The second still holds the name, so dropping it does send dispose; the drain lets that call
    // arrive before calls is read.
    second.reset();
    drainEventLoop();
    EXPECT_EQ(calls.back().method, "dispose");
}

TEST_F(ScriptedHost, RecorderRoutesChunksOfItsStreamInOrderUntilTheEnd)
{
    serve(pc::kAudioRecorder, pc::kAudioRecorderChunks);
    ChannelAudioRecorder recorder(borrowedMessenger(hub.app()));
    RecordConfig config;
    // Only the device is set, so the 16000, 1 and "pcm16bits" expected below are what a start
    // sends when the config leaves them alone.
    config.deviceId = QStringLiteral("mic-2");
    auto stream = test::runTask(recorder.startStream(config));
    ASSERT_EQ(calls.back().method, "start");
    const Value args = calls.back().arguments;
    EXPECT_EQ(args["deviceId"], "mic-2");
    EXPECT_EQ(args["sampleRate"], 16000);
    EXPECT_EQ(args["numChannels"], 1);
    EXPECT_EQ(args["encoding"], "pcm16bits");
    // The id comes from the client's start call, and events must echo it to be delivered. The
    // chunk tagged 999 belongs to no stream of this recorder and is skipped without disturbing the
    // order of "ab" and "cd".
    const Value id = args["streamId"];

    QByteArrayList chunks;
    bool ended = false;
    auto sub = stream->listen([&](const QByteArray& c) { chunks.push_back(c); }, {}, [&] { ended = true; });
    ASSERT_TRUE(sink);
    sink->success(Value::object({{"streamId", id}, {"chunk", bytesValue(QByteArray("ab"))}}));
    sink->success(Value::object({{"streamId", 999}, {"chunk", bytesValue(QByteArray("stale"))}}));
    sink->success(Value::object({{"streamId", id}, {"chunk", bytesValue(QByteArray("cd"))}}));
    sink->success(Value::object({{"streamId", id}, {"done", true}}));
    drainEventLoop();
    EXPECT_EQ(chunks, (QByteArrayList{"ab", "cd"}));
    EXPECT_TRUE(ended);

    // Replaced only now, after the first start has succeeded, so it is the next start that gets
    // refused.
    answer = [](const codec::MethodCall&, channels::MethodResult& r) { r.error("unsupported_format", "no 16 kHz here"); };
    try {
        (void)test::runTask(recorder.startStream(RecordConfig{}));
        ADD_FAILURE() << "a refused start must fail";
    } catch (const ServiceException& e) {
        EXPECT_EQ(e.code(), "unsupported_format");
    }
}
