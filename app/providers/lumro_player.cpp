/*
 * Runs one audio channel as coroutines that test, after a wait, whether they may still touch it.
 * play() silences and stops the old track, prepares the next at volume 0, then hands over to a
 * periodic timer that raises the volume. An alive guard covers the channel's destruction, a copied
 * generation number a newer request. Plugin events reach the observable state through one
 * subscription, which play() drops first and renews once the old track has stopped.
 */
#include "app/providers/lumro_player.h"

#include <algorithm>
#include <cmath>

#include <QUrl>

namespace lumro {

double clampVolume(double v)
{
    // Every comparison with NaN is false, so std::clamp would return it unchanged.
    if (std::isnan(v)) {
        return 0.0; // no order to clamp by
    }
    return std::clamp(v, 0.0, 1.0);
}

namespace {
// Sets a plugin volume from a timer tick, where nobody can wait for it.
Task<> setVolumeQuietly(std::shared_ptr<AudioPlayer> player, double volume, Logger log)
{
    try {
        co_await player->setVolume(volume);
    } catch (...) {
        log.warning(player->playerId() + QStringLiteral(" failed to set volume: ")
            + describeException(std::current_exception()));
    }
}

Task<> disposeStalled(std::shared_ptr<AudioPlayer> player, QString playerId, Logger log)
{
    try {
        co_await player->dispose();
    } catch (...) {
        log.warning(playerId + QStringLiteral(" failed to dispose stalled audio player: ")
            + describeException(std::current_exception()));
    }
}
} // namespace

LumroPlayer::LumroPlayer(QString playerId, AudioPlayerFactory& factory, Clock& clock)
    : _playerId(std::move(playerId)), _factory(factory), _clock(clock)
{
}

LumroPlayer::~LumroPlayer()
{
    // Guards held by suspended coroutines and timer callbacks turn false from here on, so they
    // leave without reading members that are gone.
    _alive.end();
    cancelFadeIn();
}

std::shared_ptr<AudioPlayer> LumroPlayer::player()
{
    if (!_player) {
        _player = _factory.create(_playerId);
    }
    return _player;
}

// An absolute path such as /music/a.mp3 counts as a url, like an address whose path part starts
// with a slash; music/a.mp3, with no leading slash, is an asset.
AudioSource LumroPlayer::sourceFor(const QString& path)
{
    const QUrl url(path);
    if (url.isValid() && url.path().startsWith(QLatin1Char('/'))) {
        return AudioSource::url(path);
    }
    return AudioSource::asset(path);
}

void LumroPlayer::cancelFadeIn()
{
    if (_fadeInTimer) {
        _fadeInTimer->cancel();
        _fadeInTimer.reset();
    }
}

void LumroPlayer::onPluginState(AudioPlayerState state, bool looping)
{
    switch (state) {
    case AudioPlayerState::stopped:
        _state.set(PlayerState::stopped);
        break;
    case AudioPlayerState::playing:
        _state.set(PlayerState::playing);
        break;
    case AudioPlayerState::paused:
        _state.set(PlayerState::paused);
        break;
    case AudioPlayerState::completed:
        // A looping track that reaches its end starts again, so the channel stays playing and
        // play() can still skip a request for the same path.
        _state.set(looping ? PlayerState::playing : PlayerState::completed);
        break;
    case AudioPlayerState::disposed:
        break;
    }
}

void LumroPlayer::subscribe(const std::shared_ptr<AudioPlayer>& plugin, bool looping)
{
    if (_stateSubscription.isActive()) {
        _log.severe(QStringLiteral("WARNING : concurrency issue"));
        _stateSubscription.cancel(); // never two listeners: events would arrive twice
    }
    _stateSubscription = plugin->onStateChanged([this, looping](AudioPlayerState s) { onPluginState(s, looping); });
}

Task<AudioPlaybackResult> LumroPlayer::play(QString path, bool fadeOut, bool looping, bool restart)
{
    // Tested before the generation is raised, so a skipped request leaves a running fade-in alone.
    // While the state is still loading, a request for the same path isn't skipped but takes over.
    if (!restart && _currentPath == path && _state.value() == PlayerState::playing) {
        co_return AudioPlaybackResult::skipped;
    }
    auto alive = _alive.guard();
    const int generation = ++_playGeneration;
    // Unsubscribed before the state turns to loading, so that the old track's stop can't overwrite
    // it.
    _stateSubscription.cancel();
    cancelFadeIn();
    _state.set(PlayerState::loading);
    const AudioSource source = sourceFor(path);
    auto plugin = player();

    bool silent = false;
    if (plugin->state() == AudioPlayerState::playing && fadeOut) {
        silent = co_await fadeOutRunning(plugin, alive);
        if (!alive || _playGeneration != generation) {
            co_return AudioPlaybackResult::superseded;
        }
    }

    // After a wait: superseded when a newer request owns the channel (and its player) now;
    // after a failure, a fresh plugin player.
    std::optional<QString> error;
    const auto outcome = [&](AudioPlaybackResult failure) -> std::optional<AudioPlaybackResult> {
        // Ownership is tested before the error: a failed older play must not replace the player a
        // newer one is using.
        if (!alive || _playGeneration != generation) {
            return AudioPlaybackResult::superseded;
        }
        if (error) {
            replacePlayer(*error);
            return failure;
        }
        return std::nullopt;
    };

    try {
        // What the player prepares next passes the volume it finds on its way to the output:
        // silent, so that the track starts from nothing, not from a moment at the old volume.
        if (!silent) {
            co_await plugin->setVolume(0.0);
        }
        co_await plugin->stop();
    } catch (...) {
        error = describeException(std::current_exception());
    }
    if (const auto result = outcome(AudioPlaybackResult::failed)) {
        co_return *result;
    }

    _currentPath = path;
    _currentSource = source;
    subscribe(plugin, looping);

    AudioPlaybackResult failure = AudioPlaybackResult::failed;
    try {
        co_await withTimeout(prepare(plugin, source, looping, generation, alive), kPreparationLimit,
            (_playerId + QStringLiteral(" source preparation timed out")).toStdString(), _clock);
    } catch (const TimeoutException&) {
        error = describeException(std::current_exception());
        failure = AudioPlaybackResult::timedOut;
    } catch (...) {
        error = describeException(std::current_exception());
    }
    if (const auto result = outcome(failure)) {
        co_return *result;
    }
    startFadeIn(plugin);
    co_return AudioPlaybackResult::played;
}

// Works on the plugin player it was given, not on _player, which may have been replaced by the
// time a call returns. Starting at volume 0 leaves the rise to startFadeIn.
Task<> LumroPlayer::prepare(std::shared_ptr<AudioPlayer> plugin, AudioSource source, bool looping, int generation,
    AliveToken::Guard alive)
{
    const auto current = [&] { return alive && _playGeneration == generation; };
    if (!current()) {
        co_return;
    }
    co_await plugin->setReleaseMode(looping ? ReleaseMode::loop : ReleaseMode::stop);
    if (!current()) {
        co_return;
    }
    co_await plugin->setSource(source);
    if (!current()) {
        co_return;
    }
    co_await plugin->play(source, 0.0, Millis(0));
}

Task<bool> LumroPlayer::fadeOutRunning(std::shared_ptr<AudioPlayer> plugin, AliveToken::Guard alive)
{
    const int playGeneration = _playGeneration;
    const int volumeGeneration = _volumeGeneration;
    const auto unchanged = [&] {
        return alive && _playGeneration == playGeneration && _volumeGeneration == volumeGeneration;
    };
    // A track that ends meanwhile has faded out: what comes next starts then, not a whole fade
    // after the last of it was heard.
    const auto sounds = [&plugin] { return plugin->state() == AudioPlayerState::playing; };
    const double startVolume = _targetVolume;
    const Stopwatch watch(_clock);
    while (unchanged() && sounds() && watch.elapsed() < kDefaultFadeOutDuration) {
        const double progress =
            static_cast<double>(watch.elapsed().count()) / static_cast<double>(kDefaultFadeOutDuration.count());
        // At 400 ms of 1000 with a start of 0.75: progress 0.4, volume 0.75 * 0.6 = 0.45.
        co_await plugin->setVolume(startVolume * (1.0 - progress));
        // The delay reads _clock, a member, so the guard comes first.
        if (!alive) {
            co_return false;
        }
        co_await delay(kFadeStep, _clock);
    }
    // Muting now would undo the volume set by whoever interrupted the fade.
    if (!unchanged()) {
        co_return false;
    }
    co_await plugin->setVolume(0.0);
    co_return true;
}

void LumroPlayer::startFadeIn(std::shared_ptr<AudioPlayer> plugin)
{
    cancelFadeIn();
    const int generation = _playGeneration;
    const Stopwatch watch(_clock);
    auto self = std::make_shared<TimerHandle>();
    auto alive = _alive.guard();
    *self = _clock.periodic(kFadeStep, [this, self, alive, watch, generation, plugin] {
        // alive is tested first, since the other tests read members. Comparing the handles stops a
        // tick of an older fade from driving a newer one.
        if (!alive || !_fadeInTimer || !(*_fadeInTimer == *self) || _playGeneration != generation) {
            self->cancel();
            return;
        }
        const double progress =
            static_cast<double>(watch.elapsed().count()) / static_cast<double>(kDefaultFadeInDuration.count());
        if (progress >= 1.0) {
            cancelFadeIn();
            startDetached(setVolumeQuietly(plugin, _targetVolume, _log));
        } else {
            // 500 ms of 2000 gives 0.25, so with a target of 0.75 the volume is 0.1875.
            startDetached(setVolumeQuietly(plugin, progress * _targetVolume, _log));
        }
    });
    _fadeInTimer = *self;
}

void LumroPlayer::replacePlayer(const QString& error)
{
    _log.warning(_playerId + QStringLiteral(" source preparation failed; resetting player: ") + error);
    ++_playGeneration; // whatever of the failed preparation still runs stops at its next step
    _stateSubscription.cancel();
    cancelFadeIn();
    _currentSource.reset();
    _currentPath.reset();
    _state.set(PlayerState::stopped);
    // Taken out of the channel first and disposed detached, since a stalled player may take long
    // to answer.
    if (auto stalled = std::exchange(_player, nullptr)) {
        startDetached(disposeStalled(std::move(stalled), _playerId, _log));
    }
    ++_replacementCount;
    // A channel named music gets music_1, then music_2, so the fresh player doesn't share an id
    // with one still being disposed.
    _player = _factory.create(_playerId + QLatin1Char('_') + QString::number(_replacementCount));
}

Task<> LumroPlayer::pause()
{
    // A play still preparing returns superseded instead of starting its fade-in over the pause.
    ++_playGeneration;
    cancelFadeIn();
    co_await player()->pause();
}

Task<> LumroPlayer::resume()
{
    ++_playGeneration;
    auto alive = _alive.guard();
    auto plugin = player();
    const auto position = co_await plugin->getCurrentPosition();
    const auto duration = co_await plugin->getDuration();
    if (!alive) {
        co_return;
    }
    const bool atEnd = position && duration && *position >= *duration;
    if (plugin->state() == AudioPlayerState::completed || atEnd) {
        co_await withTimeout(plugin->seek(Millis(0)), kSeekLimit, "seek timed out", _clock);
        if (!alive) {
            co_return;
        }
    }
    // Only a paused player that holds a source can simply continue; otherwise the remembered
    // source is played from 0. With none remembered, as after stop(), just the volume is set.
    if (plugin->state() != AudioPlayerState::paused || !plugin->source()) {
        if (_currentSource) {
            co_await plugin->play(*_currentSource, _targetVolume, Millis(0));
            if (!alive) {
                co_return;
            }
        }
    } else {
        co_await plugin->resume();
        if (!alive) {
            co_return;
        }
    }
    co_await plugin->setVolume(_targetVolume);
}

Task<> LumroPlayer::stop()
{
    ++_playGeneration;
    cancelFadeIn();
    // With the path forgotten, the next play() of the same track isn't skipped; with the source
    // forgotten, resume() has nothing to start over.
    _currentPath.reset();
    _currentSource.reset();
    co_await player()->stop();
}

// Leaves both generations alone, so fades go on; a timeout here doesn't replace the player, unlike
// one in play().
Task<> LumroPlayer::seek(Millis position)
{
    co_await withTimeout(player()->seek(position), kSeekLimit, "seek timed out", _clock);
}

Task<> LumroPlayer::setVolume(double v)
{
    // Ends a fade-out at its next check; the play that started it carries on and later fades in to
    // the new target.
    ++_volumeGeneration;
    _targetVolume = clampVolume(v);
    cancelFadeIn();
    co_await player()->setVolume(_targetVolume);
}

Task<std::optional<Millis>> LumroPlayer::getCurrentPosition()
{
    co_return co_await player()->getCurrentPosition();
}

Task<std::optional<Millis>> LumroPlayer::getDuration()
{
    co_return co_await player()->getDuration();
}

Task<> LumroPlayer::dispose()
{
    ++_playGeneration;
    cancelFadeIn();
    _stateSubscription.cancel();
    auto alive = _alive.guard();
    if (_player) {
        co_await _player->dispose();
    }
    // The channel may be destroyed during the wait, and _state with it.
    if (alive) {
        _state.dispose();
    }
}

} // namespace lumro
