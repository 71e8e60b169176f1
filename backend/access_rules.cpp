/*
 * Decides access from the first segment of a path: users' documents go to their owner, the
 * catalogue to any caller, a room to its members who are not booted, and other documents to
 * nobody. The rules fetch documents through read(), which keeps what it fetched while a ReadOnce
 * lives.
 */
#include "backend/access_rules.h"

#include "backend/account_service.h"
#include "backend/document_store.h"

namespace lumro::backend {

bool isCatalogueCollection(const std::string& name)
{
    return name == "lumro-music" || name == "lumro-ambiance" || name == "lumro-images";
}

AccessRules::AccessRules(AccountService& accounts, DocumentStore& documents) : _accounts(accounts), _documents(documents) {}

// Nested guards share one cache: only the guard that found none creates it and later drops it, so
// the end of an inner scope leaves the outer one's readings in place.
AccessRules::ReadOnce::ReadOnce(AccessRules& rules) : _rules(rules), _outermost(!rules._readOnce)
{
    if (_outermost) {
        _rules._readOnce.emplace();
    }
}

AccessRules::ReadOnce::~ReadOnce()
{
    if (_outermost) {
        _rules._readOnce.reset();
    }
}

std::optional<Document> AccessRules::read(const std::string& path)
{
    if (!_readOnce) {
        return _documents.get(path);
    }
    // A missing document is kept as an empty optional, so it is not looked up again either.
    const auto [it, fresh] = _readOnce->try_emplace(path);
    if (fresh) {
        it->second = _documents.get(path);
    }
    return it->second;
}

bool AccessRules::ownsUserPath(const Caller* caller, const std::string& path)
{
    const auto segments = splitPath(path);
    // Two segments are required, so the bare "users" collection belongs to nobody.
    return caller && segments.size() >= 2 && segments[0] == "users" && _accounts.ownsUserDocument(*caller, segments[1]);
}

namespace {

// The member entry of uid in a room's typed fields, or null.
const Value* memberEntry(const Document& room, const std::string& uid)
{
    // Fields are stored in typed form, so the entry lies at members, mapValue, fields, uid; a step
    // that is missing gives null.
    const Value* members = findField(room.fields, {"members"});
    const Value* map = members ? value::find(*members, "mapValue") : nullptr;
    const Value* fields = map ? value::find(*map, "fields") : nullptr;
    return fields ? value::find(*fields, uid) : nullptr;
}

bool isBooted(const Document& room, const std::string& uid)
{
    // Only a boolean true counts; an absent flag means the member is still in.
    const Value* booted = findField(room.fields, {"members", uid, "booted"});
    return booted && *booted == Value{{"booleanValue", true}};
}

} // namespace

bool AccessRules::isRoomMember(const std::string& uid, const std::string& roomId)
{
    const auto room = read("rooms/" + roomId);
    return room && memberEntry(*room, uid) && !isBooted(*room, uid);
}

std::optional<Document> AccessRules::removalNotice(const Caller& caller, const std::string& path)
{
    const auto segments = splitPath(path);
    // Just the room document itself qualifies, not the collection or anything below a room.
    if (segments.size() != 2 || segments[0] != "rooms") {
        return std::nullopt;
    }
    auto room = read(path);
    const Value* entry = room ? memberEntry(*room, caller.uid) : nullptr;
    if (!entry || !isBooted(*room, caller.uid)) {
        return std::nullopt;
    }
    // entry points into room->fields, so it must be copied before the fields are replaced. The new
    // fields keep the typed nesting but hold this one member, leaving out the other members and
    // the rest of the room.
    Value own = Value::object();
    own[caller.uid] = *entry;
    room->fields = Value{{"members", {{"mapValue", {{"fields", std::move(own)}}}}}};
    return room;
}

bool AccessRules::canRead(const Caller* caller, const std::string& path)
{
    const auto segments = splitPath(path);
    if (!caller || segments.empty()) {
        return false;
    }
    if (segments[0] == "users") {
        return ownsUserPath(caller, path);
    }
    if (isCatalogueCollection(segments[0])) {
        return true;
    }
    if (segments[0] == "rooms") {
        // Paths below a room follow the same membership, so "rooms/r1/a/b" is decided by r1.
        return segments.size() >= 2 && isRoomMember(caller->uid, segments[1]);
    }
    return false;
}

bool AccessRules::canWrite(const Caller* caller, const std::string& documentPath)
{
    // Catalogue and rooms are written only by the import and by backend functions.
    return ownsUserPath(caller, documentPath);
}

bool AccessRules::canReadObject(const Caller* caller, const std::string& objectName)
{
    // The scene presets need a signed-in account; media files are open to whoever has their
    // address.
    if (objectName.starts_with("scenes/")) {
        return caller != nullptr;
    }
    return true;
}

} // namespace lumro::backend
