// The one dynamic value of messages, JSON and documents. It keeps key order, as
// nlohmann::ordered_json does, finds keys by a hash index in large objects (so reading and
// building an object costs time linear in its size), and tells whole numbers (3) from
// fractions (3.0), which the wire formats depend on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/indexed_object.h"

namespace lumro {

using Value = nlohmann::basic_json<IndexedObject>;

namespace value {

// True for an integer-typed number (3), false for a float (3.0) and for non-numbers.
[[nodiscard]] bool isWhole(const Value& v);

// Any number (whole or fractional) as a double; nullopt for anything else.
[[nodiscard]] std::optional<double> asDouble(const Value& v);

// A whole number only: 3 gives 3, 3.0 and 3.5 give nullopt (a strict integer read).
[[nodiscard]] std::optional<std::int64_t> asWhole(const Value& v);

// Any number truncated toward zero (3.9 gives 3); non-finite or out-of-range floats and
// non-numbers give nullopt.
[[nodiscard]] std::optional<std::int64_t> asTruncated(const Value& v);

[[nodiscard]] std::optional<std::string> asString(const Value& v);
[[nodiscard]] std::optional<bool> asBool(const Value& v);

// obj[key] when obj is an object holding key, else nullptr (never inserts).
[[nodiscard]] const Value* find(const Value& obj, const std::string& key);

// Parses text as JSON; nullopt on a syntax error (never throws).
[[nodiscard]] std::optional<Value> parse(std::string_view text);

// Whether JSON text opens more than maxDepth lists and objects inside each other (brackets
// inside strings do not count). Reads the text once, without building anything, so outside
// text can be checked before a parsed value is copied or walked recursively.
[[nodiscard]] bool nestedDeeperThan(std::string_view text, std::size_t maxDepth);

// What outside JSON text may hold: lists and objects inside each other, and values (the
// whole, and each member of an object and element of a list).
struct TextLimits {
    std::size_t maxDepth;
    std::size_t maxValues;
};
enum class TextExcess { none, depth, values };
// The first limit the text goes past, found in one reading without building anything (text
// that is not JSON is read as far as it goes, and fails its parse later).
[[nodiscard]] TextExcess exceeds(std::string_view text, TextLimits limits);
// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// parse, and nullopt also for text nested deeper than maxDepth.
[[nodiscard]] std::optional<Value> parse(std::string_view text, std::size_t maxDepth);

} // namespace value
} // namespace lumro
