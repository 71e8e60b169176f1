// Signed ID tokens: compact JWTs (HS256) over a 32-byte secret that never leaves the data
// folder and is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/value.h"

namespace lumro::backend {

class TokenSigner {
public:
    static constexpr std::size_t secretSize = 32;

    // A random secret held only in memory (tests, in-memory databases).
    TokenSigner();
    explicit TokenSigner(std::string secret);

    // Reads the secret from file, or makes one on first start and writes it readable by its
    // owner only. Throws std::runtime_error when the file cannot be read or written, or when
    // it is readable by others.
    static TokenSigner fromFile(const std::string& path);

    [[nodiscard]] std::string sign(const Value& claims) const;
    // The claims when the signature is right and the header says HS256; nullopt otherwise.
    // Expiry is for the caller to check.
    [[nodiscard]] std::optional<Value> verify(const std::string& token) const;

private:
    std::string _secret;
};

[[nodiscard]] std::string base64UrlEncode(std::string_view bytes);
[[nodiscard]] std::optional<std::string> base64UrlDecode(std::string_view text);
// Random bytes as URL-safe text.
[[nodiscard]] std::string randomToken(std::size_t bytes);
// SHA-256 as lower-case hex (for storing tokens and codes without their clear text).
[[nodiscard]] std::string sha256Hex(std::string_view text);

} // namespace lumro::backend
