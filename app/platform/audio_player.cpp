#include "app/platform/audio_player.h"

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
    return {};
}

} // namespace lumro
