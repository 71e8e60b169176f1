// Documents in SQLite, addressed by their path below the database root ("users/u1/sessions/s1"),
// with typed fields. Writes are atomic per commit and reported to observers in commit order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/typed_value.h"

namespace lumro::backend {

class Database;

struct Document {
    std::string path;
    Value fields = Value::object(); // typed fields, normalised
    Timestamp createTime;
    Timestamp updateTime;
};

using FieldPath = std::vector<std::string>;

struct FieldOrder {
    FieldPath field;
    bool descending = false;
};

// A query of one collection ordered by fields. limitToLast keeps the last `limit` documents of
// that order, still returned in that order.
struct Query {
    std::string collection; // collection path, e.g. "rooms/r1/transcripts"
    std::vector<FieldOrder> orderBy;
    std::optional<std::int64_t> limit;
    bool limitToLast = false;
};

struct Write {
    enum class Kind { Update, Delete };
    Kind kind = Kind::Update;
    std::string path;
    Value fields = Value::object();             // typed fields (Update)
    std::optional<std::vector<FieldPath>> mask; // absent: the document is replaced whole
    std::vector<FieldPath> serverTimeFields;    // set to the commit time
    std::optional<bool> mustExist;              // precondition
};

struct WriteResult {
    std::optional<Timestamp> updateTime;
    std::vector<Value> transformResults;
};

// Document and collection paths: segments non-empty, not "." or "..", not "__x__", without
// control characters, at most 1500 bytes each; a document path has an even number of segments.
[[nodiscard]] std::vector<std::string> splitPath(const std::string& path);
void checkDocumentPath(const std::string& path);
void checkCollectionPath(const std::string& path);
[[nodiscard]] std::string parentOf(const std::string& documentPath);
[[nodiscard]] std::string lastSegment(const std::string& path);
// 1234567 as "1,234,567", for messages.
[[nodiscard]] std::string withThousands(std::size_t n);
// The largest document the store keeps, as the hosted database counts sizes.
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;
// A document's size as the hosted database counts it: each path segment's UTF-8 bytes + 1,
// plus 16, for the name; each field's name bytes + 1 plus its value (texts bytes + 1, bytes
// their length, numbers and timestamps 8, booleans and null 1, geo points 16, references
// their name's size, lists and maps the sum of their parts); plus 32.
[[nodiscard]] std::size_t documentSize(const std::string& path, const Value& typedFields);

// The most documents one page of a collection read, or one query result, holds.
inline constexpr std::size_t kMaxPageSize = 1000;
// The bytes of the documents of one page (as stored: their paths and fields), past its first
// document; a query whose result of more than one document would hold more is refused.
inline constexpr std::size_t kMaxPageBytes = 1024 * 1024;
// The bytes of documents (as stored) a query may read to find its result: it reads the whole
// collection, as no field is indexed. The program's one query, of a room's transcript lines,
// reads at most about 800 KB.
inline constexpr std::size_t kMaxQueryScanBytes = 2 * 1024 * 1024;
// The most documents one user folder (users/{id} and everything below it) holds.
inline constexpr std::size_t kMaxDocumentsPerUserFolder = 10000;
// The most fields one document holds, counting the fields of its maps at every level.
inline constexpr std::size_t kMaxFieldsPerDocument = 20000;

// What one commit may do: its writes, and the bytes of the documents it reads (to apply masked
// writes) and writes. Clients' commits meet the first bounds; the import's none.
struct CommitBounds {
    std::size_t maxWrites;
    std::size_t maxBytes;

    static constexpr CommitBounds clients() { return {500, 4 * 1024 * 1024}; }
    static constexpr CommitBounds none() { return {SIZE_MAX, SIZE_MAX}; }
    // Throws INVALID_ARGUMENT for a commit of more writes than maxWrites.
    void checkWrites(std::size_t writes) const;
};

// Whether a document is part of a query's result (it holds every order field), and the
// query's order of two such documents.
[[nodiscard]] bool inQueryResult(const Query& query, const Document& d);
[[nodiscard]] bool queryOrderLess(const Query& query, const Document& a, const Document& b);

// 20 random letters and digits.
[[nodiscard]] std::string autoId();

class DocumentStore {
public:
    using Observer = std::function<void(const std::string& path)>;

    DocumentStore(Database& db, std::function<std::int64_t()> nowMicros);

    [[nodiscard]] std::optional<Document> get(const std::string& path);
    [[nodiscard]] std::vector<Document> list(const std::string& collection);
    // Up to pageSize documents of the collection after the document path `after` (from the
    // first when empty); more is set when others follow.
    struct Page {
        std::vector<Document> documents;
        bool more = false;
    };
    [[nodiscard]] Page listPage(const std::string& collection, const std::string& after, std::size_t pageSize);
    // Reads only the order fields of the collection's documents and the result's documents
    // whole. A result of more than kMaxPageSize documents, or of more than one document and
    // kMaxPageBytes, is refused (INVALID_ARGUMENT), and so is a query of a collection of more
    // than kMaxQueryScanBytes.
    [[nodiscard]] std::vector<Document> runQuery(const Query& query);
    // The documents at path and below it.
    [[nodiscard]] std::size_t countFrom(const std::string& documentPath);
    // The documents of one collection (not those below them).
    [[nodiscard]] std::size_t countIn(const std::string& collection);
    // The document's last update, without reading its fields; none when it does not exist.
    [[nodiscard]] std::optional<Timestamp> updateTime(const std::string& path);

    // Applies all writes or none. Throws ServiceError (NOT_FOUND, ALREADY_EXISTS, INVALID_ARGUMENT
    // for a document that would be larger than kMaxDocumentBytes or hold more than
    // kMaxFieldsPerDocument fields, or a commit past its bounds; RESOURCE_EXHAUSTED when a user
    // folder would hold more than kMaxDocumentsPerUserFolder documents). Observers hear of each
    // changed document once, in the order the writes first named them.
    std::vector<WriteResult> commit(const std::vector<Write>& writes, Timestamp* commitTime = nullptr,
        CommitBounds bounds = CommitBounds::clients());

    // Conveniences over commit.
    Document set(const std::string& path, const Value& fields);
    Document create(const std::string& collection, const Value& fields, const std::string& id = {});
    bool remove(const std::string& path);

    int addObserver(Observer observer);
    void removeObserver(int id);

    // The store's clock, the backend's time.
    [[nodiscard]] Timestamp now() const { return timestampFromMicros(_nowMicros()); }

private:
    Timestamp nextTime();
    std::optional<Document> load(const std::string& path);

    Database& _db;
    std::function<std::int64_t()> _nowMicros;
    std::int64_t _lastMicros = 0;
    std::map<int, Observer> _observers;
    int _nextObserver = 1;
};

} // namespace lumro::backend
