// Document shapes of the REST protocol: resource names, document objects and structured
// queries.
#pragma once

#include <string>

#include "backend/document_store.h"

namespace lumro::backend {

// "projects/<project>/databases/(default)/documents"
[[nodiscard]] std::string documentsRoot(const std::string& projectId);
// {"name", "fields", "createTime", "updateTime"}
[[nodiscard]] Value documentToJson(const Document& document, const std::string& projectId);
// A path below the root, from a full resource name or from a path given as is.
[[nodiscard]] std::string pathFromName(const std::string& nameOrPath, const std::string& projectId);

// A structuredQuery with one collection in "from", "orderBy" and "limit", plus the extension
// "limitToLast" (an integer: the last N of the order). parent is the document path the
// collection lies under ("" for the root). Throws InvalidArgument for what it does not serve.
[[nodiscard]] Query parseStructuredQuery(const Value& structuredQuery, const std::string& parent);

} // namespace lumro::backend
