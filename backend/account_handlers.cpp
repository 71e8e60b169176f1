// The authentication protocol: accounts, tokens and the password-reset page.
#include "backend/backend.h"

#include <algorithm>
#include <chrono>

#include <QUrl>
#include <QUrlQuery>

#include <QCoro/QCoroTimer>

#include "backend/handler_support.h"

namespace lumro::backend {

namespace {

// Checked before the body is parsed; a larger one is answered with 413.
constexpr std::size_t maxAuthBodyBytes = 64 * 1024;
// How often a waiting sign-in looks whether its client is still there.
constexpr std::chrono::milliseconds abandonCheck{100};

// Waits ms unless the client goes away first; whether it is still there.
QCoro::Task<bool> waitForClient(const HttpRequest& request, std::int64_t ms)
{
    // The end is fixed once, on the steady clock, so late wake-ups do not add up and a change of
    // the system time has no effect.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (request.wanted()) {
        // The cast cuts off fractions, so less than one millisecond left ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            co_return true;
        }
        // A wait of 250 ms sleeps about 100, 100 and 50 ms. The short steps let a client's leaving
        // be noticed soon instead of at the end of the wait.
        co_await QCoro::sleepFor(std::min(left, abandonCheck));
    }
    co_return false;
}

// The answer to a request whose client has gone; nobody reads it.
HttpResponse abandoned()
{
    return authError("REQUEST_ABANDONED", 408);
}

// Units differ between the fields: validSince is in seconds and the other times are in
// milliseconds. A createdAtMs of 1700000000123 gives validSince "1700000000" and createdAt
// "1700000000123".
Value accountJson(const Account& a)
{
    return Value{{"localId", a.uid}, {"email", a.email}, {"displayName", a.displayName}, {"emailVerified", false},
        {"providerUserInfo",
            Value::array({Value{{"providerId", "password"}, {"email", a.email}, {"federatedId", a.email},
                {"rawId", a.email}}})},
        {"passwordUpdatedAt", a.passwordUpdatedAtMs}, {"validSince", std::to_string(a.createdAtMs / 1000)},
        {"lastLoginAt", std::to_string(a.lastLoginAtMs)}, {"createdAt", std::to_string(a.createdAtMs)}};
}

// Sign-up and sign-in answer with the same shape and differ only in kind. The lifetime is sent as
// a string, not a number.
Value sessionJson(const char* kind, const Session& s)
{
    return Value{{"kind", kind}, {"localId", s.account.uid}, {"email", s.account.email},
        {"displayName", s.account.displayName}, {"idToken", s.idToken}, {"registered", true},
        {"refreshToken", s.refreshToken}, {"expiresIn", std::to_string(AccountService::idTokenLifetime)}};
}

// Works character by character, so the ampersands it adds are not escaped again. The single quote
// passes unchanged: put the result in element text or in a double-quoted attribute, as the reset
// page does.
std::string htmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

