// The standard message codec of the channels between the host and the app library.
//
// A value is one type byte and its payload, little-endian:
//   0 null, 1 true, 2 false, 3 int32, 4 int64, 6 float64, 7 UTF-8 string,
//   8 byte array, 12 list, 13 map (string keys only, key order kept).
// Sizes and counts are 1 byte below 254, else 254 + uint16 or 255 + uint32.
// Method calls are a string (the method name) followed by the arguments; replies are
// 0 + value (success) or 1 + code string + message (string or null) + details.
// Decoding never trusts the input: a malformed, truncated or oversized message (or trailing
// bytes) throws CodecError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/value.h"

namespace lumro::codec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nesting deeper than this is rejected on both ends (it would only exhaust the stack).
inline constexpr int kMaxDepth = 64;

// Values: a Value's binary (Value::binary) travels as a byte array.
[[nodiscard]] Bytes encode(const Value& value);
[[nodiscard]] Value decode(ByteView bytes);

struct MethodCall {
    std::string method;
    Value arguments; // null when there are none
};

[[nodiscard]] Bytes encodeMethodCall(const MethodCall& call);
[[nodiscard]] MethodCall decodeMethodCall(ByteView bytes);

// A reply: success with a value, or an error with code, message and details.
struct Envelope {
    bool success = true;
    Value result;     // success
    std::string code; // error
    std::string message;
    Value details;
};

[[nodiscard]] Bytes encodeSuccess(const Value& result);
[[nodiscard]] Bytes encodeError(const std::string& code, const std::string& message, const Value& details = nullptr);
[[nodiscard]] Envelope decodeEnvelope(ByteView bytes);

// A byte array value from raw bytes, and back (nullopt when v is not one).
[[nodiscard]] Value bytesValue(ByteView bytes);
[[nodiscard]] const Bytes* asBytes(const Value& v);

} // namespace lumro::codec
