// E-mail and password accounts: argon2id password hashes, signed ID tokens that expire after
// an hour, revocable refresh tokens, password-reset codes and the per-account document id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/token_signer.h"

namespace lumro::backend {

class Database;

// A refusal in the authentication protocol's own words ("EMAIL_EXISTS", ...).
class AuthError : public std::runtime_error {
public:
    explicit AuthError(const std::string& protocolMessage, int status = 400)
        : std::runtime_error(protocolMessage), _status(status)
    {
    }
    [[nodiscard]] int status() const { return _status; }

private:
    int _status;
};

struct Account {
    std::string uid;
    std::string email;
    std::string displayName;
    std::int64_t createdAtMs = 0;
    std::int64_t lastLoginAtMs = 0;
    std::int64_t passwordUpdatedAtMs = 0;
    std::int64_t tokenGeneration = 0; // raised on revocation; older ID tokens are refused
};

struct Session {
    Account account;
    std::string idToken;
    std::string refreshToken;
};

// The verified sender of a request.
struct Caller {
    std::string uid;
    std::string email;
    std::int64_t expiresAt = 0; // the ID token's expiry, seconds since the epoch
};

struct PasswordCost {
    unsigned long long ops;
    std::size_t memory;
    static PasswordCost interactive();
    static PasswordCost minimal(); // tests only
};

class AccountService {
public:
    static constexpr std::int64_t idTokenLifetime = 3600; // seconds

    AccountService(Database& db, TokenSigner signer, std::function<std::int64_t()> nowMs, PasswordCost cost,
                   std::string projectId);

    Session signUp(const std::string& email, const std::string& password);
    Session signIn(const std::string& email, const std::string& password);
    Session refresh(const std::string& refreshToken);
    [[nodiscard]] Account lookup(const std::string& idToken);

    // The caller of a valid, unexpired, unrevoked ID token; throws AuthError otherwise
    // ("INVALID_ID_TOKEN", "TOKEN_EXPIRED", "USER_NOT_FOUND").
    [[nodiscard]] Caller verifyIdToken(const std::string& idToken);

    // A reset code for a known address, nullopt for an unknown one.
    std::optional<std::string> createPasswordResetCode(const std::string& email);
    // Checks the code; with a new password also sets it, revokes every refresh token and
    // every ID token issued so far. Returns the account's e-mail.
    std::string resetPassword(const std::string& code, const std::optional<std::string>& newPassword);
    void revokeTokens(const std::string& uid);

    // The id under which the account's documents live; made on first request and kept.
    std::string userDocId(const std::string& uid);
    // Whether docId is the account's own id or its assigned document id.
    [[nodiscard]] bool ownsUserDocument(const Caller& caller, const std::string& docId);

    // Milliseconds a sign-in for this address waits: repeated failures are slowed down.
    [[nodiscard]] std::int64_t signInDelayMs(const std::string& email);
    // Books the next attempt for this address and returns how long it must wait; attempts
    // sent side by side queue up one delay after another instead of sharing one wait.
    std::int64_t reserveSignInAttempt(const std::string& email);

private:
    std::optional<Account> findByEmail(const std::string& email, std::string* hash);
    std::optional<Account> findByUid(const std::string& uid);
    Session openSession(const Account& account);
    std::string idTokenFor(const Account& account);
    std::string hashPassword(const std::string& password) const;
    void noteFailure(const std::string& email);
    static void checkPassword(const std::string& password);

    struct Failures {
        int count = 0;
        std::int64_t lastMs = 0;
        std::int64_t nextAttemptMs = 0;
    };

    Database& _db;
    TokenSigner _signer;
    std::function<std::int64_t()> _nowMs;
    PasswordCost _cost;
    std::string _projectId;
    std::string _dummyHash;
    std::map<std::string, Failures> _failures;
};

[[nodiscard]] std::string normalizeEmail(const std::string& email);
[[nodiscard]] bool isPlausibleEmail(const std::string& email);
// The normalised address; throws AuthError "MISSING_EMAIL" or "INVALID_EMAIL".
[[nodiscard]] std::string checkedEmail(const std::string& rawEmail);

} // namespace lumro::backend
