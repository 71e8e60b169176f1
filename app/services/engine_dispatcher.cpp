/*
 * Turns one UI message into engine work. Room membership and the seen sequence are stored first,
 * then a switch hands the command to the audio layer, the scene state or the command targets.
 * Small helpers check argument types and ranges and throw on a mismatch. Handlers that change
 * mood, location or scene finish by recording the change through one journalling method, and
 * replies to the UI leave through the engine state's send. Several handlers test an alive guard
 * after an await, since the dispatcher may have been disposed while they were suspended.
 */
#include "app/services/engine_dispatcher.h"

#include <algorithm>

#include "app/platform/stack_trace.h"
#include "app/services/task_protocol.h"
#include "app/services/transcript_filter.h"

namespace lumro {
namespace {

using Type = PlaybackIntentType;
using Source = PlaybackIntentSource;
using Entity = ContextEntityType;

// Needs a JSON string: get throws on any other type, so callers test is_string first.
QString text(const Value& v)
{
    return QString::fromStdString(v.get<std::string>());
}

std::string keyOf(TaskCommand command)
{
    return taskCommandKey(command);
}

// Like the other require helpers, names the field and dumps the offending value in the error, so
// the log shows what the UI sent. Nothing is converted: 1 or "true" is refused.
bool requireBool(const Value& v, const char* what)
{
    if (!v.is_boolean()) {
        throw TypeError(std::string(what) + ": not a bool: " + v.dump());
    }
    return v.get<bool>();
}

// A double as the UI sends volumes; a whole number is refused, as the wire tells them apart.
double requireDouble(const Value& v, const char* what)
{
    if (!v.is_number_float()) {
        throw TypeError(std::string(what) + ": not a double: " + v.dump());
    }
    return v.get<double>();
}

std::int64_t requireInt(const Value& v, const char* what)
{
    const std::optional<std::int64_t> n = value::asWhole(v);
    if (!n) {
        throw TypeError(std::string(what) + ": not an int: " + v.dump());
    }
    return *n;
}

QString requireText(const Value& v, const char* what)
{
    if (!v.is_string()) {
        throw TypeError(std::string(what) + ": not a String: " + v.dump());
    }
    return text(v);
}

// Throws for an index outside the enum, which suits commands that must name a mood. The transcript
// path calls moodFromIndex directly instead, because there a bad index is to be ignored.
GameMood moodAt(std::int64_t index)
{
    if (const auto mood = moodFromIndex(index)) {
        return *mood;
    }
    throw ArgumentError("Mood index out of range 0..7: " + std::to_string(index));
}

GameLocation locationAt(std::int64_t index)
{
    if (const auto location = locationFromIndex(index)) {
        return *location;
    }
    throw ArgumentError("Location index out of range 0..23: " + std::to_string(index));
}

// The scene state refuses Null; refusing it first keeps a command from changing anything else.
GameLocation settableLocationAt(std::int64_t index)
{
    const GameLocation location = locationAt(index);
    if (location == GameLocation::Null) {
        throw ArgumentError("Invalid location: " + locationToString(location).toStdString());
    }
    return location;
}

// The indices of a list of numbers; none when the key is absent, null or an empty list.
std::optional<std::vector<std::int64_t>> indexList(const Value& message, const char* key)
{
    const Value* v = value::find(message, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_array()) {
        throw TypeError(std::string(key) + ": not a List: " + v->dump());
    }
    // An empty list counts as no list, so the scene handlers fall back to the name or the index
    // instead of building a scene that permits nothing.
    if (v->empty()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> out;
    for (const Value& entry : *v) {
        out.push_back(requireInt(entry, key));
    }
    return out;
}

// One bad index throws and the whole list is lost, so a scene is never built from part of a
// message.
std::vector<GameMood> moodsAt(const std::vector<std::int64_t>& indices)
{
    std::vector<GameMood> out;
    for (const auto i : indices) {
        out.push_back(moodAt(i));
    }
    return out;
}

// Uses locationAt, not settableLocationAt: Null is refused as the current location, but not as an
// entry in a scene's list.
std::vector<GameLocation> locationsAt(const std::vector<std::int64_t>& indices)
{
    std::vector<GameLocation> out;
    for (const auto i : indices) {
        out.push_back(locationAt(i));
    }
    return out;
}

// An absent key and a null both mean no name; any other value that is not a string throws.
std::optional<QString> optionalName(const Value& message, const char* key)
{
    const Value* v = value::find(message, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    return requireText(*v, key);
}

// Unknown names give none, and both callers skip them without an error.
std::optional<Entity> pendingKind(const QString& name)
{
    if (name == QLatin1String("mood")) {
        return Entity::mood;
    }
    if (name == QLatin1String("location")) {
        return Entity::location;
    }
    if (name == QLatin1String("scene")) {
        return Entity::scene;
    }
    return std::nullopt;
}

// {key: v}; built outside coroutines, whose frames g++ 12 gets wrong for initialiser lists.
Value single(const char* key, Value v)
{
    Value out = Value::object();
    out[key] = std::move(v);
    return out;
}

Value flags(std::initializer_list<const char*> keys)
{
    Value out = Value::object();
    for (const char* k : keys) {
        out[k] = true;
    }
    return out;
}

} // namespace

EngineDispatcher::EngineDispatcher(EngineState& state, EngineCommandTargets& targets, std::vector<Scene>& scenes)
    : _state(state), _targets(targets), _scenes(scenes)
{
}

EngineDispatcher::~EngineDispatcher()
{
    dispose();
}

// Accepts the two forms a chunk can arrive in: a base64 string or an array of byte values. "AQI="
// and [1, 2] both give the bytes 1 and 2. Another type gives none, while a malformed string or an
// entry such as 256 throws. An empty string or array gives an empty buffer, not none, so callers
// test for both.
std::optional<QByteArray> EngineDispatcher::decodeAudioChunk(const Value& value)
{
    if (value.is_string()) {
        const std::string& encoded = value.get_ref<const std::string&>();
        // Without the abort flag Qt skips invalid characters and decodes the rest, which would
        // turn a damaged chunk into wrong samples instead of an error.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(encoded),
            QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            throw PlainError(QStringLiteral("FormatException: Invalid base64 audio chunk (%1 characters)")
                                 .arg(encoded.size()));
        }
        return std::move(decoded.decoded);
    }
    if (value.is_array()) {
        QByteArray bytes;
        bytes.reserve(static_cast<qsizetype>(value.size()));
        for (const Value& entry : value) {
            const std::optional<std::int64_t> n = value::asWhole(entry);
            if (!n || *n < 0 || *n > 255) {
                throw ArgumentError("Audio chunk value is not a byte (0..255): " + entry.dump());
            }
            // Goes through unsigned char so that values above 127 keep their bit pattern: 200 is
            // stored as 0xC8, whether or not char is signed.
            bytes.append(static_cast<char>(static_cast<unsigned char>(*n)));
        }
        return bytes;
    }
    return std::nullopt;
}

// Takes the message by value, so references into it stay valid while a handler is awaited.
// Membership and the seen sequence are applied before the command is looked at, so a message
// without a command still updates them, and a command in the same message already runs with the
// new role. They also stay applied when the command's payload is then refused.
Task<> EngineDispatcher::onReceiveData(Value message)
{
    const TaskCommandChoice choice = readTaskCommand(message, _logger);
    if (choice.inRoom || choice.isHost) {
        if (choice.inRoom) {
            _state.inRoom = *choice.inRoom;
            if (!_state.inRoom) {
                // Leaving the room forgets the sequence seen there. If the same message also
                // carries a sequence, the step below runs later and its value stands.
                _state.seenStateSequence.reset();
            }
        }
        if (choice.isHost) {
            _state.isHost = *choice.isHost;
        }
        _logger.info(QStringLiteral("Room membership: inRoom=%1 isHost=%2")
                         .arg(boolText(_state.inRoom), boolText(_state.isHost)));
    }
    if (const Value* seen = value::find(message, task_keys::kSeenStateSequence)) {
        _state.seenStateSequence = value::asTruncated(*seen);
    }
    if (!choice.command) {
        co_return;
    }
    const TaskCommand command = *choice.command;
    // Static, so the payload reference can point at it across suspensions. Being null, it makes
    // the require helpers throw when a command needs an argument that is not there.
    static const Value kNone;
    const Value* found = value::find(message, keyOf(command));
    const Value& payload = found ? *found : kNone; // "setLocationFromRoom" alone: read there

    switch (command) {
    case TaskCommand::audioChunk:
        _audioChunk(payload);
        break;
    // A failure to start listening is logged and ends here, whereas one from stopListening below
    // goes on to the caller.
    case TaskCommand::listen:
        try {
            co_await _targets.listen();
        } catch (...) {
            _logger.severe(failureText());
        }
        break;
    case TaskCommand::stopListening:
        co_await _targets.stopListening();
        break;
    case TaskCommand::setPlaybackAuthority:
        _state.hasPlaybackAuthority = requireBool(payload, "setPlaybackAuthority");
        _logger.info(QStringLiteral("Playback authority: %1").arg(boolText(_state.hasPlaybackAuthority)));
        break;
    case TaskCommand::processTranscriptForLlm:
        co_await _processTranscriptForLlm(payload);
        break;
    case TaskCommand::getMusicPosition:
        co_await _getMusicPosition();
        break;
    case TaskCommand::getPlaybackInfoForRoomCreate:
        co_await _getPlaybackInfoForRoomCreate();
        break;
    // The whole message goes along because the handler also looks at keys beside the intent. The
    // payload reference points into that message, so it must not be read after this move; the same
    // holds for the other cases that move the message.
    case TaskCommand::playbackIntent:
        co_await _playbackIntent(std::move(message));
        break;
    // The four old transport commands carry no data of their own. Each becomes a playback intent
    // with its own reason text, so they share the path of newer playbackIntent messages.
    case TaskCommand::pauseMusic:
        co_await _legacyIntent(Type::pause, "legacyPauseMusicCommand");
        break;
    case TaskCommand::resumeMusic:
        co_await _legacyIntent(Type::resume, "legacyResumeMusicCommand");
        break;
    case TaskCommand::nextSong:
        co_await _legacyIntent(Type::skipNext, "legacyNextSongCommand");
        break;
    case TaskCommand::previousSong:
        co_await _legacyIntent(Type::skipPrevious, "legacyPreviousSongCommand");
        break;
    case TaskCommand::setMoodLocationFromRoom:
        co_await _setMoodLocationFromRoom(std::move(message));
        break;
    case TaskCommand::setSceneFromRoom:
        _setSceneFromRoom(message);
        break;
    // The index is checked while the argument is being built, so a bad one throws before the
    // handler raises the sync flag or touches the scene state. The next three commands rely on the
    // same order.
    case TaskCommand::setMoodForRoom:
        co_await _setMoodForRoom(moodAt(requireInt(payload, "setMoodForRoom")));
        break;
    case TaskCommand::setMood:
        co_await _setMood(moodAt(requireInt(payload, "setMood")));
        break;
    case TaskCommand::setLocationForRoom:
        co_await _setLocationForRoom(settableLocationAt(requireInt(payload, "setLocationForRoom")));
        break;
    case TaskCommand::setLocation:
        co_await _setLocation(settableLocationAt(requireInt(payload, "setLocation")));
        break;
    case TaskCommand::setScene:
        co_await _setScene(std::move(message));
        break;
    // Despite the name nothing is flipped: the payload's bool is the wanted state, so repeating
    // the message asks for the same state again.
    case TaskCommand::toggleStreamFriendlyFilter: {
        PlaybackIntent intent = _state.taskPlaybackIntent(QStringLiteral("legacyToggleStreamFriendlyFilter"), Source::system,
            Type::setStreamFriendlyFilter);
        intent.streamFriendlyFilter = requireBool(payload, "toggleStreamFriendlyFilter");
        co_await _targets.handleStreamFriendlyFilterIntent(std::move(intent));
        break;
    }
    case TaskCommand::setMusicVolume:
        co_await _state.audio.setMusicVolume(requireDouble(payload, "setMusicVolume"));
        break;
    case TaskCommand::setAmbianceVolume:
        co_await _state.audio.setAmbianceVolume(requireDouble(payload, "setAmbianceVolume"));
        break;
    case TaskCommand::listMicrophones:
        co_await _listMicrophones();
        break;
    case TaskCommand::setMicrophone:
        try {
            co_await _targets.resetMicrophone();
        } catch (...) {
            _logger.severe(failureText());
            _logger.severe(currentStackTrace());
        }
        break;
    case TaskCommand::resetMicrophone:
        try {
            co_await _targets.resetMicrophone();
        } catch (...) {
            _logger.severe(QStringLiteral("Error resetting microphone: ") + failureText());
            _logger.severe(currentStackTrace());
        }
        break;
    case TaskCommand::listSpeakers:
        try {
            Value speakers = Value::array();
            for (const QString& s : _state.audio.listSpeakers()) {
                speakers.push_back(s.toStdString());
            }
            _state.send(single(engineMessageKey(EngineMessage::speakers), std::move(speakers)));
            _logger.info(QStringLiteral("Sent speaker list"));
        } catch (...) {
            _logger.severe(failureText());
            _logger.severe(currentStackTrace());
        }
        break;
    case TaskCommand::setSpeaker:
        _state.audio.setSpeaker(requireText(payload, "setSpeaker"));
        break;
    // The snapshot kind in the metadata marks this intent as a playlist; syncPlaybackFromRoom
    // below uses "transport" instead. The message itself travels beside the intent.
    case TaskCommand::setPlaylistFromRoom: {
        PlaybackIntent intent = _state.taskPlaybackIntent(QStringLiteral("legacySetPlaylistFromRoom"), Source::roomSnapshot,
            Type::setPlaylist, PlaybackDirection::forward, single(playback_metadata::kSnapshotKind, "playlist"));
        co_await _targets.handleSetPlaylistIntent(std::move(intent), std::move(message));
        break;
    }
    case TaskCommand::syncPlaybackFromRoom: {
        PlaybackIntent intent = _state.taskPlaybackIntent(QStringLiteral("legacySyncPlaybackFromRoom"), Source::roomSnapshot,
            Type::applyRoomSnapshot, PlaybackDirection::forward, single(playback_metadata::kSnapshotKind, "transport"));
        co_await _targets.handleRoomSnapshotPlaybackIntent(std::move(intent), std::move(message));
        break;
    }
    // The payload is not used: the text follows from whether the engine is listening at this
    // moment.
    case TaskCommand::showNotification: {
        const QString note = _targets.isListening() ? QStringLiteral("Listening 👂") : QStringLiteral("Not Listening 🚫");
        co_await _targets.updateNotification(note, QString());
        break;
    }
    case TaskCommand::setAsrLanguage:
        co_await _setAsrLanguage(payload);
        break;
    // Same path as a selection, with every kind that is pending now as the selection.
    case TaskCommand::applyPendingChange:
        co_await _targets.applyPendingChangeSelection(_targets.pendingKinds());
        break;
    // Collects the known kinds and drops the rest: ["mood", 3, "mood"] gives just mood, since 3
    // becomes the text "3", which names no kind, and the set removes the repeat. When nothing is
    // left, or the payload is not an array, the target is not called.
    case TaskCommand::applyPendingChangeSelection: {
        std::set<Entity> kinds;
        if (payload.is_array()) {
            for (const Value& entry : payload) {
                const QString name = entry.is_string() ? text(entry) : QString::fromStdString(entry.dump());
                if (const auto kind = pendingKind(name)) {
                    kinds.insert(*kind);
                }
            }
        }
        if (!kinds.empty()) {
            co_await _targets.applyPendingChangeSelection(std::move(kinds));
        }
        break;
    }
    // Stricter than the selection above: a payload that is not a string throws, though an unknown
    // name is still ignored.
    case TaskCommand::applyPendingChangeItem:
        if (const auto kind = pendingKind(requireText(payload, "applyPendingChangeItem"))) {
            std::set<Entity> one{*kind};
            co_await _targets.applyPendingChangeSelection(std::move(one));
        }
        break;
    case TaskCommand::dismissPendingChange:
        _targets.dismissAllPendingChanges();
        break;
    case TaskCommand::resetSession: {
        // Only a literal true asks for the microphone reset. A missing key, another type or a
        // payload that is not an object counts as false, and the audio session is still
        // configured.
        const Value* reset = payload.is_object() ? value::find(payload, task_keys::kResetMicrophone) : nullptr;
        co_await _state.configureAudioSessionSafe(reset && reset->is_boolean() && reset->get<bool>());
        break;
    }
    }
}

// Decoding errors are caught here, so one bad chunk costs only itself and the next is handled as
// usual. Empty and unrecognised chunks return before the counter, so the log line marks the first
// chunk with real audio.
void EngineDispatcher::_audioChunk(const Value& value)
{
    try {
        const std::optional<QByteArray> bytes = decodeAudioChunk(value);
        if (!bytes || bytes->isEmpty()) {
            return;
        }
        if (++_audioChunkCount == 1) {
            _logger.info(QStringLiteral("Task: first audioChunk received (%1 bytes)").arg(bytes->size()));
        }
        _targets.feedAudioFromExternal(*bytes);
    } catch (...) {
        _logger.warning(QStringLiteral("Error decoding audio chunk: ") + failureText());
    }
}

Task<> EngineDispatcher::_processTranscriptForLlm(Value payload)
{
    // The payload must be an object before it is searched. A missing or null transcript becomes
    // empty text and ends the handler quietly below, but one of another type throws to the caller,
    // as this runs outside the try block.
    const Value* transcript = payload.is_object() ? value::find(payload, task_keys::kTranscript) : nullptr;
    const QString raw = transcript && !transcript->is_null() ? requireText(*transcript, "transcript") : QString();
    const QString cleaned = TranscriptFilter::removeNonSpeech(raw);
    // Only the host classifies, and text that is empty once non-speech is removed is not even
    // added to the transcription.
    if (cleaned.isEmpty() || !_state.isHost) {
        co_return;
    }
    auto alive = _alive.guard();
    try {
        _targets.addTranscription(cleaned);
        const Value* moodIndex = value::find(payload, task_keys::kRoomMoodIndex);
        const Value* locationIndex = value::find(payload, task_keys::kRoomLocationIndex);
        // Reads leniently, unlike the room commands: an index that cannot be read or is out of
        // range is skipped, and the utterance goes on with the values the scene state already has.
        const auto mood = moodIndex ? value::asTruncated(*moodIndex) : std::nullopt;
        const auto location = locationIndex ? value::asTruncated(*locationIndex) : std::nullopt;
        if (mood || location) {
            // The flag covers just these two changes. The inner catch lowers it before rethrowing
            // to the outer one, which logs; left raised, it would make later changes look like
            // room sync as well.
            _state.isApplyingRoomSync = true;
            try {
                if (const auto m = mood ? moodFromIndex(*mood) : std::nullopt) {
                    co_await _state.sceneState.setMood(*m);
                }
                // Null is no place the scene state takes: ignored like an index out of range,
                // so the utterance is still classified.
                if (const auto l = location ? locationFromIndex(*location) : std::nullopt; l && *l != GameLocation::Null) {
                    co_await _state.sceneState.setLocation(*l);
                }
            } catch (...) {
                _state.isApplyingRoomSync = false;
                throw;
            }
            _state.isApplyingRoomSync = false;
        }
        std::vector<Scene> active = co_await _targets.loadActiveScenes();
        if (!alive) {
            co_return;
        }
        // Mood and location are read from the scene state after the await, so the classifier gets
        // the room's values applied above and any change made while the scenes were loading.
        _targets.classify(cleaned, _state.sceneState.location.value(), _state.sceneState.mood.value(), _state.currentScene,
            std::move(active));
    } catch (...) {
        _logger.severe(QStringLiteral("processTranscriptForLlm error: ") + failureText());
        _logger.severe(currentStackTrace());
    }
}

Task<> EngineDispatcher::_getMusicPosition()
{
    auto alive = _alive.guard();
    const std::optional<Millis> position = co_await _state.audio.getMusicPosition();
    if (!alive) {
        co_return;
    }
    // Without a position the reply is still sent, with null as its value, so the UI gets an answer
    // either way.
    Value reply = position ? Value(static_cast<std::int64_t>(position->count())) : Value();
    _state.send(single(engineMessageKey(EngineMessage::getMusicPosition), std::move(reply)));
}

Task<> EngineDispatcher::_getPlaybackInfoForRoomCreate()
{
    auto alive = _alive.guard();
    const std::optional<Millis> position = co_await _state.audio.getMusicPosition();
    if (!alive) {
        co_return;
    }
    // Here a missing position becomes 0, while getMusicPosition reports it as null.
    Value info = _targets.playbackInfoForRoomCreate(position ? position->count() : 0);
    _state.send(single(engineMessageKey(EngineMessage::getPlaybackInfoForRoomCreate), std::move(info)));
}

Task<> EngineDispatcher::_playbackIntent(Value message)
{
    const Value& map = message.at(keyOf(TaskCommand::playbackIntent));
    if (!map.is_object()) {
        co_return;
    }
    // Built from a copy of the map, so the intent does not depend on the message, which is moved
    // into a target below.
    PlaybackIntent intent = PlaybackIntent::fromMap(Value(map));
    // Read as a companion key of the intent: a setPlaylist intent takes the room path only when
    // this is literally true. Otherwise it goes the ordinary way and the rest of the message is
    // not passed on.
    const Value* fromRoom = value::find(message, taskCommandKey(TaskCommand::setPlaylistFromRoom));
    if (intent.type == Type::applyRoomSnapshot) {
        co_await _targets.handleRoomSnapshotPlaybackIntent(std::move(intent), std::move(message));
    } else if (intent.type == Type::setPlaylist && fromRoom && fromRoom->is_boolean() && fromRoom->get<bool>()) {
        co_await _targets.handleSetPlaylistIntent(std::move(intent), std::move(message));
    } else {
        co_await _targets.handlePlaybackIntent(std::move(intent));
    }
}

Task<> EngineDispatcher::_legacyIntent(PlaybackIntentType type, const char* reason)
{
    PlaybackIntent intent = _state.taskPlaybackIntent(QString::fromLatin1(reason), Source::user, type);
    co_await _targets.handlePlaybackIntent(std::move(intent));
}

// Mood and location are each optional, and a null counts as absent. The flag stays raised across
// both changes and is lowered on the failing path too, before the error goes to the caller.
Task<> EngineDispatcher::_setMoodLocationFromRoom(Value message)
{
    const Value* mood = value::find(message, "setMoodFromRoom");
    const Value* location = value::find(message, "setLocationFromRoom");
    _state.isApplyingRoomSync = true;
    try {
        if (mood && !mood->is_null()) {
            const GameMood next = moodAt(requireInt(*mood, "setMoodFromRoom"));
            const QString prior = moodName(_state.sceneState.mood.value());
            // Completes within the call: no other command runs while the flag is set.
            co_await _state.sceneState.setMood(next);
            // The new value is read back from the scene state, so the journal shows what the state
            // holds and not merely what was asked for.
            _journal(Entity::mood, ContextChangeSource::roomSync, prior, moodName(_state.sceneState.mood.value()));
        }
        if (location && !location->is_null()) {
            const GameLocation next = settableLocationAt(requireInt(*location, "setLocationFromRoom"));
            const QString prior = locationDisplayName(_state.sceneState.location.value());
            co_await _state.sceneState.setLocation(next);
            _journal(Entity::location, ContextChangeSource::roomSync, prior,
                locationDisplayName(_state.sceneState.location.value()));
        }
    } catch (...) {
        _state.isApplyingRoomSync = false;
        throw;
    }
    _state.isApplyingRoomSync = false;
}

// Matches the exact name, case included, and takes the first hit. Returns a copy, so the result
// does not depend on the list staying unchanged.
std::optional<Scene> EngineDispatcher::_sceneNamed(const QString& name) const
{
    for (const Scene& scene : _scenes) {
        if (scene.name == name) {
            return scene;
        }
    }
    return std::nullopt;
}

void EngineDispatcher::_setSceneFromRoom(const Value& message)
{
    const QString prior = _state.currentScene.name;
    const Value* indexValue = value::find(message, task_keys::kSceneIndex);
    // An absent or null index becomes -1, which fails the range test below, so no separate test
    // for a missing index is needed.
    const std::int64_t index = indexValue && !indexValue->is_null() ? requireInt(*indexValue, "sceneIndex") : -1;
    const auto moods = indexList(message, task_keys::kSceneMoodIndices);
    const auto locations = indexList(message, task_keys::kSceneLocationIndices);
    const std::optional<QString> name = optionalName(message, task_keys::kSceneName);

    // Stays in place when nothing below matches, so a room message that names no known scene
    // clears the current one. Sent lists win, then the name, then the index: with five scenes, an
    // unknown name and index 2 select the third scene, while index 5 leaves no scene.
    Scene next = Scene::noScene();
    if (moods && locations) {
        next = Scene(name.value_or(Scene::noScene().name), locationsAt(*locations), moodsAt(*moods));
    } else if (const auto named = name ? _sceneNamed(*name) : std::nullopt) {
        // By name first: the index points into the UI's list, which scene edits shift.
        next = *named;
    } else if (index >= 0 && index < static_cast<std::int64_t>(_scenes.size())) {
        next = _scenes[static_cast<std::size_t>(index)];
    }
    _state.currentScene = next;
    _journal(Entity::scene, ContextChangeSource::roomSync, prior, next.name, next.name);
}

Task<> EngineDispatcher::_setMoodForRoom(GameMood mood)
{
    const QString prior = moodName(_state.sceneState.mood.value());
    // Raised for the playlist intent as well as for the mood change, so both run as part of the
    // room sync. The journal still says manual, since this command stands for a user's choice and
    // not for a snapshot from the room.
    _state.isApplyingRoomSync = true;
    try {
        co_await _state.sceneState.setMood(mood);
        _journal(Entity::mood, ContextChangeSource::manual, prior, moodName(_state.sceneState.mood.value()));
        PlaybackIntent intent = _state.taskPlaybackIntent(QStringLiteral("setMoodForRoomPlaylist"), Source::user,
            Type::setPlaylist, PlaybackDirection::forward,
            flags({playback_metadata::kKeepImage, playback_metadata::kSyncRoomAfterPlaylist}));
        co_await _targets.handlePlaybackIntent(std::move(intent));
    } catch (...) {
        _state.isApplyingRoomSync = false;
        throw;
    }
    _state.isApplyingRoomSync = false;
}

Task<> EngineDispatcher::_setLocationForRoom(GameLocation location)
{
    const QString prior = locationDisplayName(_state.sceneState.location.value());
    _state.isApplyingRoomSync = true;
    try {
        co_await _state.sceneState.setLocation(location);
        _journal(Entity::location, ContextChangeSource::manual, prior,
            locationDisplayName(_state.sceneState.location.value()));
        // Comes after the state change, so the new location is in place when the playlist is
        // requested. Unlike the mood version it does not set the keep-image flag.
        PlaybackIntent intent = _state.taskPlaybackIntent(QStringLiteral("setLocationForRoomPlaylist"), Source::user,
            Type::setPlaylist, PlaybackDirection::forward, flags({playback_metadata::kSyncRoomAfterPlaylist}));
        co_await _targets.handlePlaybackIntent(std::move(intent));
    } catch (...) {
        _state.isApplyingRoomSync = false;
        throw;
    }
    _state.isApplyingRoomSync = false;
}

Task<> EngineDispatcher::_setMood(GameMood mood)
{
    auto alive = _alive.guard();
    const QString prior = moodName(_state.sceneState.mood.value());
    const QString name = moodName(mood);
    // A scene without a mood list permits every mood. The reference points into the current scene
    // and is used only before the await, during which the scene may be replaced.
    const auto& allowed = _state.currentScene.moods;
    if (allowed && std::ranges::find(*allowed, mood) == allowed->end()) {
        // An out-of-scene mood is not refused, merely marked; the evaluation starts only if the
        // target answers true to the new mark.
        if (_targets.addManualOutOfSceneIndicator(name)) {
            _targets.startWrongSceneEvaluation();
        }
    }
    co_await _targets.maybeShowPromptedChangesModal(Entity::mood);
    if (!alive) {
        co_return;
    }
    // Waits until the modal step has ended and the dispatcher is known to be alive. The manual
    // change is reported and the prompt queue cleared before the scene state takes the new mood.
    _targets.onManualMoodChange(name);
    _targets.clearPromptQueue();
    co_await _state.sceneState.setMood(mood);
    _journal(Entity::mood, ContextChangeSource::manual, prior, name);
}

// Follows the same order as _setMood, with the scene's location list and display names. The prior
// name is read before the modal is awaited, so the journal keeps the location that held when the
// command arrived.
Task<> EngineDispatcher::_setLocation(GameLocation location)
{
    auto alive = _alive.guard();
    const QString prior = locationDisplayName(_state.sceneState.location.value());
    const QString name = locationDisplayName(location);
    const auto& allowed = _state.currentScene.locations;
    if (allowed && std::ranges::find(*allowed, location) == allowed->end()) {
        if (_targets.addManualOutOfSceneIndicator(name)) {
            _targets.startWrongSceneEvaluation();
        }
    }
    co_await _targets.maybeShowPromptedChangesModal(Entity::location);
    if (!alive) {
        co_return;
    }
    _targets.onManualLocationChange(name);
    _targets.clearPromptQueue();
    co_await _state.sceneState.setLocation(location);
    _journal(Entity::location, ContextChangeSource::manual, prior, name);
}

Task<> EngineDispatcher::_setScene(Value message)
{
    // Read first, so that a malformed message changes nothing.
    const std::int64_t index = requireInt(message.at(keyOf(TaskCommand::setScene)), "setScene");
    const auto moods = indexList(message, task_keys::kSceneMoodIndices);
    const auto locations = indexList(message, task_keys::kSceneLocationIndices);
    const std::optional<QString> name = optionalName(message, task_keys::kSceneName);
    // Converted here, ahead of the first change, so an index outside the enum also throws while
    // the scene is still untouched.
    const std::optional<std::vector<GameMood>> sceneMoods = moods ? std::optional(moodsAt(*moods)) : std::nullopt;
    const std::optional<std::vector<GameLocation>> sceneLocations =
        locations ? std::optional(locationsAt(*locations)) : std::nullopt;

    auto alive = _alive.guard();
    _targets.clearWrongSceneIndicators();
    const QString prior = _state.currentScene.name;
    co_await _targets.maybeShowPromptedChangesModal(Entity::scene);
    if (!alive) {
        co_return;
    }
    // Tested after the modal, against the list as it is now, because it guards direct element
    // access below.
    const bool inList = index >= 0 && index < static_cast<std::int64_t>(_scenes.size());
    // The name wins over the index: the index points into the UI's current list, which
    // scene edits since start-up shift against the engine's.
    const std::optional<Scene> named = name ? _sceneNamed(*name) : std::nullopt;

    if (sceneMoods && sceneLocations) {
        // The sent lists replace those of the named scene, which keeps its other fields. With no
        // name, a valid index lends only its scene's name; with neither, the scene is called
        // "Custom".
        Scene next = named
            ? *named
            : Scene(name ? *name : (inList ? _scenes[static_cast<std::size_t>(index)].name : QStringLiteral("Custom")));
        next.moods = sceneMoods;
        next.locations = sceneLocations;
        _state.currentScene = std::move(next);
    } else if (named) {
        _state.currentScene = *named;
    } else if (name) {
        // A scene made after start-up: the UI sends no list for a scene without one, so
        // the name alone describes it.
        _state.currentScene = Scene(*name);
    } else if (inList) {
        _state.currentScene = _scenes[static_cast<std::size_t>(index)];
    }
    // Also runs when no branch matched, for example with index 99 and no name. The scene then
    // stays as it was, and prior and new name are equal.
    _journal(Entity::scene, ContextChangeSource::manual, prior, _state.currentScene.name, _state.currentScene.name);
}

// A failure is logged and no reply is sent, so the UI cannot take it for an empty microphone list.
Task<> EngineDispatcher::_listMicrophones()
{
    auto alive = _alive.guard();
    try {
        const QStringList labels = co_await _targets.listMicrophones();
        if (!alive) {
            co_return;
        }
        Value list = Value::array();
        for (const QString& label : labels) {
            list.push_back(label.toStdString());
        }
        _state.send(single(engineMessageKey(EngineMessage::microphones), std::move(list)));
    } catch (...) {
        _logger.severe(failureText());
        _logger.severe(currentStackTrace());
    }
}

Task<> EngineDispatcher::_setAsrLanguage(Value value)
{
    // Null becomes an empty code, which the log shows as "auto". A value of another type throws to
    // the caller, as it is read before the try block.
    const QString code = value.is_null() ? QString() : requireText(value, "setAsrLanguage");
    _logger.info(QStringLiteral("Re-initializing Sherpa with language: ")
        + (code.isEmpty() ? QStringLiteral("auto") : code));
    auto alive = _alive.guard();
    try {
        co_await _targets.initializeSherpa(code);
        if (!alive) {
            co_return;
        }
        // Sent only once initialisation has succeeded; after a failure the UI gets no message from
        // here.
        _state.send(single(engineMessageKey(EngineMessage::asrReady), true));
    } catch (...) {
        _logger.severe(QStringLiteral("Failed to re-initialize Sherpa with language: ") + failureText());
    }
}

// The one place where the dispatcher builds journal entries. They are all marked applied, so
// callers use it after the state has changed.
void EngineDispatcher::_journal(ContextEntityType type, ContextChangeSource source, QString prior, QString value,
    std::optional<QString> sceneContext)
{
    ContextChangeDraft draft;
    draft.entityType = type;
    draft.lifecycle = ContextChangeLifecycle::applied;
    draft.source = source;
    draft.value = std::move(value);
    draft.priorValue = std::move(prior);
    // Without an explicit scene the entry takes the one current at this moment. Scene changes pass
    // the new scene's name themselves.
    draft.sceneContext = sceneContext ? std::move(sceneContext) : std::optional<QString>(_state.currentScene.name);
    _targets.recordContextEvent(std::move(draft));
}

} // namespace lumro
