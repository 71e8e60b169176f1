// The app's messenger over the engine's channel functions, and what its handles do once the
// engine has ended: a player or a call that outlives the app's wiring reaches nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/platform/channel_clients.h"
#include "common/reply_trampoline.h"
#include "tests/support/log_capture.h"

using namespace lumro;

namespace {

// The engine's side as the app sees it: every call into it is written down.
struct RecordingEngine {
    std::vector<std::string> calls; // "send <channel>", "handler <channel>", "no handler <channel>"

    static RecordingEngine* of(void* messenger) { return static_cast<RecordingEngine*>(messenger); }

    LumroAppHost host()
    {
        LumroAppHost h{};
        h.struct_size = sizeof(LumroAppHost);
        h.messenger = this;
        h.send = [](void* m, const char* channel, const uint8_t*, size_t, LumroAppReply, void* replyData) {
            of(m)->calls.push_back(std::string("send ") + channel);
            channels::dropReplyUserData(replyData);
        };
        h.set_handler = [](void* m, const char* channel, LumroAppMessageHandler handler, void*) {
            of(m)->calls.push_back(std::string(handler ? "handler " : "no handler ") + channel);
        };
        h.respond = [](void*, LumroAppResponder*, const uint8_t*, size_t) {};
        return h;
    }
};

} // namespace

TEST(HostMessenger, AfterTheEngineEndedAClientsCallsReachNothingAndTheFirstIsLoggedOnce)
{
    const struct {
        const char* label;
        bool destroyMessenger; // the wiring went too, not only the engine
    } cases[] = {{"ended", false}, {"ended and destroyed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingEngine engine;
        const LumroAppHost host = engine.host();
        auto messenger = std::make_unique<HostMessenger>(host);
        test::LogCapture log;
        std::shared_ptr<channels::BinaryMessenger> handle = messenger->handle();
        auto factory = std::make_unique<ChannelAudioPlayerFactory>(handle);
        std::shared_ptr<AudioPlayer> player = factory->create(QStringLiteral("music"));
        ASSERT_FALSE(engine.calls.empty());

        messenger->end();
        // The handlers it had set go from the engine, and nothing more reaches it.
        EXPECT_EQ(engine.calls.back(), "no handler lumro/audio_player/events");
        const std::vector<std::string> before = engine.calls;
        if (c.destroyMessenger) {
            messenger.reset();
        }
        factory.reset(); // its event listener cancels
        player.reset();  // a dropped player releases its plugin player
        handle->send("lumro/anything", {}, [](codec::ByteView) { ADD_FAILURE() << "no reply comes"; });
        handle->setMessageHandler("lumro/anything", [](codec::ByteView, channels::BinaryReply) {});
        EXPECT_EQ(engine.calls, before);
        EXPECT_EQ(log.records.filter(QStringLiteral("HostMessenger FINE")).size(), 1) << log.records.join('\n').toStdString();
    }
}
