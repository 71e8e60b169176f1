/*
 * Turns the engine's messages into changes of the notifiers that the screens watch, and pairs two
 * requests to the engine with their replies. handleTaskData picks one kind per message and either
 * sets a notifier from the checked value or hands it to a private handler. The readers throw on a
 * wrong type, so a bad value does not reach its notifier. In a room, mood and location become room
 * writes instead, and the engine's song is ignored. Requests and replies meet in the shared reply
 * slots, which _onEngineStopped empties before it resets what the old engine had shown.
 */
#include "app/app_state.h"

#include <algorithm>

#include "app/app_state_reading.h"
#include "app/platform/exception.h"
#include "app/providers/room_state_provider.h"
#include "app/services/room_service.h"
#include "app/services/task_protocol.h"
#include "app/services/transcript_filter.h"

namespace lumro {

namespace {

using app_state_reading::keyText;
using app_state_reading::presentEntry;
using app_state_reading::readMap;
using app_state_reading::readOptionalText;

// Nothing is coerced: null, 0 and "true" all throw.
bool readBool(const Value& v, const char* key)
{
    if (!v.is_boolean()) {
        throw TypeError(keyText(key) + " is not a bool: " + v.dump());
    }
    return v.get<bool>();
}

double readDouble(const Value& v, const char* key)
{
    const std::optional<double> d = value::asDouble(v);
    if (!d) {
        throw TypeError(keyText(key) + " is not a number: " + v.dump());
    }
    return *d;
}

// Checks the type only. The callers turn the index into an enum value and reject one that has
// none.
std::int64_t readIndex(const Value& v, const char* key)
{
    const std::optional<std::int64_t> i = value::asWhole(v);
    if (!i) {
        throw TypeError(keyText(key) + " is not an int: " + v.dump());
    }
    return *i;
}

// Keeps two failures apart: a value that is not an int is a TypeError, an int without a mood is an
// ArgumentError. Nothing is moved to the nearest mood, unlike in clampedIndex.
GameMood readMood(const Value& v, const char* key)
{
    const std::int64_t index = readIndex(v, key);
    const std::optional<GameMood> mood = moodFromIndex(index);
    if (!mood) {
        throw ArgumentError(keyText(key) + ": no mood at index " + std::to_string(index));
    }
    return *mood;
}

GameLocation readLocation(const Value& v, const char* key)
{
    const std::int64_t index = readIndex(v, key);
    const std::optional<GameLocation> location = locationFromIndex(index);
    if (!location) {
        throw ArgumentError(keyText(key) + ": no location at index " + std::to_string(index));
    }
    return *location;
}

// The scene of a "scene" payload: its name ("Custom" when absent), the moods and locations
// at its index lists (an absent list allows all), nothing else.
Scene sceneFromPayload(const Value& payload)
{
    const Value& map = readMap(payload, task_keys::kScene);
    Scene scene(readOptionalText(map, task_keys::kName).value_or(QStringLiteral("Custom")));
    if (const Value* moods = presentEntry(map, task_keys::kSceneMoodIndices)) {
        if (!moods->is_array()) {
            throw TypeError(keyText(task_keys::kSceneMoodIndices) + " is not a list");
        }
        // Filled apart and moved in at the end. One bad index throws and the whole scene is given
        // up. An empty list is not an absent one: it is stored as an empty list.
        std::vector<GameMood> list;
        for (const Value& index : *moods) {
            list.push_back(readMood(index, task_keys::kSceneMoodIndices));
        }
        scene.moods = std::move(list);
    }
    if (const Value* locations = presentEntry(map, task_keys::kSceneLocationIndices)) {
        if (!locations->is_array()) {
            throw TypeError(keyText(task_keys::kSceneLocationIndices) + " is not a list");
        }
        std::vector<GameLocation> list;
        for (const Value& index : *locations) {
            list.push_back(readLocation(index, task_keys::kSceneLocationIndices));
        }
        scene.locations = std::move(list);
    }
    return scene;
}

// A number truncated and clamped into 0..last.
template <class E>
E clampedIndex(const Value& v, const char* key, int last, std::optional<E> (*fromIndex)(qint64))
{
    const std::optional<std::int64_t> i = value::asTruncated(v);
    if (!i) {
        throw TypeError(keyText(key) + " is not a number: " + v.dump());
    }
    // With last = 7, an index of 9 gives 7 and -3 gives 0. The result is dereferenced unchecked,
    // so fromIndex must know every index from 0 to last.
    return *fromIndex(std::clamp<std::int64_t>(*i, 0, last));
}

} // namespace

// ---- engine messages

void AppState::handleTaskData(const Value& message)
{
    const std::optional<EngineMessage> choice = readEngineMessage(message, _log);
    if (!choice) {
        return;
    }
    const char* key = engineMessageKey(*choice);
    const Value& v = message.at(key);
    switch (*choice) {
    case EngineMessage::ready:
        _onReady(v);
        break;
    case EngineMessage::asrReady:
        // Ready also clears an earlier failure and the progress, which lets a later load count up
        // from 0 again in _onAsrProgress. Not ready leaves both as they are.
        if (readBool(v, key)) {
            asrReadyNotifier.set(true);
            asrFailedNotifier.set(false);
            asrProgressNotifier.set(std::nullopt);
        } else {
            asrReadyNotifier.set(false);
        }
        break;
    case EngineMessage::asrFailed:
        asrFailedNotifier.set(readBool(v, key));
        break;
    case EngineMessage::asrProgress:
        _onAsrProgress(v);
        break;
    case EngineMessage::decoded:
        // Gets the whole message, not just v, because an asrProcessing entry may lie beside the
        // transcript.
        _onDecoded(message);
        break;
    case EngineMessage::asrProcessing:
        asrProcessingNotifier.set(readBool(v, key));
        break;
    case EngineMessage::mood:
        _onMood(v);
        break;
    case EngineMessage::location:
        _onLocation(v);
        break;
    case EngineMessage::scene:
        sceneNotifier.set(sceneFromPayload(v));
        break;
    case EngineMessage::history: // the UI keeps no trigger history
    case EngineMessage::microphones:
    case EngineMessage::speakers:
        break;
    case EngineMessage::contextHistory: {
        if (!v.is_array()) {
            throw TypeError(keyText(key) + " is not a list");
        }
        std::vector<ContextChangeEvent> events;
        events.reserve(v.size());
        for (const Value& entry : v) {
            // One entry that fromMap rejects by throwing leaves the shown history untouched, since
            // the notifier is set after the loop. An empty list clears it.
            events.push_back(ContextChangeEvent::fromMap(entry, _clock));
        }
        contextHistoryNotifier.set(std::move(events));
        break;
    }
    case EngineMessage::song:
        // In a room the song shown is the room's, set through setSongFromRoomSync. The engine's
        // own must not overwrite it.
        if (_inRoom()) {
            _log.info(QStringLiteral("Ignoring task-local song update while in room"));
        } else {
            // None: the mood and location have no music.
            songNotifier.set(readOptionalText(message, key));
            // Reads the notifier set just above, so it has to come second.
            noMusicNotifier.set(!songNotifier.value());
        }
        break;
    case EngineMessage::image: {
        const Value& map = readMap(v, key);
        const std::optional<QString> path = readOptionalText(map, task_keys::kPath);
        // The path is required, while a missing or null credit is accepted.
        if (!path) {
            throw TypeError(keyText(task_keys::kPath) + " is not a text");
        }
        currentImageNotifier.set(std::make_shared<const ShownImage>(ShownImage{*path,
            readOptionalText(map, task_keys::kCredit)}));
        break;
    }
    case EngineMessage::roomPlaylistSync:
        _writeRoomPlaylistSync(v);
        break;
    case EngineMessage::isListening:
        isListeningNotifier.set(readBool(v, key));
        break;
    case EngineMessage::musicPlayerState: {
        const std::int64_t index = readIndex(v, key);
        const std::optional<PlayerState> state = playerStateFromIndex(index);
        if (!state) {
            throw ArgumentError(keyText(key) + ": no player state at index " + std::to_string(index));
        }
        musicPlayerStateNotifier.set(*state);
        break;
    }
    case EngineMessage::musicVolume:
        musicVolumeNotifier.set(readDouble(v, key));
        break;
    case EngineMessage::ambianceVolume:
        ambianceVolumeNotifier.set(readDouble(v, key));
        break;
    case EngineMessage::getMusicPosition:
        // An answer that is not a number still completes the request, with none. Throwing here
        // would leave the waiter hanging.
        _reply(_musicPosition, v.is_number() ? value::asTruncated(v) : std::nullopt);
        break;
    case EngineMessage::getPlaybackInfoForRoomCreate:
        _reply(_playbackInfo, v.is_object() ? std::optional<Value>(v) : std::nullopt);
        break;
    case EngineMessage::showPromptedChangesModal:
        // Null counts as true. It is tested first because readBool would throw on it.
        showPromptedChangesModalNotifier.set(v.is_null() || readBool(v, key));
        break;
    case EngineMessage::pendingChange:
        _onPendingChange(message);
        // Gets the whole message because the replace flag lies beside the payload, not in it.
        break;
    case EngineMessage::batchedPendingRoomApply:
        _batchedRoomApply(v);
        break;
    case EngineMessage::batchedPendingUiApply:
        _batchedUiApply(v);
        break;
    }
}

// Hands the app's current volumes to the engine, whether the flag is true or false. A value that
// is not a bool throws before anything is sent.
void AppState::_onReady(const Value& value)
{
    readyNotifier.set(readBool(value, "ready"));
    _send(Value::object({{taskCommandKey(TaskCommand::setAmbianceVolume), ambianceVolumeNotifier.value()}}));
    _send(Value::object({{taskCommandKey(TaskCommand::setMusicVolume), musicVolumeNotifier.value()}}));
}

void AppState::_onAsrProgress(const Value& value)
{
    const double progress = std::clamp(readDouble(value, "asrProgress"), 0.0, 1.0);
    const std::optional<double>& current = asrProgressNotifier.value();
    // At 0.5 shown, 0.4 is dropped and 0.6 is set. The 1e-9 lets through a value that is lower by
    // a rounding error only. With no progress shown yet, any value is taken.
    if (current && progress + 1e-9 < *current) {
        return; // progress never goes back
    }
    asrProgressNotifier.set(progress);
}

// Publishes one transcript and, when it is final, passes it on to the room. The payload must be a
// map, but a missing transcript is treated like an empty one.
void AppState::_onDecoded(const Value& message)
{
    const char* key = engineMessageKey(EngineMessage::decoded);
    const Value& payload = readMap(message.at(key), key);
    const QString text =
        TranscriptFilter::removeNonSpeech(readOptionalText(payload, task_keys::kTranscript).value_or(QString()));
    // Text that was nothing but non-speech yields no record, yet the asrProcessing entry below is
    // still applied.
    if (!text.isEmpty()) {
        DecodedTranscript record;
        record.transcript = text;
        const Value* isFinal = presentEntry(payload, task_keys::kIsFinal);
        // A missing or null flag means not final. Any other value that is not a bool throws.
        record.isFinal = isFinal && readBool(*isFinal, task_keys::kIsFinal);
        const Value* endedAt = value::find(payload, task_keys::kSpeechEndedAt);
        std::optional<LocalDateTime> parsed;
        if (endedAt && endedAt->is_string()) {
            parsed = LocalDateTime::parse(QString::fromStdString(endedAt->get<std::string>()));
        }
        // The end of speech is read leniently: when it is missing, not a text or not parseable,
        // the current local time takes its place and nothing throws.
        record.speechEndedAt = parsed ? parsed->time : _clock.now().toLocalTime();
        decoded.send(record);
        // Interim transcripts stay on this device, otherwise the room would get the same sentence
        // several times. The room call is detached, so the engine's messages do not wait for it.
        if (record.isFinal && _inRoom()) {
            startDetached(_rooms.addRoomTranscript(text));
        }
    }
    const char* processing = engineMessageKey(EngineMessage::asrProcessing);
    // handleTaskData runs one case per message, so an asrProcessing entry that came along with the
    // transcript would be lost without this.
    if (const Value* v = value::find(message, processing)) {
        asrProcessingNotifier.set(readBool(*v, processing));
    }
}

// Takes one of three ways. Outside a room, or while a room state is being applied, the mood goes
// straight to the notifier. Otherwise a user with authority writes it to the room, and without
// authority it is dropped. In the room case the notifier is not set here.
void AppState::_onMood(const Value& value)
{
    const GameMood mood = readMood(value, "mood");
    if (_inRoom() && !RoomStateProvider::isApplyingRoomState) {
        if (hasRoomAuthority()) {
            setMoodForRoom(mood);
        }
        return;
    }
    moodNotifier.set(mood);
}

// Follows the same three ways as _onMood.
void AppState::_onLocation(const Value& value)
{
    const GameLocation location = readLocation(value, "location");
    if (_inRoom() && !RoomStateProvider::isApplyingRoomState) {
        if (hasRoomAuthority()) {
            setLocationForRoom(location);
        }
        return;
    }
    locationNotifier.set(location);
}

// Merges the offered change into the one already shown, unless the message asks to replace it. A
// null payload withdraws the offer.
void AppState::_onPendingChange(const Value& message)
{
    const Value& payload = message.at(engineMessageKey(EngineMessage::pendingChange));
    if (payload.is_null()) {
        pendingChangeNotifier.set(nullptr);
        return;
    }
    const Value& map = readMap(payload, "pendingChange");
    const Value* replace = presentEntry(message, task_keys::kPendingChangeReplace);
    std::optional<QString> mood = readOptionalText(map, task_keys::kMoodName);
    std::optional<QString> location = readOptionalText(map, task_keys::kLocationName);
    std::optional<QString> scene = readOptionalText(map, task_keys::kSceneName);
    if (!(replace && readBool(*replace, task_keys::kPendingChangeReplace))) {
        // With a mood offered already and a payload that brings only a location, the new offer
        // holds both. With the replace flag it holds the location alone. A null entry counts as
        // absent here, so merging cannot remove a part.
        if (const std::shared_ptr<const PendingChange>& current = pendingChangeNotifier.value()) {
            mood = mood ? mood : current->moodName();
            location = location ? location : current->locationName();
            scene = scene ? scene : current->sceneName();
        }
    }
    pendingChangeNotifier.set(std::make_shared<const PendingChange>(std::move(mood), std::move(location), std::move(scene)));
}

void AppState::_batchedUiApply(const Value& payload)
{
    // In a room the mood, location and scene are written through _batchedRoomApply instead.
    if (_inRoom()) {
        return;
    }
    const Value& map = readMap(payload, "batchedPendingUiApply");
    if (const Value* mood = presentEntry(map, task_keys::kMood)) {
        // An index of 12 becomes 7 here, while the plain mood message goes through readMood, which
        // does not clamp.
        moodNotifier.set(clampedIndex<GameMood>(*mood, task_keys::kMood, 7, &moodFromIndex));
    }
    if (const Value* location = presentEntry(map, task_keys::kLocation)) {
        locationNotifier.set(clampedIndex<GameLocation>(*location, task_keys::kLocation, kLocationCount - 1,
            &locationFromIndex));
    }
    if (const Value* scene = presentEntry(map, task_keys::kScene)) {
        sceneNotifier.set(sceneFromPayload(*scene));
    }
}

// ---- requests with a reply

template <class T>
Task<T> AppState::_request(ReplySlot<T>& slot, Value message)
{
    _reply(slot, T{}); // replaced: its waiter gets none instead of hanging
    // The slot is filled and its future taken before the send. _reply empties the slot, so a reply
    // arriving during the send would otherwise find no waiter, or leave no completer to take the
    // future from.
    slot.waiting.emplace();
    Task<T> future = slot.waiting->future();
    _send(std::move(message));
    return future;
}

template <class T>
void AppState::_reply(ReplySlot<T>& slot, T value)
{
    // The slot is emptied before the waiter is completed, so a waiter that asks again at once
    // finds it free. A reply nobody waits for is dropped.
    if (std::optional<Completer<T>> waiting = std::exchange(slot.waiting, std::nullopt)) {
        waiting->complete(std::move(value));
    }
}

// A stopped engine answers nothing more, so both waiters are completed with none first. Then the
// notifiers go back to what a fresh engine starts with.
void AppState::_onEngineStopped()
{
    _reply(_musicPosition, {});
    _reply(_playbackInfo, {});
    // What the engine sent between the log-out and its stop (a classifier answer in flight).
    _returnToEngineStart();
    _forgetEngineSession();
}

void AppState::_returnToEngineStart()
{
    // The next engine starts at these without announcing them: the screens show what it holds.
    moodNotifier.set(GameMood::Casual);
    locationNotifier.set(GameLocation::Unspecified);
    sceneNotifier.set(Scene::noScene());
}

void AppState::_forgetEngineSession()
{
    // The next engine has nothing pending to apply the offers to, starts an empty journal
    // and announces its own song and picture.
    pendingChangeNotifier.set(nullptr);
    showPromptedChangesModalNotifier.set(false);
    contextHistoryNotifier.set({});
    songNotifier.set(std::nullopt);
    // No song here means none announced yet, so noMusic is false. A null song message also gives
    // no song, but with noMusic true.
    noMusicNotifier.set(false);
    currentImageNotifier.set(nullptr);
}

// Gives none when a newer call replaces this one, when the engine stops, or when the answer is not
// a number.
Task<std::optional<std::int64_t>> AppState::getMusicPositionFromTask()
{
    return _request(_musicPosition, *taskRequestMessage(TaskCommand::getMusicPosition));
}

// Gives none in the same cases as the music position, except that here the answer has to be a map.
Task<std::optional<Value>> AppState::getPlaybackInfoForRoomCreate()
{
    return _request(_playbackInfo, *taskRequestMessage(TaskCommand::getPlaybackInfoForRoomCreate));
}

} // namespace lumro
