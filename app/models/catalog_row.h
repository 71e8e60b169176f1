// Reading the JSON forms of catalogue items: required text fields and the kept row.
#pragma once

#include <QString>

#include "app/models/location.h"
#include "app/models/mood.h"
#include "common/value.h"

namespace lumro::catalog_json {

// json[key] as a string; a TypeError naming record.key when missing or not a string.
[[nodiscard]] QString requireString(const Value& json, const char* record, const char* key);

// json["raw"] when it is a map; json itself when "raw" is absent or null; a TypeError
// when "raw" is anything else. json must be a map (TypeError otherwise).
[[nodiscard]] Value rawRow(const Value& json, const char* record);

// True only when row[column] is the boolean true.
[[nodiscard]] bool flagSet(const Value& row, const QString& column);

// The mood's column (its value name) is set.
[[nodiscard]] bool moodFlagged(const Value& row, GameMood mood);
// The column of the location's display text or of one of its aliases is set.
[[nodiscard]] bool locationFlagged(const Value& row, GameLocation location);

} // namespace lumro::catalog_json
