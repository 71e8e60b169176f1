/*
 * Runs the cloud session of one engine: it keeps the options, sends the HTTP requests, signs
 * accounts in and out and keeps their tokens fresh. initialize() has to succeed first, because
 * paths, addresses and the persisted file are built from _options. A sign-in or a restored file
 * fills the account and arms the refresh timer, and each answered refresh either arms it again or
 * ends the session. Answers arrive later through send(), so a refresh compares _generation to see
 * whether the account changed while it waited. Listeners and token waiters are plain callbacks run
 * on the spot, which is why state is updated before they are called.
 */
#include "plugins/cloud_session.h"

#include <map>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrlQuery>

namespace lumro::plugins::cloud {
namespace {

// Refreshed this long before the ID token expires; retried this often while unreachable.
constexpr qint64 kRefreshAheadMs = 5 * 60 * 1000;
constexpr qint64 kRetryMs = 30 * 1000;
// A request that moves no byte for this long fails as unreachable.
constexpr int kStalledMs = 30 * 1000;

// The registry holds weak pointers, so it never keeps a session alive; the holders of the shared
// pointers from of() do that. The map is a local static and is therefore built on first use.
std::map<LumroMessengerRef, std::weak_ptr<CloudSession>>& sessions()
{
    static std::map<LumroMessengerRef, std::weak_ptr<CloudSession>> all;
    return all;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Yields an empty text when the key is missing or holds no text, so callers need just one
// isEmpty() test. They check is_object() first, because value() throws on anything else.
QString text(const Value& obj, const char* key)
{
    return QString::fromStdString(value::asString(obj.value(key, Value())).value_or(""));
}

// A body that cannot be parsed, or is nested deeper than maxAnswerDepth, becomes a null Value,
// which the callers' is_object() tests then turn into a failure.
Value parseJson(const QByteArray& body)
{
    auto v = value::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())), maxAnswerDepth);
    return v ? *v : Value();
}

// Accepts 1 to 64 ASCII characters. The id becomes part of the file name in persistencePath(), so
// a slash or dot must not get through. The limit of 128 is needed because isLetterOrNumber() alone
// also accepts letters such as é (233).
bool isSimpleProjectId(const QString& id)
{
    if (id.isEmpty() || id.size() > 64) {
        return false;
    }
    for (QChar c : id) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_') {
            return false;
        }
    }
    return true;
}

} // namespace

