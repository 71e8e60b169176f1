// App-side clients of the cloud: authentication, the document database and file storage.
// The host's cloud plugins implement them over channels; unit tests use the in-memory fakes
// of tests/support/fake_cloud.h. Failures arrive as ServiceException with the service's code
// ("permission-denied", "not-found", "unavailable", "unauthenticated", "invalid-argument",
// "email-already-in-use", "wrong-password", ...).
//
// Document data is a Value map. Two special values stand for the database's own types:
// a timestamp is {"$timestamp": "<RFC 3339 UTC with microseconds>"}, and the server-time
// sentinel written by serverTimestamp() is {"$serverTimestamp": true}.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "app/platform/async.h"
#include "app/platform/subscription.h"
#include "common/value.h"

namespace lumro {

struct CloudUser {
    QString uid;
    QString email;                      // empty when the account has none
    std::optional<QString> displayName; // nullopt when unset; an empty one is set
    bool operator==(const CloudUser&) const = default;
};

class CloudAuth {
public:
    virtual ~CloudAuth() = default;

    [[nodiscard]] virtual std::optional<CloudUser> currentUser() const = 0;
    // The current state first (delivered asynchronously), then every sign-in and sign-out.
    [[nodiscard]] virtual Subscription authStateChanges(std::function<void(const std::optional<CloudUser>&)> listener) = 0;

    virtual Task<CloudUser> createUserWithEmailAndPassword(QString email, QString password) = 0;
    virtual Task<CloudUser> signInWithEmailAndPassword(QString email, QString password) = 0;
    virtual Task<> sendPasswordResetEmail(QString email) = 0;
    virtual Task<> signOut() = 0;
    // The signed-in user's ID token; fails with "unauthenticated" when nobody is signed in.
    virtual Task<QString> getIdToken(bool forceRefresh = false) = 0;
};

struct DocumentSnapshot {
    QString id;   // last path segment
    QString path; // "users/abc/preferences/scenes"
    bool exists = false;
    Value data = Value::object(); // empty map when the document does not exist
};

struct QuerySnapshot {
    std::vector<DocumentSnapshot> docs; // in query order
};

// A query over one collection: ordered by a field, limited to the first or the last N.
struct DocumentQuery {
    QString collectionPath;
    std::optional<QString> orderBy; // ascending unless descending
    bool descending = false;
    std::optional<int> limit;       // the first N in query order
    std::optional<int> limitToLast; // the last N in query order, still returned in query order
};

class CloudDocuments {
public:
    virtual ~CloudDocuments() = default;

    virtual Task<DocumentSnapshot> getDocument(QString path) = 0;
    // Every document of the collection, in the database's order (by document id).
    virtual Task<QuerySnapshot> getCollection(QString collectionPath) = 0;
    virtual Task<QuerySnapshot> runQuery(DocumentQuery query) = 0;
    // Replaces the document (merge: only the given top-level fields change).
    virtual Task<> setDocument(QString path, Value data, bool merge = false) = 0;
    // Changes the given top-level fields; fails with "not-found" when the document is missing.
    virtual Task<> updateDocument(QString path, Value fields) = 0;
    // Creates a document with an automatic id; returns the id.
    virtual Task<QString> addDocument(QString collectionPath, Value data) = 0;
    virtual Task<> deleteDocument(QString path) = 0;

    using ErrorHandler = std::function<void(const ServiceException&)>;
    // The current snapshot first, then one per change, in order, all delivered on the event
    // loop. Cancelling the subscription stops delivery at once.
    [[nodiscard]] virtual Subscription listenDocument(QString path, std::function<void(const DocumentSnapshot&)> onData,
        ErrorHandler onError = {}) = 0;
    [[nodiscard]] virtual Subscription listenQuery(DocumentQuery query, std::function<void(const QuerySnapshot&)> onData,
        ErrorHandler onError = {}) = 0;
    // Whether the live listeners reach the service: false when their connection is lost or
    // stops answering, true once it is back. Only changes are told; a client whose listeners
    // cannot tell never calls.
    [[nodiscard]] virtual Subscription listenConnection(std::function<void(bool connected)> onChange)
    {
        (void)onChange;
        return {};
    }
};

class CloudStorage {
public:
    virtual ~CloudStorage() = default;
    // The object's bytes; fails with "object-not-found", or with "resource-exhausted" when it is
    // larger than maxSize bytes.
    virtual Task<QByteArray> getData(QString objectPath, qint64 maxSize) = 0;
};

// The default cloud app's clients, installed once at start (tests install fakes).
namespace cloud {
void install(CloudAuth* auth, CloudDocuments* documents, CloudStorage* storage);
[[nodiscard]] CloudAuth& auth();
[[nodiscard]] CloudDocuments& documents();
[[nodiscard]] CloudStorage& storage();

[[nodiscard]] Value timestamp(const QDateTime& time);
[[nodiscard]] Value serverTimestamp();
[[nodiscard]] std::optional<QDateTime> asTimestamp(const Value& v);
[[nodiscard]] bool isServerTimestamp(const Value& v);
} // namespace cloud

} // namespace lumro
