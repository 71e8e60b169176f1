/*
 * Keeps documents of typed fields in one SQLite table, keyed by path, and lets callers read, list,
 * query and change them. Paths are checked segment by segment before they name anything to read or
 * write; fields are stored as JSON text. Queries first gather a light sort key per document, pick
 * the window asked for, and only then load those documents whole. Changes go through commit, which
 * applies the writes in memory inside one transaction, checks the limits on the outcome, stores
 * it, and tells observers once the transaction is done. The last time handed out is kept in the
 * store, so commit times go on rising.
 */
#include "backend/document_store.h"

#include <algorithm>
#include <set>

#include <sodium.h>

#include "backend/sqlite_db.h"

namespace lumro::backend {

namespace {

// The table holds whole microseconds, so anything finer is cut off: 1 s and 500000999 ns give
// 1500000.
std::int64_t micros(Timestamp t)
{
    return t.seconds * 1000000 + t.nanos / 1000;
}

// A document's bytes as stored (its path and its fields' text), in SQL; length() of a text
// would count characters.
constexpr const char* kStoredBytes = "length(CAST(path AS BLOB)) + length(CAST(fields AS BLOB))";

// A document from its path, fields, create_us and update_us, in the columns from first on.
Document readRow(const Statement& s, int first = 0)
{
    Document d;
    d.path = s.text(first);
    d.fields = Value::parse(s.text(first + 1));
    d.createTime = timestampFromMicros(s.integer(first + 2));
    d.updateTime = timestampFromMicros(s.integer(first + 3));
    return d;
}

// The parity of the segment count tells the two kinds of path apart: "users" (1) is a collection,
// "users/u1" (2) a document.
void checkSegments(const std::string& path, bool document)
{
    const auto segments = splitPath(path);
    // The empty test is needed because zero segments is an even count and would otherwise pass as
    // a document path.
    if (segments.empty() || (segments.size() % 2 == 0) != document) {
        throw InvalidArgument("\"" + path + "\" is not a " + (document ? "document" : "collection") + " path");
    }
    for (const auto& s : segments) {
        // The length test keeps the two "__" from overlapping: "__" and "___" are accepted, "____"
        // is refused.
        if (s.empty() || s == "." || s == ".." || s.size() > 1500
            || (s.size() >= 4 && s.starts_with("__") && s.ends_with("__"))) {
            throw InvalidArgument("invalid path segment in \"" + path + "\"");
        }
        // Bytes are compared as unsigned char; where char is signed, the bytes of a non-ASCII
        // UTF-8 character would be negative and be refused as control characters.
        if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
            throw InvalidArgument("a path segment cannot hold control characters");
        }
    }
}

// "users/u1" counts 16 + (5 + 1) + (2 + 1) = 25.
std::size_t nameSize(const std::string& path)
{
    std::size_t size = 16;
    for (const auto& segment : splitPath(path)) {
        size += segment.size() + 1;
    }
    return size;
}

// Declared ahead because fieldsSize and valueSize call each other for nested maps.
std::size_t valueSize(const Value& typed);

// One field "a" holding an integerValue counts 1 + 1 + 8 = 10. The same sum serves a document's
// top level and each map inside it.
std::size_t fieldsSize(const Value& fields)
{
    std::size_t size = 0;
    for (const auto& [name, v] : fields.items()) {
        size += name.size() + 1 + valueSize(v);
    }
    return size;
}

// typed is normalised: one member naming its kind.
std::size_t valueSize(const Value& typed)
{
    // The first member's key is the kind, so an empty object must not get here.
    const std::string& kind = typed.begin().key();
    const Value& v = typed.begin().value();
    if (kind == "stringValue") {
        return v.get_ref<const std::string&>().size() + 1;
    }
    if (kind == "bytesValue") {
        const auto& text = v.get_ref<const std::string&>();
        // Counts the decoded bytes without decoding: four base64 characters stand for three bytes,
        // less one for each "=". "TWE=" gives 4 / 4 * 3 - 1 = 2.
        const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
        return text.size() / 4 * 3 - padding;
    }
    if (kind == "referenceValue") {
        const auto& name = v.get_ref<const std::string&>();
        const auto at = name.find("/documents/");
        // 11 is the length of "/documents/", so only the path below the database root is counted;
        // a name without that marker is counted whole.
        return nameSize(at == std::string::npos ? name : name.substr(at + 11));
    }
    if (kind == "integerValue" || kind == "doubleValue" || kind == "timestampValue") {
        return 8;
    }
    if (kind == "geoPointValue") {
        return 16;
    }
    if (kind == "arrayValue") {
        std::size_t size = 0;
        // A list without a "values" member counts as empty, and so does a map without "fields"
        // below.
        if (const Value* values = value::find(v, "values")) {
            for (const auto& item : *values) {
                size += valueSize(item);
            }
        }
        return size;
    }
    if (kind == "mapValue") {
        const Value* fields = value::find(v, "fields");
        return fields ? fieldsSize(*fields) : 0;
    }
    return 1; // booleanValue, nullValue
}

// The JSON path of a field's typed value in a document's stored fields, or none for a field
// name that SQLite's path syntax cannot hold.
std::optional<std::string> storedFieldPath(const FieldPath& field)
{
    // Below the first name, each step has to pass through the typed map that holds it: the field
    // a, b becomes $."a".mapValue.fields."b". Names are quoted so that dots and spaces in them
    // stay part of the name.
    std::string out = "$";
    for (std::size_t i = 0; i < field.size(); ++i) {
        const std::string& name = field[i];
        if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; })) {
            // Without a path for one order field, runQuery falls back to parsing the documents
            // whole.
            return std::nullopt;
        }
        out += i == 0 ? ".\"" : ".mapValue.fields.\"";
        out += name;
        out += '"';
    }
    return out;
}

