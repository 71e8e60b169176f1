// Playback pipeline speed: resolver decisions per second, and the time from playSong to the
// audio plugin's playing state for a local file (needs PulseAudio: scripts/lib/services.sh).
#include <benchmark/benchmark.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include "app/platform/channel_clients.h"
#include "app/platform/event_loop.h"
#include "app/services/playback_coordinator.h"
#include "app/services/playback_resolver.h"
#include "plugins/audio_player_plugin.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// Times two stages of playback separately: the resolver's decisions on a fixed room state, with no
// audio involved, and a real start of a local file through the coordinator and the audio plugin.
// The first cycles through five intent types against a 40-track playlist. The second starts a
// generated tone, waits for the playing state, then stops it with the timer paused so that each
// round begins from silence.
PlaybackSessionState roomState(int tracks)
{
    PlaybackSessionState state;
    for (int i = 0; i < tracks; ++i) {
        // The second field is true for every fifth track: indexes 4, 9 and so on up to 39, which
        // makes 8 of the 40.
        state.playlist.push_back({QStringLiteral("Track %1 | Artist").arg(i), i % 5 == 4});
    }
    state.ambiancePlaylist = {{QStringLiteral("Rain"), true}};
    state.sessionMode = PlaybackSessionMode::room;
    state.streamFriendlyFilter = true;
    return state;
}

void BM_ResolverDecisions(benchmark::State& bench)
{
    const PlaybackResolver resolver{Logger(QStringLiteral("LumroTaskPlaybackResolver"))};
    const PlaybackSessionState state = roomState(40);
    const PlaybackIntentType types[] = {PlaybackIntentType::skipNext, PlaybackIntentType::pause,
        PlaybackIntentType::applyRoomSnapshot, PlaybackIntentType::setStreamFriendlyFilter, PlaybackIntentType::play};
    std::size_t i = 0;
    for (auto _ : bench) {
        // The index wraps by remainder, so round 5 uses skipNext again. Building the intent, its
        // reason string included, is part of the measured time.
        const PlaybackIntent intent{.type = types[i++ % std::size(types)],
            .source = PlaybackIntentSource::user,
            .sessionMode = PlaybackSessionMode::room,
            .hasAuthority = true,
            .reason = QStringLiteral("bench")};
        benchmark::DoNotOptimize(resolver.resolve(state, intent));
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_ResolverDecisions);

bool waitFor(const std::function<bool()>& done)
{
    return test::waitUntil(done, 20000);
}

void BM_PlaySongToPlaying(benchmark::State& bench)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("tone.ogg"));
    // Makes five seconds of a 440 Hz sine with no input file. QProcess::execute gives a negative
    // value when sox cannot start or crashes, so the comparison with zero covers a missing program
    // as well as a failed run.
    if (QProcess::execute(QStringLiteral("sox"),
            {QStringLiteral("-R"), QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), file,
                QStringLiteral("synth"), QStringLiteral("5"), QStringLiteral("sine"), QStringLiteral("440")})
        != 0) {
        bench.SkipWithError("sox could not make the test file");
        return;
    }
    // The factory borrows this object's messenger, and the provider and coordinator build on the
    // factory. The declaration order therefore matters: locals are destroyed in reverse, so the
    // channels go last.
    test::PluginChannels channels(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName, dir.path().toStdString());
    ChannelAudioPlayerFactory factory(borrowedMessenger(channels.app()));
    AudioCoordinationProvider audio(factory);
    VirtualClock windowClock; // moved on between rounds: the duplicate-start window is not measured
    PlaybackCoordinator coordinator(audio, {}, {}, {}, {}, windowClock);
    test::runTask(audio.initialize());
    const Song song(QStringLiteral("Tone"), QStringLiteral("Bench"), QUrl::fromLocalFile(file).toString(),
        QStringLiteral("Tone | Bench"), Value::object());
    for (auto _ : bench) {
        const AudioPlaybackResult result = test::runTask(coordinator.playSong(song, false, false));
        // A result of played is not enough to end the round; the notifier must also report
        // playing, and that moment closes the measured time.
        if (result != AudioPlaybackResult::played
            || !waitFor([&] { return audio.musicPlayerStateNotifier.value() == PlayerState::playing; })) {
            bench.SkipWithError("the track did not start");
            break;
        }
        bench.PauseTiming();
        test::runTask(audio.stopAllAudio());
        // Waiting for stopped keeps the next round from seeing this round's playing state and
        // finishing at once.
        waitFor([&] { return audio.musicPlayerStateNotifier.value() == PlayerState::stopped; });
        // The clock is virtual, so three seconds pass for the coordinator without any real
        // waiting.
        windowClock.advance(Millis(3000));
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_PlaySongToPlaying)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
