// The cloud clients over the host's cloud plugins: authentication, the document database
// with live listeners, and file storage, all through channels.
#pragma once

#include <memory>

#include "app/platform/cloud.h"
#include "common/binary_messenger.h"
#include "common/cloud_app_options.h"

namespace lumro {

// The deployment's cloud app options (pointing at the local lumro-backend by default; the
// backend's address and certificate as backendDeployment() has them).
[[nodiscard]] CloudAppOptions deploymentCloudOptions();

class ChannelCloudAuth final : public CloudAuth {
public:
    explicit ChannelCloudAuth(std::shared_ptr<channels::BinaryMessenger> messenger);
    ~ChannelCloudAuth() override;

    // Follows the plugin's state from now on; completes once the current state is known.
    Task<> start();

    [[nodiscard]] std::optional<CloudUser> currentUser() const override;
    [[nodiscard]] Subscription authStateChanges(std::function<void(const std::optional<CloudUser>&)> listener) override;
    Task<CloudUser> createUserWithEmailAndPassword(QString email, QString password) override;
    Task<CloudUser> signInWithEmailAndPassword(QString email, QString password) override;
    Task<> sendPasswordResetEmail(QString email) override;
    Task<> signOut() override;
    Task<QString> getIdToken(bool forceRefresh = false) override;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
};

class ChannelCloudDocuments final : public CloudDocuments {
public:
    explicit ChannelCloudDocuments(std::shared_ptr<channels::BinaryMessenger> messenger);
    ~ChannelCloudDocuments() override;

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
    [[nodiscard]] Subscription listenConnection(std::function<void(bool connected)> onChange) override;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
};

class ChannelCloudStorage final : public CloudStorage {
public:
    explicit ChannelCloudStorage(std::shared_ptr<channels::BinaryMessenger> messenger) : _messenger(std::move(messenger)) {}
    Task<QByteArray> getData(QString objectPath, qint64 maxSize) override;
    // The object's download address (it serves byte ranges, so a player can stream and seek);
    // fails with "object-not-found" when there is no such object.
    Task<QString> getDownloadURL(QString objectPath);

private:
    std::shared_ptr<channels::BinaryMessenger> _messenger;
};

// The cloud app over one messenger: initialise it, then use (or install) its clients.
class ChannelCloud {
public:
    explicit ChannelCloud(std::shared_ptr<channels::BinaryMessenger> messenger);
    ~ChannelCloud();
    ChannelCloud(const ChannelCloud&) = delete;
    ChannelCloud& operator=(const ChannelCloud&) = delete;

    // Creates the cloud app with options and waits until the signed-in account is known.
    Task<> initialize(CloudAppOptions options);
    // Makes these the clients of cloud::auth(), documents() and storage() while this lives.
    void install();

    ChannelCloudAuth auth;
    ChannelCloudDocuments documents;
    ChannelCloudStorage storage;

private:
    std::shared_ptr<channels::BinaryMessenger> _messenger;
    bool _installed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace lumro
