// Blocking HTTP and WebSocket clients for tests against a running lumro-backend (in-process
// or a real process). Waits have generous limits only so that a broken server fails the test
// instead of hanging it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

#include "common/value.h"
#include "tests/support/wait_until.h"

namespace lumro::test {

// The outcome of one request, copied out of the QNetworkReply so it outlives it. status stays 0
// when no HTTP status arrived, for example on a refused connection; error then tells why.
struct HttpReply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QNetworkReply::RawHeaderPair> headers;

    // A body that is not valid JSON gives a null Value instead of an error, the same as a body
    // holding a literal null.
    [[nodiscard]] Value json() const
    {
        auto v = value::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
        return v ? *v : Value();
    }
    [[nodiscard]] QByteArray header(const QByteArray& name) const
    {
        // HTTP header names ignore case, so "content-type" finds "Content-Type". The first match
        // wins, and a missing header looks the same as an empty one.
        for (const auto& [k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0) {
                return v;
            }
        }
        return {};
    }
    // The authentication protocol's error message ("EMAIL_EXISTS"), or "".
    [[nodiscard]] std::string authError() const
    {
        const Value j = json();
        // Each level is checked to be an object before it is read, so a success body or one that
        // is not JSON ends in "".
        return j.is_object() && j.contains("error") && j["error"].is_object() ? j["error"].value("message", std::string())
                                                                              : std::string();
    }
};

// A signed-up account with its user document.
struct TestAccount {
    std::string email;
    std::string uid;
    std::string idToken;
    // Comes from a second request after the sign-up, so it stays empty when the sign-up gave no
    // idToken.
    std::string docId;
};

// Every request ends in send(), which blocks until the reply is finished. No sign-in state is
// kept: the caller passes the idToken each time, so one client can act for several accounts in
// turn.
class BackendClient {
public:
    // base must not end in a slash, because the paths appended to it begin with one.
    explicit BackendClient(QString base) : _base(std::move(base)) {}

    static QString documentsRoot() { return QStringLiteral("/v1/projects/lumro-local/databases/(default)/documents"); }

    HttpReply send(const QByteArray& method, const QString& path, const QByteArray& body = {},
        const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        QNetworkRequest request(QUrl(_base + path));
        // Set before the caller's headers so that they can replace it, as refresh() does for its
        // form body.
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        for (const auto& [k, v] : headers) {
            request.setRawHeader(k, v);
        }
        QNetworkReply* reply = _nam.sendCustomRequest(request, method, body);
        waitUntil([reply] { return reply->isFinished(); });
        HttpReply out;
        // A refusal such as 403 sets error as well, yet its status and body are still there to
        // read, so tests can check both.
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.error = reply->error();
        out.headers = reply->rawHeaderPairs();
        reply->deleteLater();
        return out;
    }

    // A null body is sent as no bytes at all, not as the text "null"; userDocId() relies on this.
    HttpReply post(const QString& path, const Value& body, const std::string& idToken = {})
    {
        return send("POST", path, QByteArray::fromStdString(body.is_null() ? std::string() : body.dump()), bearer(idToken));
    }

    // An empty token gives no Authorization header rather than an empty one, which is how a test
    // makes a request as nobody.
    static QList<QPair<QByteArray, QByteArray>> bearer(const std::string& idToken)
    {
        if (idToken.empty()) {
            return {};
        }
        return {{"Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(idToken)}};
    }

    HttpReply signUp(const std::string& email, const std::string& password)
    {
        return post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test"),
            Value{{"email", email}, {"password", password}, {"returnSecureToken", true}});
    }
    HttpReply signIn(const std::string& email, const std::string& password)
    {
        return post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=test"),
            Value{{"email", email}, {"password", password}, {"returnSecureToken", true}});
    }
    // The token travels in the body here; no Authorization header is sent.
    HttpReply lookup(const std::string& idToken)
    {
        return post(QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:lookup?key=test"),
            Value{{"idToken", idToken}});
    }
    HttpReply refresh(const std::string& refreshToken)
    {
        // The token is percent-encoded because the body is a form: a raw "&" would end the value
        // and a "+" would be read as a space, so "a+b" goes out as "a%2Bb".
        return send("POST", QStringLiteral("/securetoken.googleapis.com/v1/token?key=test"),
            "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(QString::fromStdString(refreshToken)),
            {{"Content-Type", "application/x-www-form-urlencoded"}});
    }
    // The document id of the account ("/ensure_user_document_http").
    std::string userDocId(const std::string& idToken)
    {
        return post(QStringLiteral("/ensure_user_document_http"), Value(), idToken).json().value("userDocId", std::string());
    }
    // A new account of `email` (password "secret-1") with its user document; empty fields when refused.
    TestAccount newAccount(const std::string& email)
    {
        const Value j = signUp(email, "secret-1").json();
        TestAccount a{email, j.value("localId", std::string()), j.value("idToken", std::string()), {}};
        // Without a token the document request would go out unauthenticated, so a refused sign-up
        // stops here with only email filled in.
        if (!a.idToken.empty()) {
            a.docId = userDocId(a.idToken);
        }
        return a;
    }