// The checks stop at the first failure, and problem is written only then. The trimming and the
// default folder come last, so the returned options can be used as they are.
std::optional<CloudAppOptions> readAppOptions(const Value& v, std::string& problem)
{
    std::optional<CloudAppOptions> o = CloudAppOptions::fromValue(v);
    if (!o) {
        problem = "options must be a map";
        return std::nullopt;
    }
    const QUrl url(QString::fromStdString(o->serviceUrl), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        || url.host().isEmpty()) {
        problem = "serviceUrl must be an http or https address";
        return std::nullopt;
    }
    if (!isSimpleProjectId(QString::fromStdString(o->projectId))) {
        problem = "projectId must be letters, digits, '-' and '_'";
        return std::nullopt;
    }
    if (!o->backendCertificate.empty() && !TlsPin::certificatesOf(QByteArray::fromStdString(o->backendCertificate))) {
        problem = "backendCertificate must be PEM certificates";
        return std::nullopt;
    }
    while (o->serviceUrl.ends_with('/')) {
        o->serviceUrl.pop_back();
    }
    if (o->dataFolder.empty()) {
        o->dataFolder =
            (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/lumro")).toStdString();
    }
    return o;
}

// persist() writes this same map to disk with the refresh token added, and restore() looks the
// keys up again. With another name for "uid", files already stored would be rejected at the next
// start.
Value User::toValue() const
{
    // The services answer "" for an account without a display name: that is none.
    return Value::object({{"uid", uid.toStdString()}, {"email", email.toStdString()},
        {"displayName", displayName.isEmpty() ? Value() : Value(displayName.toStdString())}});
}

// The slot is a reference into the map, so an entry whose session has died is filled again in
// place. As long as one caller holds the session, later calls with the same messenger get that
// very object.
std::shared_ptr<CloudSession> CloudSession::of(LumroMessengerRef messenger)
{
    auto& slot = sessions()[messenger];
    auto session = slot.lock();
    if (!session) {
        // The constructor is private, which rules out std::make_shared here.
        session = std::shared_ptr<CloudSession>(new CloudSession());
        slot = session;
    }
    return session;
}

CloudSession::CloudSession()
{
    // Single shot, because the delay differs each time: the token's lifetime decides it after a
    // success, the retry interval after a failure.
    _refreshTimer.setSingleShot(true);
    connect(&_refreshTimer, &QTimer::timeout, this, [this] { refresh(); });
}

// By the time this runs the last shared pointer is gone, so the session's own entry counts as
// expired and is erased with any other dead ones.
CloudSession::~CloudSession()
{
    for (auto it = sessions().begin(); it != sessions().end();) {
        it = it->second.expired() ? sessions().erase(it) : std::next(it);
    }
}

CloudError CloudSession::notInitialized()
{
    return {"no-app", "No cloud app has been created: initialise the cloud core first."};
}

// Service address, project, key and certificate decide whether a repeated call means the same app.
// If they match, nothing is restored or changed and the first options stay in force.
std::optional<CloudError> CloudSession::initialize(const CloudAppOptions& options)
{
    if (_options) {
        if (_options->serviceUrl == options.serviceUrl && _options->projectId == options.projectId
            && _options->apiKey == options.apiKey && _options->backendCertificate == options.backendCertificate) {
            return std::nullopt;
        }
        return CloudError{"duplicate-app", "The cloud app has already been created with other options."};
    }
    // Has to be set before restore(), which takes the file's folder and project id from it.
    _options = options;
    const QUrl service(QString::fromStdString(options.serviceUrl));
    _pin = TlsPin({service},
        TlsPin::certificatesOf(QByteArray::fromStdString(options.backendCertificate)).value_or(QList<QSslCertificate>()));
    restore();
    return std::nullopt;
}

// Needs _options to be set, as it is dereferenced unchecked; the public operations that lead here
// test it first. The path must already be percent-encoded.
QUrl CloudSession::serviceUrl(const QString& path) const
{
    return QUrl(QString::fromStdString(_options->serviceUrl) + path, QUrl::StrictMode);
}

// Every request of the session passes through here. done gets a status of 0 when no HTTP answer
// came, and otherwise the service's own status and body, also for error answers such as 404.
void CloudSession::send(Request request, std::function<void(HttpAnswer)> done)
{
    QNetworkRequest r(serviceUrl(request.path));
    // Redirects are followed, but not from https down to http.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    _pin.apply(r);
    r.setTransferTimeout(kStalledMs);
    if (!request.body.isEmpty() || request.method == "POST" || request.method == "PATCH") {
        r.setHeader(QNetworkRequest::ContentTypeHeader, request.contentType);
    }
    for (const auto& [k, v] : request.headers) {
        r.setRawHeader(k, v);
    }
    QNetworkReply* reply = _network.sendCustomRequest(r, request.method, request.body);
    auto received = std::make_shared<qint64>(0);
    // Shared by the size check and the finished handler, both of which run after this function has
    // returned.
    auto tooLarge = std::make_shared<bool>(false);
    const qint64 maxBytes = request.maxBytes;
    if (maxBytes > 0) {
        // Runs when headers arrive and again for each piece of data. A declared length over the
        // limit stops the transfer early; the buffered size catches answers that declare none.
        // Nothing is read before the end, so bytesAvailable() is the whole amount so far. With a
        // limit of 1000, exactly 1000 bytes pass and 1001 do not.
        auto check = [reply, maxBytes, tooLarge] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (!*tooLarge && ((length.isValid() && length.toLongLong() > maxBytes) || reply->bytesAvailable() > maxBytes)) {
                *tooLarge = true;
                // Not inside the reply's own signal: the reply would report its end twice.
                QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
            }
        };
        connect(reply, &QNetworkReply::metaDataChanged, reply, check);
        connect(reply, &QNetworkReply::readyRead, reply, check);
    }
    // Also emitted after an abort, a timeout or a failed connection, so those end in done as well.
    // The reply is released with deleteLater() because it must not be deleted inside its own
    // signal.
    connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done), tooLarge, maxBytes] {
        reply->deleteLater();
        HttpAnswer answer;
        // An aborted transfer is reported in the shape of a service error, so serviceError() reads
        // its status and gives "resource-exhausted" without a special case.
        if (*tooLarge) {
            answer.status = 413;
            answer.body = QByteArray::fromStdString(Value::object(
                {{"error",
                    Value::object({{"status", "RESOURCE_EXHAUSTED"},
                        {"message", "The object is larger than the " + std::to_string(maxBytes) + " bytes allowed."}})}})
                                                        .dump());
        } else {
            // Without an HTTP answer the attribute is an invalid QVariant and toInt() gives 0, the
            // value callers test for.
            answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answer.body = reply->readAll();
            answer.headers = reply->rawHeaderPairs();
            if (answer.status == 0) {
                answer.networkError = reply->errorString();
            }
        }
        // A reply slot: the callers fail their own calls; whatever still escapes stops here.
        try {
            done(std::move(answer));
        } catch (const std::exception& e) {
            qWarning("cloud session: an answer could not be handled: %s", e.what());
        } catch (...) {
            qWarning("cloud session: an answer could not be handled");
        }
    });
}

