// The room functions. A room is the document "rooms/<roomId>" with "code", "name",
// "createdBy", "ended", "settings", "state", "members", "stateSequences" (each member's
// newest state write) and "positionSent" (who sent the stored position, with the stamp it
// came with); its lines are the documents of "rooms/<roomId>/transcripts".
// The room keeps one clock, the backend's: a position is stored with the backend's time when
// it reads the write, and every answer tells that time ("serverTime").
// "roomCodes/<code>" maps an open room's join code to its id, and "roomHosts/<uid>" lists
// ("open") the rooms an account created that have not ended, each with the time its host last
// changed it; both are read by nobody but these functions. Every function needs a verified
// caller; only members that were not removed read or post, only the host or (while
// collaborative control is on) a member changes the playback state, and only the host manages
// the room.
#include <algorithm>
#include <chrono>
#include <memory>

#include <QRandomGenerator>

#include "backend/document_store.h"
#include "backend/function_registry.h"
#include "backend/listener_hub.h"
#include "backend/room_rules.h"

namespace lumro::backend {
namespace {

using Response = FunctionResponse;
using namespace std::chrono_literals;

// Failed joins per account. Accounts cost nothing to make, so while many joins fail across
// all accounts an account that has failed gets fewer tries; one that has not is never held
// back, so a player who knows the code gets in whatever others guess.
constexpr int failedJoinsPerAccount = 10;
constexpr int failedJoinsOverall = 300;
constexpr int failedJoinsPerAccountUnderPressure = 3;
constexpr std::int64_t failedJoinWindowMs = 10 * 60 * 1000;
constexpr int codeAttempts = 50;
constexpr std::size_t maxRoomNameLength = 100;
// An account's open rooms: past this many, making one ends those its host left alone longest (a
// host whose program closed without ending its rooms is never locked out). A room that someone
// listens to, or that its host changed within roomInUseMs, is in use and goes on. Rooms made in
// a window, and transcript lines posted, per account.
constexpr std::size_t maxOpenRoomsPerAccount = 5;
constexpr std::int64_t roomInUseMs = 60 * 60 * 1000;
constexpr int roomsMadePerWindow = 10;
constexpr std::int64_t roomsMadeWindowMs = 10 * 60 * 1000;
constexpr int linesPerWindow = 60;
constexpr std::int64_t linesWindowMs = 60 * 1000;
// The lines of a room's members other than its host, together: with at most 19 of them in any
// 10 s, a line of the host stays among the last 20 (what the app reads) for 10 s at least.
constexpr int roomLinesPerWindow = 19;
constexpr std::int64_t roomLinesWindowMs = 10 * 1000;
// A room's member entries, the removed members' among them (their entries stay): far above a
// table of players.
constexpr std::size_t maxMembersPerRoom = 50;
// The changes of rooms one account asks for (joins, leaves, state and settings writes, grants,
// kicks, renames, ends), refused ones among them; a host's changes of its own room go on past it.
constexpr int roomChangesPerWindow = 20;
constexpr std::int64_t roomChangesWindowMs = 10 * 1000;
// The lines a room keeps, the newest (the app shows the last 20); an ended room keeps none.
constexpr std::size_t keptLinesPerRoom = 100;

struct RoomsState {
    rooms::RateWindow perAccount{failedJoinsPerAccount, failedJoinWindowMs};
    rooms::RateWindow overall{failedJoinsOverall, failedJoinWindowMs};
    rooms::RateWindow roomsMade{roomsMadePerWindow, roomsMadeWindowMs};
    rooms::RateWindow lines{linesPerWindow, linesWindowMs};
    rooms::RateWindow roomLines{roomLinesPerWindow, roomLinesWindowMs};
    rooms::RateWindow changes{roomChangesPerWindow, roomChangesWindowMs};
};

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string roomPath(const std::string& id)
{
    return "rooms/" + id;
}

std::string codePath(const std::string& code)
{
    return "roomCodes/" + code;
}

std::string hostsPath(const std::string& uid)
{
    return "roomHosts/" + uid;
}

std::string linesPath(const std::string& roomId)
{
    return roomPath(roomId) + "/transcripts";
}

// A loaded room in plain values.
struct Room {
    std::string id;
    Value data;

