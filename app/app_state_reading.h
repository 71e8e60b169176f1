// The payload readers AppState's files share: a wrong type throws, naming the key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <QString>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/platform/exception.h"
#include "common/value.h"

namespace lumro::app_state_reading {

inline std::string keyText(const char* key)
{
    return std::string("'") + key + "'";
}

// Returns v itself, not a copy, so the result lives only as long as the argument.
inline const Value& readMap(const Value& v, const char* key)
{
    if (!v.is_object()) {
        throw TypeError(keyText(key) + " is not a map: " + v.dump());
    }
    return v;
}

// Absent and null both give none, while an empty text is returned as a value. Anything else that
// is not a text throws.
inline std::optional<QString> readOptionalText(const Value& map, const char* key)
{
    const Value* v = value::find(map, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        throw TypeError(keyText(key) + " is not a text: " + v->dump());
    }
    return QString::fromStdString(v->get<std::string>());
}

// A present, non-null entry of map.
inline const Value* presentEntry(const Value& map, const char* key)
{
    const Value* v = value::find(map, key);
    return v && !v->is_null() ? v : nullptr;
}

// For stored indices that must not fail: -2 gives the first mood, an index past the end the last.
// The dereference relies on moodFromIndex knowing every index in that range.
inline GameMood clampedMood(std::int64_t index)
{
    return *moodFromIndex(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(kAllMoods.size()) - 1));
}

// Clamps in the same way, up to kLocationCount - 1.
inline GameLocation clampedLocation(std::int64_t index)
{
    return *locationFromIndex(std::clamp<std::int64_t>(index, 0, kLocationCount - 1));
}

} // namespace lumro::app_state_reading
