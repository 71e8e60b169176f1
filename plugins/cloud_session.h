// The state the four cloud plugins of one engine share: the app's options, the network
// access, the signed-in account with its tokens (kept fresh, the refresh token persisted
// for the next start) and the listener connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "common/cloud_app_options.h"
#include "common/tls_pin.h"
#include "engine/lumro_engine.h"
#include "plugins/cloud_wire.h"

namespace lumro::plugins::cloud {

// The options of initializeApp, checked: an http or https service address (without a
// trailing "/"), a plain project id, a backend certificate that is PEM when given, and the
// data folder filled in when empty. Nothing, with
// problem set, for options that fail a check.
[[nodiscard]] std::optional<CloudAppOptions> readAppOptions(const Value& v, std::string& problem);

struct User {
    QString uid;
    QString email;
    QString displayName; // empty: none (the services answer "" for an account without one)
    [[nodiscard]] Value toValue() const;
};

struct HttpAnswer {
    int status = 0; // 0 when no answer came
    QByteArray body;
    QString networkError; // set when no answer came
    QList<QNetworkReply::RawHeaderPair> headers;
};

class CloudSession : public QObject {
public:
    // The one session of the engine that messenger belongs to, made on first use.
    static std::shared_ptr<CloudSession> of(LumroMessengerRef messenger);
    ~CloudSession() override;

    // Once per run; repeated calls with the same options are accepted.
    std::optional<CloudError> initialize(const CloudAppOptions& options);
    [[nodiscard]] const std::optional<CloudAppOptions>& options() const { return _options; }
    [[nodiscard]] static CloudError notInitialized();

    // HTTP against the services (serviceUrl + path). maxBytes > 0 aborts a larger answer
    // with status 413 ("resource-exhausted").
    struct Request {
        Request(QByteArray m, QString p, QByteArray b = {}, QByteArray type = "application/json")
            : method(std::move(m)), path(std::move(p)), body(std::move(b)), contentType(std::move(type))
        {
        }
        QByteArray method;
        QString path; // from the service root, already encoded
        QByteArray body;
        QByteArray contentType = "application/json";
        QList<QPair<QByteArray, QByteArray>> headers;
        qint64 maxBytes = 0;
    };
    void send(Request request, std::function<void(HttpAnswer)> done);
    [[nodiscard]] QUrl serviceUrl(const QString& path) const;
    // The options' certificate, pinned for the service's host and port.
    [[nodiscard]] const TlsPin& pin() const { return _pin; }

    // Authentication.
    [[nodiscard]] const std::optional<User>& user() const { return _user; }
    using UserDone = std::function<void(std::optional<CloudError>, std::optional<User>)>;
    void signUp(const QString& email, const QString& password, UserDone done);
    void signIn(const QString& email, const QString& password, UserDone done);
    void sendPasswordReset(const QString& email, std::function<void(std::optional<CloudError>)> done);
    void signOut();
    // A valid ID token (refreshed first when forced or close to its expiry); an empty token
    // when nobody is signed in.
    using TokenDone = std::function<void(std::optional<CloudError>, QString token)>;
    void idToken(bool forceRefresh, TokenDone done);

    // Told of every sign-in and sign-out; tokenListeners also of every new ID token.
    using Listener = std::function<void()>;
    std::uint64_t addUserListener(Listener listener);
    std::uint64_t addTokenListener(Listener listener);
    void removeListener(std::uint64_t id);

private:
    CloudSession();
    void startSession(const QString& operation, const QString& email, const QString& password, UserDone done);
    void refresh();
    void finishRefresh(std::optional<CloudError> error);
    void scheduleRefresh(qint64 inMs);
    void setUser(std::optional<User> user);
    void notify(bool userChanged);
    [[nodiscard]] QString persistencePath() const;
    void persist() const;
    void restore();
    [[nodiscard]] QString authPath(const QString& operation) const;

    std::optional<CloudAppOptions> _options;
    TlsPin _pin;
    QNetworkAccessManager _network;
    std::optional<User> _user;
    QString _idToken;
    QString _refreshToken;
    qint64 _expiresAtMs = 0;
    std::uint64_t _generation = 0; // bumped on every sign-in and sign-out
    bool _refreshing = false;
    std::vector<TokenDone> _tokenWaiters;
    QTimer _refreshTimer;
    struct Entry {
        std::uint64_t id;
        bool tokens;
        Listener fn;
    };
    std::vector<Entry> _listeners;
    std::uint64_t _nextListener = 0;
};

} // namespace lumro::plugins::cloud
