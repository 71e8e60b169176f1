// Who may read and write which documents and stored files. Checked on every request and on
// every listener delivery.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace lumro::backend {

class AccountService;
class DocumentStore;
struct Caller;
struct Document;

class AccessRules {
public:
    AccessRules(AccountService& accounts, DocumentStore& documents);

    // While one lives (and nothing is written), each document the rules look at is read once:
    // many readers of one room are checked against one reading of it.
    class ReadOnce {
    public:
        explicit ReadOnce(AccessRules& rules);
        ~ReadOnce();
        ReadOnce(const ReadOnce&) = delete;
        ReadOnce& operator=(const ReadOnce&) = delete;

    private:
        AccessRules& _rules;
        bool _outermost;
    };

    // A document path, or a collection path for list and query reads. caller is null for
    // requests without a valid ID token.
    [[nodiscard]] bool canRead(const Caller* caller, const std::string& path);
    [[nodiscard]] bool canWrite(const Caller* caller, const std::string& documentPath);
    [[nodiscard]] bool canReadObject(const Caller* caller, const std::string& objectName);

    // Listed in the room's members and not removed by the host.
    [[nodiscard]] bool isRoomMember(const std::string& uid, const std::string& roomId);

    // What a reader who has just lost the right to read the document at path still sees of
    // it: a removed member, its own entry of the room (which tells it was removed). None for
    // everything else.
    [[nodiscard]] std::optional<Document> removalNotice(const Caller& caller, const std::string& path);

private:
    [[nodiscard]] bool ownsUserPath(const Caller* caller, const std::string& path);
    [[nodiscard]] std::optional<Document> read(const std::string& path);

    AccountService& _accounts;
    DocumentStore& _documents;
    std::optional<std::map<std::string, std::optional<Document>>> _readOnce;
};

// The catalogue collections, read by signed-in accounts and written only by the import.
[[nodiscard]] bool isCatalogueCollection(const std::string& name);

} // namespace lumro::backend
