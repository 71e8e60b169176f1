// One entry of the mood and location history: the change and the utterance that caused it.
#pragma once

#include <optional>

#include <QString>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/platform/either_or.h"

namespace lumro {

class Trigger {
public:
    static Trigger mood(GameMood mood, std::optional<QString> utterance = std::nullopt)
    {
        return Trigger(Either<GameMood, GameLocation>::makeLeft(mood), std::move(utterance));
    }
    static Trigger location(GameLocation location, std::optional<QString> utterance = std::nullopt)
    {
        return Trigger(Either<GameMood, GameLocation>::makeRight(location), std::move(utterance));
    }

    Either<GameMood, GameLocation> value;
    std::optional<QString> utterance;

private:
    Trigger(Either<GameMood, GameLocation> v, std::optional<QString> u) : value(std::move(v)), utterance(std::move(u)) {}
};

} // namespace lumro
