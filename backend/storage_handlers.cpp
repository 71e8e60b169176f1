// Downloads and metadata of stored files.
#include "backend/backend.h"

#include "backend/access_rules.h"
#include "backend/handler_support.h"
#include "backend/storage_folder.h"
#include "backend/typed_value.h"

namespace lumro::backend {

// Checks run from cheap to costly: method, name, token, access rule, and only then the disk. Since
// the rule is asked before stat(), a refused caller gets the same answer whether or not the object
// exists.
HttpResponse Backend::handleStorage(const HttpRequest& request, const std::vector<std::string>& segments)
{
    // v0 / b / <bucket> / o / <object name, percent-encoded>
    if (request.method != "GET" && request.method != "HEAD") {
        return statusError(ErrorCode::PermissionDenied, "Stored files are written only by the import command.");
    }
    std::string name;
    // Joins the rest of the path again: segments 4 and 5, "music" and "theme.ogg", give
    // "music/theme.ogg". Without a fifth segment the name stays empty and the check below throws,
    // so segments[2] exists wherever it is used later.
    for (std::size_t i = 4; i < segments.size(); ++i) {
        name += (i > 4 ? "/" : "") + segments[i];
    }
    StorageFolder::checkObjectName(name);
    bool invalidToken = false;
    const auto caller = bearerCaller(request, &invalidToken);
    if (invalidToken) {
        return statusError(ErrorCode::Unauthenticated, "The ID token is invalid or expired.");
    }
    // A request without a caller is not refused here; the rules get null and decide.
    if (!_rules->canReadObject(caller ? &*caller : nullptr, name)) {
        return denied();
    }
    const auto info = _storage->stat(name);
    if (!info) {
        return statusError(ErrorCode::NotFound, "No such object: " + segments[2] + "/" + name);
    }
    if (request.queryValue("alt") != "media") {
        // Only the modification time is known, so it serves as both times; milliseconds become
        // microseconds.
        const std::string updated = formatTimestamp(timestampFromMicros(info->updatedMs * 1000));
        return HttpResponse::json(200,
            Value{{"name", name}, {"bucket", segments[2]}, {"size", std::to_string(info->size)},
                {"contentType", info->contentType}, {"timeCreated", updated}, {"updated", updated}});
    }
    const RangeRequest range = parseRange(request.header("range"), info->size);
    HttpResponse r;
    r.headers.emplace_back("Content-Type", info->contentType);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(info->size));
        return r;
    }
    std::int64_t first = 0;
    std::int64_t length = info->size;
    if (range.kind == RangeRequest::Kind::Partial) {
        r.status = 206;
        first = range.first;
        // Both ends are inclusive: 0 to 99 is 100 bytes.
        length = range.last - range.first + 1;
        r.headers.emplace_back("Content-Range",
            "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(info->size));
    }
    // HEAD gets the headers a GET would, but no stream.
    if (request.method == "HEAD") {
        r.headers.emplace_back("Content-Length", std::to_string(length));
        return r;
    }
    // Sent from the file as the client takes it, never held whole.
    r.headers.emplace_back("Content-Length", std::to_string(length));
    // The file is opened only when the stream is asked for. The name is copied into the lambda,
    // while the storage is a plain pointer and must outlive the response.
    r.stream = [storage = _storage.get(), name, first]() -> std::unique_ptr<QIODevice> {
        return storage->open(name, first);
    };
    r.streamLength = length;
    return r;
}

} // namespace lumro::backend