    // path is relative to documentsRoot() and has no leading slash: "users/u1" becomes
    // ".../documents/users/u1".
    HttpReply getDocument(const std::string& path, const std::string& idToken)
    {
        return send("GET", documentsRoot() + "/" + QString::fromStdString(path), {}, bearer(idToken));
    }
    // fields is wrapped under "fields" unchanged, so its values must already be in the form the
    // server expects. query is appended as it is and must bring its own "?".
    HttpReply patchDocument(const std::string& path, const Value& fields, const std::string& idToken,
        const QString& query = {})
    {
        return send("PATCH", documentsRoot() + "/" + QString::fromStdString(path) + query,
            QByteArray::fromStdString(Value{{"fields", fields}}.dump()), bearer(idToken));
    }
    HttpReply runQuery(const std::string& parent, const Value& structuredQuery, const std::string& idToken)
    {
        // An empty parent queries from the root, ".../documents:runQuery"; the parent "users/u1"
        // gives ".../documents/users/u1:runQuery".
        const QString path =
            documentsRoot() + (parent.empty() ? QString() : "/" + QString::fromStdString(parent)) + ":runQuery";
        return post(path, Value{{"structuredQuery", structuredQuery}}, idToken);
    }

    [[nodiscard]] const QString& base() const { return _base; }

private:
    QString _base;
    QNetworkAccessManager _nam;
};

// One listener WebSocket; messages are queued and taken in order.
class ListenerClient {
public:
    explicit ListenerClient(const QString& base)
    {
        QString url = base;
        url.replace(QStringLiteral("https://"), QStringLiteral("wss://"));
        url.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
        // Connected before open() so that a message sent right after the handshake is queued too.
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            auto v = value::parse(text.toStdString());
            // Text that does not parse is queued as a string, so the test sees what came instead
            // of losing it.
            _messages.push_back(v ? *v : Value(text.toStdString()));
        });
        _socket.open(QUrl(url + QStringLiteral("/lumro/v1/listen")));
        // The constructor returns even when the connection failed; check connected() before
        // relying on it.
        waitUntil([this] { return _socket.state() == QAbstractSocket::ConnectedState; }, 10000);
    }

    [[nodiscard]] bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    void send(const Value& message) { _socket.sendTextMessage(QString::fromStdString(message.dump())); }

    // The next message, or null when none came within the limit.
    Value next(int limitMs = 10000)
    {
        waitUntil([this] { return !_messages.empty(); }, limitMs);
        if (_messages.empty()) {
            return Value();
        }
        Value v = std::move(_messages.front());
        _messages.pop_front();
        return v;
    }
    // Messages already received, without waiting for more.
    [[nodiscard]] std::size_t pending() const { return _messages.size(); }

    // Returns the front of the queue, so call it before listening and with no unread messages, or
    // an older message is taken for the answer.
    Value auth(const std::string& idToken)
    {
        send(Value{{"type", "auth"}, {"idToken", idToken}});
        return next();
    }
    // Returns at once; what the server sends for this target is read with next(). The caller picks
    // targetId.
    void listenDocument(int targetId, const std::string& path)
    {
        send(Value{{"type", "listen"}, {"targetId", targetId}, {"document", path}});
    }
    void listenQuery(int targetId, const std::string& parent, const Value& structuredQuery)
    {
        send(Value{{"type", "listen"}, {"targetId", targetId},
            {"query", {{"parent", parent}, {"structuredQuery", structuredQuery}}}});
    }

private:
    QWebSocket _socket;
    std::deque<Value> _messages;
};

// Firestore-style structured query of the last `n` documents of `collection` by `field`.
inline Value lastByField(const std::string& collection, const std::string& field, int n)
{
    // The order stays ascending while the limit counts from the end: with field values 1 to 5 and
    // n = 2 it asks for 4 and 5, in that order.
    return Value{{"from", Value::array({Value{{"collectionId", collection}}})},
        {"orderBy", Value::array({Value{{"field", {{"fieldPath", field}}}, {"direction", "ASCENDING"}}})},
        {"limitToLast", n}};
}

} // namespace lumro::test