// For "signUp" the path ends in "accounts:signUp?key=" and the key, which is encoded so that
// characters like & cannot split the query.
QString CloudSession::authPath(const QString& operation) const
{
    return QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:") + operation + QStringLiteral("?key=")
        + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(_options->apiKey)));
}

void CloudSession::signUp(const QString& email, const QString& password, UserDone done)
{
    startSession(QStringLiteral("signUp"), email, password, std::move(done));
}

void CloudSession::signIn(const QString& email, const QString& password, UserDone done)
{
    startSession(QStringLiteral("signInWithPassword"), email, password, std::move(done));
}

// Sign-up and sign-in differ only in the operation name. The current account stays untouched until
// the service has answered with a usable token, so a failed attempt does not sign anyone out.
void CloudSession::startSession(const QString& operation, const QString& email, const QString& password, UserDone done)
{
    if (!_options) {
        done(notInitialized(), std::nullopt);
        return;
    }
    const Value body =
        Value::object({{"email", email.toStdString()}, {"password", password.toStdString()}, {"returnSecureToken", true}});
    QPointer<CloudSession> self = this;
    send({"POST", authPath(operation), QByteArray::fromStdString(body.dump())},
        [self, done = std::move(done)](HttpAnswer a) {
            // The session may be destroyed before the answer is handled; done is then not called.
            if (!self) {
                return;
            }
            if (a.status == 0) {
                done(CloudError{"network-request-failed", "A network error has occurred: " + a.networkError.toStdString()},
                    std::nullopt);
                return;
            }
            const Value j = parseJson(a.body);
            // A 200 without an ID token counts as a failure too. With no error text in the body,
            // authError() reports it as "unknown".
            if (a.status != 200 || !j.is_object() || text(j, "idToken").isEmpty()) {
                done(authError(a.status, a.body), std::nullopt);
                return;
            }
            // Tokens and expiry are stored before setUser(), which calls the user listeners at
            // once; one that asks for idToken() must get the new account's token.
            self->_idToken = text(j, "idToken");
            self->_refreshToken = text(j, "refreshToken");
            const qint64 expiresIn = text(j, "expiresIn").toLongLong();
            // expiresIn is in seconds. "3600" gives an expiry 3,600,000 ms from now and a refresh
            // after 3,300,000 ms, which is 55 minutes.
            self->_expiresAtMs = nowMs() + expiresIn * 1000;
            self->setUser(User{text(j, "localId"), text(j, "email"), text(j, "displayName")});
            self->scheduleRefresh(expiresIn * 1000 - kRefreshAheadMs);
            self->persist();
            self->notify(false);
            done(std::nullopt, self->_user);
        });
}

