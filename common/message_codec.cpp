/*
 * Translates between Value trees and the bytes that cross a channel. Writer appends a tag and then
 * the payload for each value, calling itself for lists and maps; Reader walks the same layout and
 * checks every length against the bytes left before using it. The functions at the end wrap the
 * two into plain values, method calls and reply envelopes. Whatever cannot be encoded or decoded
 * raises CodecError, and the decoders accept a message only if it is used up to its last byte.
 */
#include "common/message_codec.h"

#include <bit>
#include <cstring>
#include <limits>

namespace lumro::codec {
namespace {

// These numbers are the wire format: both sides of a channel must use the same ones, so changing a
// number breaks messages between differently built sides.
enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kBytes = 8,
    kList = 12,
    kMap = 13,
};

static_assert(std::endian::native == std::endian::little, "the codec writes host order");

class Writer {
public:
    void byte(std::uint8_t b) { _out.push_back(b); }
    template <class T>
    void raw(T v)
    {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        _out.insert(_out.end(), p, p + sizeof(T));
    }
    // Lengths below 254 take one byte; 254 and 255 are markers for a 16-bit or 32-bit length that
    // follows. So 253 is the single byte 253, while 254 already needs three bytes: 254, 254, 0.
    void size(std::size_t n)
    {
        if (n < 254) {
            byte(static_cast<std::uint8_t>(n));
        } else if (n <= std::numeric_limits<std::uint16_t>::max()) {
            byte(254);
            raw(static_cast<std::uint16_t>(n));
        } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
            byte(255);
            raw(static_cast<std::uint32_t>(n));
        } else {
            throw CodecError("value too large to encode");
        }
    }
    void string(const std::string& s)
    {
        size(s.size());
        _out.insert(_out.end(), s.begin(), s.end());
    }
    void value(const Value& v, int depth)
    {
        // The outermost value has depth 0 and each list or map adds one: in [[1]] the number is at
        // depth 2. The limit bounds the recursion, and Reader applies the same one, so what is
        // written here is not refused there for its depth.
        if (depth > kMaxDepth) {
            throw CodecError("value nested too deeply");
        }
        switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            byte(kNull);
            break;
        case Value::value_t::boolean:
            byte(v.get<bool>() ? kTrue : kFalse);
            break;
        case Value::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // The format has signed integers only; without this check a larger number would come
            // out negative after the cast.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw CodecError("integer out of the 64-bit signed range");
            }
            integer(static_cast<std::int64_t>(u));
            break;
        }
        case Value::value_t::number_integer:
            integer(v.get<std::int64_t>());
            break;
        case Value::value_t::number_float:
            byte(kFloat64);
            raw(v.get<double>());
            break;
        case Value::value_t::string:
            byte(kString);
            string(v.get_ref<const std::string&>());
            break;
        case Value::value_t::binary: {
            const auto& b = v.get_binary();
            byte(kBytes);
            size(b.size());
            _out.insert(_out.end(), b.begin(), b.end());
            break;
        }
        case Value::value_t::array:
            byte(kList);
            size(v.size());
            for (const auto& e : v) {
                value(e, depth + 1);
            }
            break;
        case Value::value_t::object:
            byte(kMap);
            size(v.size());
            for (const auto& [k, e] : v.items()) {
                byte(kString);
                string(k);
                value(e, depth + 1);
            }
            break;
        }
    }
    void integer(std::int64_t i)
    {
        // The narrowest fitting width is chosen: 2147483647 is sent as kInt32 with 4 bytes,
        // 2147483648 as kInt64 with 8.
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
            byte(kInt32);
            raw(static_cast<std::int32_t>(i));
        } else {
            byte(kInt64);
            raw(i);
        }
    }
    // Moves the buffer out, so this has to be the last call on a Writer.
    Bytes take() { return std::move(_out); }

private:
    Bytes _out;
};

// Holds a view, not a copy, so the input must outlive the Reader. _pos never passes the end,
// because each read calls need first.
class Reader {
public:
    explicit Reader(ByteView in) : _in(in) {}

    [[nodiscard]] bool atEnd() const { return _pos == _in.size(); }
    [[nodiscard]] std::size_t remaining() const { return _in.size() - _pos; }