// A document as a query orders it: its path and its order fields' values (and its stored size).
struct OrderKey {
    std::string path;
    std::vector<Value> values;
    std::size_t bytes = 0;
};

// A document lacking even one order field has no key, which is how it drops out of the result. The
// size stays 0 here; runQuery fills it in where it needs it.
std::optional<OrderKey> orderKey(const Query& query, const Document& d)
{
    OrderKey key{d.path, {}, 0};
    for (const auto& o : query.orderBy) {
        const Value* v = findField(d.fields, o.field);
        if (!v) {
            return std::nullopt;
        }
        key.values.push_back(*v);
    }
    return key;
}

// Both keys must hold one value per order field, in the query's order, as the values are compared
// by index.
bool orderLess(const Query& query, const OrderKey& a, const OrderKey& b)
{
    for (std::size_t i = 0; i < query.orderBy.size(); ++i) {
        if (const int c = compareValues(a.values[i], b.values[i]); c != 0) {
            return query.orderBy[i].descending ? c > 0 : c < 0;
        }
    }
    // Documents equal in every order field are told apart by path, in the direction of the last
    // order field: ordering by a ascending, then b descending, puts the greater path first. As
    // paths are unique, the order has no ties and a limit cuts at a definite place.
    const bool lastDescending = !query.orderBy.empty() && query.orderBy.back().descending;
    return lastDescending ? a.path > b.path : a.path < b.path;
}

} // namespace

bool inQueryResult(const Query& query, const Document& d)
{
    return orderKey(query, d).has_value();
}

// Both documents must hold every order field (inQueryResult is true for them), since the keys are
// dereferenced unchecked.
bool queryOrderLess(const Query& query, const Document& a, const Document& b)
{
    return orderLess(query, *orderKey(query, a), *orderKey(query, b));
}

