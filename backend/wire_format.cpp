/*
 * Translates between the REST protocol's JSON and the store's own documents, paths and queries.
 * documentsRoot supplies the prefix that documentToJson puts before a path and pathFromName takes
 * off again. parseStructuredQuery checks the request piece by piece while filling a Query, and
 * throws InvalidArgument at the first part it refuses. The functions keep no state between calls.
 */
#include "backend/wire_format.h"

#include <charconv>

namespace lumro::backend {

std::string documentsRoot(const std::string& projectId)
{
    return "projects/" + projectId + "/databases/(default)/documents";
}

// The fields go out as they are, since documents already hold them in typed form.
Value documentToJson(const Document& document, const std::string& projectId)
{
    return Value{{"name", documentsRoot(projectId) + "/" + document.path}, {"fields", document.fields},
        {"createTime", formatTimestamp(document.createTime)}, {"updateTime", formatTimestamp(document.updateTime)}};
}

// For project p, "projects/p/databases/(default)/documents/users/u1" gives "users/u1", and
// "users/u1" comes back unchanged.
std::string pathFromName(const std::string& nameOrPath, const std::string& projectId)
{
    const std::string root = documentsRoot(projectId) + "/";
    if (nameOrPath.starts_with(root)) {
        return nameOrPath.substr(root.size());
    }
    // Any other text starting with "projects/" is refused, be it another project, another database
    // or the bare root without a path. A relative path therefore cannot begin with a collection
    // called projects.
    if (nameOrPath.starts_with("projects/")) {
        throw InvalidArgument("\"" + nameOrPath + "\" is not in this database");
    }
    return nameOrPath;
}

Query parseStructuredQuery(const Value& sq, const std::string& parent)
{
    if (!sq.is_object()) {
        throw InvalidArgument("structuredQuery must be an object");
    }
    // Refused, not ignored, because dropping a filter or cursor would quietly return the wrong
    // documents. Being present is enough, whatever the value.
    for (const char* unsupported : {"where", "startAt", "endAt", "offset"}) {
        if (sq.contains(unsupported)) {
            throw InvalidArgument(std::string("structuredQuery.") + unsupported + " is not supported");
        }
    }
    const Value* from = value::find(sq, "from");
    if (!from || !from->is_array() || from->size() != 1 || !(*from)[0].is_object()) {
        throw InvalidArgument("structuredQuery.from must name exactly one collection");
    }
    const Value& selector = (*from)[0];
    const auto collectionId = value::asString(selector.value("collectionId", Value()));
    // A slash would let the id reach a collection deeper than directly below parent.
    if (!collectionId || collectionId->empty() || collectionId->find('/') != std::string::npos) {
        throw InvalidArgument("structuredQuery.from needs a collectionId");
    }
    if (const Value* all = value::find(selector, "allDescendants")) {
        if (!all->is_boolean()) {
            throw InvalidArgument("structuredQuery.from.allDescendants must be true or false");
        }
        if (all->get<bool>()) {
            throw InvalidArgument("allDescendants is not supported");
        }
    }
    Query q;
    // parent "" with "users" gives "users"; parent "users/u1" with "notes" gives "users/u1/notes".
    q.collection = parent.empty() ? *collectionId : parent + "/" + *collectionId;
    checkCollectionPath(q.collection);
    if (const Value* orderBy = value::find(sq, "orderBy")) {
        if (!orderBy->is_array()) {
            throw InvalidArgument("structuredQuery.orderBy must be a list");
        }
        for (const auto& o : *orderBy) {
            // Each step passes null on, so a wrong type or a missing member at any depth ends in
            // the one error below.
            const Value* field = o.is_object() ? value::find(o, "field") : nullptr;
            const Value* fieldPathValue = field ? value::find(*field, "fieldPath") : nullptr;
            const auto fieldPath = fieldPathValue ? value::asString(*fieldPathValue) : std::nullopt;
            if (!fieldPath) {
                throw InvalidArgument("each orderBy needs field.fieldPath");
            }
            const Value* given = value::find(o, "direction");
            // A missing direction means ascending. One that is not a string becomes empty text,
            // which the next test refuses.
            const std::string direction = !given ? "ASCENDING" : given->is_string() ? given->get<std::string>() : "";
            if (direction != "ASCENDING" && direction != "DESCENDING" && direction != "DIRECTION_UNSPECIFIED") {
                throw InvalidArgument("orderBy.direction must be ASCENDING or DESCENDING");
            }
            if (*fieldPath == "__name__") {
                // The implicit last order; documents are already told apart by name.
                continue;
            }
            // DIRECTION_UNSPECIFIED sorts ascending too, as only DESCENDING sets the flag. The
            // order of the list is kept, so earlier entries take precedence.
            q.orderBy.push_back(FieldOrder{parseFieldPath(*fieldPath), direction == "DESCENDING"});
        }
    }
    // A number, a decimal text, or either wrapped as {"value": ...}.
    auto readLimit = [](const Value& v) -> std::int64_t {
        // An object without "value" gives null here and is refused below.
        const Value* wrapped = v.is_object() ? value::find(v, "value") : &v;
        std::optional<std::int64_t> whole = wrapped ? value::asWhole(*wrapped) : std::nullopt;
        if (wrapped && wrapped->is_string()) {
            const auto& text = wrapped->get_ref<const std::string&>();
            std::int64_t n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // The whole text must be a number: "10" passes, "10x" and "" do not. "-1" parses, but
            // fails the sign test that follows; 0 is allowed.
            if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
                whole = n;
            }
        }
        if (!whole || *whole < 0) {
            throw InvalidArgument("limit must be a non-negative integer");
        }
        return *whole;
    };
    if (const Value* limit = value::find(sq, "limit")) {
        q.limit = readLimit(*limit);
    }
    if (const Value* last = value::find(sq, "limitToLast")) {
        // limit has to be read before this, or the conflict would go unnoticed.
        if (q.limit) {
            throw InvalidArgument("limit and limitToLast exclude each other");
        }
        q.limit = readLimit(*last);
        // The count shares q.limit with the plain limit, and this flag alone says that it is taken
        // from the end of the order.
        q.limitToLast = true;
    }
    return q;
}

} // namespace lumro::backend
