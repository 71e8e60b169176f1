/*
 * Issues and checks HS256 JSON Web Tokens with one secret, and offers the base64url, random token
 * and hash helpers around them. The secret comes from memory or from a file that fromFile()
 * creates on first use, so tokens stay valid over restarts. sign() and verify() compute the MAC
 * over the same encoded "header.payload" text, and claims are handed out only after that MAC has
 * matched.
 */
#include "backend/token_signer.h"

#include <stdexcept>

#include <QFile>
#include <QFileDevice>

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

namespace lumro::backend {

std::string base64UrlEncode(std::string_view bytes)
{
    // The length counts a closing zero byte, which the resize below cuts off: 32 bytes need 44,
    // and 43 characters remain.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text)
{
    // Decoded data is never longer than its text, as four characters carry three bytes.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
            &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING)
            != 0
        || end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The argument counts random bytes, not characters: 16 bytes give a token of 22 characters.
std::string randomToken(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return base64UrlEncode(raw);
}

std::string sha256Hex(std::string_view text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Two digits for each byte and one place for the closing zero that sodium_bin2hex writes.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

TokenSigner::TokenSigner() : _secret(secretSize, '\0')
{
    randombytes_buf(_secret.data(), _secret.size());
}

TokenSigner::TokenSigner(std::string secret) : _secret(std::move(secret))
{
    // Also catches a secret file that was cut short or had a line break added.
    if (_secret.size() != secretSize) {
        throw std::runtime_error("signing secret has the wrong size");
    }
}

TokenSigner TokenSigner::fromFile(const std::string& path)
{
    const QString name = QString::fromStdString(path);
    QFile file(name);
    if (file.exists()) {
        const auto perms = file.permissions();
        if (perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther)) {
            throw std::runtime_error(
                "the signing secret file is accessible to other users; allow only its owner (chmod 600)");
        }
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read the signing secret file");
        }
        const QByteArray bytes = file.readAll();
        return TokenSigner(bytes.toStdString());
    }
    TokenSigner fresh;
    // Created readable by its owner only before any byte is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create the signing secret file");
    }
    const auto written = ::write(fd, fresh._secret.data(), fresh._secret.size());
    // Synced before first use, since losing the secret in a crash would make the tokens signed
    // with it worthless.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // A partial file is removed, or the next start would find it and fail on its size.
    if (written != static_cast<ssize_t>(fresh._secret.size()) || !synced) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write the signing secret file");
    }
    return fresh;
}

std::string TokenSigner::sign(const Value& claims) const
{
    static const std::string header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    // The MAC covers the encoded text, not the JSON itself.
    const std::string input = header + "." + base64UrlEncode(claims.dump());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(_secret.data()), _secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    crypto_auth_hmacsha256_final(&state, mac);
    return input + "." + base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

// Gives the claims, or nullopt for a malformed or wrongly signed token. No claim is examined here,
// not even an expiry time; that is up to the caller.
std::optional<Value> TokenSigner::verify(const std::string& token) const
{
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    // Exactly two dots are required. In "a.b.c" they are at 1 and 3, which cuts out "a", "b" and
    // "c".
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
        return std::nullopt;
    }
    const auto header = base64UrlDecode(std::string_view(token).substr(0, first));
    const auto payload = base64UrlDecode(std::string_view(token).substr(first + 1, second - first - 1));
    const auto mac = base64UrlDecode(std::string_view(token).substr(second + 1));
    // The size matters because crypto_verify_32 reads 32 bytes whatever the string holds.
    if (!header || !payload || !mac || mac->size() != crypto_auth_hmacsha256_BYTES) {
        return std::nullopt;
    }
    // The token may not choose its own algorithm: "none" or anything else but HS256 is refused.
    const auto headerJson = value::parse(*header);
    if (!headerJson || !headerJson->is_object() || value::find(*headerJson, "alg") == nullptr
        || (*headerJson)["alg"] != "HS256") {
        return std::nullopt;
    }
    // Uses the text as received; encoding the parsed JSON again could change spacing or key order
    // and so the MAC.
    const std::string input = token.substr(0, second);
    crypto_auth_hmacsha256_state state;
    unsigned char expected[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(_secret.data()), _secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    crypto_auth_hmacsha256_final(&state, expected);
    // Compares in constant time, so timing does not tell how many leading bytes were right.
    if (crypto_verify_32(expected, reinterpret_cast<const unsigned char*>(mac->data())) != 0) {
        return std::nullopt;
    }
    auto claims = value::parse(*payload);
    if (!claims || !claims->is_object()) {
        return std::nullopt;
    }
    return claims;
}

} // namespace lumro::backend
