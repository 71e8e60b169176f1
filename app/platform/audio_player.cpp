/*
 * Names the player states and holds the process's one player factory.
 */
#include "app/platform/audio_player.h"

#include "app/platform/exception.h"

namespace lumro {

QString audioPlayerStateName(AudioPlayerState state)
{
    switch (state) {
    case AudioPlayerState::stopped:
        return QStringLiteral("stopped");
    case AudioPlayerState::playing:
        return QStringLiteral("playing");
    case AudioPlayerState::paused:
        return QStringLiteral("paused");
    case AudioPlayerState::completed:
        return QStringLiteral("completed");
    case AudioPlayerState::disposed:
        return QStringLiteral("disposed");
    }
    // Reached only by a value outside the enumerators; the result is then a null string.
    return {};
}

namespace {
// Not owned: the installer must keep the factory alive while anyone uses the reference from
// playerFactory(). Installing null makes playerFactory() throw again.
AudioPlayerFactory* installedFactory = nullptr;
}

void audio::installPlayerFactory(AudioPlayerFactory* factory)
{
    installedFactory = factory;
}

AudioPlayerFactory& audio::playerFactory()
{
    if (!installedFactory) {
        throw Exception("no audio player factory installed");
    }
    return *installedFactory;
}

} // namespace lumro
