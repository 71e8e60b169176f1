/*
 * Turns bridge messages into enum choices and builds the room messages and payloads as JSON
 * objects. A chooser walks a precedence table and stops at the first key that fits; the matching
 * reader calls it and logs when nothing fits. Membership keys are handled apart from commands, so
 * a message can carry both. The builders take their command names from the same table the chooser
 * walks, and share small helpers for playlists, headers and intent maps. The file keeps no mutable
 * state, so no call depends on an earlier one.
 */
#include "app/services/task_protocol.h"

#include "app/models/scene.h"
#include "app/platform/logging.h"
#include "app/services/playback_pipeline_models.h"

namespace lumro {
namespace {

const QString kUnknownCommand = QStringLiteral("Unknown command : ");

Value textValue(const QString& s)
{
    return s.toStdString();
}

// An unset string becomes JSON null, so the key stays in the message and the receiver sees "no
// song" and not a missing field.
Value optionalText(const std::optional<QString>& s)
{
    return s ? textValue(*s) : Value();
}

Value names(const QStringList& list)
{
    Value out = Value::array();
    for (const QString& s : list) {
        out.push_back(s.toStdString());
    }
    return out;
}

bool isMembershipKey(const std::string& key)
{
    return key == task_keys::kInRoom || key == task_keys::kIsHost;
}

// For a true-only key, false, 1 or "true" do not count. For the others any non-null value does, so
// {"listen": false} still selects listen.
bool counts(const TaskCommandKey& entry, const Value& value)
{
    return entry.trueOnly ? (value.is_boolean() && value.get<bool>()) : !value.is_null();
}

// The intent map of a room snapshot.
Value snapshotIntent(PlaybackIntentType type, const char* reason, const char* kind, bool hasAuthority)
{
    Value intent = Value::object();
    intent["type"] = enumName(type).toStdString();
    intent["source"] = enumName(PlaybackIntentSource::roomSnapshot).toStdString();
    intent["sessionMode"] = enumName(PlaybackSessionMode::room).toStdString();
    intent["hasAuthority"] = hasAuthority;
    intent["reason"] = reason;
    intent["metadata"] = Value::object({{playback_metadata::kSnapshotKind, kind}});
    return intent;
}

// Empty lists are written as empty arrays, never null, because names starts from an array.
void putPlaylists(Value& out, const RoomPlaybackFields& fields)
{
    using namespace task_keys;
    out[kPlaylist] = names(fields.playlist);
    out[kAmbiancePlaylist] = names(fields.ambiancePlaylist);
    out[kCurrentSongIndex] = fields.currentSongIndex;
    out[kCurrentAmbianceIndex] = fields.currentAmbianceIndex;
}

Value roomHeader(std::int64_t mood, std::int64_t location, const QString& sceneName)
{
    Value out = Value::object();
    out[task_keys::kMood] = mood;
    out[task_keys::kLocation] = location;
    out[task_keys::kSceneName] = textValue(sceneName);
    return out;
}

} // namespace

const char* taskCommandKey(TaskCommand command)
{
    for (const auto& entry : kTaskCommandKeys) {
        if (entry.command == command) {
            return entry.key;
        }
    }
    // Reached only for a value that has no row in the table.
    return "";
}

const char* engineMessageKey(EngineMessage message)
{
    // Indexes by the enum's numeric value, so kEngineMessageKeys must list its rows in exactly the
    // order of EngineMessage. A row added or moved on one side only would return another message's
    // key.
    return kEngineMessageKeys[static_cast<std::size_t>(message)].key;
}

std::optional<Value> taskRequestMessage(TaskCommand request)
{
    for (const auto& pair : kTaskRequestPairs) {
        if (pair.request == request) {
            return Value::object({{pair.key, true}});
        }
    }
    return std::nullopt;
}

bool isMembershipOnly(const Value& message)
{
    // Without the empty check the loop below would accept {} as membership; instead it ends up as
    // an unknown command.
    if (!message.is_object() || message.empty()) {
        return false;
    }
    for (const auto& [key, value] : message.items()) {
        if (!isMembershipKey(key)) {
            return false;
        }
    }
    return true;
}

// Reads membership first and keeps it beside the command: {"inRoom": true, "pauseMusic": true}
// gives inRoom true and pauseMusic. A membership value that is not a boolean leaves its field
// unset, yet {"inRoom": null} still counts as membership only.
TaskCommandChoice chooseTaskCommand(const Value& message)
{
    TaskCommandChoice choice;
    if (!message.is_object()) {
        return choice;
    }
    if (const Value* v = value::find(message, task_keys::kInRoom); v && v->is_boolean()) {
        choice.inRoom = v->get<bool>();
    }
    if (const Value* v = value::find(message, task_keys::kIsHost); v && v->is_boolean()) {
        choice.isHost = v->get<bool>();
    }
    if (isMembershipOnly(message)) {
        choice.membershipOnly = true;
        return choice;
    }
    // Table order decides, not the order of keys in the message. A playlist snapshot holds both
    // "playbackIntent" and "setPlaylistFromRoom"; the former stands earlier, so the choice is
    // playbackIntent. A key whose value does not count is passed over and the search goes on.
    for (const auto& entry : kTaskCommandKeys) {
        if (const Value* v = value::find(message, entry.key); v && counts(entry, *v)) {
            choice.command = entry.command;
            return choice;
        }
    }
    return choice;
}

TaskCommandChoice readTaskCommand(const Value& message, const Logger& logger)
{
    TaskCommandChoice choice = chooseTaskCommand(message);
    // A membership-only message also has no command, so it needs its own test to stay out of the
    // severe log.
    if (!choice.command && !choice.membershipOnly) {
        logger.severe(kUnknownCommand + describeMessage(message));
    }
    return choice;
}

std::optional<EngineMessage> chooseEngineMessage(const Value& message)
{
    if (!message.is_object()) {
        return std::nullopt;
    }
    for (const auto& entry : kEngineMessageKeys) {
        // Presence is enough, so {"image": null} selects image and the UI can be told that there
        // is no picture.
        if (message.contains(entry.key)) {
            return entry.message;
        }
    }
    return std::nullopt;
}

std::optional<EngineMessage> readEngineMessage(const Value& message, const Logger& logger)
{
    std::optional<EngineMessage> choice = chooseEngineMessage(message);
    if (!choice && !isMembershipOnly(message)) {
        logger.info(kUnknownCommand + describeMessage(message));
    }
    return choice;
}

QString describeMessage(const Value& message)
{
    // The replace handler matters: the default one throws on invalid UTF-8, and a log line would
    // then break the handling of the message.
    return QString::fromStdString(message.dump(-1, ' ', false, Value::error_handler_t::replace));
}

Value membershipMessage(bool inRoom, bool isHost)
{
    return Value::object({{task_keys::kInRoom, inRoom}, {task_keys::kIsHost, isHost}});
}

Value playlistSnapshotMessage(const RoomPlaybackFields& fields, bool hasAuthority)
{
    using namespace task_keys;
    Value out = Value::object();
    out[taskCommandKey(TaskCommand::playbackIntent)] =
        snapshotIntent(PlaybackIntentType::setPlaylist, "roomPlaylistSnapshot", "playlist", hasAuthority);
    // Must be the boolean true, since this key is true-only in the command table.
    out[taskCommandKey(TaskCommand::setPlaylistFromRoom)] = true;
    putPlaylists(out, fields);
    out[kCurrentSong] = optionalText(fields.currentSong);
    out[kCurrentAmbiance] = optionalText(fields.currentAmbiance);
    out[kCurrentImage] = fields.currentImage;
    out[kPlaybackPosition] = fields.playbackPosition;
    // Unlike the song names above, an unknown timestamp is left out and not sent as null.
    if (fields.playbackPositionTimestamp) {
        out[kPlaybackPositionTimestamp] = textValue(*fields.playbackPositionTimestamp);
    }
    out[kIsPaused] = fields.isPaused;
    if (fields.firstRoomState) {
        out[kFirstRoomState] = true;
    }
    if (fields.seenStateSequence) {
        out[kSeenStateSequence] = *fields.seenStateSequence;
    }
    return out;
}

Value transportSnapshotMessage(bool isPaused, const std::optional<QString>& currentSong,
    const std::optional<QString>& currentAmbiance, bool hasAuthority)
{
    using namespace task_keys;
    Value out = Value::object();
    out[taskCommandKey(TaskCommand::playbackIntent)] =
        snapshotIntent(PlaybackIntentType::applyRoomSnapshot, "roomTransportSnapshot", "transport", hasAuthority);
    out[taskCommandKey(TaskCommand::syncPlaybackFromRoom)] = true;
    out[kIsPaused] = isPaused;
    out[kCurrentSong] = optionalText(currentSong);
    out[kCurrentAmbiance] = optionalText(currentAmbiance);
    return out;
}

// The timestamp and first-state fields are not copied even when set. The result has "mood" at its
// top level, so it has to travel nested under its message key; sent bare, chooseEngineMessage
// would read it as a mood message.
Value roomPlaylistSyncPayload(std::int64_t mood, std::int64_t location, const QString& sceneName,
    const RoomPlaybackFields& fields)
{
    using namespace task_keys;
    Value out = roomHeader(mood, location, sceneName);
    putPlaylists(out, fields);
    out[kCurrentSong] = optionalText(fields.currentSong);
    out[kCurrentAmbiance] = optionalText(fields.currentAmbiance);
    out[kCurrentImage] = fields.currentImage;
    out[kPlaybackPosition] = fields.playbackPosition;
    out[kIsPaused] = fields.isPaused;
    if (fields.seenStateSequence) {
        out[kSeenStateSequence] = *fields.seenStateSequence;
    }
    return out;
}

Value playbackInfoForRoomCreatePayload(std::int64_t mood, std::int64_t location, const QString& sceneName,
    const RoomPlaybackFields& fields)
{
    Value out = roomPlaylistSyncPayload(mood, location, sceneName, fields);
    // Erasing by key does nothing when the key is absent, so an unset sequence needs no test. The
    // song and ambience indices stay in the reply.
    out.erase(task_keys::kCurrentSong);
    out.erase(task_keys::kCurrentAmbiance);
    out.erase(task_keys::kSeenStateSequence);
    return out;
}

// Changes the message in place, which must be an object or null for the keyed writes to work. An
// unset and an empty list look the same to the receiver: neither writes a key, and a value already
// under that key stays.
void addSceneListIndices(Value& message, const Scene& scene)
{
    if (scene.moods && !scene.moods->empty()) {
        Value indices = Value::array();
        for (GameMood mood : *scene.moods) {
            indices.push_back(moodIndex(mood));
        }
        message[task_keys::kSceneMoodIndices] = std::move(indices);
    }
    if (scene.locations && !scene.locations->empty()) {
        Value indices = Value::array();
        for (GameLocation location : *scene.locations) {
            indices.push_back(locationIndex(location));
        }
        message[task_keys::kSceneLocationIndices] = std::move(indices);
    }
}

} // namespace lumro