    [[nodiscard]] const Value* member(const std::string& uid) const
    {
        const Value* members = value::find(data, "members");
        const Value* m = members ? value::find(*members, uid) : nullptr;
        return m && m->is_object() ? m : nullptr;
    }
    // A member the host has not removed.
    [[nodiscard]] bool admits(const std::string& uid) const
    {
        const Value* m = member(uid);
        return m && m->value("booted", false) != true;
    }
    [[nodiscard]] bool isHost(const std::string& uid) const { return data.value("createdBy", std::string()) == uid; }
    [[nodiscard]] bool ended() const { return data.value("ended", false) == true; }
    [[nodiscard]] bool collaborative() const
    {
        const Value* settings = value::find(data, "settings");
        return settings && settings->value("collaborativeControl", false) == true;
    }
};

std::optional<Room> loadRoom(FunctionContext& context, const Value& roomId)
{
    if (!roomId.is_string()) {
        return std::nullopt;
    }
    const std::string id = roomId.get<std::string>();
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
        return std::nullopt;
    }
    const auto doc = context.documents.get(roomPath(id));
    if (!doc) {
        return std::nullopt;
    }
    return Room{id, fromTypedFields(doc->fields)};
}

// A write of the given fields of the room document (paths below it), leaving the rest.
struct RoomWrite {
    explicit RoomWrite(std::string path)
    {
        write.path = std::move(path);
        write.mustExist = true;
        write.mask.emplace();
    }

    RoomWrite& set(const FieldPath& path, Value plain)
    {
        setField(write.fields, path, toTyped(plain));
        write.mask->push_back(path);
        return *this;
    }
    RoomWrite& setTyped(const FieldPath& path, Value typed)
    {
        setField(write.fields, path, std::move(typed));
        write.mask->push_back(path);
        return *this;
    }
    RoomWrite& remove(const FieldPath& path)
    {
        write.mask->push_back(path);
        return *this;
    }
    RoomWrite& stamp(const FieldPath& path)
    {
        write.serverTimeFields.push_back(path);
        return *this;
    }

