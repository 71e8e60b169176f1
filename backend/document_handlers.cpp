// The document database's REST protocol: reads, writes, commits and queries.
#include "backend/backend.h"

#include <algorithm>

#include "backend/access_rules.h"
#include "backend/document_store.h"
#include "backend/handler_support.h"
#include "backend/token_signer.h"
#include "backend/wire_format.h"

namespace lumro::backend {

namespace {

std::string join(const std::vector<std::string>& segments, std::size_t from, std::size_t to)
{
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        // A slash inside one segment would add a level to the joined path, so the access rules and
        // the document-or-collection test would judge another path than the one the segments
        // spell.
        if (segments[i].find('/') != std::string::npos) {
            throw InvalidArgument("a path segment cannot hold \"/\"");
        }
        out += (out.empty() ? "" : "/") + segments[i];
    }
    return out;
}

// Three outcomes: no parameter means no condition, "true" and "false" set one, and other text is
// refused rather than taken as no condition.
std::optional<bool> existsPrecondition(const HttpRequest& request)
{
    const auto v = request.queryValue("currentDocument.exists");
    if (!v) {
        return std::nullopt;
    }
    if (*v != "true" && *v != "false") {
        throw InvalidArgument("currentDocument.exists must be true or false");
    }
    return *v == "true";
}

std::vector<FieldPath> fieldPaths(const std::vector<std::string>& texts)
{
    std::vector<FieldPath> out;
    for (const auto& t : texts) {
        out.push_back(parseFieldPath(t));
    }
    return out;
}

// Each value a client sends is read by its kind; a wrong one is refused naming its field.
const Value& objectAt(const Value& v, const std::string& field)
{
    if (!v.is_object()) {
        throw InvalidArgument(field + " must be an object");
    }
    // Handed back by reference so that the check can wrap an argument, as parseWrite does with
    // updateMask; the result lives only as long as v.
    return v;
}

std::string textAt(const Value& obj, const char* key, const std::string& field)
{
    const Value* v = value::find(obj, key);
    // A missing key and a value of another kind get the same refusal.
    if (!v || !v->is_string()) {
        throw InvalidArgument(field + " must be a text");
    }
    return v->get<std::string>();
}

std::vector<FieldPath> fieldPathsAt(const Value& mask, const std::string& field)
{
    std::vector<std::string> texts;
    // A mask without fieldPaths gives an empty list, which parseWrite still stores as a set mask,
    // distinct from having no mask.
    if (const Value* list = value::find(mask, "fieldPaths")) {
        if (!list->is_array()) {
            throw InvalidArgument(field + ".fieldPaths must be a list of texts");
        }
        for (const auto& t : *list) {
            if (!t.is_string()) {
                throw InvalidArgument(field + ".fieldPaths must be a list of texts");
            }
            texts.push_back(t.get<std::string>());
        }
    }
    return fieldPaths(texts);
}

std::vector<FieldPath> serverTimeTransforms(const Value& transforms, const std::string& field)
{
    std::vector<FieldPath> out;
    if (!transforms.is_array()) {
        throw InvalidArgument(field + " must be a list");
    }
    for (const auto& t : transforms) {
        // Called for its check alone: each entry must be known to be an object before its keys are
        // looked up.
        objectAt(t, "each of " + field);
        const Value* server = value::find(t, "setToServerValue");
        if (!server || *server != "REQUEST_TIME") {
            throw InvalidArgument("only setToServerValue REQUEST_TIME transforms are supported");
        }
        out.push_back(parseFieldPath(textAt(t, "fieldPath", field + ".fieldPath")));
    }
    return out;
}

// One write of a commit.
Write parseWrite(const Value& w, const std::string& projectId)
{
    objectAt(w, "each write");
    Write write;
    // The first of update, delete and transform that is present decides the kind of write; the
    // ones after it are not read.
    if (const Value* update = value::find(w, "update")) {
        objectAt(*update, "update");
        write.path = pathFromName(textAt(*update, "name", "update.name"), projectId);
        if (const Value* fields = value::find(*update, "fields")) {
            write.fields = *fields; // checked by the store
        }
        // updateMask and updateTransforms stand beside update in the write, not inside it, hence
        // the look-ups in w.
        if (const Value* mask = value::find(w, "updateMask")) {
            write.mask = fieldPathsAt(objectAt(*mask, "updateMask"), "updateMask");
        }
        if (const Value* t = value::find(w, "updateTransforms")) {
            write.serverTimeFields = serverTimeTransforms(*t, "updateTransforms");
        }
    } else if (const Value* del = value::find(w, "delete")) {
        if (!del->is_string()) {
            throw InvalidArgument("delete must be a text (a document name)");
        }
        write.kind = Write::Kind::Delete;
        write.path = pathFromName(del->get<std::string>(), projectId);
    } else if (const Value* transform = value::find(w, "transform")) {
        objectAt(*transform, "transform");
        write.path = pathFromName(textAt(*transform, "document", "transform.document"), projectId);
        // Set but empty, unlike the unset mask of an update without updateMask: a transform brings
        // no fields of its own, only server times.
        write.mask = std::vector<FieldPath>();
        const Value* list = value::find(*transform, "fieldTransforms");
        // A missing fieldTransforms is read as an empty list and gives no transforms; one of
        // another kind is refused.
        write.serverTimeFields = serverTimeTransforms(list ? *list : Value::array(), "transform.fieldTransforms");
    } else {
        throw InvalidArgument("a write needs update, delete or transform");
    }
    if (const Value* pre = value::find(w, "currentDocument")) {
        objectAt(*pre, "currentDocument");
        if (const Value* exists = value::find(*pre, "exists")) {
            if (!exists->is_boolean()) {
                throw InvalidArgument("currentDocument.exists must be true or false");
            }
            write.mustExist = exists->get<bool>();
        }
    }
    // One check for all three kinds, since each path came from a name the client sent. The commit
    // loop relies on it when it hands write.path to the access rules.
    checkDocumentPath(write.path);
    return write;
}

// The page size of a collection read: pageSize, 1 to kMaxPageSize (0 or none: the most).
std::size_t pageSizeOf(const HttpRequest& request)
{
    const auto text = request.queryValue("pageSize");
    if (!text) {
        return kMaxPageSize;
    }
    // Digits only, so a sign is refused before std::stoul could wrap "-1" to a huge number. At
    // most 9 digits keeps the value to 999999999, which fits even a 32-bit unsigned long.
    if (text->empty() || text->size() > 9
        || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw InvalidArgument("pageSize must be a whole number from 0");
    }
    const std::size_t n = std::stoul(*text);
    return n == 0 ? kMaxPageSize : std::min(n, kMaxPageSize);
}

} // namespace

