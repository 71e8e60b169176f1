// The app's two audio channels: the music track ("music") and the ambience loop ("ambiant"),
// with their volumes and the music channel's state. One instance per process.
#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "app/helpers/player_state.h"
#include "app/models/audio_playback_result.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/audio_player.h"
#include "app/platform/clock.h"
#include "app/platform/logging.h"
#include "app/platform/observable.h"
#include "app/providers/lumro_player.h"

namespace lumro {

class AudioCoordinationProvider {
public:
    // Tests and benchmarks build their own over a fake factory and a virtual clock.
    explicit AudioCoordinationProvider(AudioPlayerFactory& factory, Clock& clock = Clock::system());
    ~AudioCoordinationProvider();
    AudioCoordinationProvider(const AudioCoordinationProvider&) = delete;
    AudioCoordinationProvider& operator=(const AudioCoordinationProvider&) = delete;

    // The process's instance, made on first use over the installed player factory.
    static AudioCoordinationProvider& instance();
    // Ends the process's instance, and with it both channels, while the player factory is
    // still there (the app's end); a later instance() makes a new one.
    static void releaseInstance();

    Observable<double> musicVolumeNotifier{LumroPlayer::kDefaultVolume};
    Observable<double> ambianceVolumeNotifier{LumroPlayer::kDefaultVolume};
    // Mirrors the music channel; idle while there is none.
    Observable<PlayerState> musicPlayerStateNotifier{PlayerState::idle};
    [[nodiscard]] PlayerState ambiancePlayerState() const { return _ambiancePlayerState; }

    [[nodiscard]] LumroPlayer* musicPlayer() const { return _music.get(); }
    [[nodiscard]] LumroPlayer* ambiancePlayer() const { return _ambiance.get(); }

    // (Re)creates both channels; the old ones are disposed, failures of that ignored.
    Task<> initialize();

    // resetOutput has no effect on this platform. Fails without a music channel.
    // restart: from its beginning even while the channel plays path.
    Task<AudioPlaybackResult> playMusic(QString path, bool fadeOut, bool resetOutput, bool restart = false);
    // Looping; the result is dropped.
    Task<> playAmbiance(QString path, bool fadeOut);
    Task<> pauseMusic();
    Task<> pauseAmbiance();
    // Nothing while the music channel is playing or absent.
    Task<> resumeMusic(bool resetOutput);
    Task<> resumeAmbiance();
    Task<> stopAllAudio();
    // The music stops; the ambience loop plays on.
    Task<> stopMusic();
    Task<> seekMusic(Millis position);
    Task<std::optional<Millis>> getMusicPosition();
    Task<std::optional<Millis>> getMusicDuration();
    // Clamped into 0..1 (a non-finite value counts as 0) and stored, then applied.
    Task<> setMusicVolume(double v);
    Task<> setAmbianceVolume(double v);

    [[nodiscard]] QStringList listSpeakers() const { return {QStringLiteral("default")}; }
    void setSpeaker(const QString&) {}

private:
    LumroPlayer& requireMusic();

    AudioPlayerFactory& _factory;
    Clock& _clock;
    Logger _log{QStringLiteral("AudioCoordinationProvider")};
    std::unique_ptr<LumroPlayer> _music;
    std::unique_ptr<LumroPlayer> _ambiance;
    Subscription _musicStateSubscription;
    Subscription _ambianceStateSubscription;
    PlayerState _ambiancePlayerState = PlayerState::idle;
    AliveToken _alive;
};

} // namespace lumro