// Touches no session state when the answer comes, so unlike a sign-in it needs no guard for the
// session's lifetime. Just the status decides; the body is read for errors alone.
void CloudSession::sendPasswordReset(const QString& email, std::function<void(std::optional<CloudError>)> done)
{
    if (!_options) {
        done(notInitialized());
        return;
    }
    const Value body = Value::object({{"requestType", "PASSWORD_RESET"}, {"email", email.toStdString()}});
    send({"POST", authPath(QStringLiteral("sendOobCode")), QByteArray::fromStdString(body.dump())},
        [done = std::move(done)](HttpAnswer a) {
            if (a.status == 0) {
                done(CloudError{"network-request-failed", "A network error has occurred: " + a.networkError.toStdString()});
            } else if (a.status != 200) {
                done(authError(a.status, a.body));
            } else {
                done(std::nullopt);
            }
        });
}

// Purely local: no request is sent. The tokens are cleared before the listeners run, and persist()
// then removes the stored file. A refresh still under way is dropped by its generation check, and
// its waiters get an empty token.
void CloudSession::signOut()
{
    if (!_user) {
        return;
    }
    _idToken.clear();
    _refreshToken.clear();
    _expiresAtMs = 0;
    _refreshTimer.stop();
    setUser(std::nullopt);
    persist();
    notify(false);
}

// done may run before this returns, when the token at hand will do or nobody is signed in.
// Otherwise it waits for the refresh, together with the other callers.
void CloudSession::idToken(bool forceRefresh, TokenDone done)
{
    if (!_options) {
        done(notInitialized(), {});
        return;
    }
    if (!_user) {
        done(std::nullopt, {});
        return;
    }
    // The minute of margin keeps a token from running out on its way to the service: one that
    // expires at 10:00:00 is handed out until 9:59:00.
    if (!forceRefresh && !_idToken.isEmpty() && nowMs() < _expiresAtMs - 60 * 1000) {
        done(std::nullopt, _idToken);
        return;
    }
    // Queued before refresh(), which can answer the waiters immediately, or return at once because
    // a running refresh will answer them.
    _tokenWaiters.push_back(std::move(done));
    refresh();
}

// Called by the timer and by idToken(). Only one request runs at a time, so several callers share
// its result.
void CloudSession::refresh()
{
    if (_refreshing) {
        return;
    }
    if (!_user || _refreshToken.isEmpty()) {
        finishRefresh(std::nullopt);
        return;
    }
    _refreshing = true;
    // If this is 3 when the request leaves and a sign-out raises it to 4, the answer belongs to an
    // account that is no longer current and must not overwrite the tokens.
    const std::uint64_t generation = _generation;
    const QByteArray body = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(_refreshToken);
    QPointer<CloudSession> self = this;
    send({"POST",
             QStringLiteral("/securetoken.googleapis.com/v1/token?key=")
                 + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(_options->apiKey))),
             body, "application/x-www-form-urlencoded"},
        [self, generation](HttpAnswer a) {
            if (!self) {
                return;
            }
            // Cleared before any callback runs, so that a waiter or listener can start another
            // refresh.
            self->_refreshing = false;
            if (generation != self->_generation) {
                // Signed out or in again meanwhile: the waiters get the current account's token.
                self->finishRefresh(std::nullopt);
                return;
            }
            // An unreachable or failing service says nothing about the account, so the user stays
            // signed in and the timer tries again.
            if (a.status == 0 || a.status >= 500) {
                self->scheduleRefresh(kRetryMs);
                self->finishRefresh(CloudError{"network-request-failed",
                    "A network error has occurred: "
                        + (a.networkError.isEmpty() ? std::to_string(a.status) : a.networkError.toStdString())});
                return;
            }
            const Value j = parseJson(a.body);
            if (a.status != 200 || !j.is_object() || text(j, "id_token").isEmpty()) {
                // The refresh token was revoked or the account is gone: signed out.
                const CloudError error = authError(a.status, a.body);
                self->_idToken.clear();
                self->_refreshToken.clear();
                self->_refreshTimer.stop();
                self->setUser(std::nullopt);
                self->persist();
                self->notify(false);
                self->finishRefresh(error);
                return;
            }
            self->_idToken = text(j, "id_token");
            // The service may replace the refresh token. The file is rewritten only then, as the
            // ID token is not stored.
            if (const QString next = text(j, "refresh_token"); !next.isEmpty() && next != self->_refreshToken) {
                self->_refreshToken = next;
                self->persist();
            }
            const qint64 expiresIn = text(j, "expires_in").toLongLong();
            self->_expiresAtMs = nowMs() + expiresIn * 1000;
            self->scheduleRefresh(expiresIn * 1000 - kRefreshAheadMs);
            self->notify(false);
            self->finishRefresh(std::nullopt);
        });
}