// Settles the caller and the resource first, then picks the action by operation suffix, by the
// path's depth and by method. Each branch asks the access rules before it touches the store.
// Refusals found here are returned as responses, while the parsing helpers throw InvalidArgument,
// which is not caught here.
HttpResponse Backend::handleDocuments(const HttpRequest& request, const std::vector<std::string>& segments)
{
    // v1 / projects / <project> / databases / <database> / documents[:op] / <path...>[:runQuery]
    if (segments.size() < 6 || segments[3] != "databases" || segments[4] != "(default)") {
        return statusError(ErrorCode::NotFound, "Unknown database.");
    }
    // Tells a bad token, answered as Unauthenticated, from no token at all, which leaves caller
    // empty and is denied further down.
    bool invalidToken = false;
    const auto caller = bearerCaller(request, &invalidToken);
    if (invalidToken) {
        return statusError(ErrorCode::Unauthenticated, "The ID token is invalid or expired.");
    }
    const Caller* who = caller ? &*caller : nullptr;
    std::string head = segments[5];
    // The size check above makes begin() + 6 valid; with exactly 6 segments rest is empty and the
    // request is for the root.
    std::vector<std::string> rest(segments.begin() + 6, segments.end());
    std::string op;
    if (request.method == "POST") {
        // The suffix hangs on the last segment, whichever that is: head in "documents:commit",
        // rest.back() in "rooms/r1:runQuery". The reference lets it be cut off in place.
        std::string& last = rest.empty() ? head : rest.back();
        for (const char* suffix : {":runQuery", ":commit"}) {
            if (last.ends_with(suffix)) {
                // Skips the colon. For "documents:commit" op is "commit", and cutting 6 + 1 of the
                // 16 characters leaves "documents".
                op = suffix + 1;
                last.resize(last.size() - op.size() - 1);
            }
        }
    }
    // Must come after the suffix is cut, or "documents:commit" would not match. Other methods than
    // POST keep the suffix and end here.
    if (head != "documents") {
        return statusError(ErrorCode::NotFound, "Unknown resource.");
    }
    // Nothing of the database is open without an account: such a request is refused before
    // its body is read.
    if (!who) {
        return denied();
    }
    const std::string path = join(rest, 0, rest.size());
    // Taken once, so that all entries of a query's answer carry the same time; milliseconds times
    // 1000 are the microseconds asked for.
    const std::string readTime = formatTimestamp(timestampFromMicros(nowMs() * 1000));
    const auto body = jsonBody(request);
    if (!body) {
        return statusError(ErrorCode::InvalidArgument, "The body is not JSON.");
    }

    if (op == "runQuery") {
        // The path before :runQuery is the parent document of the queried collection; empty means
        // the root.
        if (!path.empty()) {
            checkDocumentPath(path);
        }
        const Value* sq = value::find(*body, "structuredQuery");
        const Query query = parseStructuredQuery(sq ? *sq : Value(), path);
        // The collection is known only once the query is parsed. This one check covers every
        // document the query returns, so it has to precede the run.
        if (!_rules->canRead(who, query.collection)) {
            return denied();
        }
        Value out = Value::array();
        for (const auto& d : _documents->runQuery(query)) {
            out.push_back(Value{{"document", documentToJson(d, _config.projectId)}, {"readTime", readTime}});
        }
        // A query without matches still answers one entry, holding just the read time.
        if (out.empty()) {
            out.push_back(Value{{"readTime", readTime}});
        }
        return HttpResponse::json(200, out);
    }
    if (op == "commit") {
        // A commit is addressed to the root alone; the documents it touches are named in its
        // writes.
        if (!path.empty()) {
            return statusError(ErrorCode::NotFound, "Unknown resource.");
        }
        const Value* writes = value::find(*body, "writes");
        if (!writes || !writes->is_array()) {
            throw InvalidArgument("writes must be a list");
        }
        // Bounds the number of writes before any is parsed.
        CommitBounds::clients().checkWrites(writes->size());
        std::vector<Write> batch;
        for (const auto& w : *writes) {
            Write write = parseWrite(w, _config.projectId);
            // One write that is not allowed refuses the whole commit: nothing reaches the store
            // until every write has passed.
            if (!_rules->canWrite(who, write.path)) {
                return denied();
            }
            batch.push_back(std::move(write));
        }
        Timestamp commitTime;
        const auto results = _documents->commit(batch, &commitTime);
        Value out{{"writeResults", Value::array()}, {"commitTime", formatTimestamp(commitTime)}};
        for (const auto& r : results) {
            Value entry = Value::object();
            // A result without an update time, or without transform results, leaves that key out,
            // but its entry stays so that the list matches the results one for one.
            if (r.updateTime) {
                entry["updateTime"] = formatTimestamp(*r.updateTime);
            }
            if (!r.transformResults.empty()) {
                entry["transformResults"] = r.transformResults;
            }
            out["writeResults"].push_back(std::move(entry));
        }
        return HttpResponse::json(200, out);
    }
    if (!op.empty() || path.empty()) {
        return statusError(ErrorCode::NotFound, "Unknown resource.");
    }

    // Collections and documents alternate along a path: "rooms/r1" has 2 segments and is a
    // document, "rooms/r1/messages" has 3 and is a collection.
    const bool isDocument = splitPath(path).size() % 2 == 0;
    if (request.method == "GET" && isDocument) {
        checkDocumentPath(path);
        // Asked before the look-up, so a caller without the right gets the same answer whether or
        // not the document exists.
        if (!_rules->canRead(who, path)) {
            return denied();
        }
        const auto d = _documents->get(path);
        if (!d) {
            return statusError(ErrorCode::NotFound,
                "Document \"" + documentsRoot(_config.projectId) + "/" + path + "\" not found.");
        }
        return HttpResponse::json(200, documentToJson(*d, _config.projectId));
    }
    if (request.method == "GET") {
        checkCollectionPath(path);
        if (!_rules->canRead(who, path)) {
            return denied();
        }
        // The page token is the last document's path of the page before.
        std::string after;
        if (const auto token = request.queryValue("pageToken"); token && !token->empty()) {
            const auto decoded = base64UrlDecode(*token);
            // The token comes back from the client, so its path must lie under this collection.
            // The added slash matters: for "rooms", a token for "rooms2/a" would pass a bare
            // prefix test.
            if (!decoded || !decoded->starts_with(path + "/")) {
                throw InvalidArgument("pageToken is not one this collection's reads gave");
            }
            after = *decoded;
        }
        const auto page = _documents->listPage(path, after, pageSizeOf(request));
        // The documents key appears with the first push_back, so an empty page answers an empty
        // object.
        Value out = Value::object();
        for (const auto& d : page.documents) {
            out["documents"].push_back(documentToJson(d, _config.projectId));
        }
        if (page.more) {
            // The last path becomes the next request's after; back() needs a page that holds at
            // least one document.
            out["nextPageToken"] = base64UrlEncode(page.documents.back().path);
        }
        return HttpResponse::json(200, out);
    }
    if (request.method == "POST" && !isDocument) {
        checkCollectionPath(path);
        const std::string id = request.queryValue("documentId").value_or(autoId());
        const std::string docPath = path + "/" + id;
        // The id comes from the query and has not gone through join, so the full path is checked
        // before the rules see it.
        checkDocumentPath(docPath);
        if (!_rules->canWrite(who, docPath)) {
            return denied();
        }
        Write w;
        w.path = docPath;
        w.fields = body->is_object() ? body->value("fields", Value::object()) : Value::object();
        // Creating requires that the document is absent, so an id already in use is not
        // overwritten.
        w.mustExist = false;
        _documents->commit({w});
        return HttpResponse::json(200, documentToJson(*_documents->get(docPath), _config.projectId));
    }
    if ((request.method == "PATCH" || request.method == "DELETE") && isDocument) {
        checkDocumentPath(path);
        if (!_rules->canWrite(who, path)) {
            return denied();
        }
        Write w;
        w.path = path;
        // Here the condition comes from the query string; in a commit it is part of each write.
        w.mustExist = existsPrecondition(request);
        if (request.method == "DELETE") {
            w.kind = Write::Kind::Delete;
            _documents->commit({w});
            return HttpResponse::json(200, Value::object());
        }
        w.fields = body->is_object() ? body->value("fields", Value::object()) : Value::object();
        const auto mask = request.queryValues("updateMask.fieldPaths");
        // Without the parameter the mask stays unset. An empty mask cannot be asked for here,
        // though a commit's updateMask can be one.
        if (!mask.empty()) {
            w.mask = fieldPaths(mask);
        }
        _documents->commit({w});
        // Read back after the commit, so the answer shows the stored document, not just the fields
        // sent.
        return HttpResponse::json(200, documentToJson(*_documents->get(path), _config.projectId));
    }
    // Reached by a known path with an unfitting method, such as POST to a document or DELETE of a
    // collection.
    return statusError(ErrorCode::InvalidArgument, "Unsupported method for this resource.");
}

} // namespace lumro::backend
