// The eight game moods. Messages and room state carry the index; the catalogue, the scene
// format, the prompts and the screens use the value's name.
#pragma once

#include <array>
#include <optional>

#include <QString>

namespace lumro {

enum class GameMood { Casual, InitiativeCheck, Fighting, Action, Ominous, Whimsical, Lamenting, Unknown };

inline constexpr std::array<GameMood, 8> kAllMoods{GameMood::Casual, GameMood::InitiativeCheck, GameMood::Fighting,
    GameMood::Action, GameMood::Ominous, GameMood::Whimsical, GameMood::Lamenting, GameMood::Unknown};

[[nodiscard]] QString moodName(GameMood mood);     // "Casual"
[[nodiscard]] QString moodToString(GameMood mood); // "GameMood.Casual", for log lines
[[nodiscard]] int moodIndex(GameMood mood);
[[nodiscard]] std::optional<GameMood> moodFromIndex(qint64 index);
// Exact value name ("InitiativeCheck"); nullopt otherwise.
[[nodiscard]] std::optional<GameMood> moodFromName(const QString& name);

} // namespace lumro
