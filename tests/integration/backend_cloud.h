// The app's cloud clients over a running lumro-backend, for integration tests: e-mail sign-up
// and sign-in, the ID token, and document and query listeners over the listener WebSocket.
// Only what rooms need; the other operations fail with "unimplemented".
#pragma once

#include <map>
#include <memory>

#include <QNetworkAccessManager>
#include <QWebSocket>

#include "app/platform/cloud.h"

namespace lumro::test {

// Holds one account at a time: the user and the ID token are single members, so two accounts
// signed in side by side need two objects.
class BackendAuth final : public CloudAuth {
public:
    explicit BackendAuth(QString baseUrl) : _base(std::move(baseUrl)) {}

    [[nodiscard]] std::optional<CloudUser> currentUser() const override { return _user; }
    [[nodiscard]] Subscription authStateChanges(std::function<void(const std::optional<CloudUser>&)> listener) override;
    Task<CloudUser> createUserWithEmailAndPassword(QString email, QString password) override;
    Task<CloudUser> signInWithEmailAndPassword(QString email, QString password) override;
    Task<> sendPasswordResetEmail(QString email) override;
    Task<> signOut() override;
    Task<QString> getIdToken(bool forceRefresh = false) override;
    // A reference to the member, not a copy: it shows later changes and dies with this object, so
    // copy the token to keep it.
    [[nodiscard]] const QString& idToken() const { return _idToken; }

private:
    // The strings come by value, so a coroutine keeps its own copies when it suspends; references
    // could dangle by then.
    Task<CloudUser> session(QString operation, QString email, QString password);
    QNetworkReply* startSession(const QString& operation, const QString& email, const QString& password);
    CloudUser takeSession(const QByteArray& reply);

    QString _base;
    // Qt makes each reply a child of its manager, so a request still running ends with this
    // object.
    QNetworkAccessManager _nam;
    std::optional<CloudUser> _user;
    QString _idToken;
};

class BackendDocuments final : public CloudDocuments {
public:
    BackendDocuments(QString baseUrl, BackendAuth& auth);
    ~BackendDocuments() override;

    Task<DocumentSnapshot> getDocument(QString path) override;
    Task<QuerySnapshot> getCollection(QString collectionPath) override;
    Task<QuerySnapshot> runQuery(DocumentQuery query) override;
    Task<> setDocument(QString path, Value data, bool merge = false) override;
    Task<> updateDocument(QString path, Value fields) override;
    Task<QString> addDocument(QString collectionPath, Value data) override;
    Task<> deleteDocument(QString path) override;
    [[nodiscard]] Subscription listenDocument(QString path, std::function<void(const DocumentSnapshot&)> onData,
        ErrorHandler onError = {}) override;
    [[nodiscard]] Subscription listenQuery(DocumentQuery query, std::function<void(const QuerySnapshot&)> onData,
        ErrorHandler onError = {}) override;

    // Typed document fields as the app's values (timestamps as {"$timestamp": ...}).
    [[nodiscard]] static Value plainFields(const Value& typedFields);

private:
    // A listen call brings a document or a query callback, not both. Calling an empty
    // std::function throws, so test it first.
    struct Target {
        std::function<void(const DocumentSnapshot&)> onDoc;
        std::function<void(const QuerySnapshot&)> onQuery;
        ErrorHandler onError;
    };
    Subscription listen(Value message, Target target);
    void send(const Value& message);
    void onMessage(const QString& text);

    QString _wsUrl;
    // Held by reference, so the BackendAuth must outlive this object.
    BackendAuth& _auth;
    // Members are destroyed in reverse order: the targets and pending messages go before the
    // socket, so its handlers must not reach them during destruction.
    QWebSocket _socket;
    bool _open = false;
    bool _authSent = false;
    std::vector<Value> _pending;
    std::shared_ptr<std::map<int, Target>> _targets = std::make_shared<std::map<int, Target>>();
    // An id taken from the map's size could repeat: with 1, 2 and 3 held and 1 removed, size plus
    // one is 3 again.
    int _nextTarget = 1;
};

} // namespace lumro::test
