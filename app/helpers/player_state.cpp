/*
 * Translates player states to text and indexes to states, with one name table behind both.
 */
#include "app/helpers/player_state.h"

#include <array>

namespace lumro {
namespace {
// Indexed by the enum's value, so order and length must follow PlayerState.
constexpr std::array<const char*, 6> kNames{"idle", "loading", "playing", "paused", "stopped", "completed"};
}

QString playerStateName(PlayerState state)
{
    return QString::fromLatin1(kNames[static_cast<size_t>(state)]);
}

QString playerStateToString(PlayerState state)
{
    return QStringLiteral("PlayerState.") + playerStateName(state);
}

std::optional<PlayerState> playerStateFromIndex(qint64 index)
{
    // Index 5 gives completed; 6 and -1 give nullopt.
    if (index < 0 || index >= static_cast<qint64>(kNames.size())) {
        return std::nullopt;
    }
    return static_cast<PlayerState>(index);
}

} // namespace lumro
