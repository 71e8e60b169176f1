// In-memory cloud for unit tests: accounts, documents with listeners and queries, and
// stored objects. Listener deliveries go through the event loop as the real clients' do.
#pragma once

#include <map>
#include <set>

#include "app/platform/cloud.h"

namespace lumro::test {

class FakeCloudAuth final : public CloudAuth {
public:
    [[nodiscard]] std::optional<CloudUser> currentUser() const override { return _user; }
    [[nodiscard]] Subscription authStateChanges(std::function<void(const std::optional<CloudUser>&)> listener) override;
    Task<CloudUser> createUserWithEmailAndPassword(QString email, QString password) override;
    Task<CloudUser> signInWithEmailAndPassword(QString email, QString password) override;
    Task<> sendPasswordResetEmail(QString email) override;
    Task<> signOut() override;
    Task<QString> getIdToken(bool forceRefresh = false) override;

    // Signs a user in directly (id token "token-<uid>").
    void signInAs(CloudUser user);
    std::map<QString, QString> passwords; // e-mail -> password
    QStringList resetMails;
    // When set, signOut fails with this code and the user stays signed in.
    std::optional<QString> signOutFailure;

private:
    void setUser(std::optional<CloudUser> user);
    std::optional<CloudUser> _user;
    std::shared_ptr<lumro::detail::ListenerList<std::optional<CloudUser>>> _listeners =
        std::make_shared<lumro::detail::ListenerList<std::optional<CloudUser>>>();
};

class FakeCloudDocuments final : public CloudDocuments {
public:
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
    [[nodiscard]] Subscription listenConnection(std::function<void(bool connected)> onChange) override
    {
        return _connection->add(std::move(onChange));
    }

    // Tells the connection's listeners at once that the listeners lost or regained the service.
    void setConnected(bool connected) { _connection->notify(connected); }
    // Direct access for tests (no listeners told by put(); use setDocument for that).
    void put(const QString& path, Value data) { _docs[path] = std::move(data); }
    [[nodiscard]] std::optional<Value> stored(const QString& path) const;
    // Fails the next operations on paths starting with prefix with this code.
    void failPath(const QString& prefix, const QString& code) { _failures[prefix] = code; }
    void clearFailures() { _failures.clear(); }
    // Sends an error to every listener on path (or on a query of that collection).
    void emitError(const QString& path, const QString& code);
    // Stamps server timestamps with this time.
    QDateTime serverTime = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);

    int writes = 0;

private:
    struct Listener {
        std::uint64_t id;
        bool isQuery;
        QString path;
        DocumentQuery query;
        std::function<void(const DocumentSnapshot&)> onDoc;
        std::function<void(const QuerySnapshot&)> onQuery;
        ErrorHandler onError;
    };
    void checkFailure(const QString& path) const;
    Value resolveServerValues(Value data) const;
    void changed(const QString& path);
    DocumentSnapshot snapshot(const QString& path) const;
    QuerySnapshot evaluate(const DocumentQuery& query) const;
    Subscription addListener(Listener listener);

    std::map<QString, Value> _docs;
    std::map<QString, QString> _failures;
    std::shared_ptr<std::map<std::uint64_t, Listener>> _listeners = std::make_shared<std::map<std::uint64_t, Listener>>();
    std::uint64_t _nextId = 0;
    int _autoId = 0;
    std::shared_ptr<lumro::detail::ListenerList<bool>> _connection = std::make_shared<lumro::detail::ListenerList<bool>>();
};

class FakeCloudStorage final : public CloudStorage {
public:
    Task<QByteArray> getData(QString objectPath, qint64 maxSize) override;
    std::map<QString, QByteArray> objects;
    std::optional<QString> failWith; // a code every download fails with
};

// Installs the three fakes as the default cloud app for a test's lifetime.
struct FakeCloud {
    FakeCloud() { cloud::install(&auth, &documents, &storage); }
    ~FakeCloud() { cloud::install(nullptr, nullptr, nullptr); }
    FakeCloudAuth auth;
    FakeCloudDocuments documents;
    FakeCloudStorage storage;
};

} // namespace lumro::test
