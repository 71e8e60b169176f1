/*
 * Computes the keyed hash behind the object index. The text is absorbed in 8-byte words, one round
 * each, then a last word with the tail and length, and three closing rounds mix the state.
 */
#include "common/indexed_object.h"

#include <random>

namespace lumro::indexed_object {

namespace {

struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

const SipKey& secretKey()
{
    // Drawn once, on first use, and fixed for the process; hashes differ between runs, so they
    // must not be stored.
    static const SipKey key = [] {
        std::random_device device;
        const auto draw = [&device] { return (std::uint64_t{device()} << 32) ^ device(); };
        return SipKey{draw(), draw()};
    }();
    return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t littleEndian(const unsigned char* p, std::size_t n)
{
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out |= std::uint64_t{p[i]} << (8 * i);
    }
    return out;
}

} // namespace

std::uint64_t keyedHash(std::string_view text) noexcept
{
    const SipKey& key = secretKey();
    SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
        key.k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole = text.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        s.absorb(littleEndian(bytes + i, 8));
    }
    // The tail has at most 7 bytes, which leaves the top byte free for the length. For 19 bytes,
    // whole is 16 and this word holds 3 bytes of text and 19 on top.
    s.absorb(littleEndian(bytes + whole, text.size() - whole) | (std::uint64_t{text.size() & 0xff} << 56));
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace lumro::indexed_object
