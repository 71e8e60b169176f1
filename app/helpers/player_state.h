// The app's own player states (distinct from the audio plugin's). The engine reports the
// music channel's state to the screens as this index.
#pragma once

#include <optional>

#include <QString>

namespace lumro {

enum class PlayerState { idle, loading, playing, paused, stopped, completed };

[[nodiscard]] QString playerStateName(PlayerState state);     // "playing"
[[nodiscard]] QString playerStateToString(PlayerState state); // "PlayerState.playing"
[[nodiscard]] std::optional<PlayerState> playerStateFromIndex(qint64 index);

} // namespace lumro