// Both parameters are taken by value because the coroutine goes on after its waits, when the
// caller's own objects may be gone. Each operation runs inside one try block, so an AuthError
// thrown at any step, also after a wait, becomes the answer with its own text and status.
QCoro::Task<HttpResponse> Backend::handleAuth(HttpRequest request, std::string operation)
{
    if (request.method != "POST") {
        co_return authError("METHOD_NOT_ALLOWED", 405);
    }
    if (static_cast<std::size_t>(request.body.size()) > maxAuthBodyBytes) {
        co_return authError("INVALID_REQUEST", 413);
    }
    const auto body = jsonBody(request);
    if (!body || !(body->is_object() || body->is_null())) {
        co_return authError("INVALID_JSON");
    }
    try {
        // Passwords are hashed on the hasher's workers; the loop serves others meanwhile.
        if (operation == "signUp") {
            const std::string password = text(*body, "password");
            const std::string email = _accounts->prepareSignUp(text(*body, "email"), password);
            // Comes after prepareSignUp(), so a request that throws there does not use up one of
            // the peer's sign-ups, and before the hash, so a peer over its limit costs no hashing.
            if (!admitSignUp(request.peer)) {
                co_return authError("TOO_MANY_ATTEMPTS_TRY_LATER");
            }
            const std::string hash = co_await _hasher->hash(password, request.peer);
            // Other requests are served during the hash, so the accounts may have changed since
            // prepareSignUp() ran.
            co_return HttpResponse::json(200,
                sessionJson("identitytoolkit#SignupNewUserResponse", _accounts->completeSignUp(email, hash)));
        }
        if (operation == "signInWithPassword") {
            const std::string email = text(*body, "email");
            const std::string password = text(*body, "password");
            // An attempt whose client goes away while it waits ends there and frees its place.
            const SignInTicket ticket = _accounts->admitSignInAttempt(email, request.peer);
            // A ticket without a wait goes straight on. The ticket lives to the end of this block,
            // thus also through the password check below.
            if (ticket.waitMs() > 0 && !co_await waitForClient(request, ticket.waitMs())) {
                co_return abandoned();
            }
            const SignInCheck check = _accounts->prepareSignIn(email, password, request.peer);
            const auto matches = co_await _hasher->matches(check.hash, password, request.peer, request.stillWanted);
            // Empty and false are different results: empty ends the request as abandoned, while
            // false is a wrong password and must still reach completeSignIn().
            if (!matches) {
                co_return abandoned();
            }
            co_return HttpResponse::json(200,
                sessionJson("identitytoolkit#VerifyPasswordResponse", _accounts->completeSignIn(check, *matches)));
        }
        if (operation == "lookup") {
            const std::string token = text(*body, "idToken");
            if (token.empty()) {
                co_return authError("MISSING_ID_TOKEN");
            }
            co_return HttpResponse::json(200,
                Value{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                    {"users", Value::array({accountJson(_accounts->lookup(token))})}});
        }
        if (operation == "sendOobCode") {
            if (text(*body, "requestType") != "PASSWORD_RESET") {
                co_return authError("INVALID_REQ_TYPE");
            }
            const std::string email = checkedEmail(text(*body, "email"));
            // No mail is sent: the link goes to the log. Unknown addresses answer the same,
            // so the answer does not tell which addresses have accounts.
            if (const auto code = _accounts->createPasswordResetCode(email)) {
                qCInfo(lcBackend).noquote() << QString::fromStdString("Password reset link for " + email + ": "
                    + _publicAddress + resetPagePath + "?mode=resetPassword&oobCode=" + *code);
            } else {
                qCInfo(lcBackend).noquote() << "Password reset asked for an unknown address";
            }
            co_return HttpResponse::json(200,
                Value{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", email}});
        }
        if (operation == "resetPassword") {
            // The operation has two uses. With a newPassword string it sets the password; without
            // one, or with a value of another type, it only checks the code and tells which email
            // it belongs to. The pointer leads into body, which must stay alive and unchanged
            // while it is used.
            const Value* password = value::find(*body, "newPassword");
            const std::string code = text(*body, "oobCode");
            std::string email;
            if (password && password->is_string()) {
                email = co_await setPassword(code, password->get<std::string>(), request.peer);
            } else {
                email = _accounts->checkResetCode(code);
            }
            co_return HttpResponse::json(200,
                Value{{"kind", "identitytoolkit#ResetPasswordResponse"}, {"email", email},
                    {"requestType", "PASSWORD_RESET"}});
        }
        co_return authError("INVALID_OPERATION", 404);
    } catch (const AuthError& e) {
        co_return authError(e.what(), e.status());
    }
}

HttpResponse Backend::handleToken(const HttpRequest& request)
{
    if (request.method != "POST") {
        return authError("METHOD_NOT_ALLOWED", 405);
    }
    std::string grantType;
    std::string refreshToken;
    // The same two fields are accepted as JSON or as a form; any content type but JSON is read as
    // a form.
    if (request.header("content-type").starts_with("application/json")) {
        const auto body = jsonBody(request);
        if (!body || !body->is_object()) {
            return authError("INVALID_JSON");
        }
        grantType = text(*body, "grant_type");
        refreshToken = text(*body, "refresh_token");
    } else {
        const QUrlQuery form(QString::fromUtf8(request.body));
        grantType = form.queryItemValue(QStringLiteral("grant_type"), QUrl::FullyDecoded).toStdString();
        refreshToken = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded).toStdString();
    }
    if (grantType != "refresh_token") {
        return authError("INVALID_GRANT_TYPE");
    }
    try {
        const Session s = _accounts->refresh(refreshToken);
        // The ID token is sent twice, as access_token and as id_token, so clients may read either
        // name. The refresh token is the one from the returned session, not the one in the
        // request.
        return HttpResponse::json(200,
            Value{{"access_token", s.idToken}, {"expires_in", std::to_string(AccountService::idTokenLifetime)},
                {"token_type", "Bearer"}, {"refresh_token", s.refreshToken}, {"id_token", s.idToken},
                {"user_id", s.account.uid}, {"project_id", _config.projectId}});
    } catch (const AuthError& e) {
        return authError(e.what(), e.status());
    }
}

// Counts sign-ups in a sliding window, with one list of times per peer and the oldest in front. A
// call that returns true has already taken a place, so call it once per sign-up.
bool Backend::admitSignUp(const std::string& peer)
{
    const std::int64_t now = nowMs();
    // Times are appended as they come, so when the last one has left the window the earlier ones
    // have too.
    const auto expired = [now](const std::deque<std::int64_t>& times) {
        return times.empty() || times.back() <= now - signUpWindowMs;
    };
    // Addresses whose sign-ups all left the window are forgotten, now and then all at once.
    if (_signUps.size() > 4096) {
        std::erase_if(_signUps, [&](const auto& entry) { return expired(entry.second); });
    }
    // Taken after the sweep, which could erase the very entry this refers to. A peer not seen
    // before starts with an empty list.
    std::deque<std::int64_t>& times = _signUps[peer];
    // A time exactly one window old is dropped: were the window 1000 ms and now 5000, 4000 would
    // go and 4001 would stay.
    while (!times.empty() && times.front() <= now - signUpWindowMs) {
        times.pop_front();
    }
    // A refused attempt is not recorded, so trying again does not lengthen the wait; a place comes
    // free when the oldest time leaves the window.
    if (times.size() >= maxSignUpsPerPeer) {
        return false;
    }
    times.push_back(now);
    return true;
}

// Shared by the resetPassword operation and the reset page; returns the account's email and
// reports refusals by throwing AuthError. The strings are owned by the coroutine, since they are
// needed after the wait.
QCoro::Task<std::string> Backend::setPassword(std::string code, std::string password, std::string peer)
{
    // Code and password are checked first, so neither a bad code nor a refused password costs a
    // hash. The code is handed over again at the end because other requests may run during the
    // hash.
    _accounts->checkResetCode(code);
    AccountService::checkPassword(password);
    const std::string hash = co_await _hasher->hash(password, std::move(peer));
    co_return _accounts->completeReset(code, hash);
}

// Serves the form and takes its POST. A successful change returns the confirmation at once; an
// AuthError sets status 400 and falls through to the form, now with the message above it, so the
// user can try again.
QCoro::Task<HttpResponse> Backend::handleResetPage(HttpRequest request)
{
    HttpResponse r;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    std::string message;
    if (request.method == "POST") {
        const QUrlQuery form(QString::fromUtf8(request.body));
        const std::string code = form.queryItemValue(QStringLiteral("oobCode"), QUrl::FullyDecoded).toStdString();
        const std::string password = form.queryItemValue(QStringLiteral("newPassword"), QUrl::FullyDecoded).toStdString();
        try {
            co_await setPassword(code, password, request.peer);
            r.body = "<!doctype html><title>Password reset</title><p>Your password was changed.</p>";
            co_return r;
        } catch (const AuthError& e) {
            r.status = 400;
            message = e.what();
        }
    }
    // Read from the query after a failed POST too: the form names no action, so the browser posts
    // to the page's own address, query included.
    const std::string code = request.queryValue("oobCode").value_or("");
    // The code sits in a double-quoted attribute, where an unescaped quote would end the value
    // early. The minlength is a check in the browser only; the server decides through
    // checkPassword().
    r.body = QByteArray::fromStdString("<!doctype html><title>Password reset</title>"
        + (message.empty() ? "" : "<p>" + htmlEscape(message) + "</p>")
        + "<form method=post><input type=hidden name=oobCode value=\"" + htmlEscape(code)
        + "\"><label>New password <input type=password name=newPassword minlength=6></label>"
          "<button>Change password</button></form>");
    co_return r;
}

} // namespace lumro::backend
