/*
 * Keeps accounts, refresh tokens and reset codes in three database tables, and turns a password or
 * token into a Session or Caller. Sign-up, sign-in and reset each split into a database step
 * before the hashing and a completing step after it, which allows for changes made in between.
 * Revocation marks the refresh tokens and raises the account's generation, which ID tokens carry
 * and verifyIdToken compares. Failed sign-ins are counted in memory per address and peer;
 * admitSignInAttempt reports a wait, which the caller has to keep before the password is checked.
 */
#include "backend/account_service.h"

#include <algorithm>
#include <utility>

#include <sodium.h>

#include "backend/document_store.h"
#include "backend/sqlite_db.h"

namespace lumro::backend {

namespace {

// Measured from the latest failure, so each new failure starts the fifteen minutes again.
constexpr std::int64_t failureWindowMs = 15 * 60 * 1000;
constexpr std::int64_t resetCodeLifetimeMs = 60 * 60 * 1000;
// At this many entries noteFailure sweeps out stale ones before it records the next failure; new
// keys are not refused.
constexpr std::size_t maxTrackedAddresses = 10000;
constexpr int failuresBeforeSlowDown = 3;
constexpr std::int64_t firstDelayMs = 1000;
constexpr std::int64_t maxDelayMs = 30000;

std::string randomUid()
{
    return autoId() + autoId().substr(0, 8);
}

} // namespace

// Lookups compare the address as stored, so every address has to pass through here before it
// reaches the table or the failure map. Normalising twice changes nothing.
std::string normalizeEmail(const std::string& email)
{
    std::string out = email;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isPlausibleEmail(const std::string& email)
{
    const auto at = email.find('@');
    if (at == std::string::npos || at == 0 || at != email.rfind('@') || email.size() > 254) {
        return false;
    }
    const auto dot = email.find('.', at + 2);
    if (dot == std::string::npos || dot + 1 >= email.size()) {
        return false;
    }
    return std::none_of(email.begin(), email.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

AccountService::AccountService(Database& db, TokenSigner signer, std::function<std::int64_t()> nowMs, PasswordCost cost,
    std::string projectId)
    : _db(db), _signer(std::move(signer)), _nowMs(std::move(nowMs)), _cost(cost), _projectId(std::move(projectId))
{
    // sodium_init gives 1 when the library was already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    // Comes first because the other two tables refer to it. The defaults for display_name and
    // token_generation match the values completeSignUp puts into its Account without reading the
    // row back.
    _db.exec("CREATE TABLE IF NOT EXISTS accounts ("
             " uid TEXT PRIMARY KEY,"
             " email TEXT NOT NULL UNIQUE,"
             " password_hash TEXT NOT NULL,"
             " display_name TEXT NOT NULL DEFAULT '',"
             " created_ms INTEGER NOT NULL,"
             " last_login_ms INTEGER NOT NULL,"
             " password_updated_ms INTEGER NOT NULL,"
             " token_generation INTEGER NOT NULL DEFAULT 0,"
             " user_doc_id TEXT UNIQUE)");
    _db.exec("CREATE TABLE IF NOT EXISTS refresh_tokens ("
             " token_hash TEXT PRIMARY KEY,"
             " uid TEXT NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
             " created_ms INTEGER NOT NULL,"
             " revoked INTEGER NOT NULL DEFAULT 0)");
    _db.exec("CREATE TABLE IF NOT EXISTS reset_codes ("
             " code_hash TEXT PRIMARY KEY,"
             " uid TEXT NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
             " expires_ms INTEGER NOT NULL,"
             " used INTEGER NOT NULL DEFAULT 0)");
    // Checked for unknown addresses, so that they take as long as known ones.
    _dummyHash = hashPassword(randomToken(16));
}

std::string AccountService::hashPassword(const std::string& password) const
{
    std::string hash = PasswordHasher::hashNow(password, _cost);
    if (hash.empty()) {
        throw std::runtime_error("out of memory while hashing a password");
    }
    return hash;
}

// Lengths are counted in bytes, not characters, so three two-byte characters reach the minimum of
// six. Called before hashing, so that a refused password costs no hash.
void AccountService::checkPassword(const std::string& password)
{
    if (password.empty()) {
        throw AuthError("MISSING_PASSWORD");
    }
    if (password.size() < 6) {
        throw AuthError("WEAK_PASSWORD : Password should be at least 6 characters");
    }
    if (password.size() > PasswordHasher::maxPasswordBytes) {
        throw AuthError("INVALID_PASSWORD");
    }
}

// Expects a normalised address. The hash is selected last so that columns 0 to 6 line up with
// those in findByUid; without a matching row, *hash is left as it was.
std::optional<Account> AccountService::findByEmail(const std::string& email, std::string* hash)
{
    auto s = _db.prepare("SELECT uid, email, display_name, created_ms, last_login_ms, password_updated_ms, token_generation,"
                         " password_hash FROM accounts WHERE email = ?");
    s.bind(1, email);
    if (!s.step()) {
        return std::nullopt;
    }
    if (hash) {
        *hash = s.text(7);
    }
    return Account{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5), s.integer(6)};
}

std::optional<Account> AccountService::findByUid(const std::string& uid)
{
    auto s = _db.prepare("SELECT uid, email, display_name, created_ms, last_login_ms, password_updated_ms, token_generation"
                         " FROM accounts WHERE uid = ?");
    s.bind(1, uid);
    if (!s.step()) {
        return std::nullopt;
    }
    return Account{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5), s.integer(6)};
}

// The clock runs in milliseconds and the claims in seconds: at 5,000,900 ms, iat is 5000 and exp
// 8600. auth_time is the account's last login, so a token made by refresh does not pass for a new
// login. The gen claim ties the token to the generation in the given Account, which must therefore
// be current.
std::string AccountService::idTokenFor(const Account& account)
{
    const std::int64_t now = _nowMs() / 1000;
    return _signer.sign(Value{{"iss", "lumro-backend"}, {"aud", _projectId}, {"auth_time", account.lastLoginAtMs / 1000},
        {"user_id", account.uid}, {"sub", account.uid}, {"iat", now}, {"exp", now + idTokenLifetime},
        {"email", account.email}, {"email_verified", false}, {"gen", account.tokenGeneration}});
}

// The table receives just the hash of the refresh token; the token itself exists only in the
// returned Session and cannot be read back later.
Session AccountService::openSession(const Account& account)
{
    Session session{account, idTokenFor(account), randomToken(32)};
    auto s = _db.prepare("INSERT INTO refresh_tokens(token_hash, uid, created_ms) VALUES(?, ?, ?)");
    s.bind(1, sha256Hex(session.refreshToken)).bind(2, account.uid).bind(3, _nowMs()).run();
    return session;
}

std::string checkedEmail(const std::string& rawEmail)
{
    const std::string email = normalizeEmail(rawEmail);
    if (email.empty()) {
        throw AuthError("MISSING_EMAIL");
    }
    if (!isPlausibleEmail(email)) {
        throw AuthError("INVALID_EMAIL");
    }
    return email;
}

Session AccountService::signUp(const std::string& rawEmail, const std::string& password)
{
    const std::string email = prepareSignUp(rawEmail, password);
    return completeSignUp(email, hashPassword(password));
}

std::string AccountService::prepareSignUp(const std::string& rawEmail, const std::string& password)
{
    const std::string email = checkedEmail(rawEmail);
    checkPassword(password);
    // An early answer that spares the hashing. The address can still be taken before
    // completeSignUp inserts it, so the unique index has the last word.
    if (findByEmail(email, nullptr)) {
        throw AuthError("EMAIL_EXISTS");
    }
    return email;
}

Session AccountService::completeSignUp(const std::string& email, const std::string& passwordHash)
{
    // An empty hash is how the hasher reports failure; it must not be stored as a password.
    if (passwordHash.empty()) {
        throw std::runtime_error("out of memory while hashing a password");
    }
    const std::int64_t now = _nowMs();
    Account account{randomUid(), email, "", now, now, now, 0};
    auto s = _db.prepare("INSERT INTO accounts(uid, email, password_hash, created_ms, last_login_ms,"
                         " password_updated_ms) VALUES(?, ?, ?, ?, ?, ?)");
    s.bind(1, account.uid).bind(2, email).bind(3, passwordHash).bind(4, now).bind(5, now).bind(6, now);
    try {
        s.run();
    } catch (const DatabaseError&) {
        // Two sign-ups of one address racing: the unique index decides.
        if (findByEmail(email, nullptr)) {
            throw AuthError("EMAIL_EXISTS");
        }
        // The address is still free, so the insert failed for another reason, which the caller
        // gets unchanged.
        throw;
    }
    return openSession(account);
}

Session AccountService::signIn(const std::string& rawEmail, const std::string& password, const std::string& peer)
{
    const SignInCheck check = prepareSignIn(rawEmail, password, peer);
    return completeSignIn(check, PasswordHasher::matchesNow(check.hash, password));
}

SignInCheck AccountService::prepareSignIn(const std::string& rawEmail, const std::string& password, const std::string& peer)
{
    SignInCheck check;
    check.email = checkedEmail(rawEmail);
    check.peer = peer;
    if (password.empty()) {
        throw AuthError("MISSING_PASSWORD");
    }
    // Account and hash come from one row, so they belong together. For an unknown address the
    // account stays empty, and completeSignIn refuses on that even if the dummy hash were to
    // match.
    check.account = findByEmail(check.email, &check.hash);
    if (!check.account) {
        check.hash = _dummyHash;
    }
    return check;
}

Session AccountService::completeSignIn(const SignInCheck& check, bool matches)
{
    // The password may have changed while it was checked: only the hash checked counts.
    std::string hash;
    // Reads the row again. If a reset stored a new hash after prepareSignIn, the old password may
    // still have matched check.hash, but the two hashes now differ and the sign-in is refused. An
    // address unknown at the first step stays refused, even if it was registered meanwhile.
    auto account = check.account ? findByEmail(check.email, &hash) : std::nullopt;
    if (!account || !matches || hash != check.hash) {
        noteFailure({check.email, check.peer});
        throw AuthError("INVALID_LOGIN_CREDENTIALS");
    }
    noteSuccess({check.email, check.peer});
    // Set before openSession, so that the new ID token's auth_time is this login and not the
    // previous one.
    account->lastLoginAtMs = _nowMs();
    auto s = _db.prepare("UPDATE accounts SET last_login_ms = ? WHERE uid = ?");
    s.bind(1, account->lastLoginAtMs).bind(2, account->uid).run();
    return openSession(*account);
}

// Issues a new ID token and hands back the same refresh token, which stays usable until it is
// revoked. The account is read afresh, so the ID token carries the current generation and e-mail.
Session AccountService::refresh(const std::string& refreshToken)
{
    if (refreshToken.empty()) {
        throw AuthError("MISSING_REFRESH_TOKEN");
    }
    auto s = _db.prepare("SELECT uid, revoked FROM refresh_tokens WHERE token_hash = ?");
    s.bind(1, sha256Hex(refreshToken));
    if (!s.step() || s.integer(1) != 0) {
        throw AuthError("INVALID_REFRESH_TOKEN");
    }
    auto account = findByUid(s.text(0));
    if (!account) {
        throw AuthError("USER_NOT_FOUND");
    }
    return Session{*account, idTokenFor(*account), refreshToken};
}

Caller AccountService::verifyIdToken(const std::string& idToken)
{
    const auto claims = _signer.verify(idToken);
    if (!claims) {
        throw AuthError("INVALID_ID_TOKEN");
    }
    const auto exp = value::asWhole(claims->value("exp", Value()));
    const auto iat = value::asWhole(claims->value("iat", Value()));
    const auto uid = value::asString(claims->value("user_id", Value()));
    const auto generation = value::asWhole(claims->value("gen", Value()));
    // iat has to be present but is not compared with the clock. A token signed for another project
    // fails on aud.
    if (!exp || !iat || !uid || !generation || claims->value("aud", Value()) != _projectId) {
        throw AuthError("INVALID_ID_TOKEN");
    }
    const std::int64_t now = _nowMs() / 1000;
    // The second named by exp is already too late: with exp 8600 a token passes at 8599 and fails
    // at 8600.
    if (*exp <= now) {
        throw AuthError("TOKEN_EXPIRED");
    }
    auto account = findByUid(*uid);
    if (!account) {
        throw AuthError("USER_NOT_FOUND");
    }
    // Each revocation raises the stored generation, so after the first one a token with gen 0
    // meets 1 and counts as expired, however much of its hour is left.
    if (*generation != account->tokenGeneration) {
        throw AuthError("TOKEN_EXPIRED");
    }
    return Caller{account->uid, account->email, *exp};
}

Account AccountService::lookup(const std::string& idToken)
{
    const Caller caller = verifyIdToken(idToken);
    // Dereferenced without a check because verifyIdToken has just found this row; nothing may
    // delete the account between the two reads.
    return *findByUid(caller.uid);
}

// Stores the hash and returns the code itself, which cannot be recovered afterwards. Earlier codes
// of the account stay valid until they expire or one of them is used.
std::optional<std::string> AccountService::createPasswordResetCode(const std::string& rawEmail)
{
    const auto account = findByEmail(normalizeEmail(rawEmail), nullptr);
    if (!account) {
        return std::nullopt;
    }
    std::string code = randomToken(24);
    auto s = _db.prepare("INSERT INTO reset_codes(code_hash, uid, expires_ms) VALUES(?, ?, ?)");
    s.bind(1, sha256Hex(code)).bind(2, account->uid).bind(3, _nowMs() + resetCodeLifetimeMs).run();
    return code;
}

std::string AccountService::resetPassword(const std::string& code, const std::optional<std::string>& newPassword)
{
    const std::string email = checkResetCode(code);
    if (!newPassword) {
        return email;
    }
    // Comes after the code check and before any write, so a password refused here leaves the code
    // usable for another try.
    checkPassword(*newPassword);
    return completeReset(code, hashPassword(*newPassword));
}

// Reading a code does not use it up; completeReset does that. A used code is reported as invalid
// even when it has also expired, because the used flag is tested first.
std::string AccountService::checkResetCode(const std::string& code)
{
    auto s = _db.prepare("SELECT uid, expires_ms, used FROM reset_codes WHERE code_hash = ?");
    s.bind(1, sha256Hex(code));
    if (code.empty() || !s.step() || s.integer(2) != 0) {
        throw AuthError("INVALID_OOB_CODE");
    }
    if (s.integer(1) <= _nowMs()) {
        throw AuthError("EXPIRED_OOB_CODE");
    }
    auto account = findByUid(s.text(0));
    if (!account) {
        throw AuthError("INVALID_OOB_CODE");
    }
    return account->email;
}

std::string AccountService::completeReset(const std::string& code, const std::string& passwordHash)
{
    if (passwordHash.empty()) {
        throw std::runtime_error("out of memory while hashing a password");
    }
    // Checked again: another reset may have used up the account's codes meanwhile.
    const std::string email = checkResetCode(code);
    const auto account = findByEmail(email, nullptr);
    // One transaction, so that a new password cannot be stored while old codes or tokens still
    // work. It uses up all codes of the account, not just the one presented.
    _db.transaction([&] {
        auto used = _db.prepare("UPDATE reset_codes SET used = 1 WHERE uid = ?");
        used.bind(1, account->uid).run();
        auto update = _db.prepare("UPDATE accounts SET password_hash = ?, password_updated_ms = ? WHERE uid = ?");
        update.bind(1, passwordHash).bind(2, _nowMs()).bind(3, account->uid).run();
        markRevoked(account->uid);
    });
    forgetFailures(account->email);
    // Follows the transaction, so that observers acting on the news find the revocation already in
    // the database.
    tellRevoked(account->uid);
    return account->email;
}

void AccountService::revokeTokens(const std::string& uid)
{
    _db.transaction([&] { markRevoked(uid); });
    tellRevoked(uid);
}

// Changes two tables and tells nobody: callers run it inside a transaction and call tellRevoked
// afterwards.
void AccountService::markRevoked(const std::string& uid)
{
    auto tokens = _db.prepare("UPDATE refresh_tokens SET revoked = 1 WHERE uid = ?");
    tokens.bind(1, uid).run();
    auto generation = _db.prepare("UPDATE accounts SET token_generation = token_generation + 1 WHERE uid = ?");
    generation.bind(1, uid).run();
}

void AccountService::tellRevoked(const std::string& uid)
{
    // Loops over a copy, because an observer may add or remove observers while it runs. One
    // removed by an earlier observer is skipped by the test below; one added meanwhile is first
    // told of the next revocation.
    const auto observers = _revocationObservers;
    for (const auto& [id, observer] : observers) {
        if (_revocationObservers.contains(id)) {
            observer(uid);
        }
    }
}

int AccountService::addRevocationObserver(std::function<void(const std::string&)> observer)
{
    _revocationObservers.emplace(_nextObserver, std::move(observer));
    return _nextObserver++;
}

void AccountService::removeRevocationObserver(int id)
{
    _revocationObservers.erase(id);
}

std::string AccountService::userDocId(const std::string& uid)
{
    auto s = _db.prepare("SELECT user_doc_id FROM accounts WHERE uid = ?");
    s.bind(1, uid);
    if (!s.step()) {
        throw AuthError("USER_NOT_FOUND");
    }
    if (!s.isNull(0)) {
        return s.text(0);
    }
    const std::string id = autoId();
    // The IS NULL condition lets the first writer win. The call below then reads whichever id was
    // stored, so two racing requests get the same one, and the recursion ends there because the
    // column is now set.
    auto update = _db.prepare("UPDATE accounts SET user_doc_id = ? WHERE uid = ? AND user_doc_id IS NULL");
    update.bind(1, id).bind(2, uid).run();
    return userDocId(uid);
}

bool AccountService::ownsUserDocument(const Caller& caller, const std::string& docId)
{
    if (docId == caller.uid) {
        return true;
    }
    // An account without an assigned id matches nothing here, since NULL equals no value; asking
    // does not assign one.
    auto s = _db.prepare("SELECT 1 FROM accounts WHERE uid = ? AND user_doc_id = ?");
    s.bind(1, caller.uid).bind(2, docId);
    return s.step();
}

void AccountService::noteFailure(const AttemptKey& key)
{
    const std::int64_t now = _nowMs();
    // Entries with attempts under way survive the sweep, because their tickets still have to lower
    // the count.
    if (_failures.size() >= maxTrackedAddresses) {
        std::erase_if(_failures,
            [&](const auto& entry) { return entry.second.underWay == 0 && now - entry.second.lastMs > failureWindowMs; });
    }
    auto& f = _failures[key];
    if (now - f.lastMs > failureWindowMs) {
        f.count = 0;
        f.steps = 0;
        f.opensAtMs = 0;
    }
    ++f.count;
    f.lastMs = now;
    // Attempts checked side by side make one step, not one each.
    if (f.count >= failuresBeforeSlowDown && now >= f.opensAtMs) {
        // The third failure closes the checks for 1000 ms, and failures after each reopening for
        // 2000, 4000, 8000 and 16000. The next would give 1000 << 5 = 32000, which is cut to
        // 30000; capping the shift at 5 keeps it from overflowing. Failures arriving before
        // opensAtMs raise the count but do not lengthen the wait.
        f.opensAtMs = now + std::min(firstDelayMs << std::min(f.steps, 5), maxDelayMs);
        ++f.steps;
    }
}

void AccountService::noteSuccess(const AttemptKey& key)
{
    const auto it = _failures.find(key);
    if (it == _failures.end()) {
        return;
    }
    if (it->second.underWay == 0) {
        _failures.erase(it);
    } else {
        // Clears the failures but keeps the number under way, which open tickets will still lower.
        // With the count at 0, the last ticket to end erases the entry.
        it->second = Failures{0, 0, 0, 0, it->second.underWay};
    }
}

void AccountService::forgetFailures(const std::string& email)
{
    // The map is ordered by e-mail, then peer, and the empty string sorts before all other peers,
    // so this starts at the address's first entry and walks through its peers.
    for (auto it = _failures.lower_bound({email, std::string()}); it != _failures.end() && it->first.first == email;) {
        if (it->second.underWay == 0) {
            it = _failures.erase(it);
        } else {
            it->second = Failures{0, 0, 0, 0, it->second.underWay};
            ++it;
        }
    }
}

std::int64_t AccountService::signInDelayMs(const std::string& rawEmail, const std::string& peer)
{
    const std::int64_t now = _nowMs();
    // Uses find rather than [], so that asking for a delay adds no entry.
    const auto it = _failures.find({normalizeEmail(rawEmail), peer});
    if (it == _failures.end() || now - it->second.lastMs > failureWindowMs) {
        return 0;
    }
    return std::max<std::int64_t>(0, it->second.opensAtMs - now);
}

SignInTicket AccountService::admitSignInAttempt(const std::string& rawEmail, const std::string& peer)
{
    const std::string email = normalizeEmail(rawEmail);
    // Taken once, at admission: three attempts admitted together 2000 ms before the reopening each
    // wait about 2000 ms, not 2000, 4000 and 6000.
    const std::int64_t delay = signInDelayMs(email, peer);
    auto& f = _failures[{email, peer}];
    // A refusal leaves no new entry behind, since this can hold only for an entry that already has
    // open tickets.
    if (f.underWay >= maxConcurrentSignIns) {
        throw AuthError("TOO_MANY_ATTEMPTS_TRY_LATER");
    }
    ++f.underWay;
    return SignInTicket(*this, email, peer, delay);
}

void AccountService::endSignInAttempt(const AttemptKey& key)
{
    const auto it = _failures.find(key);
    if (it == _failures.end()) {
        return;
    }
    --it->second.underWay;
    // An entry with failures stays, so that its count outlives the ticket; one without has nothing
    // left to remember.
    if (it->second.underWay <= 0 && it->second.count == 0) {
        _failures.erase(it);
    }
}

// Does not raise the count itself: admitSignInAttempt has done so already, and the destructor
// takes it back.
SignInTicket::SignInTicket(AccountService& accounts, std::string email, std::string peer, std::int64_t waitMs)
    : _accounts(&accounts), _email(std::move(email)), _peer(std::move(peer)), _waitMs(waitMs)
{
}

// Empties the source's pointer so that just one of the two tickets ends the attempt; otherwise
// underWay would drop twice.
SignInTicket::SignInTicket(SignInTicket&& other) noexcept
    : _accounts(std::exchange(other._accounts, nullptr)), _email(std::move(other._email)), _peer(std::move(other._peer)),
      _waitMs(other._waitMs)
{
}

// Calls back into the service, which must therefore outlive its tickets.
SignInTicket::~SignInTicket()
{
    if (_accounts) {
        _accounts->endSignInAttempt({_email, _peer});
    }
}

} // namespace lumro::backend
