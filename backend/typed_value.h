// Document field values in their typed wire form: {"integerValue": "3"}, {"doubleValue": 3.0},
// {"timestampValue": "2024-01-02T03:04:05.123Z"}, {"mapValue": {"fields": {...}}} and so on.
// Documents are stored in this form, normalised, so reads give back exactly what was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/service_error.h"
#include "common/value.h"

namespace lumro::backend {

struct Timestamp {
    std::int64_t seconds = 0; // since the Unix epoch, UTC
    std::int32_t nanos = 0;   // 0..999'999'999
    auto operator<=>(const Timestamp&) const = default;
};

// RFC 3339 text ("Z" or a numeric offset, up to nine fraction digits); nullopt when malformed
// or outside years 1..9999.
[[nodiscard]] std::optional<Timestamp> parseTimestamp(const std::string& text);
// UTC with "Z"; the fraction is written in groups of 3, 6 or 9 digits, or left out when zero.
[[nodiscard]] std::string formatTimestamp(Timestamp t);
[[nodiscard]] Timestamp timestampFromMicros(std::int64_t micros);

// Checks one typed value and returns its normal form (integers as decimal text, timestamps
// in UTC). Throws InvalidArgument naming what is wrong.
[[nodiscard]] Value normalizeValue(const Value& typed);
// A "fields" object: each entry a typed value.
[[nodiscard]] Value normalizeFields(const Value& fields);

// Total order of typed values: null < booleans < numbers < timestamps < strings < bytes <
// references < geo points < arrays < maps; integers and doubles compare by value.
[[nodiscard]] int compareValues(const Value& a, const Value& b);

// Plain JSON to typed form and back, for code that builds or reads documents itself.
// Timestamps read back as their RFC 3339 text.
[[nodiscard]] Value toTyped(const Value& plain);
[[nodiscard]] Value toTypedFields(const Value& plainObject);
[[nodiscard]] Value fromTyped(const Value& typed);
[[nodiscard]] Value fromTypedFields(const Value& fields);
[[nodiscard]] Value typedTimestamp(Timestamp t);

// "a.b.`c.d`" to {"a", "b", "c.d"}. Throws InvalidArgument when malformed.
[[nodiscard]] std::vector<std::string> parseFieldPath(const std::string& path);
// Field lookup and edits through nested map values of a "fields" object.
[[nodiscard]] const Value* findField(const Value& fields, const std::vector<std::string>& path);
void setField(Value& fields, const std::vector<std::string>& path, Value typed);
void removeField(Value& fields, const std::vector<std::string>& path);

} // namespace lumro::backend