    Write write;
};

// Members for the join answer: timestamps as {"_seconds", "_nanoseconds"}, as the app reads them.
Value membersForAnswer(const Value& members)
{
    Value out = Value::object();
    if (!members.is_object()) {
        return out;
    }
    for (const auto& [uid, m] : members.items()) {
        Value entry = m;
        if (const Value* seen = value::find(m, "lastSeen"); seen && seen->is_string()) {
            if (const auto t = parseTimestamp(seen->get<std::string>())) {
                entry["lastSeen"] = Value{{"_seconds", t->seconds}, {"_nanoseconds", t->nanos}};
            } else {
                entry.erase("lastSeen");
            }
        }
        out[uid] = std::move(entry);
    }
    return out;
}

// The first palette colour no current member has, else the next in join order.
std::size_t colourSlot(const Value& members)
{
    std::size_t count = 0;
    std::vector<bool> used(6, false);
    if (members.is_object()) {
        for (const auto& [uid, m] : members.items()) {
            ++count;
            for (std::size_t i = 0; i < 6; ++i) {
                if (value::asWhole(m.value("color", Value())) == rooms::memberColors[i]) {
                    used[i] = true;
                }
            }
        }
    }
    for (std::size_t i = 0; i < 6; ++i) {
        if (!used[i]) {
            return i;
        }
    }
    return count;
}

// The name a creator or joiner gives, fitted to a room: blank reads as "Anonymous", a long one
// is cut (an account name is not refused here; renaming refuses a long one).
std::string displayNameFrom(const Value& body)
{
    const Value* name = value::find(body, "displayName");
    const std::string clean = name && name->is_string() ? rooms::trimmed(name->get<std::string>()) : std::string();
    return clean.empty() ? std::string("Anonymous")
                         : rooms::trimmed(rooms::truncateCharacters(clean, rooms::maxDisplayNameLength));
}

// The room a member addresses, or the refusal: unknown room, ended room, caller not admitted.
struct Addressed {
    std::optional<Room> room;
    std::optional<Response> refusal;
};

Addressed addressedRoom(FunctionRequest& request, FunctionContext& context)
{
    if (!request.caller) {
        return {std::nullopt, Response::error(401, "Unauthenticated")};
    }
    if (!request.body.is_object()) {
        return {std::nullopt, Response::error(400, "The body must be a JSON object")};
    }
    auto room = loadRoom(context, request.body.value("roomId", Value()));
    if (!room || !room->admits(request.caller->uid)) {
        // Rooms the caller is not in look the same as rooms that do not exist.
        return {std::nullopt, Response::error(403, "Not a member of this room")};
    }
    if (room->ended()) {
        return {std::nullopt, Response::error(409, "The session has ended")};
    }
    return {std::move(room), std::nullopt};
}

// What ends a room: "ended" and its time, its code freed, its lines dropped and its entry in
// its host's list of open rooms removed.
std::vector<Write> endingWrites(FunctionContext& context, const Room& room)
{
    std::vector<Write> writes;
    RoomWrite w(roomPath(room.id));
    w.set({"ended"}, true).stamp({"endedAt"});
    writes.push_back(w.write);
    const std::string code = room.data.value("code", std::string());
    if (const auto entry = code.empty() ? std::nullopt : context.documents.get(codePath(code));
        entry && fromTypedFields(entry->fields).value("roomId", std::string()) == room.id) {
        Write drop;
        drop.kind = Write::Kind::Delete;
        drop.path = codePath(code);
        writes.push_back(drop);
    }
    for (const auto& line : context.documents.list(linesPath(room.id))) {
        Write drop;
        drop.kind = Write::Kind::Delete;
        drop.path = line.path;
        writes.push_back(drop);
    }
    const std::string host = room.data.value("createdBy", std::string());
    if (!host.empty() && context.documents.get(hostsPath(host))) {
        RoomWrite listed(hostsPath(host));
        listed.remove({"open", room.id});
        writes.push_back(listed.write);
    }
    return writes;
}

// An open room of an account and when its host last changed it.
struct OpenRoom {
    Timestamp used;
    std::string id;
    auto operator<=>(const OpenRoom&) const = default;
};

// The account's open rooms, the one its host left alone longest first. An entry without a
// time (written before times were kept) counts the room's last change.
std::vector<OpenRoom> openRoomsOf(FunctionContext& context, const std::string& uid)
{
    std::vector<OpenRoom> open;
    if (const auto listed = context.documents.get(hostsPath(uid))) {
        const Value ids = fromTypedFields(listed->fields).value("open", Value::object());
        for (const auto& [id, used] : ids.items()) {
            auto time = used.is_string() ? parseTimestamp(used.get<std::string>()) : std::nullopt;
            if (!time) {
                time = context.documents.updateTime(roomPath(id));
            }
            if (time) {
                open.push_back({*time, id});
            }
        }
    }
    std::sort(open.begin(), open.end());
    return open;
}

bool inUse(FunctionContext& context, const OpenRoom& room)
{
    const std::int64_t usedMs = room.used.seconds * 1000 + room.used.nanos / 1000000;
    return context.nowMs() - usedMs < roomInUseMs || context.listeners.watched(roomPath(room.id))
        || context.listeners.watched(linesPath(room.id));
}

// The host's change of its room: the room's time in the host's list of open rooms.
void noteHostUse(FunctionContext& context, const Room& room, const std::string& uid, std::vector<Write>& writes)
{
    if (!room.isHost(uid)) {
        return;
    }
    const auto listed = context.documents.get(hostsPath(uid));
    if (!listed || !value::find(fromTypedFields(listed->fields).value("open", Value::object()), room.id)) {
        return;
    }
    RoomWrite w(hostsPath(uid));
    w.stamp({"open", room.id});
    writes.push_back(w.write);
}

// Counts a change of a room the caller asks for; the refusal once it has asked for its share,
// unless it is the host of the room it names (its program writes on every action and song).
std::optional<Response> paced(const FunctionRequest& request, FunctionContext& context, RoomsState& limits)
{
    if (!request.caller) {
        return Response::error(401, "Unauthenticated");
    }
    const std::string& uid = request.caller->uid;
    const std::int64_t now = nowMs();
    if (limits.changes.allowed(uid, now)) {
        limits.changes.note(uid, now);
        return std::nullopt;
    }
    // Only a caller past its share has the room read here.
    const Value* id = request.body.is_object() ? value::find(request.body, "roomId") : nullptr;
    if (const auto room = id ? loadRoom(context, *id) : std::nullopt; room && room->isHost(uid)) {
        return std::nullopt;
    }
    return Response::error(429, "Too many room changes. Please wait a few seconds and try again.");
}

// The stored position is this one, from the same sender with the same stamp.
bool isPositionSentAgain(const Room& room, const std::string& uid, const Value& position, const Value& sent)
{
    const Value* last = value::find(room.data, "positionSent");
    const Value* state = value::find(room.data, "state");
    const Value* stored = state ? value::find(*state, "playbackPosition") : nullptr;
    return sent.is_string() && last && last->is_object() && last->value("by", Value()) == uid
        && last->value("stamp", Value()) == sent && stored && *stored == position;
}

// The answer with the backend's time in it, for the caller's clock.
QCoro::Task<Response> withServerTime(FunctionHandler handler, FunctionRequest request, FunctionContext& context)
{
    Response response = co_await handler(std::move(request), context);
    if (response.body.is_object()) {
        response.body["serverTime"] = formatTimestamp(context.documents.now());
    }
    co_return response;
}

// ---- the functions

QCoro::Task<Response> createRoom(FunctionRequest request, FunctionContext& context, std::shared_ptr<RoomsState> limits)
{
    if (!request.caller) {
        co_return Response::error(401, "Unauthenticated");
    }
    const std::int64_t now = nowMs();
    if (!limits->roomsMade.allowed(request.caller->uid, now)) {
        co_return Response::error(429, "Too many rooms made. Please wait a few minutes and try again.");
    }
    const Value& body = request.body;
    if (!body.is_object()) {
        co_return Response::error(400, "The body must be a JSON object");
    }
    const Value filter = body.value("streamFriendlyFilter", Value(false));
    if (!filter.is_boolean()) {
        co_return Response::error(400, "\"streamFriendlyFilter\" must be true or false");
    }
    const Value settingsIn = body.value("settings", Value::object());
    const Value control = settingsIn.is_object() ? settingsIn.value("collaborativeControl", Value(false)) : Value();
    if (!settingsIn.is_object() || !control.is_boolean()
        || settingsIn.size() > (settingsIn.contains("collaborativeControl") ? 1u : 0u)) {
        co_return Response::error(400, "\"settings\" may hold only \"collaborativeControl\" (true or false)");
    }
    Value state = Value::object();
    if (const Value* playback = value::find(body, "playbackState"); playback && !playback->is_null()) {
        if (const auto why = rooms::checkStateUpdates(*playback)) {
            co_return Response::error(400, "Invalid playbackState: " + *why);
        }
        state = *playback;
    }
    state["streamFriendlyFilter"] = filter;
    std::string name = body.value("name", Value()).is_string() ? body["name"].get<std::string>() : "Untitled Room";
    if (name.size() > maxRoomNameLength) {
        name = "Untitled Room";
    }
    const std::string uid = request.caller->uid;
    const std::string roomId = autoId();
    Value room{{"code", nullptr}, {"name", name}, {"createdBy", uid}, {"ended", false},
        {"settings", {{"collaborativeControl", control}}}, {"state", state},
        {"members", {{uid, rooms::memberEntry(uid, displayNameFrom(body), true, 0)}}}};

    for (int attempt = 0; attempt < codeAttempts; ++attempt) {
        const std::string code =
            rooms::newJoinCode([](std::uint32_t bound) { return QRandomGenerator::system()->bounded(bound); });
        if (context.documents.get(codePath(code))) {
            continue;
        }
        room["code"] = code;
        Write roomWrite;
        roomWrite.path = roomPath(roomId);
        roomWrite.fields = toTypedFields(room);
        roomWrite.mustExist = false;
        roomWrite.serverTimeFields = {{"createdAt"}, {"members", uid, "lastSeen"}};
        if (state.contains("playbackPosition")) {
            roomWrite.serverTimeFields.push_back({"state", "playbackPositionTimestamp"});
        }
        Write codeWrite;
        codeWrite.path = codePath(code);
        codeWrite.fields = toTypedFields(Value{{"roomId", roomId}});
        codeWrite.mustExist = false;
        RoomWrite listed(hostsPath(uid));
        listed.write.mustExist.reset();
        listed.stamp({"open", roomId});
        std::vector<Write> writes{codeWrite, roomWrite, listed.write};
        // Rooms not in use make room, the one left alone longest first; rooms in use go on even
        // past the bound (the rooms an account makes in a window bound them).
        const auto open = openRoomsOf(context, uid);
        std::size_t left = open.size();
        for (const OpenRoom& r : open) {
            if (left < maxOpenRoomsPerAccount) {
                break;
            }
            if (inUse(context, r)) {
                continue;
            }
            if (const auto idle = loadRoom(context, Value(r.id))) {
                for (auto& w : endingWrites(context, *idle)) {
                    writes.push_back(std::move(w));
                }
            } else {
                RoomWrite gone(hostsPath(uid));
                gone.remove({"open", r.id});
                writes.push_back(gone.write);
            }
            --left;
        }
        // Ending rooms drops their lines: more writes than a client's commit may hold.
        context.documents.commit(writes, nullptr, CommitBounds::none());
        limits->roomsMade.note(uid, now);
        co_return Response::ok(Value{{"roomId", roomId}, {"code", code}});
    }
    co_return Response::error(503, "No free room code right now; please try again");
}

QCoro::Task<Response> joinRoom(FunctionRequest request, FunctionContext& context, std::shared_ptr<RoomsState> limits)
{
    if (!request.caller) {
        co_return Response::error(401, "Unauthenticated");
    }
    if (!request.body.is_object()) {
        co_return Response::error(400, "The body must be a JSON object");
    }
    const auto code = rooms::normalizeJoinCode(request.body.value("code", Value()));
    if (!code) {
        co_return Response::error(400, "Enter a 4-letter room code.");
    }
    if (auto refusal = paced(request, context, *limits)) {
        co_return *refusal;
    }
    const std::string uid = request.caller->uid;
    const std::int64_t now = nowMs();
    const bool pressed = limits->overall.count("", now) >= failedJoinsOverall;
    if (limits->perAccount.count(uid, now) >= (pressed ? failedJoinsPerAccountUnderPressure : failedJoinsPerAccount)) {
        co_return Response::error(429, "Too many attempts to join a room. Please wait a few minutes and try again.");
    }
    std::optional<Room> room;
    if (const auto entry = context.documents.get(codePath(*code))) {
        room = loadRoom(context, fromTypedFields(entry->fields).value("roomId", Value()));
    }
    if (!room || room->ended()) {
        limits->perAccount.note(uid, now);
        limits->overall.note("", now);
        co_return Response::error(404, "Room not found");
    }
    const Value* existing = room->member(uid);
    if (existing && existing->value("booted", false) == true) {
        co_return Response::error(403, "You were removed from this room by the host");
    }
    RoomWrite w(roomPath(room->id));
    if (existing) {
        w.set({"members", uid, "isActive"}, true);
    } else {
        const Value members = room->data.value("members", Value::object());
        if (members.size() >= maxMembersPerRoom) {
            co_return Response::error(409,
                "This room is full: it has " + std::to_string(maxMembersPerRoom) + " players, removed ones included.");
        }
        w.set({"members", uid}, rooms::memberEntry(uid, displayNameFrom(request.body), false, colourSlot(members)));
    }
    w.stamp({"members", uid, "lastSeen"});
    std::vector<Write> writes{w.write};
    noteHostUse(context, *room, uid, writes);
    context.documents.commit(writes);
    const auto after = loadRoom(context, Value(room->id));
    co_return Response::ok(Value{{"roomId", room->id}, {"code", *code},
        {"createdBy", after->data.value("createdBy", std::string())},
        {"members", membersForAnswer(after->data.value("members", Value::object()))}});
}

QCoro::Task<Response> leaveRoom(FunctionRequest request, FunctionContext& context, std::shared_ptr<RoomsState> limits)
{
    if (auto refusal = paced(request, context, *limits)) {
        co_return *refusal;
    }
    const auto room = request.body.is_object() ? loadRoom(context, request.body.value("roomId", Value())) : std::nullopt;
    // A removed member keeps the entry that marks the removal.
    if (!room || !room->admits(request.caller->uid)) {
        co_return Response::error(400, "User is not in this room");
    }
    RoomWrite w(roomPath(room->id));
    w.remove({"members", request.caller->uid});
    context.documents.commit({w.write});
    co_return Response::ok(Value{{"success", true}});
}

QCoro::Task<Response> endSession(FunctionRequest request, FunctionContext& context, std::shared_ptr<RoomsState> limits)
{
    if (auto refusal = paced(request, context, *limits)) {
        co_return *refusal;
    }
    const auto room = request.body.is_object() ? loadRoom(context, request.body.value("roomId", Value())) : std::nullopt;
    if (!room || !room->admits(request.caller->uid)) {
        co_return Response::error(403, "Not a member of this room");
    }
    if (!room->isHost(request.caller->uid)) {
        co_return Response::error(403, "Only the host can end the session");
    }
    if (room->ended()) {
        co_return Response::ok(Value{{"success", true}});
    }
    context.documents.commit(endingWrites(context, *room));
    co_return Response::ok(Value{{"success", true}});
}

QCoro::Task<Response> updateRoomState(FunctionRequest request, FunctionContext& context, std::shared_ptr<RoomsState> limits)
{
    if (auto tooMany = paced(request, context, *limits)) {
        co_return *tooMany;
    }
    auto [room, refusal] = addressedRoom(request, context);
    if (refusal) {
        co_return *refusal;
    }
    const Value updates = request.body.value("updates", Value());
    if (const auto why = rooms::checkStateUpdates(updates)) {
        co_return Response::error(400, "Invalid updates: " + *why);
    }
    const std::string& uid = request.caller->uid;
    if (rooms::needsControl(updates) && !room->isHost(uid) && !room->collaborative()) {
        co_return Response::error(403, "Only the host or a member with collaborative control can change the room state");
    }
    // A write may carry its sender's sequence; one not newer than the newest the sender stored
    // is refused, so a write its sender gave up on never lands after the one that replaced it.
    const Value* sequence = value::find(request.body, "sequence");
    if (sequence && !sequence->is_number_integer()) {
        co_return Response::error(400, "\"sequence\" must be an integer");
    }
    if (sequence) {
        const Value stored = room->data.value("stateSequences", Value::object()).value(uid, Value());
        if (stored.is_number_integer() && sequence->get<std::int64_t>() <= stored.get<std::int64_t>()) {
            Response stale = Response::error(409, "A newer write of this member is already stored");
            stale.body["storedSequence"] = stored;
            co_return stale;
        }
    }
    if (updates.empty()) {
        co_return Response::ok(Value{{"success", true}});
    }
    RoomWrite w(roomPath(room->id));
    if (sequence) {
        w.set({"stateSequences", uid}, *sequence);
    }
    // A position holds from when the room learns of it: the backend's time now. The same
    // position sent again by its sender (an answer lost) keeps the time it was stored with.
    const Value* position = value::find(updates, "playbackPosition");
    if (position) {
        const Value sent = updates.value("playbackPositionTimestamp", Value());
        if (!isPositionSentAgain(*room, uid, *position, sent)) {
            w.stamp({"state", "playbackPositionTimestamp"});
        }
        w.set({"positionSent"}, Value{{"by", uid}, {"stamp", sent}});
    }
    for (const auto& [key, v] : updates.items()) {
        if (position && key == "playbackPositionTimestamp") {
            continue;
        } else if (rooms::isTimestampField(key) && v.is_string()) {
            const auto t = parseTimestamp(v.get<std::string>());
            if (!t) {
                co_return Response::error(400, "Invalid updates: \"" + key + "\" must be an RFC 3339 timestamp text");
            }
            w.setTyped({"state", key}, typedTimestamp(*t));
        } else {
            w.set({"state", key}, v);
        }
    }
    std::vector<Write> writes{w.write};
    noteHostUse(context, *room, uid, writes);
    context.documents.commit(writes);
    co_return Response::ok(Value{{"success", true}});
}

// The host's functions: the caller must be the room's host.
Addressed hostsRoom(FunctionRequest& request, FunctionContext& context)
{
    Addressed a = addressedRoom(request, context);
    if (a.room && !a.room->isHost(request.caller->uid)) {
        return {std::nullopt, Response::error(403, "Only the host can do this")};
    }
    return a;
}

// Turning control off also withdraws it from every member it was granted to.
void withdrawControl(RoomWrite& w, const Room& room)
{
    const Value members = room.data.value("members", Value::object());
    for (const auto& [uid, m] : members.items()) {
        if (m.is_object() && value::find(m.value("permissions", Value::object()), "collaborativeControl")) {
            w.remove({"members", uid, "permissions", "collaborativeControl"});
        }
    }
}

QCoro::Task<Response> updateRoomSettings(FunctionRequest request, FunctionContext& context,
    std::shared_ptr<RoomsState> limits)
{
    if (auto tooMany = paced(request, context, *limits)) {
        co_return *tooMany;
    }
    auto [room, refusal] = hostsRoom(request, context);
    if (refusal) {
        co_return *refusal;
    }
    const Value settings = request.body.value("settings", Value());
    if (!settings.is_object()) {
        co_return Response::error(400, "\"settings\" must be a map");
    }
    RoomWrite w(roomPath(room->id));
    for (const auto& [key, v] : settings.items()) {
        if (key != "collaborativeControl" || !v.is_boolean()) {
            co_return Response::error(400, "\"settings\" may hold only \"collaborativeControl\" (true or false)");
        }
        w.set({"settings", key}, v);
        if (!v.get<bool>()) {
            withdrawControl(w, *room);
        }
    }
    if (!w.write.mask->empty()) {
        std::vector<Write> writes{w.write};
        noteHostUse(context, *room, request.caller->uid, writes);
        context.documents.commit(writes);
    }
    co_return Response::ok(Value{{"success", true}});
}

// A host function's room and the member it names ("targetUserId"), or the refusal.
struct Targeted {
    std::optional<Room> room;
    std::optional<Response> refusal;
    std::string target;
};

Targeted hostsTarget(FunctionRequest& request, FunctionContext& context)
{
    Addressed a = hostsRoom(request, context);
    if (a.refusal) {
        return {std::nullopt, a.refusal, {}};
    }
    const Value t = request.body.value("targetUserId", Value());
    if (!t.is_string() || t.get<std::string>().empty()) {
        return {std::nullopt, Response::error(400, "\"targetUserId\" must be a user id"), {}};
    }
    const std::string target = t.get<std::string>();
    if (target == request.caller->uid) {
        return {std::nullopt, Response::error(400, "The host cannot do this to themself"), {}};
    }
    if (!a.room->admits(target)) {
        return {std::nullopt, Response::error(404, "No such member in this room"), {}};
    }
    return {std::move(a.room), std::nullopt, target};
}

QCoro::Task<Response> grantCollaborativeControl(FunctionRequest request, FunctionContext& context,
    std::shared_ptr<RoomsState> limits)
{
    if (auto tooMany = paced(request, context, *limits)) {
        co_return *tooMany;
    }
    auto [room, refusal, target] = hostsTarget(request, context);
    if (refusal) {
        co_return *refusal;
    }
    RoomWrite w(roomPath(room->id));
    w.set({"settings", "collaborativeControl"}, true).set({"members", target, "permissions", "collaborativeControl"}, true);
    std::vector<Write> writes{w.write};
    noteHostUse(context, *room, request.caller->uid, writes);
    context.documents.commit(writes);
    co_return Response::ok(Value{{"success", true}});
}

QCoro::Task<Response> kickPlayer(FunctionRequest request, FunctionContext& context, std::shared_ptr<RoomsState> limits)
{
    if (auto tooMany = paced(request, context, *limits)) {
        co_return *tooMany;
    }
    auto [room, refusal, target] = hostsTarget(request, context);
    if (refusal) {
        co_return *refusal;
    }
    // The entry stays, marked: the member's program sees why it left, and a later join with the
    // code is refused.
    RoomWrite w(roomPath(room->id));
    w.set({"members", target, "booted"}, true).set({"members", target, "isActive"}, false);
    if (value::find(room->member(target)->value("permissions", Value::object()), "collaborativeControl")) {
        w.remove({"members", target, "permissions", "collaborativeControl"});
    }
    std::vector<Write> writes{w.write};
    noteHostUse(context, *room, request.caller->uid, writes);
    context.documents.commit(writes);
    co_return Response::ok(Value{{"success", true}});
}

QCoro::Task<Response> updateMemberDisplayName(FunctionRequest request, FunctionContext& context,
    std::shared_ptr<RoomsState> limits)
{
    if (auto tooMany = paced(request, context, *limits)) {
        co_return *tooMany;
    }
    auto [room, refusal] = addressedRoom(request, context);
    if (refusal) {
        co_return *refusal;
    }
    const Value name = request.body.value("displayName", Value());
    const auto clean = name.is_string() ? rooms::cleanDisplayName(name.get<std::string>()) : std::nullopt;
    if (!clean) {
        const bool blank = !name.is_string() || rooms::trimmed(name.get<std::string>()).empty();
        co_return Response::error(400,
            blank ? "Display name cannot be empty"
                  : "Display name is longer than " + std::to_string(rooms::maxDisplayNameLength) + " characters");
    }
    RoomWrite w(roomPath(room->id));
    w.set({"members", request.caller->uid, "displayName"}, *clean);
    std::vector<Write> writes{w.write};
    noteHostUse(context, *room, request.caller->uid, writes);
    context.documents.commit(writes);
    co_return Response::ok(Value{{"success", true}});
}

QCoro::Task<Response> addRoomTranscript(FunctionRequest request, FunctionContext& context,
    std::shared_ptr<RoomsState> limits)
{
    const std::int64_t now = nowMs();
    if (request.caller && !limits->lines.allowed(request.caller->uid, now)) {
        co_return Response::error(429, "Too many transcript lines. Please slow down.");
    }
    auto [room, refusal] = addressedRoom(request, context);
    if (refusal) {
        co_return *refusal;
    }
    // The host's lines are never held back by the others'.
    const bool byHost = room->isHost(request.caller->uid);
    if (!byHost && !limits->roomLines.allowed(room->id, now)) {
        co_return Response::error(429, "Too many transcript lines in this room. Please slow down.");
    }
    const Value text = request.body.value("transcript", Value());
    const std::string line = text.is_string() ? rooms::trimmed(text.get<std::string>()) : std::string();
    if (line.empty()) {
        co_return Response::error(400, "\"transcript\" must be a text that is not empty");
    }
    if (rooms::characterCount(line) > rooms::maxTranscriptLength) {
        co_return Response::error(400,
            "\"transcript\" is longer than " + std::to_string(rooms::maxTranscriptLength) + " characters");
    }
    // The sender is the verified caller; the name is the one the room shows for them.
    const std::string uid = request.caller->uid;
    Write w;
    w.path = linesPath(room->id) + "/" + autoId();
    w.fields = toTypedFields(Value{{"transcript", line}, {"userId", uid},
        {"displayName", room->member(uid)->value("displayName", std::string("Anonymous"))}});
    w.mustExist = false;
    w.serverTimeFields = {{"timestamp"}};
    std::vector<Write> writes{w};
    // The oldest lines make room for this one.
    if (const std::size_t kept = context.documents.countIn(linesPath(room->id)); kept >= keptLinesPerRoom) {
        Query oldest{linesPath(room->id), {FieldOrder{{"timestamp"}, false}},
            static_cast<std::int64_t>(kept - keptLinesPerRoom + 1), false};
        for (const auto& d : context.documents.runQuery(oldest)) {
            Write drop;
            drop.kind = Write::Kind::Delete;
            drop.path = d.path;
            writes.push_back(drop);
        }
    }
    noteHostUse(context, *room, uid, writes);
    context.documents.commit(writes);
    limits->lines.note(uid, now);
    if (!byHost) {
        limits->roomLines.note(room->id, now);
    }
    co_return Response::ok(Value{{"success", true}});
}

} // namespace

void registerRoomFunctions(FunctionRegistry& registry)
{
    auto limits = std::make_shared<RoomsState>();
    // A function of the rooms' shared counts.
    const auto counted = [limits](auto function) {
        return [limits, function](FunctionRequest request, FunctionContext& context) {
            return function(std::move(request), context, limits);
        };
    };
    const auto room = [&registry](const std::string& path, FunctionHandler handler) {
        registry.add(
            "POST", path,
            [handler = std::move(handler)](FunctionRequest request, FunctionContext& context) {
                return withServerTime(handler, std::move(request), context);
            },
            Callers::signedIn);
    };
    room("/create_room", counted(createRoom));
    room("/join_room", counted(joinRoom));
    room("/leave_room", counted(leaveRoom));
    room("/end_session", counted(endSession));
    room("/update_room_state", counted(updateRoomState));
    room("/update_room_settings", counted(updateRoomSettings));
    room("/grant_collaborative_control", counted(grantCollaborativeControl));
    room("/kick_player", counted(kickPlayer));
    room("/update_room_member_display_name", counted(updateMemberDisplayName));
    room("/add_room_transcript", counted(addRoomTranscript));
}

} // namespace lumro::backend
