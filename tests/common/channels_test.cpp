// Method calls and event streams between the two sides of a hub, on a manual queue.
#include <gtest/gtest.h>

#include <deque>

#include "common/event_channel.h"
#include "common/messenger_hub.h"

using namespace lumro;
using namespace lumro::channels;

namespace {

// Stands in for an event loop, so a test decides when messages move. run() goes on until nothing
// is left, including jobs added by running jobs, so a reply caused by a delivered message arrives
// within the same call.
struct Queue {
    std::deque<std::function<void()>> jobs;
    void run()
    {
        while (!jobs.empty()) {
            // Taken off the queue before it runs, so the job may add others or call run() without
            // being started twice.
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

// The queue is declared before the hub because the hub's callback uses it: members are built in
// this order and destroyed in reverse.
struct ChannelsTest : ::testing::Test {
    Queue queue;
    MessengerHub hub{[this](std::function<void()> job) { queue.jobs.push_back(std::move(job)); }};
};

} // namespace

// The host side answers calls made from the app side under the same channel name, one call for
// each way a call can end.
TEST_F(ChannelsTest, CallsAreAnsweredWithSuccessErrorOrNotImplementedAndNeverInsideTheSend)
{
    MethodChannel server(hub.host(), "calc");
    // A result that is released unanswered reaches the caller as notImplemented, and an exception
    // becomes an error with the code "error" and the exception's text, so a caller is not left
    // waiting.
    server.setMethodCallHandler([](const codec::MethodCall& call, std::shared_ptr<MethodResult> result) {
        if (call.method == "add") {
            result->success(call.arguments["a"].get<int>() + call.arguments["b"].get<int>());
        } else if (call.method == "fail") {
            result->error("calc_error", "it failed", Value::array({1}));
        } else if (call.method == "throw") {
            throw std::runtime_error("boom");
        } // anything else: dropped unanswered
    });
    MethodChannel client(hub.app(), "calc");
    std::vector<MethodReply> replies;
    auto keep = [&](const MethodReply& r) { replies.push_back(r); };
    client.invokeMethod("add", Value::object({{"a", 2}, {"b", 3}}), keep);
    client.invokeMethod("fail", nullptr, keep);
    client.invokeMethod("throw", nullptr, keep);
    client.invokeMethod("other", nullptr, keep);
    // The temporary channel is gone before the queue runs, yet its reply still arrives. With no
    // handler under that name the answer is notImplemented.
    MethodChannel(hub.app(), "nobody").invokeMethod("x", nullptr, keep);
    // Nothing may be answered before the queue runs, so callers can rely on their callback not
    // running inside invokeMethod.
    EXPECT_TRUE(replies.empty());
    queue.run();
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].kind, MethodReply::Kind::success);
    EXPECT_EQ(replies[0].result, 5);
    EXPECT_EQ(replies[1].kind, MethodReply::Kind::error);
    EXPECT_EQ(replies[1].code, "calc_error");
    EXPECT_EQ(replies[1].details, Value::array({1}));
    EXPECT_EQ(replies[2].code, "error");
    EXPECT_EQ(replies[2].message, "boom");
    EXPECT_EQ(replies[3].kind, MethodReply::Kind::notImplemented);
    EXPECT_EQ(replies[4].kind, MethodReply::Kind::notImplemented);
}

TEST_F(ChannelsTest, MalformedCallsAndRepliesBecomeErrors)
{
    bool handlerRan = false;
    MethodChannel(hub.host(), "m").setMethodCallHandler([&](const codec::MethodCall&, std::shared_ptr<MethodResult> r) {
        handlerRan = true;
        r->success();
    });
    std::optional<MethodReply> reply;
    const codec::Bytes garbage{7, 9, 'x'};
    // Sends raw bytes past MethodChannel's encoding, so the host channel has to reject them itself
    // and answer without calling the handler.
    hub.app().send("m", garbage, [&](codec::ByteView b) { reply = MethodReply::fromBytes(b); });
    // The reverse case: a raw handler returns bytes that do not decode as a reply, and the calling
    // side has to turn them into an error.
    hub.host().setMessageHandler("bad-reply", [](codec::ByteView, BinaryReply r) { r(codec::Bytes{0, 42}); });
    std::optional<MethodReply> badReply;
    MethodChannel(hub.app(), "bad-reply").invokeMethod("x", nullptr, [&](const MethodReply& r) { badReply = r; });
    queue.run();
    EXPECT_FALSE(handlerRan);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kBadMessageCode);
    ASSERT_TRUE(badReply);
    EXPECT_EQ(badReply->code, kBadReplyCode);
}

TEST_F(ChannelsTest, EventStreamDeliversInOrderUntilCancelOrEnd)
{
    std::shared_ptr<EventSink> sink;
    int cancels = 0;
    // The handler stays registered after this temporary channel is destroyed. Returning nullopt
    // accepts the listener, and returning a StreamError refuses it.
    EventChannel(hub.host(), "events")
        .setStreamHandler({[&](const Value& args, std::shared_ptr<EventSink> s) -> std::optional<StreamError> {
                               if (args == "refuse") {
                                   return StreamError{"refused", "no"};
                               }
                               sink = std::move(s);
                               return std::nullopt;
                           },
            [&](const Value&) { ++cancels; }});

    std::vector<Value> events;
    std::vector<std::string> errors;
    bool done = false;
    EventStreamListener listener(hub.app(), "events");
    listener.listen(nullptr,
        {[&](const Value& e) { events.push_back(e); },
            [&](const std::string& code, const std::string&) { errors.push_back(code); }, [&] { done = true; }});
    // The request to listen is itself a queued message, so the sink stays null until this run.
    queue.run();
    ASSERT_TRUE(sink);
    sink->success(1);
    // An error is one more item in the stream and does not end it: the bytes sent after it still
    // arrive.
    sink->error("e", "bad");
    sink->success(codec::bytesValue(codec::Bytes{1, 2}));
    sink->endOfStream();
    sink->success(99); // after the end: dropped
    queue.run();
    EXPECT_EQ(events, (std::vector<Value>{1, Value::binary({1, 2})}));
    EXPECT_EQ(errors, std::vector<std::string>{"e"});
    EXPECT_TRUE(done);
    EXPECT_FALSE(listener.isListening());

    // The same listener can start again after the end and gets a new sink. Callbacks for errors
    // and the end may be left empty.
    listener.listen(nullptr, {[&](const Value& e) { events.push_back(e); }, {}, {}});
    queue.run();
    // The host has not handled the cancel yet when the next line sends, so the listening side must
    // drop the event itself.
    listener.cancel();
    sink->success(5); // sent after cancel: not delivered
    queue.run();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(sink->isActive());

    // A refusal comes back through the error callback with the code the handler gave.
    listener.listen("refuse", {{}, [&](const std::string& code, const std::string&) { errors.push_back(code); }, {}});
    queue.run();
    EXPECT_EQ(errors.back(), "refused");
}

TEST_F(ChannelsTest, ShutdownDropsQueuedMessagesAndReplies)
{
    int handled = 0;
    hub.host().setMessageHandler("c", [&](codec::ByteView, BinaryReply r) {
        ++handled;
        r(codec::Bytes{1});
    });
    int replies = 0;
    hub.app().send("c", codec::Bytes{0}, [&](codec::ByteView) { ++replies; });
    // The message is already queued at this point. Its job still runs below but must reach neither
    // the handler nor the reply callback, whose owners may be gone after a shutdown.
    hub.shutdown();
    queue.run();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(replies, 0);
}