// The list is emptied before the calls, so a waiter that asks for a token again joins a fresh list
// instead of changing the one being walked.
void CloudSession::finishRefresh(std::optional<CloudError> error)
{
    auto waiters = std::exchange(_tokenWaiters, {});
    for (auto& w : waiters) {
        if (error) {
            w(error, {});
        } else {
            w(std::nullopt, _user ? _idToken : QString());
        }
    }
}

void CloudSession::scheduleRefresh(qint64 inMs)
{
    // Restarts a timer already running. A 120-second token gives 120,000 - 300,000 = -180,000 ms,
    // which becomes 0 and refreshes at once. The upper bound of a day also fits an int.
    _refreshTimer.start(static_cast<int>(std::clamp<qint64>(inMs, 0, 24LL * 3600 * 1000)));
}

// Raises the generation before the listeners run. Only user listeners are told here; callers
// follow up with notify(false) for the token listeners.
void CloudSession::setUser(std::optional<User> user)
{
    ++_generation;
    _user = std::move(user);
    notify(true);
}

void CloudSession::notify(bool userChanged)
{
    // Walks a copy, since a listener may add or remove entries. One added during the round waits
    // for the next; one removed by an earlier listener is skipped by the lookup below.
    const auto listeners = _listeners;
    for (const Entry& e : listeners) {
        if ((userChanged && !e.tokens) || (!userChanged && e.tokens)) {
            const bool present =
                std::any_of(_listeners.begin(), _listeners.end(), [&](const Entry& x) { return x.id == e.id; });
            if (present) {
                e.fn();
            }
        }
    }
}

// Both kinds of listener share one counter, so removeListener() needs only the id. Ids start at 1
// and are not reused, and 0 is never given out.
std::uint64_t CloudSession::addUserListener(Listener listener)
{
    _listeners.push_back({++_nextListener, false, std::move(listener)});
    return _nextListener;
}

std::uint64_t CloudSession::addTokenListener(Listener listener)
{
    _listeners.push_back({++_nextListener, true, std::move(listener)});
    return _nextListener;
}

void CloudSession::removeListener(std::uint64_t id)
{
    std::erase_if(_listeners, [id](const Entry& e) { return e.id == id; });
}

// One file per project: folder "/data" and project "demo" give "/data/cloud-session-demo.json".
QString CloudSession::persistencePath() const
{
    return QString::fromStdString(_options->dataFolder + "/cloud-session-" + _options->projectId + ".json");
}

// The account and its refresh token, readable by its owner only.
void CloudSession::persist() const
{
    const QString path = persistencePath();
    // Without an account there must be no file left, or the next start would sign the old account
    // in again.
    if (!_user || _refreshToken.isEmpty()) {
        QFile::remove(path);
        return;
    }
    const QString folder = QString::fromStdString(_options->dataFolder);
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Value v = _user->toValue();
    v["refreshToken"] = _refreshToken.toStdString();
    // QSaveFile writes to a temporary file and replaces the old one in commit(), so an interrupted
    // write leaves the previous session intact. A failure is only logged; the account stays signed
    // in for this run.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("cloud session: cannot write %s", qPrintable(path));
        return;
    }
    // Set before the refresh token is written, not after.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QByteArray::fromStdString(v.dump()));
    if (!file.commit()) {
        qWarning("cloud session: cannot write %s", qPrintable(path));
    }
}

// A missing, unreadable or incomplete file simply means starting signed out. The account is set
// directly, so no user listener is called; token listeners hear of it once the first refresh has
// been answered.
void CloudSession::restore()
{
    QFile file(persistencePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const Value v = parseJson(file.readAll());
    if (!v.is_object() || text(v, "uid").isEmpty() || text(v, "refreshToken").isEmpty()) {
        return;
    }
    _refreshToken = text(v, "refreshToken");
    _user = User{text(v, "uid"), text(v, "email"), text(v, "displayName")};
    ++_generation;
    // The ID token comes with the first use or at once, whichever is first.
    scheduleRefresh(0);
}

} // namespace lumro::plugins::cloud