std::string withThousands(std::size_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: in "1234567"
        // before the 2 (six left) and before the 5 (three left). The test on i keeps "123" from
        // starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// "users/u1" with one integerValue field "a" counts 25 + 10 + 32 = 67. This differs from the
// stored bytes by which pages, queries and commits are bounded.
std::size_t documentSize(const std::string& path, const Value& typedFields)
{
    return nameSize(path) + fieldsSize(typedFields) + 32;
}

std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> out;
    // An empty path has no segments, rather than one empty segment.
    if (path.empty()) {
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        // Empty parts are kept, so that checkSegments can refuse "a//b" and "a/". At the last
        // segment slash is npos, and substr stops at the end of the text.
        out.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

void checkDocumentPath(const std::string& path)
{
    checkSegments(path, true);
}

void checkCollectionPath(const std::string& path)
{
    checkSegments(path, false);
}

// The result for "rooms/r1/transcripts/t1" is "rooms/r1/transcripts", the value stored in the
// parent column and matched by list, listPage, runQuery and countIn.
std::string parentOf(const std::string& documentPath)
{
    const auto slash = documentPath.rfind('/');
    return slash == std::string::npos ? std::string() : documentPath.substr(0, slash);
}

std::string lastSegment(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string autoId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id(20, ' ');
    for (auto& c : id) {
        // 62 is the number of letters and digits, leaving out the array's closing null;
        // randombytes_uniform picks among them without favouring some, as a plain remainder would.
        c = alphabet[randombytes_uniform(62)];
    }
    return id;
}

DocumentStore::DocumentStore(Database& db, std::function<std::int64_t()> nowMicros)
    : _db(db), _nowMicros(std::move(nowMicros))
{
    _db.exec("CREATE TABLE IF NOT EXISTS documents ("
             " path TEXT PRIMARY KEY,"
             " parent TEXT NOT NULL,"
             " fields TEXT NOT NULL,"
             " create_us INTEGER NOT NULL,"
             " update_us INTEGER NOT NULL)");
    // Holds each collection's documents together in path order, which is the order list and
    // listPage read them in.
    _db.exec("CREATE INDEX IF NOT EXISTS documents_parent ON documents(parent, path)");
    auto s = _db.prepare("SELECT MAX(update_us) FROM documents");
    // MAX over an empty table still returns a row, holding null. Otherwise the clock takes up from
    // the newest stored update, so a system clock set back between runs does not produce earlier
    // times.
    if (s.step() && !s.isNull(0)) {
        _lastMicros = s.integer(0);
    }
}

// If the clock reads 100 and the last time was 100 or 105, the next is 101 or 106, so times can
// run ahead of the clock for a while. A commit that fails afterwards leaves its time unused.
Timestamp DocumentStore::nextTime()
{
    // Update times strictly increase, so every write is told apart from the one before.
    _lastMicros = std::max(_nowMicros(), _lastMicros + 1);
    return timestampFromMicros(_lastMicros);
}

// Does not check the path; get does so first, and commit has checked its writes' paths by the time
// it comes here.
std::optional<Document> DocumentStore::load(const std::string& path)
{
    auto s = _db.prepare("SELECT path, fields, create_us, update_us FROM documents WHERE path = ?");
    s.bind(1, path);
    if (!s.step()) {
        return std::nullopt;
    }
    return readRow(s);
}

std::optional<Document> DocumentStore::get(const std::string& path)
{
    checkDocumentPath(path);
    return load(path);
}

std::vector<Document> DocumentStore::list(const std::string& collection)
{
    checkCollectionPath(collection);
    std::vector<Document> out;
    auto s = _db.prepare("SELECT path, fields, create_us, update_us FROM documents WHERE parent = ? ORDER BY path");
    s.bind(1, collection);
    while (s.step()) {
        out.push_back(readRow(s));
    }
    return out;
}

// To read on, the caller passes the path of the last document received as after; the page resumes
// by path, so documents added or removed in between do not shift it.
DocumentStore::Page DocumentStore::listPage(const std::string& collection, const std::string& after, std::size_t pageSize)
{
    checkCollectionPath(collection);
    Page page;
    auto s = _db.prepare(std::string("SELECT path, fields, create_us, update_us, ") + kStoredBytes
        + " FROM documents WHERE parent = ? AND path > ? ORDER BY path LIMIT ?");
    // One row beyond the page is asked for, just to learn whether others follow: with a pageSize
    // of 2 and three documents left, the third row sets more and is not returned.
    s.bind(1, collection).bind(2, after).bind(3, static_cast<std::int64_t>(pageSize) + 1);
    std::size_t bytes = 0;
    while (s.step()) {
        bytes += static_cast<std::size_t>(s.integer(4));
        // The first document is taken whatever its size; otherwise one larger than the byte limit
        // would yield an empty page and the reader could never get past it.
        if (page.documents.size() == pageSize || (bytes > kMaxPageBytes && !page.documents.empty())) {
            page.more = true;
            break;
        }
        page.documents.push_back(readRow(s));
    }
    return page;
}

// Works in three steps: collect a key for each document that holds all the order fields, cut the
// keys to the limit, then load the remaining documents. The size limits are checked before any of
// those is loaded.
std::vector<Document> DocumentStore::runQuery(const Query& query)
{
    checkCollectionPath(query.collection);
    std::vector<OrderKey> keys;
    std::vector<std::string> fieldPaths;
    for (const auto& o : query.orderBy) {
        if (const auto p = storedFieldPath(o.field)) {
            fieldPaths.push_back(*p);
        }
    }
    // Every document of the collection is read to order them: the bytes read are bounded.
    std::size_t scanned = 0;
    const auto scan = [&](std::size_t bytes) {
        scanned += bytes;
        if (scanned > kMaxQueryScanBytes) {
            throw InvalidArgument("The query would read more than " + withThousands(kMaxQueryScanBytes)
                + " bytes of documents to find its result.");
        }
    };
    // The counts match only when every order field has an SQL path. They also match for a query
    // without order fields, which then reads just paths and sizes and sorts by path.
    if (fieldPaths.size() == query.orderBy.size()) {
        // SQLite reads the order fields; only those are parsed here.
        std::string sql = std::string("SELECT path, ") + kStoredBytes;
        for (std::size_t i = 0; i < fieldPaths.size(); ++i) {
            // Parameter 1 is the collection and columns 0 and 1 are path and size, so order field
            // i is both parameter i + 2 and column i + 2.
            sql += ", json_extract(fields, ?" + std::to_string(i + 2) + ")";
        }
        auto s = _db.prepare(sql + " FROM documents WHERE parent = ?1");
        s.bind(1, query.collection);
        for (std::size_t i = 0; i < fieldPaths.size(); ++i) {
            s.bind(static_cast<int>(i + 2), fieldPaths[i]);
        }
        while (s.step()) {
            OrderKey key{s.text(0), {}, static_cast<std::size_t>(s.integer(1))};
            scan(key.bytes);
            for (std::size_t i = 0; i < fieldPaths.size(); ++i) {
                const int column = static_cast<int>(i + 2);
                // A missing field comes back as SQL null, while a stored nullValue is an object
                // and comes back as JSON text, so a document holding an explicit null stays in the
                // result.
                auto v = s.isNull(column) ? std::nullopt : value::parse(s.text(column));
                if (!v || !v->is_object() || v->size() != 1) {
                    break; // documents lacking an order field are not part of the result
                }
                key.values.push_back(std::move(*v));
            }
            // A key cut short by the break above has fewer values than order fields and must not
            // reach orderLess, which would index past its end.
            if (key.values.size() == fieldPaths.size()) {
                keys.push_back(std::move(key));
            }
        }
    } else {
        auto s = _db.prepare(std::string("SELECT ") + kStoredBytes
            + ", path, fields, create_us, update_us FROM documents WHERE parent = ? ORDER BY path");
        s.bind(1, query.collection);
        while (s.step()) {
            const auto bytes = static_cast<std::size_t>(s.integer(0));
            scan(bytes);
            // The size is in column 0 here, so the document's own columns start at 1.
            if (auto key = orderKey(query, readRow(s, 1))) {
                key->bytes = bytes;
                keys.push_back(std::move(*key));
            }
        }
    }
    const auto less = [&](const OrderKey& a, const OrderKey& b) { return orderLess(query, a, b); };
    auto first = keys.begin();
    auto last = keys.end();
    // Only the window is put in order.
    if (query.limit && static_cast<std::int64_t>(keys.size()) > *query.limit) {
        const auto n = static_cast<std::ptrdiff_t>(*query.limit);
        if (query.limitToLast) {
            first = last - n;
            std::nth_element(keys.begin(), first, keys.end(), less);
        } else {
            last = first + n;
            std::nth_element(keys.begin(), last, keys.end(), less);
        }
    }
    std::sort(first, last, less);
    // Checked after the cut, so a large collection can still be queried with a limit.
    if (last - first > static_cast<std::ptrdiff_t>(kMaxPageSize)) {
        throw InvalidArgument("The query's result holds more than " + withThousands(kMaxPageSize)
            + " documents; give it a limit of at most " + withThousands(kMaxPageSize) + ".");
    }
    std::size_t bytes = 0;
    for (auto it = first; it != last; ++it) {
        bytes += it->bytes;
    }
    // A single document is let through whatever its size, as in listPage.
    if (bytes > kMaxPageBytes && last - first > 1) {
        throw InvalidArgument("The query's result holds more than " + withThousands(kMaxPageBytes)
            + " bytes of documents; give it a smaller limit.");
    }
    std::vector<Document> docs;
    for (auto it = first; it != last; ++it) {
        // The keys hold no fields, so each document is read again by path; one no longer there is
        // left out.
        if (auto d = load(it->path)) {
            docs.push_back(std::move(*d));
        }
    }
    return docs;
}

// For "users/u1" the range lies between "users/u1/" and "users/u10", both excluded: it takes in
// "users/u1/sessions/s1" but neither the sibling "users/u10" nor "users/u1-x".
std::size_t DocumentStore::countFrom(const std::string& documentPath)
{
    // "/" is followed by "0" in byte order: the range holds everything below the path.
    auto s = _db.prepare("SELECT COUNT(*) FROM documents WHERE path = ?1 OR (path > ?2 AND path < ?3)");
    s.bind(1, documentPath).bind(2, documentPath + "/").bind(3, documentPath + "0");
    return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

std::size_t DocumentStore::countIn(const std::string& collection)
{
    auto s = _db.prepare("SELECT COUNT(*) FROM documents WHERE parent = ?");
    s.bind(1, collection);
    return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

std::optional<Timestamp> DocumentStore::updateTime(const std::string& path)
{
    auto s = _db.prepare("SELECT update_us FROM documents WHERE path = ?");
    s.bind(1, path);
    if (!s.step()) {
        return std::nullopt;
    }
    return timestampFromMicros(s.integer(0));
}

namespace {

// A document as a commit leaves it: read from the database when first named (its fields only
// when a masked write needs them), then changed by the commit's writes in order.
struct Pending {
    std::string path;
    bool stored = false; // there before the commit
    // Kept so that a stored document holds on to its creation time when rewritten.
    std::int64_t createMicros = 0;
    // Size of the stored fields, charged to the commit's byte bound only if they are actually
    // read.
    std::size_t storedBytes = 0;
    // Once set, fields is the current state and the database must not be read again for it, or the
    // commit's earlier writes to this document would be lost.
    bool fieldsRead = false;
    bool exists = false;
    // Stays false when the only writes are deletes of a document that was not there; such a
    // document is neither written nor reported.
    bool changed = false;
    Value fields = Value::object();
};

// The map fields of typed fields, at every level (lists' maps included).
std::size_t fieldCount(const Value& fields)
{
    std::size_t count = 0;
    // A lambda cannot name itself, so it is handed itself as self to recurse. A field "a" holding
    // a map of b and c counts 1 + 2 = 3; list items add nothing themselves, only the maps in them
    // do.
    const auto countIn = [&count](const Value& typed, const auto& self) -> void {
        const Value& v = typed.begin().value();
        const std::string& kind = typed.begin().key();
        if (kind == "mapValue") {
            if (const Value* inner = value::find(v, "fields")) {
                count += inner->size();
                for (const auto& [name, member] : inner->items()) {
                    self(member, self);
                }
            }
        } else if (kind == "arrayValue") {
            if (const Value* values = value::find(v, "values")) {
                for (const auto& item : *values) {
                    self(item, self);
                }
            }
        }
    };
    count += fields.size();
    for (const auto& [name, typed] : fields.items()) {
        countIn(typed, countIn);
    }
    return count;
}

} // namespace

void CommitBounds::checkWrites(std::size_t writes) const
{
    if (writes > maxWrites) {
        throw InvalidArgument("A commit holds at most " + withThousands(maxWrites) + " writes; this one holds "
            + withThousands(writes) + ".");
    }
}

std::vector<WriteResult> DocumentStore::commit(const std::vector<Write>& writes, Timestamp* commitTime, CommitBounds bounds)
{
    bounds.checkWrites(writes.size());
    for (const auto& w : writes) {
        checkDocumentPath(w.path);
    }
    // One time serves the whole commit: update times, server time fields and the creation time of
    // new documents.
    const Timestamp now = nextTime();
    std::vector<std::string> changed;
    auto results = _db.transaction([&] {
        std::vector<Pending> pending;
        std::map<std::string, std::size_t> byPath;
        std::size_t bytes = 0; // of documents read and written
        const auto spend = [&](std::size_t n) {
            bytes += n;
            if (bytes > bounds.maxBytes) {
                throw InvalidArgument("A commit may read and write at most " + withThousands(bounds.maxBytes)
                    + " bytes of documents.");
            }
        };
        const auto pendingOf = [&](const std::string& path) -> Pending& {
            // The map holds indexes, not pointers, because pending may move its elements as it
            // grows. For the same reason a returned reference is good only until the next new path
            // is looked up.
            const auto [it, fresh] = byPath.try_emplace(path, pending.size());
            if (fresh) {
                Pending& p = pending.emplace_back();
                p.path = path;
                auto s = _db.prepare("SELECT create_us, length(CAST(fields AS BLOB)) FROM documents WHERE path = ?");
                s.bind(1, path);
                p.stored = p.exists = s.step();
                if (p.stored) {
                    p.createMicros = s.integer(0);
                    p.storedBytes = static_cast<std::size_t>(s.integer(1));
                }
            }
            return pending[it->second];
        };
        std::vector<WriteResult> out;
        for (const auto& w : writes) {
            Pending& p = pendingOf(w.path);
            // Preconditions are tested against the document as the commit's earlier writes left
            // it: creating the same path twice fails at the second write, deleting and then
            // creating it passes.
            if (w.mustExist && *w.mustExist && !p.exists) {
                throw ServiceError(ErrorCode::NotFound, "No document to update: " + w.path);
            }
            if (w.mustExist && !*w.mustExist && p.exists) {
                throw ServiceError(ErrorCode::AlreadyExists, "Document already exists: " + w.path);
            }
            WriteResult result;
            if (w.kind == Write::Kind::Delete) {
                // A document created and then deleted in the same commit stays marked as changed,
                // so observers still hear of its path.
                p.changed = p.changed || p.exists;
                p.exists = false;
                p.fields = Value::object();
                p.fieldsRead = true;
                out.push_back(std::move(result));
                continue;
            }
            // Only a masked write builds on the old fields; a whole replacement never pays for
            // reading them. Existing with fields not yet read means the row is in the table and
            // untouched by this commit, so load finds it.
            if (w.mask && p.exists && !p.fieldsRead) {
                spend(p.storedBytes);
                p.fields = load(w.path)->fields;
            }
            p.fieldsRead = true;
            Value incoming = normalizeFields(w.fields);
            if (!w.mask) {
                p.fields = std::move(incoming);
            } else {
                if (!p.exists) {
                    p.fields = Value::object();
                }
                // The mask decides, not the incoming fields: with mask a and b and only a
                // supplied, a is set, b is removed and everything else stays. A supplied field
                // outside the mask is ignored.
                for (const auto& path : *w.mask) {
                    if (const Value* v = findField(incoming, path)) {
                        setField(p.fields, path, *v);
                    } else {
                        removeField(p.fields, path);
                    }
                }
            }
            // Done after the fields are in place, so the commit time wins over a value written to
            // the same field.
            for (const auto& path : w.serverTimeFields) {
                setField(p.fields, path, typedTimestamp(now));
                result.transformResults.push_back(typedTimestamp(now));
            }
            p.exists = true;
            p.changed = true;
            result.updateTime = now;
            out.push_back(std::move(result));
        }
        std::set<std::string> grownFolders;
        // Storing waits until every write has been applied, so a document written several times is
        // stored once and its limits are judged on its final state.
        for (const Pending& p : pending) {
            if (!p.changed) {
                continue;
            }
            changed.push_back(p.path);
            if (!p.exists) {
                _db.prepare("DELETE FROM documents WHERE path = ?").bind(1, p.path).run();
                continue;
            }
            if (const std::size_t size = documentSize(p.path, p.fields); size > kMaxDocumentBytes) {
                throw InvalidArgument("Document '" + p.path + "' cannot be written because its size (" + withThousands(size)
                    + " bytes) exceeds the maximum allowed size of " + withThousands(kMaxDocumentBytes) + " bytes.");
            }
            if (const std::size_t count = fieldCount(p.fields); count > kMaxFieldsPerDocument) {
                throw InvalidArgument("Document '" + p.path + "' cannot be written because it holds " + withThousands(count)
                    + " fields, more than the " + withThousands(kMaxFieldsPerDocument) + " allowed.");
            }
            const std::string text = p.fields.dump();
            // Draws on the same total as the masked reads above, so a masked update of a large
            // document is charged both ways.
            spend(text.size());
            auto s =
                _db.prepare("INSERT INTO documents(path, parent, fields, create_us, update_us) VALUES(?, ?, ?, ?, ?)"
                            " ON CONFLICT(path) DO UPDATE SET fields = excluded.fields, update_us = excluded.update_us");
            s.bind(1, p.path).bind(2, parentOf(p.path)).bind(3, text);
            // A conflict updates only the fields and update time. The old creation time is passed
            // as well because a document deleted and recreated within one commit was in the table
            // beforehand and keeps it.
            s.bind(4, p.stored ? p.createMicros : micros(now)).bind(5, micros(now)).run();
            // Only documents new to the table can grow a folder: "users/u1/sessions/s1" marks
            // "users/u1". A checked document path has at least two segments, so segments[1]
            // exists.
            if (const auto segments = splitPath(p.path); !p.stored && segments[0] == "users") {
                grownFolders.insert("users/" + segments[1]);
            }
        }
        for (const auto& folder : grownFolders) {
            // Counted inside the transaction after all inserts and deletes, so at the limit a
            // commit may still add one document if it deletes another in the same folder.
            if (countFrom(folder) > kMaxDocumentsPerUserFolder) {
                throw ServiceError(ErrorCode::ResourceExhausted,
                    "Quota exceeded: a user's documents are limited to " + std::to_string(kMaxDocumentsPerUserFolder) + ".");
            }
        }
        return out;
    });
    if (commitTime) {
        *commitTime = now;
    }
    // Observers may add or remove observers while being told.
    for (const auto& path : changed) {
        // The copy keeps the loop valid and the called function alive if an observer removes
        // itself. The lookup below skips one removed meanwhile; one added meanwhile is first told
        // of the next path.
        const auto observers = _observers;
        for (const auto& [id, observer] : observers) {
            if (_observers.contains(id)) {
                observer(path);
            }
        }
    }
    return results;
}

// With no mask, the fields given replace all those the document had. It is read back to return the
// normalised fields and the stored times.
Document DocumentStore::set(const std::string& path, const Value& fields)
{
    Write w;
    w.path = path;
    w.fields = fields;
    commit({w});
    return *load(path);
}

Document DocumentStore::create(const std::string& collection, const Value& fields, const std::string& id)
{
    checkCollectionPath(collection);
    Write w;
    w.path = collection + "/" + (id.empty() ? autoId() : id);
    w.fields = fields;
    // Makes commit fail with ALREADY_EXISTS for an id in use, instead of replacing that document.
    w.mustExist = false;
    commit({w});
    return *load(w.path);
}

// Removes this document alone; those below its path stay. Whether it existed is looked up first,
// because commit accepts a delete of a missing document without saying so.
bool DocumentStore::remove(const std::string& path)
{
    const bool existed = get(path).has_value();
    Write w;
    w.kind = Write::Kind::Delete;
    w.path = path;
    commit({w});
    return existed;
}

// Ids count up and are not handed out again, which commit relies on when it looks up whether an
// observer is still registered.
int DocumentStore::addObserver(Observer observer)
{
    _observers.emplace(_nextObserver, std::move(observer));
    return _nextObserver++;
}

void DocumentStore::removeObserver(int id)
{
    _observers.erase(id);
}

} // namespace lumro::backend
