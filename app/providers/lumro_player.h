// One audio channel over one player of the audio playback plugin: fades between tracks,
// limits on preparing and seeking, a fresh plugin player after a failed preparation, and
// the plugin's states mapped to PlayerState.
//
// Interleaving: every play, pause, resume and stop raises the play generation, so a newer
// request supersedes an older play at its next step; a volume change raises the volume
// generation, ending a fade-out. Replacing a stalled player raises the play generation too,
// so a preparation that outlived its limit never touches the channel again.
#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "app/helpers/player_state.h"
#include "app/models/audio_playback_result.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/audio_player.h"
#include "app/platform/clock.h"
#include "app/platform/logging.h"
#include "app/platform/observable.h"

namespace lumro {

// v clamped into 0..1 (+infinity is 1, -infinity 0); NaN counts as 0.
[[nodiscard]] double clampVolume(double v);

class LumroPlayer {
public:
    static constexpr Millis kDefaultFadeOutDuration{1000};
    static constexpr Millis kDefaultFadeInDuration{2000};
    static constexpr Millis kFadeStep{100};
    static constexpr Millis kPreparationLimit{8000};
    static constexpr Millis kSeekLimit{5000};
    static constexpr double kDefaultVolume = 0.75;

    LumroPlayer(QString playerId, AudioPlayerFactory& factory, Clock& clock = Clock::system());
    ~LumroPlayer();
    LumroPlayer(const LumroPlayer&) = delete;
    LumroPlayer& operator=(const LumroPlayer&) = delete;

    [[nodiscard]] const QString& playerId() const { return _playerId; }
    [[nodiscard]] Observable<PlayerState>& stateNotifier() { return _state; }
    [[nodiscard]] PlayerState state() const { return _state.value(); }
    [[nodiscard]] double targetVolume() const { return _targetVolume; }
    [[nodiscard]] std::optional<QString> currentPath() const { return _currentPath; }

    // Stops the running track (fading it out when asked and something plays), prepares path
    // within the preparation limit and fades it in. A path that is already playing is skipped,
    // unless restart asks for it from its beginning again (faded out first when fadeOut).
    Task<AudioPlaybackResult> play(QString path, bool fadeOut, bool looping = false, bool restart = false);
    Task<> pause();
    // Starts over when the track has ended; back at the target volume at once.
    Task<> resume();
    Task<> stop();
    // Fails with TimeoutException after the seek limit.
    Task<> seek(Millis position);
    Task<> setVolume(double v);
    Task<std::optional<Millis>> getCurrentPosition();
    Task<std::optional<Millis>> getDuration();
    Task<> dispose();

private:
    std::shared_ptr<AudioPlayer> player();
    void cancelFadeIn();
    void subscribe(const std::shared_ptr<AudioPlayer>& player, bool looping);
    void onPluginState(AudioPlayerState state, bool looping);
    // True when it ended at volume 0 (not cut short by a newer play or a volume change).
    Task<bool> fadeOutRunning(std::shared_ptr<AudioPlayer> player, AliveToken::Guard alive);
    Task<> prepare(std::shared_ptr<AudioPlayer> player, AudioSource source, bool looping, int generation,
        AliveToken::Guard alive);
    void startFadeIn(std::shared_ptr<AudioPlayer> player);
    void replacePlayer(const QString& error);
    [[nodiscard]] static AudioSource sourceFor(const QString& path);

    QString _playerId;
    AudioPlayerFactory& _factory;
    Clock& _clock;
    Logger _log{QStringLiteral("LumroPlayer")};
    std::shared_ptr<AudioPlayer> _player;
    Observable<PlayerState> _state{PlayerState::idle};
    std::optional<AudioSource> _currentSource;
    std::optional<QString> _currentPath;
    Subscription _stateSubscription;
    std::optional<TimerHandle> _fadeInTimer;
    int _playGeneration = 0;
    int _volumeGeneration = 0;
    int _replacementCount = 0;
    double _targetVolume = kDefaultVolume;
    AliveToken _alive;
};

} // namespace lumro
