/*
 * Checks the message codec from both sides: values, method calls and reply envelopes must survive
 * encoding and decoding, and malformed bytes must be refused with CodecError. One sample value
 * gathers the awkward cases and serves both as the round-trip subject and as a seed for the fuzz
 * loop. The exact byte and length expectations pin the wire form, so a changed tag or size layout
 * shows up even when encoder and decoder still agree with each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/message_codec.h"

using namespace lumro;
using namespace lumro::codec;

namespace {

Value sample()
{
    Value v = Value::object();
    v["null"] = nullptr;
    v["yes"] = true;
    v["no"] = false;
    v["small"] = -7;
    v["big"] = std::int64_t{1} << 40;
    v["min"] = std::numeric_limits<std::int64_t>::min();
    v["pi"] = 3.25;
    v["whole"] = 3.0;
    // Holds a two-byte and a four-byte UTF-8 sequence, so the decoder's UTF-8 check also meets
    // valid multi-byte text.
    v["text"] = "h\xC3\xA9llo \xF0\x9F\x8E\xB2";
    v["long"] = std::string(70000, 'x'); // needs the 32-bit size form
    v["bytes"] = Value::binary({0, 1, 254, 255});
    v["list"] = Value::array({1, "two", Value::array({3.5}), Value::object()});
    // Inserted as b, then a, so a codec that sorted its keys would fail the begin().key() check.
    v["z"] = Value::object({{"b", 1}, {"a", 2}});
    return v;
}

} // namespace

TEST(MessageCodec, RoundTripsEveryTypeKeepingKeyOrderAndWholeVersusFraction)
{
    const Value v = sample();
    const Value back = decode(encode(v));
    EXPECT_EQ(back, v);
    EXPECT_TRUE(back["whole"].is_number_float());
    EXPECT_TRUE(back["small"].is_number_integer());
    EXPECT_EQ(back["z"].begin().key(), "b");
    ASSERT_NE(asBytes(back["bytes"]), nullptr);
    EXPECT_EQ(*asBytes(back["bytes"]), (Bytes{0, 1, 254, 255}));

    const Bytes call = encodeMethodCall({"play", v});
    const MethodCall decoded = decodeMethodCall(call);
    EXPECT_EQ(decoded.method, "play");
    EXPECT_EQ(decoded.arguments, v);

    const Envelope ok = decodeEnvelope(encodeSuccess(42));
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.result, 42);
    const Envelope err = decodeEnvelope(encodeError("zstd_error", "bad frame", Value::object({{"at", 3}})));
    EXPECT_FALSE(err.success);
    EXPECT_EQ(err.code, "zstd_error");
    EXPECT_EQ(err.message, "bad frame");
    EXPECT_EQ(err.details["at"], 3);
}

TEST(MessageCodec, UsesTheSmallestIntegerAndSizeForms)
{
    EXPECT_EQ(encode(5), (Bytes{3, 5, 0, 0, 0}));
    EXPECT_EQ(encode(std::int64_t{1} << 32).size(), 9u);
    // 253 is the last length with a one-byte size, so tag and size take 2 bytes. At 254 the header
    // grows to 4: a tag, a marker byte and a 16-bit size.
    EXPECT_EQ(encode(std::string(253, 'a')).size(), 2u + 253);
    EXPECT_EQ(encode(std::string(254, 'a')).size(), 4u + 254);
    EXPECT_THROW((void)encode(std::numeric_limits<std::uint64_t>::max()), CodecError);
}

TEST(MessageCodec, RejectsMalformedInput)
{
    // The lying list count claims 0x7FFFFFFF elements with a single byte behind it, so a decoder
    // must not reserve room on the count's word.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"unknown tag", {99}},
        {"truncated int32", {3, 1, 2}},
        {"truncated float", {6, 0, 0, 0}},
        {"string longer than the message", {7, 5, 'a'}},
        {"size form cut short", {7, 254, 1}},
        {"lying list count", {12, 255, 0xFF, 0xFF, 0xFF, 0x7F, 0}},
        {"map with an integer key", {13, 1, 3, 1, 0, 0, 0, 0}},
        {"duplicate map key", {13, 2, 7, 1, 'a', 0, 7, 1, 'a', 0}},
        {"invalid UTF-8", {7, 2, 0xC3, 0x28}},
        {"overlong UTF-8", {7, 2, 0xC0, 0x80}},
        {"UTF-16 surrogate in UTF-8", {7, 3, 0xED, 0xA0, 0x80}},
        {"trailing bytes", {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW((void)decode(c.bytes), CodecError) << c.what;
    }
    Bytes nested;
    // Builds kMaxDepth + 2 lists, each announcing one element, around one last value, so depth is
    // the only thing wrong with the message.
    for (int i = 0; i < kMaxDepth + 2; ++i) {
        nested.push_back(12);
        nested.push_back(1);
    }
    nested.push_back(0);
    EXPECT_THROW((void)decode(nested), CodecError) << "nesting";
    EXPECT_THROW((void)decodeMethodCall(Bytes{3, 0, 0, 0, 0, 0}), CodecError) << "call without a name";
    EXPECT_THROW((void)decodeEnvelope(Bytes{2, 0}), CodecError) << "unknown reply kind";
    EXPECT_THROW((void)decodeEnvelope(Bytes{1, 3, 1, 0, 0, 0, 0, 0}), CodecError) << "error code not a string";
}

// Random, truncated and bit-flipped versions of valid messages: every one either decodes or
// throws CodecError; nothing crashes, hangs or allocates beyond the input's size.
TEST(MessageCodec, SurvivesFuzzedInput)
{
    // The fixed seed gives the same inputs on each run, so a failing round can be repeated.
    std::mt19937 rng(20261216);
    const Bytes seeds[] = {
        encode(sample()),
        encodeMethodCall({"setSource", Value::object({{"playerId", "music"}, {"location", "a.ogg"}})}),
        encodeError("code", "message", Value::array({1, 2.5, nullptr})),
    };
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes input;
        switch (round % 4) {
        case 0: { // pure noise, biased towards valid tags
            input.resize(rng() % 64);
            for (auto& b : input) {
                b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 14 : rng());
            }
            break;
        }
        case 1: { // truncation
            const Bytes& s = seeds[rng() % std::size(seeds)];
            input.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(rng() % s.size()));
            break;
        }
        default: { // flipped bytes
            input = seeds[rng() % std::size(seeds)];
            // The bound is drawn anew on each pass: k = 0 always runs and k = 4 never does, so one
            // to four bytes are overwritten.
            for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
                input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
            }
            break;
        }
        }
        // The unary plus turns each lambda into a plain function pointer; without it the three
        // would have different types and could not share one list.
        for (auto fn : {+[](ByteView b) { (void)decode(b); }, +[](ByteView b) { (void)decodeMethodCall(b); },
                 +[](ByteView b) { (void)decodeEnvelope(b); }}) {
            try {
                fn(input);
                ++decoded;
            } catch (const CodecError&) {
            }
        }
    }
    EXPECT_GT(decoded, 0); // some mutations stay valid: the loop did reach the decoders' far ends
}
