// E-mail and password accounts: argon2id password hashes, signed ID tokens that expire after
// an hour, revocable refresh tokens, password-reset codes and the per-account document id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/password_hasher.h"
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

// What a sign-in checks its password against: the account's hash, or for an unknown address
// a hash of nothing, so that both take the same time.
struct SignInCheck {
    std::string email;
    std::string peer; // the address the attempt comes from
    std::optional<Account> account;
    std::string hash;
};

class AccountService;

// One admitted sign-in attempt for an e-mail address from a peer address; it ends when the
// ticket goes.
class SignInTicket {
public:
    SignInTicket(AccountService& accounts, std::string email, std::string peer, std::int64_t waitMs);
    SignInTicket(SignInTicket&& other) noexcept;
    SignInTicket& operator=(SignInTicket&&) = delete;
    ~SignInTicket();
    // How long the attempt waits before its password is checked.
    [[nodiscard]] std::int64_t waitMs() const { return _waitMs; }

private:
    AccountService* _accounts;
    std::string _email;
    std::string _peer;
    std::int64_t _waitMs;
};

class AccountService {
public:
    static constexpr std::int64_t idTokenLifetime = 3600; // seconds
    // Attempts for one account from one peer address that may be under way at once.
    static constexpr int maxConcurrentSignIns = 3;

    AccountService(Database& db, TokenSigner signer, std::function<std::int64_t()> nowMs, PasswordCost cost,
        std::string projectId);

    // The whole operations, hashing on the calling thread.
    Session signUp(const std::string& email, const std::string& password);
    Session signIn(const std::string& email, const std::string& password, const std::string& peer = {});
    // The same in steps, so that the hashing between them can run elsewhere:
    // signUp is completeSignUp(prepareSignUp(e, p), hash of p); signIn is
    // completeSignIn(c, hash c.hash matches p) with c = prepareSignIn(e, p).
    // prepareSignUp checks the address and password and gives the normal address.
    std::string prepareSignUp(const std::string& email, const std::string& password);
    Session completeSignUp(const std::string& email, const std::string& passwordHash);
    SignInCheck prepareSignIn(const std::string& email, const std::string& password, const std::string& peer = {});
    Session completeSignIn(const SignInCheck& check, bool matches);
    Session refresh(const std::string& refreshToken);
    [[nodiscard]] Account lookup(const std::string& idToken);

    // The caller of a valid, unexpired, unrevoked ID token; throws AuthError otherwise
    // ("INVALID_ID_TOKEN", "TOKEN_EXPIRED", "USER_NOT_FOUND").
    [[nodiscard]] Caller verifyIdToken(const std::string& idToken);

    // A reset code for a known address, nullopt for an unknown one.
    std::optional<std::string> createPasswordResetCode(const std::string& email);
    // Checks the code; with a new password also sets it, ends every reset code of the account
    // and revokes every refresh token and every ID token issued so far. Returns the account's
    // e-mail. In steps: checkResetCode, checkPassword, then completeReset with the new hash.
    std::string resetPassword(const std::string& code, const std::optional<std::string>& newPassword);
    std::string checkResetCode(const std::string& code);
    std::string completeReset(const std::string& code, const std::string& passwordHash);
    static void checkPassword(const std::string& password);
    void revokeTokens(const std::string& uid);

    // Told the user id of every account whose tokens are revoked, after the revocation.
    int addRevocationObserver(std::function<void(const std::string& uid)> observer);
    void removeRevocationObserver(int id);

    // The id under which the account's documents live; made on first request and kept.
    std::string userDocId(const std::string& uid);
    // Whether docId is the account's own id or its assigned document id.
    [[nodiscard]] bool ownsUserDocument(const Caller& caller, const std::string& docId);

    // Failed sign-ins count per account and peer address (the client's network address), so
    // that wrong passwords sent from some addresses never hold back another address.
    // Milliseconds until passwords for this account from this peer are checked again: after
    // the third failure in a row 1 s, then 2, 4, ... up to 30 s after each failed step.
    [[nodiscard]] std::int64_t signInDelayMs(const std::string& email, const std::string& peer = {});
    // Admits an attempt for this account from this peer; its ticket tells how long it waits.
    // Attempts sent side by side share that wait rather than queue one after another, and at
    // most maxConcurrentSignIns of them may be under way: another is refused at once with
    // "TOO_MANY_ATTEMPTS_TRY_LATER". So a correct password waits one step at the most, and
    // not at all from a peer without failures.
    [[nodiscard]] SignInTicket admitSignInAttempt(const std::string& email, const std::string& peer = {});

private:
    friend class SignInTicket;

    std::optional<Account> findByEmail(const std::string& email, std::string* hash);
    std::optional<Account> findByUid(const std::string& uid);
    Session openSession(const Account& account);
    std::string idTokenFor(const Account& account);
    std::string hashPassword(const std::string& password) const;
    using AttemptKey = std::pair<std::string, std::string>; // e-mail, peer
    void noteFailure(const AttemptKey& key);
    void noteSuccess(const AttemptKey& key);
    void forgetFailures(const std::string& email);
    void endSignInAttempt(const AttemptKey& key);
    void markRevoked(const std::string& uid);
    void tellRevoked(const std::string& uid);

    // Failed sign-ins of one account from one peer in a row. Each failure that comes once the checks are
    // open again (or is the third) is a step: the checks open again after 1 s, 2, 4, ... 30 s.
    struct Failures {
        int count = 0;
        std::int64_t lastMs = 0;
        int steps = 0;
        std::int64_t opensAtMs = 0;
        int underWay = 0;
    };

    Database& _db;
    TokenSigner _signer;
    std::function<std::int64_t()> _nowMs;
    PasswordCost _cost;
    std::string _projectId;
    std::string _dummyHash;
    std::map<AttemptKey, Failures> _failures;
    std::map<int, std::function<void(const std::string&)>> _revocationObservers;
    int _nextObserver = 1;
};

[[nodiscard]] std::string normalizeEmail(const std::string& email);
[[nodiscard]] bool isPlausibleEmail(const std::string& email);
// The normalised address; throws AuthError "MISSING_EMAIL" or "INVALID_EMAIL".
[[nodiscard]] std::string checkedEmail(const std::string& rawEmail);

} // namespace lumro::backend
