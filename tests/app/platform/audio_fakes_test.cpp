// The fakes other tests drive: held calls, state events, recorder streams.
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/fake_audio_recorder.h"

namespace lumro {
namespace {

// Takes the player by reference and the flag by pointer, so both must outlive the task. The flag
// turns true only after the awaited play has resumed.
Task<> playOnce(test::FakeAudioPlayer& p, bool* done)
{
    co_await p.play(AudioSource::asset(QStringLiteral("a.ogg")), 0.0, Millis(0));
    *done = true;
}

TEST(FakeAudioPlayer, HeldPlayWaitsForReleaseThenEmitsPlaying)
{
    test::FakeAudioPlayer player(QStringLiteral("music"));
    std::vector<AudioPlayerState> seen;
    auto sub = player.onStateChanged([&](AudioPlayerState s) { seen.push_back(s); });
    player.gate.hold(QStringLiteral("play"));
    bool done = false;
    auto task = playOnce(player, &done);
    drainEventLoop();
    EXPECT_FALSE(done);
    EXPECT_EQ(player.calls, QStringList{QStringLiteral("play asset:a.ogg 0 0")});
    player.gate.release(QStringLiteral("play"));
    // release() does not resume the waiting coroutine itself; that happens on the next drain, so
    // done must still be false here.
    EXPECT_FALSE(done) << "resumed inside release()";
    drainEventLoop();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, std::vector<AudioPlayerState>{AudioPlayerState::playing});
}

TEST(FakeAudioRecorder, StreamDeliversChunksThenEnds)
{
    test::FakeAudioRecorder recorder;
    bool started = false;
    std::shared_ptr<AudioChunkStream> stream;
    // A coroutine lambda reads its captures through the lambda object, so start has to stay a
    // named local while the task runs.
    auto start = [&]() -> Task<> {
        stream = co_await recorder.startStream(RecordConfig{});
        started = true;
    };
    auto task = start();
    // Nothing drains the event loop before this check, so the fake must start the stream without
    // suspending.
    ASSERT_TRUE(started);
    QByteArrayList chunks;
    bool ended = false;
    auto sub = stream->listen([&](const QByteArray& c) { chunks.push_back(c); }, {}, [&] { ended = true; });
    recorder.pushChunk("ab");
    recorder.pushChunk("cd");
    recorder.finish();
    // Pushed after finish(), so it must not reach the listener.
    recorder.pushChunk("late");
    drainEventLoop();
    EXPECT_EQ(chunks, (QByteArrayList{"ab", "cd"}));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(recorder.isRecording());
}

} // namespace
} // namespace lumro
