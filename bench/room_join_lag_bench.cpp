// How far behind the host a guest's engine starts the room's song, in one process on real
// time over in-memory audio players: a playlist snapshot whose position was taken some time
// ago (the room's delivery time, which room_sync_timing measures through lumro-backend)
// reaches the guest, which plays the song and seeks to where the host is by now.
//   behind_ms: the host's position when the guest's handling ended minus the guest's seek
//              (an upper bound of the lag the guest starts with; the delivery time is made up)
//   start_ms:  from the snapshot's arrival to the end of its handling
// The guest either plays nothing yet (joining) or another song (which fades out first).
#include <benchmark/benchmark.h>

#include <QDateTime>

#include "app/services/engine_room_sync.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

Value row()
{
    return Value::object({{"Casual", true}, {"Unspecified", true}, {"stream-friendly", true}});
}

struct Guest {
    Guest()
    {
        test::runTask(audio.initialize());
        state.inRoom = true;
        state.hasPlaybackAuthority = false;
        std::vector<Song> songs;
        for (int i = 0; i < 40; ++i) {
            const QString n = QStringLiteral("Track %1 | Artist").arg(i);
            songs.emplace_back(n, QStringLiteral("Artist"), QStringLiteral("track%1.ogg").arg(i), n, row());
        }
        std::vector<Ambiance> loops{Ambiance(QStringLiteral("Rain"), QStringLiteral("rain.ogg"), row())};
        state.playlistState = std::make_unique<PlaylistStateProvider>(songs, loops, std::vector<LumroImage>{});
        playback.listenToMusicPlayerState();
        playback.listenToCurrentTracks();
    }

    test::FakeAudioPlayerFactory factory;
    AudioCoordinationProvider audio{factory, Clock::system()};
    EngineState state{audio, Clock::system()};
    EnginePlayback playback{state};
    EngineRoomSync sync{state, playback};
};

RoomPlaybackFields roomAt(int index, qint64 position, qint64 deliveryMs)
{
    RoomPlaybackFields f;
    for (int i = 0; i < 40; ++i) {
        f.playlist << QStringLiteral("Track %1 | Artist").arg(i);
    }
    f.ambiancePlaylist = {QStringLiteral("Rain")};
    f.currentSongIndex = index;
    f.currentSong = f.playlist.at(index);
    f.currentAmbiance = QStringLiteral("Rain");
    f.playbackPosition = position;
    f.playbackPositionTimestamp = QDateTime::currentDateTimeUtc().addMSecs(-deliveryMs).toString(Qt::ISODateWithMs);
    return f;
}

qint64 lastSeek(const test::FakeAudioPlayerFactory& factory)
{
    for (auto it = factory.players.rbegin(); it != factory.players.rend(); ++it) {
        if (!(*it)->playerId().startsWith(QStringLiteral("music"))) {
            continue;
        }
        for (auto c = (*it)->calls.crbegin(); c != (*it)->calls.crend(); ++c) {
            if (c->startsWith(QStringLiteral("seek "))) {
                return c->mid(5).toLongLong();
            }
        }
    }
    return -1;
}

void BM_GuestStartsBehindHost(benchmark::State& bench)
{
    const bool alreadyPlaying = bench.range(0) != 0;
    const qint64 deliveryMs = bench.range(1);
    Logger::setRootLevel(LogLevel::Severe);
    double behindSum = 0;
    double startSum = 0;
    std::int64_t runs = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        Guest guest;
        if (alreadyPlaying) {
            test::runTask(guest.sync.playFromRoomWithRecovery(std::nullopt, false, 0, std::nullopt,
                *guest.state.playlists().songs().back()));
        }
        const qint64 base = 60000;
        const RoomPlaybackFields room = roomAt(static_cast<int>(runs % 39), base, deliveryMs);
        const QDateTime anchor = QDateTime::fromString(*room.playbackPositionTimestamp, Qt::ISODateWithMs);
        Value message = playlistSnapshotMessage(room, false);
        PlaybackIntent intent = PlaybackIntent::fromMap(message["playbackIntent"]);
        bench.ResumeTiming();

        const QDateTime arrived = QDateTime::currentDateTimeUtc();
        test::runTask(guest.sync.handleRoomSnapshotPlaybackIntent(std::move(intent), std::move(message)));
        const QDateTime done = QDateTime::currentDateTimeUtc();

        bench.PauseTiming();
        const qint64 hostPosition = base + anchor.msecsTo(done);
        behindSum += static_cast<double>(hostPosition - lastSeek(guest.factory));
        startSum += static_cast<double>(arrived.msecsTo(done));
        ++runs;
        test::runTask(guest.audio.stopAllAudio());
        bench.ResumeTiming();
    }
    bench.counters["behind_ms"] = runs ? behindSum / static_cast<double>(runs) : 0;
    bench.counters["start_ms"] = runs ? startSum / static_cast<double>(runs) : 0;
}
// {guest already playing, delivery ms}
BENCHMARK(BM_GuestStartsBehindHost)
    ->Args({0, 0})
    ->Args({0, 250})
    ->Args({1, 250})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace
