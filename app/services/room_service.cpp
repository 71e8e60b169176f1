/*
 * Joins the backend's room functions, called by POST, with live listeners on the room document and
 * its transcripts. createRoom() and joinRoom() fill the notifiers from the answer and then start
 * the listeners, after which room snapshots keep the notifiers current. A room ends locally by
 * stopping the listeners first and clearing the state second, whether the user left, was booted or
 * the room closed. Creating and joining report failure by exception, the other calls by the log or
 * their result. The service can be disposed while a call is suspended, so coroutines take a guard
 * from _alive and check it before touching members again.
 */
#include "app/services/room_service.h"

#include <algorithm>

#include "app/platform/clock.h"
#include "app/platform/cloud.h"
#include "app/platform/stack_trace.h"
#include "app/services/backend_functions.h"
#include "app/services/transcript_filter.h"

namespace lumro {
namespace {

RoomService* g_roomService = nullptr;

using namespace std::chrono_literals;

// How long after creating or joining a missing room document is taken as not yet visible rather
// than gone.
constexpr auto missingDocumentGrace = 10s;

// Treats a key holding null like a missing key. The pointer refers into map, so it is good only
// while map lives and is not changed.
const Value* present(const Value& map, const std::string& key)
{
    const Value* v = value::find(map, key);
    return v && !v->is_null() ? v : nullptr;
}

// The value must be a string; get() throws for another type, so callers check the type first or
// use asText().
QString qstr(const Value& v)
{
    return QString::fromStdString(v.get<std::string>());
}

// A value as text: a string as it stands, anything else in its JSON form.
QString asText(const Value& v)
{
    return v.is_string() ? qstr(v) : QString::fromStdString(v.dump());
}

// Missing and null both pass; a present value of another type, such as a number, fails.
bool isOptionalText(const Value& map, const std::string& key)
{
    const Value* v = present(map, key);
    return !v || v->is_string();
}

// A room id from an answer names the document "rooms/<id>": it must be one path segment.
bool isRoomId(const Value* v)
{
    if (!v || !v->is_string()) {
        return false;
    }
    const QString id = qstr(*v);
    return !id.isEmpty() && !id.contains(u'/') && id != QLatin1String(".") && id != QLatin1String("..");
}

// The failure of a refused create or join: the answer's "error", or a fixed text.
Exception refusal(const QString& body, const QString& fallback, const Logger& log)
{
    // There are three outcomes: an object with "error" gives that text, an object without it gives
    // the fixed text alone, and a body that is no JSON object is logged and appended to the fixed
    // text.
    const auto json = value::parse(body.toStdString());
    if (json && json->is_object()) {
        if (const Value* error = present(*json, "error")) {
            return Exception(asText(*error));
        }
        return Exception(fallback);
    }
    log.severe(QStringLiteral("Error parsing error response: ") + body);
    return Exception(fallback + QStringLiteral(": ") + body);
}

// The engine's playback information as the room's first "state", in the backend's key order.
Value playbackStateFrom(const Value& info)
{
    Value state = Value::object();
    // These keys are left out when there is no value, while the lists, indices, position and
    // paused flag below get a default so that they are present in the state.
    for (const char* key : {"mood", "location", "sceneName"}) {
        if (const Value* v = present(info, key)) {
            state[key] = *v;
        }
    }
    for (const char* key : {"playlist", "ambiancePlaylist"}) {
        const Value* v = present(info, key);
        state[key] = v ? *v : Value::array();
    }
    for (const char* key : {"currentSongIndex", "currentAmbianceIndex"}) {
        const Value* v = present(info, key);
        state[key] = v ? *v : Value(0);
    }
    // Looked up with find() rather than present(), so an explicit null image is passed on as null.
    if (const Value* image = value::find(info, "currentImage")) {
        state["currentImage"] = *image;
    }
    const Value* position = present(info, "playbackPosition");
    state["playbackPosition"] = position ? *position : Value(0);
    // No timestamp is invented here: without one the state carries only the position.
    if (const Value* taken = present(info, "playbackPositionTimestamp")) {
        state["playbackPositionTimestamp"] = *taken;
    }
    const Value* paused = present(info, "isPaused");
    state["isPaused"] = paused ? *paused : Value(false);
    return state;
}

// FNV-1a over the UTF-16 code units: stable across runs.
std::uint64_t stableHash(const QString& text)
{
    std::uint64_t h = 1469598103934665603ull;
    for (const QChar c : text) {
        h = (h ^ c.unicode()) * 1099511628211ull;
    }
    return h;
}

Exception disposed()
{
    return Exception("Room service was disposed");
}

} // namespace

RoomService::RoomService(CloudAuth& auth, CloudDocuments& documents, BackendFunctions& functions, Clock& clock)
    : _auth(auth), _documents(documents), _functions(functions), _clock(clock)
{
}

RoomService::~RoomService()
{
    dispose();
}

void RoomService::dispose()
{
    // The guard ends before the listeners are stopped, so callbacks and resumed coroutines already
    // see the service as gone, and _stopListeners() skips its notifier. The destructor calls this
    // again after an explicit dispose().
    _alive.end();
    _stopListeners();
}

// Returns null when no service exists yet, for callers that must not create one just by asking;
// instance() would build it.
RoomService* RoomService::existing()
{
    return g_roomService;
}

RoomService& RoomService::instance()
{
    // The static service, and with it the cloud objects it needs, is requested only when no
    // instance has been set.
    if (!g_roomService) {
        static RoomService service(cloud::auth(), cloud::documents(), BackendFunctions::instance(), Clock::system());
        g_roomService = &service;
    }
    return *g_roomService;
}

void RoomService::setInstance(RoomService* service)
{
    g_roomService = service;
}

Task<HttpHeaders> RoomService::_authHeaders()
{
    // Fetched for each request rather than kept in the service. A failure leaves as an exception,
    // before anything has been sent.
    const QString bearer = co_await BackendFunctions::bearerToken(_auth);
    HttpHeaders headers;
    headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    headers.emplace_back(QStringLiteral("Authorization"), bearer);
    co_return headers;
}

QString RoomService::_accountDisplayName() const
{
    const auto user = _auth.currentUser();
    if (!user) {
        return QStringLiteral("Anonymous");
    }
    if (user->displayName) { // an empty one counts as one
        return *user->displayName;
    }
    if (!user->email.isEmpty()) {
        // The part before the @ stands in for a missing display name.
        return user->email.section(u'@', 0, 0);
    }
    return QStringLiteral("Anonymous");
}

// ---- create and join

Task<QString> RoomService::_postForAnswer(QString path, Value body, QString refused)
{
    // The throwing counterpart of _post(), used by create and join: a refusal or a disposal
    // becomes an exception, so a returned text comes from a successful answer. It sets no time
    // limit and leaves the reachability state alone.
    auto alive = _alive.guard();
    HttpHeaders headers = co_await _authHeaders();
    if (!alive) {
        throw disposed();
    }
    const HttpResponse response = co_await _exchange(path, std::move(headers), std::move(body), std::nullopt);
    if (!alive) {
        throw disposed();
    }
    const QString text = response.text();
    if (!BackendFunctions::isSuccess(response)) {
        throw refusal(text, refused, _log);
    }
    co_return text;
}

Task<Value> RoomService::createRoom(std::optional<Value> playbackInfo, bool streamFriendlyFilter)
{
    auto alive = _alive.guard();
    try {
        // Checked before any request, so a signed-out user gets this message rather than a failure
        // from the token call.
        if (!_auth.currentUser()) {
            throw Exception("User not authenticated");
        }
        Value body = Value::object();
        body["displayName"] = _accountDisplayName().toStdString();
        body["name"] = "Untitled Room";
        body["settings"] = Value::object();
        body["streamFriendlyFilter"] = streamFriendlyFilter;
        if (playbackInfo && playbackInfo->is_object()) {
            body["playbackState"] = playbackStateFrom(*playbackInfo);
        }
        const QString text = co_await _postForAnswer(QStringLiteral("/create_room"), std::move(body),
            QStringLiteral("Failed to create room"));
        if (!alive) {
            throw disposed();
        }
        const auto answer = value::parse(text.toStdString());
        // The whole answer is checked before any member or notifier changes, so a malformed one
        // leaves no half-entered room behind. A missing code is accepted, a code that is not text
        // is not.
        if (!answer || !answer->is_object() || !isRoomId(value::find(*answer, "roomId"))
            || !isOptionalText(*answer, "code")) {
            _log.severe(QStringLiteral("Error parsing create room response: ") + text);
            throw Exception(QStringLiteral("Invalid response from server: ") + text);
        }
        // Read again because the user may have signed out during the request; the uid is then
        // empty.
        const auto user = _auth.currentUser();
        const QString uid = user ? user->uid : QString();
        _roomId = qstr((*answer)["roomId"]);
        if (const Value* code = present(*answer, "code")) {
            roomCodeNotifier.set(qstr(*code));
        }
        isInRoomNotifier.set(true);
        isHostNotifier.set(true);
        // Raised before the listeners start, so it is already set when the first snapshot of the
        // new room arrives. consumeSkipNextHostCreatePlaybackApply() clears it.
        _skipNextHostCreatePlaybackApply = true;
        // A provisional member list holding the host alone, shown until a room snapshot brings
        // members.
        RoomMember me;
        me.userId = uid;
        me.displayName = _accountDisplayName();
        me.role = QStringLiteral("host");
        me.isActive = true;
        me.color = palette[0];
        RoomMembers members;
        members.insert(uid, me);
        membersNotifier.set(std::move(members));
        // Must be set before listening starts: the snapshot handler measures the grace for a
        // missing document from here.
        _joinedAt = _clock.now();
        co_await _startListeningToRoom(*_roomId);
        co_return *answer;
    } catch (const std::exception& e) {
        // The logger is a member, so it may be used only while the service lives. The exception
        // goes on to the caller in either case.
        if (alive) {
            _log.severe(QStringLiteral("Error creating room: ") + QString::fromUtf8(e.what()));
        }
        throw;
    }
}

Task<Value> RoomService::joinRoom(QString code)
{
    auto alive = _alive.guard();
    try {
        if (!_auth.currentUser()) {
            throw Exception("User not authenticated");
        }
        Value body = Value::object();
        body["displayName"] = _accountDisplayName().toStdString();
        body["code"] = code.toStdString();
        const QString text =
            co_await _postForAnswer(QStringLiteral("/join_room"), std::move(body), QStringLiteral("Failed to join room"));
        if (!alive) {
            throw disposed();
        }
        const auto answer = value::parse(text.toStdString());
        // As in createRoom(), nothing local changes until the answer has passed every check, here
        // including the parsing of the members.
        bool valid = answer && answer->is_object() && isRoomId(value::find(*answer, "roomId"))
            && isOptionalText(*answer, "code") && isOptionalText(*answer, "createdBy");
        RoomMembers parsed;
        const Value* members = valid ? present(*answer, "members") : nullptr;
        if (members && !members->is_object()) {
            valid = false;
        } else if (members) {
            try {
                for (const auto& [key, entry] : members->items()) {
                    // An entry that is not an object is skipped, but an object that RoomMember
                    // cannot read fails the whole join. The snapshot handler is milder and drops
                    // only that member.
                    if (entry.is_object()) {
                        parsed.insert(QString::fromStdString(key), RoomMember::fromMap(entry));
                    }
                }
            } catch (const std::exception&) {
                valid = false;
            }
        }
        if (!valid) {
            _log.severe(QStringLiteral("Error parsing join room response: ") + text);
            throw Exception(QStringLiteral("Invalid response from server: ") + text);
        }
        const auto user = _auth.currentUser();
        const QString uid = user ? user->uid : QString();
        _roomId = qstr((*answer)["roomId"]);
        _joinedAt = _clock.now();
        if (const Value* roomCode = present(*answer, "code")) {
            roomCodeNotifier.set(qstr(*roomCode));
        }
        const Value* createdBy = present(*answer, "createdBy");
        createdByNotifier.set(createdBy ? std::optional(qstr(*createdBy)) : std::nullopt);
        // Without a createdBy, or without a signed-in user, the joiner counts as a guest until a
        // snapshot says otherwise.
        isHostNotifier.set(createdBy && user && qstr(*createdBy) == uid);
        if (members && !members->empty()) {
            membersNotifier.set(std::move(parsed));
        } else {
            // The answer named no members, so the user is listed alone. Role and colour stay
            // unset, and getMemberColorValue() derives a colour.
            RoomMember me;
            me.userId = uid;
            me.displayName = _accountDisplayName();
            me.isActive = true;
            RoomMembers own;
            own.insert(uid, me);
            membersNotifier.set(std::move(own));
        }
        isInRoomNotifier.set(true);
        co_await _startListeningToRoom(*_roomId);
        co_return *answer;
    } catch (const std::exception& e) {
        if (alive) {
            _log.severe(QStringLiteral("Error joining room: ") + QString::fromUtf8(e.what()));
        }
        throw;
    }
}

// ---- the functions that report only in the log

Task<std::optional<HttpResponse>> RoomService::_post(QString path, Value body, QString errorPrefix, PostOptions options)
{
    // Gives a response for any HTTP status, 500 included, so callers still have to test for
    // success. An empty result means the service was disposed, the token failed or the exchange
    // threw.
    auto alive = _alive.guard();
    // Separates a failure before the request, such as a missing token, from one during it. Only
    // the latter says anything about whether the backend can be reached.
    bool sent = false;
    try {
        HttpHeaders headers = co_await _authHeaders();
        if (!alive) {
            co_return std::nullopt;
        }
        // Runs after the token was awaited, so values that depend on the time of sending do not
        // age while a token is fetched.
        if (options.beforeSend) {
            options.beforeSend(body);
        }
        sent = true;
        HttpResponse response = co_await _exchange(path, std::move(headers), std::move(body), options.timeout);
        if (!alive) {
            co_return std::nullopt;
        }
        // Any answer counts here, even a refusal, since it shows that the backend responded.
        _answeredByBackend();
        co_return response;
    } catch (const std::exception& e) {
        if (alive) {
            _log.log(options.failureLevel, errorPrefix + QString::fromUtf8(e.what()));
        }
    }
    if (alive && sent) {
        _missedBackend();
    }
    co_return std::nullopt;
}

// Both posting paths go through here, so each answered call also feeds the backend clock with the
// local times of sending and receiving and the answer text. Those times are monotonic, which keeps
// a change of the wall clock out of the measured round trip.
Task<HttpResponse> RoomService::_exchange(QString path, HttpHeaders headers, Value body, std::optional<Millis> timeout)
{
    auto alive = _alive.guard();
    const Micros sentAt = _clock.monotonicMicros();
    HttpResponse response = co_await _functions.post(std::move(path), std::move(headers), std::move(body), timeout);
    if (alive) {
        _backendClock.sampleAnswer(sentAt, _clock.monotonicMicros(), response.text());
    }
    co_return response;
}

Task<std::optional<HttpResponse>> RoomService::_post(QString path, Value body, QString errorPrefix)
{
    return _post(std::move(path), std::move(body), std::move(errorPrefix), PostOptions());
}

// Callers check _roomId first; without a room the id would be an empty string.
Value RoomService::_roomBody() const
{
    Value body = Value::object();
    body["roomId"] = _roomId ? _roomId->toStdString() : std::string();
    return body;
}

void RoomService::_logRefused(const QString& errorPrefix, const QString& failure, const HttpResponse& response) const
{
    const Exception error(QStringLiteral("%1: %2 %3").arg(failure).arg(response.status).arg(response.text()));
    _log.severe(errorPrefix + error.toString());
}

Task<> RoomService::leaveRoom()
{
    if (!_roomId) {
        co_return;
    }
    auto alive = _alive.guard();
    // While this is set, _onRoomError() takes a permission refusal as the expected result of
    // leaving, since the backend may close the document to this user before the answer arrives.
    _leaving = true;
    const auto response = co_await _post(QStringLiteral("/leave_room"), _roomBody(), QStringLiteral("Error leaving room: "));
    if (!alive) {
        co_return;
    }
    _leaving = false;
    // No answer leaves the user in the room with the listeners running, so leaving can be tried
    // again.
    if (!response) {
        co_return;
    }
    const QString lowered = response->text().toLower();
    // These two answers mean there is nothing left to leave, so the local room is cleared as after
    // a success. A 400 with any other text is logged and the room is kept.
    const bool alreadyOut = (response->status == 400 && lowered.contains(QLatin1String("user is not in this room")))
        || (response->status == 500 && lowered.contains(QLatin1String("call already cancelled")));
    if (!BackendFunctions::isSuccess(*response) && !alreadyOut) {
        _logRefused(QStringLiteral("Error leaving room: "), QStringLiteral("Failed to leave room"), *response);
        co_return;
    }
    if (alreadyOut) {
        _log.info(QStringLiteral("leaveRoom: backend returned idempotent leave response; cleaning local state."));
    }
    co_await _stopListeningAndClear();
}

// Follows the same course as leaveRoom(), except that no failed status counts as already done:
// anything but a success is logged and keeps the local room.
Task<> RoomService::endSession()
{
    if (!_roomId) {
        co_return;
    }
    auto alive = _alive.guard();
    _leaving = true;
    const auto response =
        co_await _post(QStringLiteral("/end_session"), _roomBody(), QStringLiteral("Error ending session: "));
    if (!alive) {
        co_return;
    }
    _leaving = false;
    if (!response) {
        co_return;
    }
    if (!BackendFunctions::isSuccess(*response)) {
        _logRefused(QStringLiteral("Error ending session: "), QStringLiteral("Failed to end session"), *response);
        co_return;
    }
    co_await _stopListeningAndClear();
}

Task<RoomWriteResult> RoomService::sendRoomState(Value updates, std::int64_t sequence, Millis limit)
{
    using Outcome = RoomWriteResult::Outcome;
    if (!_roomId) {
        // Without a room nothing is sent, and the result is the same as for a write the backend
        // turned down.
        co_return RoomWriteResult{Outcome::refused, std::nullopt};
    }
    Value body = _roomBody();
    body["updates"] = std::move(updates);
    body["sequence"] = sequence;
    PostOptions options;
    options.timeout = limit;
    options.failureLevel = LogLevel::Warning;
    // The captured reference to the backend clock is usable because _post() calls this only after
    // checking that the service is alive.
    options.beforeSend = [&clock = _backendClock](Value& b) {
        // The position holds at the moment the write goes out.
        Value& u = b["updates"];
        // A timestamp the caller supplied is kept. One is added only next to a position, and in
        // backend time, so that other members can convert it to their own clocks.
        if (u.contains("playbackPosition") && !u.contains("playbackPositionTimestamp")) {
            u["playbackPositionTimestamp"] = clock.now().toString(Qt::ISODateWithMs).toStdString();
        }
    };
    const auto response = co_await _post(QStringLiteral("/update_room_state"), std::move(body),
        QStringLiteral("Error updating room state: "), std::move(options));
    // It is not known whether the write was stored: the request may have arrived although its
    // answer did not.
    if (!response) {
        co_return RoomWriteResult{Outcome::unanswered, std::nullopt};
    }
    if (BackendFunctions::isSuccess(*response)) {
        co_return RoomWriteResult{Outcome::written, std::nullopt};
    }
    if (response->status == 409) {
        const auto answer = value::parse(response->text().toStdString());
        const Value* stored = answer && answer->is_object() ? value::find(*answer, "storedSequence") : nullptr;
        // A conflict counts as stale only when the answer names the stored sequence, which is then
        // returned so that the caller can compare it with its own. A 409 without an integer there
        // falls through and ends as refused.
        if (stored && stored->is_number_integer()) {
            _log.info(QStringLiteral("Room write %1 refused: this user's write %2 is stored already")
                          .arg(sequence)
                          .arg(stored->get<std::int64_t>()));
            co_return RoomWriteResult{Outcome::stale, stored->get<std::int64_t>()};
        }
    }
    _log.severe(QStringLiteral("updateRoomState failed: %1 %2").arg(response->status).arg(response->text()));
    // A 5xx or 429 is reported like a missing answer, because it does not judge the write itself.
    // Example: 503 gives unanswered, 400 gives refused.
    co_return RoomWriteResult{response->status >= 500 || response->status == 429 ? Outcome::unanswered : Outcome::refused,
        std::nullopt};
}

// Shared by the settings, control and kick calls. Each adds one key next to the room id, and the
// caller learns nothing of the outcome: without a room it does nothing, and failures appear only
// in the log.
Task<> RoomService::_postInRoom(QString path, std::string key, Value value, QString errorPrefix, QString failure)
{
    if (!_roomId) {
        co_return;
    }
    Value body = _roomBody();
    body[key] = std::move(value);
    const auto response = co_await _post(path, std::move(body), errorPrefix);
    if (response && !BackendFunctions::isSuccess(*response)) {
        _logRefused(errorPrefix, failure, *response);
    }
}

Task<> RoomService::updateRoomSettings(Value settings)
{
    return _postInRoom(QStringLiteral("/update_room_settings"), "settings", std::move(settings),
        QStringLiteral("Error updating room settings: "), QStringLiteral("Failed to update room settings"));
}

Task<> RoomService::grantCollaborativeControl(QString targetUserId)
{
    return _postInRoom(QStringLiteral("/grant_collaborative_control"), "targetUserId", targetUserId.toStdString(),
        QStringLiteral("Error granting collaborative control: "), QStringLiteral("Failed to grant collaborative control"));
}

Task<> RoomService::kickPlayer(QString targetUserId)
{
    return _postInRoom(QStringLiteral("/kick_player"), "targetUserId", targetUserId.toStdString(),
        QStringLiteral("Error kicking player: "), QStringLiteral("Failed to kick player"));
}

Task<bool> RoomService::updateOwnRoomDisplayName(QString name)
{
    if (!_roomId) {
        co_return false;
    }
    const QString prefix = QStringLiteral("Error updating room display name: ");
    const QString trimmed = name.trimmed();
    // A name made only of spaces is empty after trimming and is refused without a request.
    if (trimmed.isEmpty()) {
        _log.severe(prefix + Exception("Display name cannot be empty").toString());
        co_return false;
    }
    Value body = _roomBody();
    body["displayName"] = trimmed.toStdString();
    const auto response = co_await _post(QStringLiteral("/update_room_member_display_name"), std::move(body), prefix);
    if (!response) {
        co_return false;
    }
    if (!BackendFunctions::isSuccess(*response)) {
        _log.severe(QStringLiteral("updateOwnRoomDisplayName failed: %1 %2").arg(response->status).arg(response->text()));
        co_return false;
    }
    // The local member list is not changed here; the new name shows once a room snapshot carries
    // it.
    co_return true;
}

Task<> RoomService::addRoomTranscript(QString text)
{
    if (!_roomId || !_auth.currentUser()) {
        co_return;
    }
    // Cleaned before sending, so a line that held nothing but non-speech costs no request.
    const QString cleaned = TranscriptFilter::removeNonSpeech(text);
    if (cleaned.isEmpty()) {
        co_return;
    }
    Value body = _roomBody();
    body["displayName"] = _accountDisplayName().toStdString();
    body["transcript"] = cleaned.toStdString();
    const auto response = co_await _post(QStringLiteral("/add_room_transcript"), std::move(body),
        QStringLiteral("Error adding room transcript: "));
    if (response && !BackendFunctions::isSuccess(*response)) {
        _log.warning(QStringLiteral("addRoomTranscript failed: %1 %2").arg(response->status).arg(response->text()));
    }
}

// ---- colours

std::int64_t RoomService::getMemberColorValue(const QString& userId) const
{
    // A colour stored with the member wins. Otherwise the place among the sorted ids picks one, so
    // clients with the same member list agree on it without exchanging anything. Example: the
    // second id has place 1 and gets palette[1], and so does the eighth, since 7 % 6 is 1. A
    // derived colour can change when somebody whose id sorts earlier joins or leaves.
    const RoomMembers& members = membersNotifier.value();
    if (const RoomMember* m = members.find(userId); m && m->color) {
        return *m->color;
    }
    QStringList ids;
    for (const auto& [id, member] : members) {
        ids << id;
    }
    std::sort(ids.begin(), ids.end()); // code-unit order
    const qsizetype place = ids.indexOf(userId);
    // An id that is not in the member list, such as the author of an old transcript line, gets its
    // slot from a hash of the id instead of a place.
    const std::uint64_t slot = place >= 0 ? static_cast<std::uint64_t>(place) : stableHash(userId);
    return palette[slot % 6];
}

bool RoomService::consumeSkipNextHostCreatePlaybackApply()
{
    // Reads and clears in one step, so the flag set by one createRoom() is seen as true only once.
    return std::exchange(_skipNextHostCreatePlaybackApply, false);
}

// ---- listeners

Task<> RoomService::_startListeningToRoom(QString roomId)
{
    // The old subscriptions end before new ones start, so an earlier room cannot deliver into the
    // state of this one.
    co_await _stopListeningToRoom();
    _startListeningToTranscripts(roomId);
    auto alive = _alive.guard();
    // The callbacks hold a copy of the guard, because they capture this and must not use it once
    // the service is disposed.
    _roomSubscription = _documents.listenDocument(
        QStringLiteral("rooms/") + roomId,
        [this, alive](const DocumentSnapshot& snapshot) {
            if (alive) {
                _onRoomSnapshot(snapshot);
            }
        },
        [this, alive](const ServiceException& error) {
            if (alive) {
                _onRoomError(error);
            }
        });
    _listenerHeard = true; // until the new listener tells otherwise
    _connectionSubscription = _documents.listenConnection([this, alive](bool connected) {
        if (!alive) {
            return;
        }
        // Remembered so that _answeredByBackend() does not report the room as reachable while its
        // listener is cut off.
        _listenerHeard = connected;
        if (connected) {
            _heardFromBackend();
        } else if (_roomId) {
            // The listener's own verdict, after its silence bound or its grace: the room is
            // not heard from, whatever the calls get.
            _unreachableTimer.cancel();
            backendReachableNotifier.set(false);
        }
    });
}

void RoomService::_startListeningToTranscripts(const QString& roomId)
{
    _transcriptsSubscription.cancel();
    // Emptied at once, so that lines of a previous room are not shown until the first result
    // arrives.
    transcriptsNotifier.set({});
    DocumentQuery query;
    query.collectionPath = QStringLiteral("rooms/") + roomId + QStringLiteral("/transcripts");
    query.orderBy = QStringLiteral("timestamp");
    // Together with the ordering this keeps the latest lines of the transcript rather than the
    // earliest.
    query.limitToLast = transcriptWindow;
    auto alive = _alive.guard();
    _transcriptsSubscription = _documents.listenQuery(std::move(query), [this, alive](const QuerySnapshot& snapshot) {
        if (!alive) {
            return;
        }
        // An exception is reported here and does not reach the listener. The previous list then
        // stays, because _onTranscripts() sets the notifier only at its very end.
        try {
            _onTranscripts(snapshot);
        } catch (...) {
            reportUncaughtError(std::current_exception());
        }
    });
}

// An awaitable form of _stopListeners() that never suspends. The plain function exists because the
// destructor and the snapshot callbacks cannot await.
Task<> RoomService::_stopListeningToRoom()
{
    _stopListeners();
    co_return;
}

void RoomService::_stopListeners()
{
    // Cancelling takes effect at once: no snapshot is delivered afterwards.
    _transcriptsSubscription.cancel();
    // During disposal the guard has already ended, and the notifier is left alone so that its
    // listeners are not called in the middle of the teardown.
    if (_alive.alive()) {
        transcriptsNotifier.set({});
    }
    _roomSubscription.cancel();
    _connectionSubscription.cancel();
}

// A snapshot or a restored connection is proof enough to end a running grace period and report the
// room as reachable straight away.
void RoomService::_heardFromBackend()
{
    _listenerHeard = true;
    _unreachableTimer.cancel();
    backendReachableNotifier.set(true);
}

void RoomService::_answeredByBackend()
{
    // An answered call alone does not bring the room back: its changes come through the
    // listener.
    if (_listenerHeard) {
        _unreachableTimer.cancel();
        backendReachableNotifier.set(true);
    }
}

void RoomService::_missedBackend()
{
    // The grace runs from the first missed call: further misses do not restart the timer,
    // otherwise steady failures would keep pushing the report back. Outside a room, or once the
    // loss is reported, there is nothing to start.
    if (!_roomId || !backendReachableNotifier.value() || _unreachableTimer.isActive()) {
        return;
    }
    auto alive = _alive.guard();
    _unreachableTimer = _clock.singleShot(kUnreachableGrace, [this, alive] {
        if (alive && _roomId) {
            backendReachableNotifier.set(false);
        }
    });
}

// Puts the notifiers back to their values outside a room. sessionEndedNotifier and bootedNotifier
// are left out on purpose of order: they are set after this call to tell why the room closed.
void RoomService::_clearLocalRoomState()
{
    _roomId.reset();
    _ownStateSequence.reset();
    // The remembered conversion belongs to the room being left and must not be matched against a
    // timestamp of the next one.
    _positionTime.reset();
    _unreachableTimer.cancel();
    roomStateNotifier.set(nullptr);
    membersNotifier.set({});
    roomCodeNotifier.set(std::nullopt);
    transcriptsNotifier.set({});
    isInRoomNotifier.set(false);
    isHostNotifier.set(false);
    createdByNotifier.set(std::nullopt);
    collaborativeControlNotifier.set(false);
    backendReachableNotifier.set(true); // out of a room: nothing to tell
}

Task<> RoomService::_stopListeningAndClear()
{
    auto alive = _alive.guard();
    co_await _stopListeningToRoom();
    if (alive) {
        _clearLocalRoomState();
    }
}

// The form without awaiting, needed in the listener callbacks. It cancels the subscription that is
// just delivering, so those callers return right after it instead of applying more of the
// snapshot.
void RoomService::_leaveLocally()
{
    _stopListeners();
    _clearLocalRoomState();
}

// Sends nothing to the backend, which therefore does not learn from this call that the user is
// gone; leaveRoom() is the one that tells it.
void RoomService::forgetRoom()
{
    _leaveLocally();
}

void RoomService::_onRoomSnapshot(const DocumentSnapshot& snapshot)
{
    // Comes before the parsing, since even a snapshot with unusable content shows that the
    // listener is connected.
    _heardFromBackend();
    // A failure abandons the rest of this snapshot only; the subscription stays open.
    try {
        _handleRoomSnapshot(snapshot);
    } catch (...) {
        reportUncaughtError(std::current_exception());
    }
}

void RoomService::_handleRoomSnapshot(const DocumentSnapshot& snapshot)
{
    if (!snapshot.exists) {
        // Right after joining the document may not be visible yet.
        if (_joinedAt && _joinedAt->msecsTo(_clock.now()) < std::chrono::milliseconds(missingDocumentGrace).count()) {
            return;
        }
        _leaveLocally();
        return;
    }
    const Value& data = snapshot.data;
    const Value* ended = value::find(data, "ended");
    if (ended && ended->is_boolean() && ended->get<bool>()) {
        // Must be read before _leaveLocally(), which sets the host flag to false; read afterwards,
        // the host would look like a guest and be told that the session ended.
        const bool wasGuest = !isHostNotifier.value();
        _leaveLocally();
        if (wasGuest) {
            sessionEndedNotifier.set(true);
        }
        _log.info(QStringLiteral("Room ended by host"));
        return;
    }
    const auto user = _auth.currentUser();
    const Value* sequences = present(data, "stateSequences");
    const Value* own =
        user && sequences && sequences->is_object() ? value::find(*sequences, user->uid.toStdString()) : nullptr;
    // The sequence of this user's last stored write according to this snapshot, or empty when
    // there is none. It is set before roomStateNotifier, so whoever reacts to the state finds the
    // number that belongs to it.
    _ownStateSequence = own && own->is_number_integer() ? std::optional(own->get<std::int64_t>()) : std::nullopt;
    if (const Value* state = present(data, "state")) {
        if (!state->is_object()) {
            // Throwing leaves the members, code and settings of this snapshot unapplied. The
            // sequence above has already been taken over. A snapshot without a state does not get
            // here and keeps the previous one.
            throw TypeError(std::string("room.state: expected a map, got ") + state->type_name());
        }
        const Value copy = *state;
        roomStateNotifier.set(std::make_shared<const RoomState>(_onLocalClock(RoomState::fromMap(copy))));
    }
    if (const Value* members = value::find(data, "members"); members && members->is_object()) {
        RoomMembers parsed;
        for (const auto& [key, entry] : members->items()) {
            if (!entry.is_object()) {
                continue;
            }
            try {
                parsed.insert(QString::fromStdString(key), RoomMember::fromMap(entry));
            } catch (const std::exception& e) {
                _log.warning(QStringLiteral("Error parsing member %1: %2")
                                 .arg(QString::fromStdString(key), QString::fromUtf8(e.what())));
            }
        }
        // When no member could be read, the previous list stays instead of being emptied.
        if (!parsed.empty()) {
            const RoomMember* me = user ? parsed.find(user->uid) : nullptr;
            if (me && me->booted) {
                _leaveLocally();
                bootedNotifier.set(true);
                _log.info(QStringLiteral("Booted from room by host"));
                // Going on would fill the notifiers again, up to isInRoomNotifier at the end, for
                // a room that was just cleared.
                return;
            }
            QStringList names;
            for (const auto& [id, member] : parsed) {
                names << member.displayName;
            }
            // Taken before the move below, which leaves parsed without a reliable size.
            const auto count = parsed.size();
            membersNotifier.set(std::move(parsed));
            _log.info(QStringLiteral("Room members updated (%1): %2").arg(count).arg(names.join(QStringLiteral(", "))));
        }
    }
    const Value* code = present(data, "code");
    // Here a missing code clears the notifier, while an answer to create or join without a code
    // leaves it as it was.
    roomCodeNotifier.set(code && code->is_string() ? std::optional(qstr(*code)) : std::nullopt);
    const Value* createdBy = present(data, "createdBy");
    const std::optional<QString> creator = createdBy ? std::optional(asText(*createdBy)) : std::nullopt;
    createdByNotifier.set(creator);
    // Without a signed-in user there is no id to compare, so the host flag keeps its value. With
    // one, a missing creator makes it false.
    if (user) {
        isHostNotifier.set(creator == user->uid);
    }
    // Missing settings or a missing flag mean off, so control granted earlier ends when the key
    // disappears. A flag of the wrong type throws and leaves the notifier unchanged.
    bool collaborative = false;
    if (const Value* settings = present(data, "settings")) {
        if (!settings->is_object()) {
            throw TypeError(std::string("room.settings: expected a map, got ") + settings->type_name());
        }
        if (const Value* flag = present(*settings, "collaborativeControl")) {
            if (!flag->is_boolean()) {
                throw TypeError(std::string("room.settings.collaborativeControl: expected a bool, got ")
                    + flag->type_name());
            }
            collaborative = flag->get<bool>();
        }
    }
    collaborativeControlNotifier.set(collaborative);
    isInRoomNotifier.set(true);
}

RoomState RoomService::_onLocalClock(RoomState state)
{
    if (!state.playbackPositionTimestamp) {
        return state;
    }
    const QDateTime told = *state.playbackPositionTimestamp;
    // Each backend timestamp is converted once and the result reused. The clock estimate shifts
    // with later answers, so converting the same timestamp again could give another local time and
    // make the playback position jump although nobody moved it.
    if (!_positionTime || _positionTime->first != told) {
        _positionTime.emplace(told, _backendClock.toLocal(told));
    }
    state.playbackPositionTimestamp = _positionTime->second;
    return state;
}

void RoomService::_onRoomError(const ServiceException& error)
{
    const QString text = QString::fromUtf8(error.what());
    // The message and the code are searched together, in lower case and in both spellings, because
    // the refusal may be named in either one.
    const QString lowered = text.toLower() + u' ' + QString::fromStdString(error.code()).toLower();
    const bool refused =
        lowered.contains(QLatin1String("permission-denied")) || lowered.contains(QLatin1String("permission_denied"));
    if (refused && _leaving) {
        // This user's own leave or end closed the room to it: no error.
        _log.info(QStringLiteral("Room listener closed after leaving the room"));
        _leaveLocally();
        return;
    }
    // An error other than a refusal is only logged and the room is kept. A refusal that this user
    // did not cause means the room is closed to it, so it is left locally.
    _log.severe(QStringLiteral("Room listener error: ") + text + u'\n' + currentStackTrace());
    if (refused) {
        _leaveLocally();
        _log.info(QStringLiteral("Left room due to permission error (room may have been ended)"));
    }
}

void RoomService::_onTranscripts(const QuerySnapshot& snapshot)
{
    std::vector<RoomTranscript> lines;
    for (const DocumentSnapshot& doc : snapshot.docs) {
        const Value* raw = present(doc.data, "transcript");
        // Cleaned on receipt too, whatever the sender did before storing it. Lines that end up
        // empty are dropped, so the list can be shorter than the window asked for.
        const QString cleaned = TranscriptFilter::removeNonSpeech(raw ? asText(*raw) : QString());
        if (cleaned.isEmpty()) {
            continue;
        }
        RoomTranscript line;
        line.docId = doc.id;
        // A missing or non-text author leaves the field at its default and the line is still
        // shown.
        if (const Value* v = present(doc.data, "userId"); v && v->is_string()) {
            line.userId = qstr(*v);
        }
        if (const Value* v = present(doc.data, "displayName"); v && v->is_string()) {
            line.displayName = qstr(*v);
        }
        line.transcript = cleaned;
        lines.push_back(std::move(line));
    }
    transcriptsNotifier.set(std::move(lines));
}

} // namespace lumro
