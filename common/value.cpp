/*
 * Reads typed values out of a Value, giving nullopt or nullptr on a wrong type, and checks JSON
 * text and UTF-8 in a single pass over the bytes. The parse with a depth limit scans the text
 * through nestedDeeperThan and exceeds first, and builds a Value only if the nesting is within
 * bounds.
 */
#include "common/value.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace lumro::value {

bool isWhole(const Value& v)
{
    return v.is_number_integer();
}

std::optional<double> asDouble(const Value& v)
{
    // Integers beyond 2^53 may be rounded, since a double holds 53 significant bits.
    if (v.is_number_integer()) {
        return v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                      : static_cast<double>(v.get<std::int64_t>());
    }
    if (v.is_number_float()) {
        return v.get<double>();
    }
    return std::nullopt;
}

std::optional<std::int64_t> asWhole(const Value& v)
{
    // Tested first because is_number_integer is true for unsigned numbers too;
    // 9223372036854775808, one past the largest int64, gives nullopt.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::int64_t> asTruncated(const Value& v)
{
    if (v.is_number_integer()) {
        return asWhole(v);
    }
    if (!v.is_number_float()) {
        return std::nullopt;
    }
    // Truncation drops the fraction toward zero, so -3.9 gives -3. The range check below accepts
    // -2^63 itself, which int64 can hold.
    const double d = std::trunc(v.get<double>());
    // 2^63 is exactly representable; anything at or past it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
}

std::optional<std::string> asString(const Value& v)
{
    if (v.is_string()) {
        return v.get<std::string>();
    }
    return std::nullopt;
}

std::optional<bool> asBool(const Value& v)
{
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    return std::nullopt;
}

const Value* find(const Value& obj, const std::string& key)
{
    if (!obj.is_object()) {
        return nullptr;
    }
    const auto it = obj.find(key);
    // The pointer leads into obj, so it must not be used once obj is gone or that member is
    // removed.
    return it == obj.end() ? nullptr : &*it;
}

std::optional<Value> parse(std::string_view text)
{
    // With exceptions off, a syntax error comes back as a discarded value, which must not reach
    // callers.
    Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) {
        return std::nullopt;
    }
    return v;
}

TextExcess exceeds(std::string_view text, TextLimits limits)
{
    std::size_t depth = 0;
    // Starts at 1 for the whole text; the first token after an opening bracket and each comma add
    // one. [1,{"a":2}] counts 4: the list, 1, the object and 2. An empty list adds nothing for its
    // content.
    std::size_t values = 1;
    bool inString = false;
    bool opened = false; // a list or object just opened: the next token is its first value
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string and brackets after it
                // are still read as text.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            continue;
        }
        if (opened && c != ']' && c != '}') {
            ++values;
        }
        opened = false;
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limits.maxDepth) {
                return TextExcess::depth;
            }
            opened = true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth test above keeps a stray closing bracket from wrapping the unsigned count
            // to a huge number.
            --depth;
        } else if (c == ',') {
            ++values;
        }
        if (values > limits.maxValues) {
            return TextExcess::values;
        }
    }
    return TextExcess::none;
}

bool nestedDeeperThan(std::string_view text, std::size_t maxDepth)
{
    // The largest size_t as value limit leaves depth as the only limit that can be hit.
    return exceeds(text, {maxDepth, std::numeric_limits<std::size_t>::max()}) == TextExcess::depth;
}

std::optional<Value> parse(std::string_view text, std::size_t maxDepth)
{
    if (nestedDeeperThan(text, maxDepth)) {
        return std::nullopt;
    }
    return parse(text);
}

bool isValidUtf8(std::string_view text)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte counts among the bytes left: E2 82 at the end of the text leaves 2, but
        // needs 3, and fails before any read past the end.
        if (n - i <= static_cast<std::size_t>(extra)) {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC starts with 2, then gives 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is the smallest code point that needs this many extra bytes, so the overlong C0 80,
        // which decodes to 0, fails against 0x80.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

} // namespace lumro::value
