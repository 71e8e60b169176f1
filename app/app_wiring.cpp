/*
 * Builds the channel clients over one messenger, registers them for the whole process and clears
 * the audio, zstd, launcher and asset registrations on destruction. The cloud clients follow
 * separately, once their asynchronous initialisation has ended. Player factory and launcher are
 * registered as raw pointers to members, so the registrations must not outlast this object.
 */
#include "app/app_wiring.h"

#include "app/platform/assets.h"
#include "app/platform/audio_player.h"
#include "app/platform/audio_recorder.h"
#include "app/platform/url_launcher.h"
#include "app/platform/zstd.h"
#include "app/providers/audio_coordination_provider.h"

namespace lumro {

AppWiring::AppWiring(const LumroAppHost& host)
    : _messenger(host), _cloud(_messenger.handle()), _players(_messenger.handle()),
      _zstd(std::make_shared<ChannelZstdClient>(_messenger.handle())), _urls(_messenger.handle())
{
    assets::setFolder(host.assets_path ? QString::fromUtf8(host.assets_path) : QString());
    audio::installPlayerFactory(&_players);
    audio::installRecorderFactory(
        [messenger = _messenger.handle()] { return std::make_unique<ChannelAudioRecorder>(messenger); });
    zstd::installClient(_zstd);
    urls::installLauncher(&_urls);
}

AppWiring::~AppWiring()
{
    *_alive = false;
    // The audio channels go while their factory and the messenger are still there.
    AudioCoordinationProvider::releaseInstance();
    urls::installLauncher(nullptr);
    zstd::installClient(nullptr);
    audio::installRecorderFactory({});
    audio::installPlayerFactory(nullptr);
    assets::setFolder({});
}

Task<> AppWiring::initializeCloud()
{
    // The coroutine keeps its own reference to the flag, because this object may be destroyed
    // while the initialisation is awaited.
    const std::shared_ptr<const bool> alive = _alive;
    Task<> initialized = _cloud.initialize(deploymentCloudOptions());
    co_await std::move(initialized);
    // After destruction the flag reads false and no member, _cloud included, may be touched.
    if (*alive) {
        _cloud.install();
    }
}

} // namespace lumro
