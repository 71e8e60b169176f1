/*
 * Keeps two player channels, music and looping ambience, and forwards playback calls to them. The
 * channels exist only after initialize(), which swaps in new players and hooks their state changes
 * to the mirrored state kept here. Before that, playing, pausing, seeking or setting the volume of
 * music fails, while the other music calls and the ambience calls do nothing or return none. The
 * calls are coroutines, so those that touch members after a wait check a guard from _alive first.
 */
#include "app/providers/audio_coordination_provider.h"

namespace lumro {

AudioCoordinationProvider::AudioCoordinationProvider(AudioPlayerFactory& factory, Clock& clock)
    : _factory(factory), _clock(clock)
{
}

AudioCoordinationProvider::~AudioCoordinationProvider()
{
    // From here on, guards held by suspended coroutines read as false, so one resumed later leaves
    // without touching freed members.
    _alive.end();
}

namespace {
std::unique_ptr<AudioCoordinationProvider>& processInstance()
{
    static std::unique_ptr<AudioCoordinationProvider> provider;
    return provider;
}
} // namespace

AudioCoordinationProvider& AudioCoordinationProvider::instance()
{
    std::unique_ptr<AudioCoordinationProvider>& provider = processInstance();
    if (!provider) {
        provider = std::make_unique<AudioCoordinationProvider>(audio::playerFactory());
    }
    return *provider;
}

void AudioCoordinationProvider::releaseInstance()
{
    // References handed out by instance() dangle after this, so callers must not keep one across
    // it.
    processInstance().reset();
}

Task<> AudioCoordinationProvider::initialize()
{
    try {
        auto alive = _alive.guard();
        // The listeners go before the old players do, so state changes during their disposal
        // cannot overwrite the mirrored state.
        _musicStateSubscription.cancel();
        _ambianceStateSubscription.cancel();
        // Moving the players into locals keeps them alive through their own dispose, while the
        // empty members make calls arriving meanwhile take the path for a missing channel.
        auto oldMusic = std::move(_music);
        auto oldAmbiance = std::move(_ambiance);
        musicPlayerStateNotifier.set(PlayerState::idle);
        for (auto* old : {oldMusic.get(), oldAmbiance.get()}) {
            if (!old) {
                continue;
            }
            try {
                co_await old->dispose();
            } catch (...) {
            }
            // The provider may have been destroyed during the wait, and the next steps write to
            // its members.
            if (!alive) {
                co_return;
            }
        }
        _music = std::make_unique<LumroPlayer>(QStringLiteral("music"), _factory, _clock);
        _ambiance = std::make_unique<LumroPlayer>(QStringLiteral("ambiant"), _factory, _clock);
        // The listener ignores the state it is passed and reads the current player, falling back
        // to idle when there is none.
        _musicStateSubscription = _music->stateNotifier().listen([this](PlayerState) {
            musicPlayerStateNotifier.set(_music ? _music->state() : PlayerState::idle);
        });
        _ambianceStateSubscription = _ambiance->stateNotifier().listen([this](PlayerState) {
            _ambiancePlayerState = _ambiance ? _ambiance->state() : PlayerState::idle;
        });
        // Copied once by hand, so the mirrors are right even before the first state change
        // arrives.
        musicPlayerStateNotifier.set(_music->state());
        _ambiancePlayerState = _ambiance->state();
    } catch (...) {
        _log.severe(QStringLiteral("Audio initialization error: ") + describeException(std::current_exception()));
        throw;
    }
}

LumroPlayer& AudioCoordinationProvider::requireMusic()
{
    if (!_music) {
        throw Exception("the music channel is not initialized");
    }
    return *_music;
}

Task<AudioPlaybackResult> AudioCoordinationProvider::playMusic(QString path, bool fadeOut, bool, bool restart)
{
    // The third argument is the loop flag: false here, true for ambience.
    co_return co_await requireMusic().play(path, fadeOut, false, restart);
}

Task<> AudioCoordinationProvider::playAmbiance(QString path, bool fadeOut)
{
    if (_ambiance) {
        co_await _ambiance->play(path, fadeOut, true);
    }
}

Task<> AudioCoordinationProvider::pauseMusic()
{
    co_await requireMusic().pause();
}

Task<> AudioCoordinationProvider::pauseAmbiance()
{
    if (!_ambiance) {
        co_return;
    }
    auto alive = _alive.guard();
    co_await _ambiance->pause();
    // The guard is tested first because _ambiance is itself a member; it is then tested again
    // because initialize() may have emptied it during the wait.
    if (alive && _ambiance) {
        _ambiancePlayerState = _ambiance->state();
    }
}

Task<> AudioCoordinationProvider::resumeMusic(bool)
{
    if (!_music || _music->state() == PlayerState::playing) {
        co_return;
    }
    co_await _music->resume();
}

Task<> AudioCoordinationProvider::resumeAmbiance()
{
    if (_ambiance) {
        co_await _ambiance->resume();
    }
}

Task<> AudioCoordinationProvider::stopMusic()
{
    if (_music) {
        co_await _music->stop();
    }
}

Task<> AudioCoordinationProvider::stopAllAudio()
{
    // Both stop at once; each is awaited even when the other fails.
    std::optional<Task<>> music;
    std::optional<Task<>> ambiance;
    if (_music) {
        music.emplace(_music->stop());
    }
    if (_ambiance) {
        ambiance.emplace(_ambiance->stop());
    }
    // Holds the first failure until both tasks are finished. If both fail, the music error is
    // rethrown and the ambience error is dropped.
    std::exception_ptr error;
    for (auto* task : {&music, &ambiance}) {
        if (!*task) {
            continue;
        }
        try {
            co_await std::move(**task);
        } catch (...) {
            if (!error) {
                error = std::current_exception();
            }
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

Task<> AudioCoordinationProvider::seekMusic(Millis position)
{
    co_await requireMusic().seek(position);
}

Task<std::optional<Millis>> AudioCoordinationProvider::getMusicPosition()
{
    if (!_music) {
        co_return std::nullopt;
    }
    co_return co_await _music->getCurrentPosition();
}

Task<std::optional<Millis>> AudioCoordinationProvider::getMusicDuration()
{
    if (!_music) {
        co_return std::nullopt;
    }
    co_return co_await _music->getDuration();
}

Task<> AudioCoordinationProvider::setMusicVolume(double v)
{
    const double volume = clampVolume(v);
    // Published before the channel is looked up, so the new value stays in the notifier even when
    // requireMusic() then throws.
    musicVolumeNotifier.set(volume);
    co_await requireMusic().setVolume(volume);
}

Task<> AudioCoordinationProvider::setAmbianceVolume(double v)
{
    const double volume = clampVolume(v);
    ambianceVolumeNotifier.set(volume);
    if (_ambiance) {
        co_await _ambiance->setVolume(volume);
    }
}

} // namespace lumro
