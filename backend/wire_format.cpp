#include "backend/wire_format.h"

namespace lumro::backend {

std::string documentsRoot(const std::string& projectId)
{
    return "projects/" + projectId + "/databases/(default)/documents";
}

Value documentToJson(const Document& document, const std::string& projectId)
{
    return Value{{"name", documentsRoot(projectId) + "/" + document.path},
                 {"fields", document.fields},
                 {"createTime", formatTimestamp(document.createTime)},
                 {"updateTime", formatTimestamp(document.updateTime)}};
}

std::string pathFromName(const std::string& nameOrPath, const std::string& projectId)
{
    const std::string root = documentsRoot(projectId) + "/";
    if (nameOrPath.starts_with(root)) {
        return nameOrPath.substr(root.size());
    }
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
    if (!collectionId || collectionId->empty() || collectionId->find('/') != std::string::npos) {
        throw InvalidArgument("structuredQuery.from needs a collectionId");
    }
    if (selector.value("allDescendants", false) == true) {
        throw InvalidArgument("allDescendants is not supported");
    }
    Query q;
    q.collection = parent.empty() ? *collectionId : parent + "/" + *collectionId;
    checkCollectionPath(q.collection);
    if (const Value* orderBy = value::find(sq, "orderBy")) {
        if (!orderBy->is_array()) {
            throw InvalidArgument("structuredQuery.orderBy must be a list");
        }
        for (const auto& o : *orderBy) {
            const Value* field = o.is_object() ? value::find(o, "field") : nullptr;
            const auto fieldPath = field ? value::asString(field->value("fieldPath", Value())) : std::nullopt;
            if (!fieldPath) {
                throw InvalidArgument("each orderBy needs field.fieldPath");
            }
            const std::string direction = o.value("direction", std::string("ASCENDING"));
            if (direction != "ASCENDING" && direction != "DESCENDING" && direction != "DIRECTION_UNSPECIFIED") {
                throw InvalidArgument("orderBy.direction must be ASCENDING or DESCENDING");
            }
            if (*fieldPath == "__name__") {
                // The implicit last order; documents are already told apart by name.
                continue;
            }
            q.orderBy.push_back(FieldOrder{parseFieldPath(*fieldPath), direction == "DESCENDING"});
        }
    }
    auto readLimit = [](const Value& v) -> std::int64_t {
        const Value& n = v.is_object() ? v.value("value", Value()) : v;
        const auto whole = value::asWhole(n.is_string() ? Value(std::stoll(n.get<std::string>())) : n);
        if (!whole || *whole < 0) {
            throw InvalidArgument("limit must be a non-negative integer");
        }
        return *whole;
    };
    try {
        if (const Value* limit = value::find(sq, "limit")) {
            q.limit = readLimit(*limit);
        }
        if (const Value* last = value::find(sq, "limitToLast")) {
            if (q.limit) {
                throw InvalidArgument("limit and limitToLast exclude each other");
            }
            q.limit = readLimit(*last);
            q.limitToLast = true;
        }
    } catch (const std::logic_error&) {
        throw InvalidArgument("limit must be a non-negative integer");
    }
    return q;
}

} // namespace lumro::backend