    std::uint8_t byte()
    {
        need(1);
        return _in[_pos++];
    }
    template <class T>
    T raw()
    {
        need(sizeof(T));
        T v;
        // Copied rather than read through a cast pointer, since a number may start at an unaligned
        // position.
        std::memcpy(&v, _in.data() + _pos, sizeof(T));
        _pos += sizeof(T);
        return v;
    }
    std::size_t size()
    {
        const std::uint8_t b = byte();
        if (b < 254) {
            return b;
        }
        if (b == 254) {
            return raw<std::uint16_t>();
        }
        return raw<std::uint32_t>();
    }
    std::string string()
    {
        const std::size_t n = size();
        need(n);
        const auto* p = _in.data() + _pos;
        if (!value::isValidUtf8(std::string_view(reinterpret_cast<const char*>(p), n))) {
            throw CodecError("string is not valid UTF-8");
        }
        _pos += n;
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    Value value(int depth)
    {
        if (depth > kMaxDepth) {
            throw CodecError("message nested too deeply");
        }
        const std::uint8_t tag = byte();
        switch (tag) {
        case kNull:
            return nullptr;
        case kTrue:
            return true;
        case kFalse:
            return false;
        case kInt32:
            return raw<std::int32_t>();
        case kInt64:
            return raw<std::int64_t>();
        case kFloat64:
            return raw<double>();
        case kString:
            return string();
        case kBytes: {
            const std::size_t n = size();
            // Checked before the copy, so a false length cannot cause a large allocation or a read
            // past the end.
            need(n);
            Bytes b(_in.begin() + static_cast<std::ptrdiff_t>(_pos), _in.begin() + static_cast<std::ptrdiff_t>(_pos + n));
            _pos += n;
            return Value::binary(std::move(b));
        }
        case kList: {
            const std::size_t n = size();
            need(n); // every element takes at least one byte: no allocation on a lying count
            Value list = Value::array();
            for (std::size_t i = 0; i < n; ++i) {
                list.push_back(value(depth + 1));
            }
            return list;
        }
        case kMap: {
            const std::size_t n = size();
            need(n);
            Value map = Value::object();
            for (std::size_t i = 0; i < n; ++i) {
                if (byte() != kString) {
                    throw CodecError("map key is not a string");
                }
                std::string key = string();
                // Refused because the assignment below would otherwise silently replace the
                // earlier entry.
                if (map.contains(key)) {
                    throw CodecError("duplicate map key");
                }
                map[std::move(key)] = value(depth + 1);
            }
            return map;
        }
        default:
            throw CodecError("unknown type tag " + std::to_string(tag));
        }
    }
    void expectEnd() const
    {
        if (!atEnd()) {
            throw CodecError("trailing bytes after the message");
        }
    }

private:
    void need(std::size_t n) const
    {
        // Compared with what is left instead of adding n to _pos, a sum that could overflow for a
        // huge n.
        if (n > remaining()) {
            throw CodecError("message truncated");
        }
    }

    ByteView _in;
    std::size_t _pos = 0;
};

} // namespace

Bytes encode(const Value& value)
{
    Writer w;
    w.value(value, 0);
    return w.take();
}

Value decode(ByteView bytes)
{
    Reader r(bytes);
    Value v = r.value(0);
    // Exactly one value is allowed; an empty input already failed at the tag byte.
    r.expectEnd();
    return v;
}

Bytes encodeMethodCall(const MethodCall& call)
{
    Writer w;
    w.byte(kString);
    w.string(call.method);
    // The arguments follow the name directly, with no enclosing list or count; decodeMethodCall
    // depends on this order.
    w.value(call.arguments, 0);
    return w.take();
}

MethodCall decodeMethodCall(ByteView bytes)
{
    Reader r(bytes);
    if (r.byte() != kString) {
        throw CodecError("method call without a method name");
    }
    MethodCall call;
    call.method = r.string();
    call.arguments = r.value(0);
    r.expectEnd();
    return call;
}

Bytes encodeSuccess(const Value& result)
{
    Writer w;
    // The leading kind byte is 0 for success and 1 for an error, so even a null result gives two
    // bytes and stays distinct from the empty "not handled" reply.
    w.byte(0);
    w.value(result, 0);
    return w.take();
}

Bytes encodeError(const std::string& code, const std::string& message, const Value& details)
{
    Writer w;
    w.byte(1);
    w.byte(kString);
    w.string(code);
    w.byte(kString);
    w.string(message);
    w.value(details, 0);
    return w.take();
}

Envelope decodeEnvelope(ByteView bytes)
{
    Reader r(bytes);
    Envelope e;
    const std::uint8_t kind = r.byte();
    if (kind == 0) {
        e.result = r.value(0);
    } else if (kind == 1) {
        e.success = false;
        Value code = r.value(0);
        Value message = r.value(0);
        // The code must be a string, but a null message is accepted and becomes an empty one.
        if (!code.is_string() || !(message.is_string() || message.is_null())) {
            throw CodecError("malformed error reply");
        }
        e.code = code.get<std::string>();
        e.message = message.is_string() ? message.get<std::string>() : std::string();
        // Details are required in the bytes even when there are none: encodeError then writes a
        // null, and a reply ending before it is reported as truncated.
        e.details = r.value(0);
    } else {
        throw CodecError("unknown reply kind");
    }
    r.expectEnd();
    return e;
}

Value bytesValue(ByteView bytes)
{
    return Value::binary(Bytes(bytes.begin(), bytes.end()));
}

const Bytes* asBytes(const Value& v)
{
    // The pointer refers into v, so it is valid only while v lives and keeps its content;
    // bytesValue, in contrast, copies.
    return v.is_binary() ? &static_cast<const Bytes&>(v.get_binary()) : nullptr;
}

} // namespace lumro::codec
