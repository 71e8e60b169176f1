#include "app/app_state.h"

#include <algorithm>

#include "app/models/lumro_image.h"
#include "app/models/room_state.h"
#include "app/models/song.h"
#include "app/platform/exception.h"
#include "app/providers/asr_provider.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/playlist_state_provider.h"
#include "app/providers/room_state_provider.h"
#include "app/services/asr_language_service.h"
#include "app/services/foreground_task_service.h"
#include "app/services/microphone_service.h"
#include "app/services/playback_advance_resolver.h"
#include "app/services/room_service.h"
#include "app/services/task_protocol.h"
#include "app/services/transcript_filter.h"

namespace lumro {

namespace {

AppState* g_override = nullptr;

std::string keyText(const char* key)
{
    return std::string("'") + key + "'";
}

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

std::int64_t readIndex(const Value& v, const char* key)
{
    const std::optional<std::int64_t> i = value::asWhole(v);
    if (!i) {
        throw TypeError(keyText(key) + " is not an int: " + v.dump());
    }
    return *i;
}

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

const Value& readMap(const Value& v, const char* key)
{
    if (!v.is_object()) {
        throw TypeError(keyText(key) + " is not a map: " + v.dump());
    }
    return v;
}

std::optional<QString> readOptionalText(const Value& map, const char* key)
{
    const Value* v = value::find(map, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        throw TypeError(keyText(key) + " is not a text: " + v->dump());
    }
    return QString::fromStdString(v->get<std::string>());
}

// A present, non-null entry of map.
const Value* presentEntry(const Value& map, const char* key)
{
    const Value* v = value::find(map, key);
    return v && !v->is_null() ? v : nullptr;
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
    return *fromIndex(std::clamp<std::int64_t>(*i, 0, last));
}

GameMood clampedMood(std::int64_t index)
{
    return *moodFromIndex(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(kAllMoods.size()) - 1));
}

GameLocation clampedLocation(std::int64_t index)
{
    return *locationFromIndex(std::clamp<std::int64_t>(index, 0, kLocationCount - 1));
}

// i mod n, never negative; 0 when n < 1.
int euclideanMod(std::int64_t i, std::int64_t n)
{
    if (n < 1) {
        return 0;
    }
    return static_cast<int>(((i % n) + n) % n);
}

// The entry at index, or null outside the list.
Value entryAt(const QStringList& list, std::int64_t index)
{
    if (index < 0 || index >= list.size()) {
        return Value();
    }
    return list.at(static_cast<qsizetype>(index)).toStdString();
}

constexpr const char* kStreamFriendlyFilterKey = "streamFriendlyFilter";

AppStateDevices withDefaults(AppStateDevices devices)
{
    if (!devices.makeRecorder) {
        devices.makeRecorder = []() -> std::shared_ptr<AudioRecorder> {
            std::unique_ptr<AudioRecorder> recorder = audio::makeRecorder();
            if (!recorder) {
                throw Exception("No audio recorder");
            }
            return recorder;
        };
    }
    if (!devices.musicPosition) {
        devices.musicPosition = [] { return AudioCoordinationProvider::instance().getMusicPosition(); };
    }
    if (!devices.listMicrophones) {
        devices.listMicrophones = []() -> Task<std::vector<InputDevice>> {
            const std::shared_ptr<ASRProvider> asr = ASRProvider::instanceOrNew();
            co_return co_await asr->listMicrophones();
        };
    }
    return devices;
}

} // namespace

AppState::AppState(TaskMessageSender& sender, RoomService& rooms, ForegroundTaskService* bridge, const Clock& clock,
    AppStateDevices devices)
    : _sender(sender), _rooms(rooms), _bridge(bridge), _clock(clock), _devices(withDefaults(std::move(devices)))
{
}

AppState::~AppState()
{
    _alive.end();
}

AppState& AppState::instance()
{
    if (g_override) {
        return *g_override;
    }
    // Never freed: the values live as long as the process.
    static AppState* const state = [] {
        ForegroundTaskService& bridge = ForegroundTaskService::instance();
        return new AppState(bridge, RoomService::instance(), &bridge);
    }();
    return *state;
}

void AppState::setInstance(AppState* state)
{
    g_override = state;
}

Observable<std::optional<QString>>& AppState::playbackPendingActionNotifier()
{
    if (!_playbackPendingActionNotifier) {
        _playbackPendingActionNotifier = std::make_unique<Observable<std::optional<QString>>>();
    }
    return *_playbackPendingActionNotifier;
}

Task<> AppState::initialize()
{
    if (!_bridge) {
        throw Exception("AppState has no message bridge");
    }
    ForegroundTaskService* bridge = _bridge;
    ForegroundTaskService::Receiver receiver = [this](const Value& message) { handleTaskData(message); };
    co_await bridge->init(std::move(receiver), [this] { _onEngineStopped(); });
    co_await bridge->start();
}

Task<> AppState::loadAsrLanguage()
{
    auto alive = _alive.guard();
    const QString language = co_await AsrLanguageService::getLanguage();
    if (alive) {
        asrLanguageNotifier.set(language);
    }
}

Task<> AppState::loadSelectedMicrophone()
{
    auto alive = _alive.guard();
    std::optional<PreferredMicrophone> microphone = co_await MicrophoneService::get();
    if (alive) {
        preferredMicrophoneNotifier.set(std::move(microphone));
    }
}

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
            events.push_back(ContextChangeEvent::fromMap(entry, _clock));
        }
        contextHistoryNotifier.set(std::move(events));
        break;
    }
    case EngineMessage::song:
        if (_inRoom()) {
            _log.info(QStringLiteral("Ignoring task-local song update while in room"));
        } else {
            songNotifier.set(readOptionalText(message, key));
        }
        break;
    case EngineMessage::image: {
        const Value& map = readMap(v, key);
        const std::optional<QString> path = readOptionalText(map, task_keys::kPath);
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
        _reply(_musicPosition, v.is_number() ? value::asTruncated(v) : std::nullopt);
        break;
    case EngineMessage::getPlaybackInfoForRoomCreate:
        _reply(_playbackInfo, v.is_object() ? std::optional<Value>(v) : std::nullopt);
        break;
    case EngineMessage::showPromptedChangesModal:
        showPromptedChangesModalNotifier.set(v.is_null() || readBool(v, key));
        break;
    case EngineMessage::pendingChange:
        _onPendingChange(message);
        break;
    case EngineMessage::batchedPendingRoomApply:
        _batchedRoomApply(v);
        break;
    case EngineMessage::batchedPendingUiApply:
        _batchedUiApply(v);
        break;
    }
}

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
    if (current && progress + 1e-9 < *current) {
        return; // progress never goes back
    }
    asrProgressNotifier.set(progress);
}

void AppState::_onDecoded(const Value& message)
{
    const char* key = engineMessageKey(EngineMessage::decoded);
    const Value& payload = readMap(message.at(key), key);
    const QString text =
        TranscriptFilter::removeNonSpeech(readOptionalText(payload, task_keys::kTranscript).value_or(QString()));
    if (!text.isEmpty()) {
        DecodedTranscript record;
        record.transcript = text;
        const Value* isFinal = presentEntry(payload, task_keys::kIsFinal);
        record.isFinal = isFinal && readBool(*isFinal, task_keys::kIsFinal);
        const Value* endedAt = value::find(payload, task_keys::kSpeechEndedAt);
        std::optional<LocalDateTime> parsed;
        if (endedAt && endedAt->is_string()) {
            parsed = LocalDateTime::parse(QString::fromStdString(endedAt->get<std::string>()));
        }
        record.speechEndedAt = parsed ? parsed->time : _clock.now().toLocalTime();
        decoded.send(record);
        if (record.isFinal && _inRoom()) {
            startDetached(_rooms.addRoomTranscript(text));
        }
    }
    const char* processing = engineMessageKey(EngineMessage::asrProcessing);
    if (const Value* v = value::find(message, processing)) {
        asrProcessingNotifier.set(readBool(*v, processing));
    }
}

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
    if (_inRoom()) {
        return;
    }
    const Value& map = readMap(payload, "batchedPendingUiApply");
    if (const Value* mood = presentEntry(map, task_keys::kMood)) {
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
    slot.waiting.emplace();
    Task<T> future = slot.waiting->future();
    _send(std::move(message));
    return future;
}

template <class T>
void AppState::_reply(ReplySlot<T>& slot, T value)
{
    if (std::optional<Completer<T>> waiting = std::exchange(slot.waiting, std::nullopt)) {
        waiting->complete(std::move(value));
    }
}

void AppState::_onEngineStopped()
{
    _reply(_musicPosition, {});
    _reply(_playbackInfo, {});
}

Task<std::optional<std::int64_t>> AppState::getMusicPositionFromTask()
{
    return _request(_musicPosition, *taskRequestMessage(TaskCommand::getMusicPosition));
}

Task<std::optional<Value>> AppState::getPlaybackInfoForRoomCreate()
{
    return _request(_playbackInfo, *taskRequestMessage(TaskCommand::getPlaybackInfoForRoomCreate));
}

// ---- room mirrors

void AppState::setMoodFromRoom(GameMood mood)
{
    moodNotifier.set(mood);
}

void AppState::setLocationFromRoom(GameLocation location)
{
    locationNotifier.set(location);
}

void AppState::setSceneFromRoom(Scene scene)
{
    sceneNotifier.set(std::move(scene));
}

void AppState::setSongFromRoomSync(std::optional<QString> displayName)
{
    songNotifier.set(std::move(displayName));
}

void AppState::setStreamFriendlyFilterFromRoom(bool on)
{
    streamFriendlyFilterNotifier.set(on);
}

void AppState::setImageFromRoom(const Value& image)
{
    if (image.is_null()) {
        currentImageNotifier.set(nullptr);
        return;
    }
    const Value& map = readMap(image, "image");
    const auto text = [](const Value* v) -> std::optional<QString> {
        if (!v || v->is_null()) {
            return std::nullopt;
        }
        return QString::fromStdString(v->is_string() ? v->get<std::string>() : v->dump());
    };
    std::optional<QString> path = text(presentEntry(map, "path"));
    if (!path) {
        path = text(presentEntry(map, "imagePath"));
    }
    if (!path || path->isEmpty()) {
        return;
    }
    std::optional<QString> credit = text(presentEntry(map, "credit"));
    if (!credit) {
        if (const Value* raw = value::find(map, "raw"); raw && raw->is_object()) {
            credit = text(presentEntry(*raw, "Credit"));
        }
    }
    currentImageNotifier.set(std::make_shared<const ShownImage>(ShownImage{*path, std::move(credit)}));
}

// ---- rooms

PlaylistStateProvider& AppState::playlistStateProvider()
{
    if (!_playlistStateProvider) {
        std::vector<Song> songs;
        std::vector<Ambiance> ambiance;
        std::vector<LumroImage> images;
        if (_bridge) {
            songs = _bridge->songs.value_or(std::vector<Song>{});
            ambiance = _bridge->ambiance.value_or(std::vector<Ambiance>{});
            images = _bridge->images.value_or(std::vector<LumroImage>{});
        }
        _playlistStateProvider =
            std::make_unique<PlaylistStateProvider>(std::move(songs), std::move(ambiance), std::move(images));
    }
    return *_playlistStateProvider;
}

void AppState::usePlaylistStateProvider(std::unique_ptr<PlaylistStateProvider> provider)
{
    _playlistStateProvider = std::move(provider);
}

bool AppState::_inRoom() const
{
    return _rooms.isInRoomNotifier.value();
}

bool AppState::hasRoomAuthority() const
{
    return _rooms.isHostNotifier.value() || _rooms.collaborativeControlNotifier.value();
}

void AppState::setMoodForRoom(GameMood mood)
{
    if (!hasRoomAuthority()) {
        _log.info(QStringLiteral("setMoodForRoom: no authority to update room state"));
        return;
    }
    if (mood == moodNotifier.value()) {
        _log.info(QStringLiteral("setMoodForRoom ignored: already ") + moodToString(mood));
        return;
    }
    _writeRoom(_playlistUpdate(mood, locationNotifier.value()));
}

void AppState::setLocationForRoom(GameLocation location)
{
    if (!hasRoomAuthority()) {
        _log.info(QStringLiteral("setLocationForRoom: no authority to update room state"));
        return;
    }
    if (location == locationNotifier.value()) {
        _log.info(QStringLiteral("setLocationForRoom ignored: already ") + locationToString(location));
        return;
    }
    _writeRoom(_playlistUpdate(moodNotifier.value(), location));
}

Value AppState::_playlistUpdate(GameMood mood, GameLocation location)
{
    using namespace task_keys;
    PlaylistStateProvider::NewPlaylists lists = playlistStateProvider().buildNewPlaylists(mood, location);
    const bool filtered = streamFriendlyFilterNotifier.value();
    Value music = Value::array();
    for (const SongRef& song : lists.newMusicPlaylist) {
        if (!filtered || song->isStreamFriendly()) {
            music.push_back(song->displayName.toStdString());
        }
    }
    Value ambiance = Value::array();
    for (const AmbianceRef& loop : lists.newAmbiancePlaylist) {
        ambiance.push_back(loop->displayName.toStdString());
    }
    Value update = Value::object();
    update[kMood] = moodIndex(mood);
    update[kLocation] = locationIndex(location);
    update[kPlaylist] = music;
    update[kAmbiancePlaylist] = ambiance;
    update[kCurrentSongIndex] = 0;
    update[kCurrentAmbianceIndex] = 0;
    update[kCurrentSong] = music.empty() ? Value() : music.front();
    update[kCurrentAmbiance] = ambiance.empty() ? Value() : ambiance.front();
    update[kCurrentImage] = lists.newImagePlaylist.empty() ? Value() : lists.newImagePlaylist.front()->toJson();
    update[kPlaybackPosition] = 0;
    update[kIsPaused] = false;
    return update;
}

void AppState::_writeRoomPlaylistSync(const Value& payload)
{
    using namespace task_keys;
    if (!_inRoom() || !hasRoomAuthority()) {
        return;
    }
    const Value& map = readMap(payload, "roomPlaylistSync");
    const auto entry = [&map](const char* key) {
        const Value* v = value::find(map, key);
        return v ? *v : Value();
    };
    Value update = Value::object();
    for (const char* key : {kMood, kLocation, kSceneName}) {
        if (const Value* v = presentEntry(map, key)) {
            update[key] = *v;
        }
    }
    for (const char* key :
        {kPlaylist, kAmbiancePlaylist, kCurrentSongIndex, kCurrentAmbianceIndex, kCurrentSong, kCurrentAmbiance}) {
        update[key] = entry(key);
    }
    if (const Value* image = presentEntry(map, kCurrentImage)) {
        update[kCurrentImage] = *image;
    }
    update[kPlaybackPosition] = entry(kPlaybackPosition);
    update[kIsPaused] = entry(kIsPaused);
    _writeRoom(std::move(update));
}

void AppState::_batchedRoomApply(const Value& payload)
{
    using namespace task_keys;
    const auto allowed = [this] {
        return _inRoom() && !RoomStateProvider::isApplyingRoomState && hasRoomAuthority()
            && _rooms.roomStateNotifier.value();
    };
    if (!allowed()) {
        return;
    }
    const Value& map = readMap(payload, "batchedPendingRoomApply");
    const Value* mood = value::find(map, kMood);
    const Value* location = value::find(map, kLocation);
    const Value* scene = value::find(map, kScene);
    if (!mood && !location && !scene) {
        return;
    }
    const RoomState& room = *_rooms.roomStateNotifier.value();
    const auto index = [](const Value* v, std::int64_t fallback, const char* key) {
        if (!v || v->is_null()) {
            return fallback;
        }
        const std::optional<std::int64_t> i = value::asTruncated(*v);
        if (!i) {
            throw TypeError(keyText(key) + " is not a number: " + v->dump());
        }
        return *i;
    };
    Value update = Value::object();
    if (mood || location) {
        update = _playlistUpdate(clampedMood(index(mood, room.mood, kMood)),
            clampedLocation(index(location, room.location, kLocation)));
    }
    if (scene) {
        const std::optional<QString> name = scene->is_object() ? readOptionalText(*scene, kName) : std::nullopt;
        update[kSceneName] = name.value_or(QStringLiteral("Custom")).toStdString();
    }
    if (allowed()) {
        _writeRoom(std::move(update));
    }
}

bool AppState::hasPlaybackAuthority() const
{
    return _inRoom() && !RoomStateProvider::isApplyingRoomState && hasRoomAuthority();
}

// ---- user actions

MobileMicCapture& AppState::micCapture()
{
    if (!_micCapture) {
        _micCapture = std::make_unique<MobileMicCapture>(_devices.makeRecorder, _sender);
    }
    return *_micCapture;
}

Task<> AppState::listen()
{
    auto alive = _alive.guard();
    isListeningNotifier.set(true);
    _log.info(QStringLiteral("Starting microphone capture"));
    co_await micCapture().start();
    if (alive) {
        _send(Value::object({{taskCommandKey(TaskCommand::listen), true}}));
    }
}

Task<> AppState::stopListening()
{
    auto alive = _alive.guard();
    isListeningNotifier.set(false);
    co_await micCapture().stop();
    if (alive) {
        _send(Value::object({{taskCommandKey(TaskCommand::stopListening), true}}));
    }
}

void AppState::setMood(GameMood mood)
{
    if (mood == moodNotifier.value()) {
        _log.info(QStringLiteral("setMood ignored: already ") + moodToString(mood));
        return;
    }
    if (_inRoom()) {
        if (hasRoomAuthority()) {
            setMoodForRoom(mood);
        } else {
            _log.info(QStringLiteral("setMood ignored in room (no collaborative control)"));
        }
        return;
    }
    moodNotifier.set(mood);
    _send(Value::object({{taskCommandKey(TaskCommand::setMood), moodIndex(mood)}}));
}

void AppState::setLocation(GameLocation location)
{
    if (location == locationNotifier.value()) {
        _log.info(QStringLiteral("setLocation ignored: already ") + locationToString(location));
        return;
    }
    if (_inRoom()) {
        if (hasRoomAuthority()) {
            setLocationForRoom(location);
        } else {
            _log.info(QStringLiteral("setLocation ignored in room (no collaborative control)"));
        }
        return;
    }
    locationNotifier.set(location);
    _send(Value::object({{taskCommandKey(TaskCommand::setLocation), locationIndex(location)}}));
}

void AppState::setScene(const Scene& scene, int index)
{
    if (_inRoom() && !RoomStateProvider::isApplyingRoomState) {
        _writeRoom(Value::object({{task_keys::kSceneName, scene.name.toStdString()}}));
        return;
    }
    sceneNotifier.set(scene);
    Value message = Value::object();
    message[taskCommandKey(TaskCommand::setScene)] = index < 0 ? -1 : index;
    if (scene.name != Scene::noScene().name) {
        message[task_keys::kSceneName] = scene.name.toStdString();
    }
    addSceneListIndices(message, scene);
    _send(std::move(message));
}

void AppState::setMusicVolume(double v)
{
    _send(Value::object({{taskCommandKey(TaskCommand::setMusicVolume), v}}));
}

void AppState::setAmbianceVolume(double v)
{
    _send(Value::object({{taskCommandKey(TaskCommand::setAmbianceVolume), v}}));
}

Task<> AppState::setAsrLanguage(QString code)
{
    auto alive = _alive.guard();
    co_await AsrLanguageService::setLanguage(code);
    if (!alive) {
        co_return;
    }
    asrLanguageNotifier.set(code);
    _send(Value::object({{taskCommandKey(TaskCommand::setAsrLanguage), code.toStdString()}}));
}

Task<std::vector<InputDevice>> AppState::listMicrophones()
{
    auto alive = _alive.guard();
    std::exception_ptr error;
    try {
        co_return co_await _devices.listMicrophones();
    } catch (...) {
        error = std::current_exception();
    }
    if (alive) {
        _log.warning(QStringLiteral("listMicrophones failed: ") + describeException(error));
    }
    co_return std::vector<InputDevice>{};
}

Task<> AppState::setPreferredMicrophone(std::optional<PreferredMicrophone> microphone)
{
    auto alive = _alive.guard();
    co_await MicrophoneService::set(microphone);
    if (!alive) {
        co_return;
    }
    preferredMicrophoneNotifier.set(std::move(microphone));
    std::exception_ptr error;
    try {
        co_await micCapture().restart();
    } catch (...) {
        error = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    if (error) {
        _log.warning(QStringLiteral("Error restarting mic after selection change: ") + describeException(error));
    }
    _send(Value::object({{task_keys::kResetMicrophone, true}}));
}

void AppState::toggleStreamFriendlyFilter()
{
    setStreamFriendlyFilter(!streamFriendlyFilterNotifier.value());
}

void AppState::setStreamFriendlyFilter(bool on)
{
    if (hasPlaybackAuthority()) {
        streamFriendlyFilterNotifier.set(on);
        _writeRoom(_filterUpdate(on));
        return;
    }
    if (on == streamFriendlyFilterNotifier.value()) {
        return;
    }
    streamFriendlyFilterNotifier.set(on);
    PlaybackIntent intent =
        _manualIntent(PlaybackIntentType::setStreamFriendlyFilter, QStringLiteral("setStreamFriendlyFilter"));
    intent.streamFriendlyFilter = on;
    _sendIntent(intent);
}

Task<> AppState::nextSong()
{
    return _transport(Transport::next);
}

Task<> AppState::previousSong()
{
    return _transport(Transport::previous);
}

Task<> AppState::pauseMusic()
{
    return _transport(Transport::pause);
}

Task<> AppState::resumeMusic()
{
    return _transport(Transport::resume);
}

Task<> AppState::resumeMusicFromUserGesture()
{
    return _transport(Transport::resume);
}

Task<> AppState::stopPlaybackForTeardown()
{
    PlaybackIntent intent{.type = PlaybackIntentType::stop,
        .source = PlaybackIntentSource::system,
        .sessionMode = _inRoom() ? PlaybackSessionMode::room : PlaybackSessionMode::solo,
        .hasAuthority = true,
        .reason = QStringLiteral("teardown"),
        .requestedAt = _clock.now().toLocalTime()};
    _sendIntent(intent);
    co_return;
}

Task<> AppState::stopForLogout()
{
    auto alive = _alive.guard();
    co_await stopPlaybackForTeardown();
    if (!alive) {
        co_return;
    }
    std::exception_ptr error;
    try {
        co_await stopListening();
    } catch (...) {
        error = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    readyNotifier.set(false);
    // The next engine starts at these without announcing them: the screens show what it holds.
    moodNotifier.set(GameMood::Casual);
    locationNotifier.set(GameLocation::Unspecified);
    sceneNotifier.set(Scene::noScene());
    streamFriendlyFilterNotifier.set(false);
    // Offered by this engine; the next one has nothing pending to apply them to.
    pendingChangeNotifier.set(nullptr);
    showPromptedChangesModalNotifier.set(false);
    if (error) {
        std::rethrow_exception(error);
    }
}

void AppState::applyPendingChangeSelection(const QStringList& types)
{
    if (types.isEmpty()) {
        return;
    }
    Value list = Value::array();
    for (const QString& type : types) {
        list.push_back(type.toStdString());
    }
    _send(Value::object({{taskCommandKey(TaskCommand::applyPendingChangeSelection), std::move(list)}}));
    pendingChangeNotifier.set(nullptr);
}

void AppState::applyPendingChangeItem(const QString& type)
{
    applyPendingChangeSelection(QStringList{type});
}

void AppState::dismissPendingChange()
{
    _send(Value::object({{taskCommandKey(TaskCommand::dismissPendingChange), true}}));
    pendingChangeNotifier.set(nullptr);
}

void AppState::dismissPromptedChangesModal()
{
    showPromptedChangesModalNotifier.set(false);
}

// ---- playback intents and room transport

PlaybackIntent AppState::_manualIntent(PlaybackIntentType type, QString reason,
    std::optional<PlaybackDirection> direction) const
{
    const bool inRoom = _inRoom();
    return PlaybackIntent{.type = type,
        .source = PlaybackIntentSource::user,
        .sessionMode = inRoom ? PlaybackSessionMode::room : PlaybackSessionMode::solo,
        .hasAuthority = inRoom ? hasPlaybackAuthority() : true,
        .reason = std::move(reason),
        .direction = direction,
        .requestedAt = _clock.now().toLocalTime()};
}

void AppState::_sendIntent(const PlaybackIntent& intent)
{
    Value map = intent.toMap();
    _log.info(logFieldsText("manualPlaybackIntent", map));
    _send(Value::object({{taskCommandKey(TaskCommand::playbackIntent), std::move(map)}}));
}

bool AppState::_isStreamFriendly(const QString& displayName)
{
    const SongRef song = playlistStateProvider().findSongByDisplayName(displayName);
    return song && song->isStreamFriendly();
}

PlaybackSessionState AppState::_roomSnapshot(const RoomState& room)
{
    PlaybackSessionState state;
    for (const QString& name : room.playlist) {
        state.playlist.push_back(PlaybackTrack{name, _isStreamFriendly(name)});
    }
    for (const QString& name : room.ambiancePlaylist) {
        state.ambiancePlaylist.push_back(PlaybackTrack{name, true});
    }
    state.currentSongIndex = room.currentSongIndex;
    state.currentAmbianceIndex = room.currentAmbianceIndex;
    state.streamFriendlyFilter = room.streamFriendlyFilter;
    state.isPaused = room.isPaused;
    state.playbackPosition = Millis(room.playbackPosition);
    state.playbackPositionTimestamp = room.playbackPositionTimestamp;
    state.sessionMode = PlaybackSessionMode::room;
    state.mood = moodName(clampedMood(room.mood));
    state.location = locationDisplayName(clampedLocation(room.location));
    state.sceneName = room.sceneName;
    return state;
}

Task<> AppState::_transport(Transport action)
{
    if (!_inRoom()) {
        switch (action) {
        case Transport::next:
            _sendIntent(_manualIntent(PlaybackIntentType::skipNext, QStringLiteral("manualSkipNext"),
                PlaybackDirection::forward));
            break;
        case Transport::previous:
            _sendIntent(_manualIntent(PlaybackIntentType::skipPrevious, QStringLiteral("manualSkipPrevious"),
                PlaybackDirection::backward));
            break;
        case Transport::pause:
            _sendIntent(_manualIntent(PlaybackIntentType::pause, QStringLiteral("manualPause")));
            break;
        case Transport::resume:
            _sendIntent(_manualIntent(PlaybackIntentType::resume, QStringLiteral("manualResume")));
            break;
        }
        co_return;
    }
    if (!hasPlaybackAuthority()) {
        const bool skip = action == Transport::next || action == Transport::previous;
        _log.info(skip                       ? QStringLiteral("skip ignored in room (no collaborative control)")
                : action == Transport::pause ? QStringLiteral("pause ignored in room (no collaborative control)")
                                             : QStringLiteral("resume ignored in room (no collaborative control)"));
        co_return;
    }
    co_await _roomTransport(action);
}

Task<> AppState::_roomTransport(Transport action)
{
    const std::shared_ptr<const RoomState> room = _rooms.roomStateNotifier.value();
    if (!room) {
        co_return;
    }
    auto alive = _alive.guard();
    std::exception_ptr error;
    try {
        const std::optional<Value> update = co_await _roomTransportUpdate(action, *room);
        if (update && alive) {
            co_await _rooms.updateRoomState(*update);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (alive) {
        _endRoomTransport();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

Task<std::optional<Value>> AppState::_roomTransportUpdate(Transport action, const RoomState& room)
{
    using namespace task_keys;
    auto alive = _alive.guard();
    const bool skip = action == Transport::next || action == Transport::previous;
    if (skip && room.playlist.isEmpty()) {
        co_return std::nullopt;
    }
    PlaybackIntent intent = action == Transport::next
        ? _manualIntent(PlaybackIntentType::skipNext, QStringLiteral("manualSkipNext"), PlaybackDirection::forward)
        : action == Transport::previous
        ? _manualIntent(PlaybackIntentType::skipPrevious, QStringLiteral("manualSkipPrevious"), PlaybackDirection::backward)
        : action == Transport::pause ? _manualIntent(PlaybackIntentType::pause, QStringLiteral("manualPause"))
                                     : _manualIntent(PlaybackIntentType::resume, QStringLiteral("manualResume"));
    const PlaybackResolution resolution = _resolver.resolve(_roomSnapshot(room), intent);
    if (resolution.status != PlaybackResolutionStatus::accepted) {
        _log.info(logFieldsText("manualPlaybackIntentIgnored", resolution.toLogFields()));
        co_return std::nullopt;
    }
    playbackPendingNotifier.set(true);
    playbackPendingActionNotifier().set(action == Transport::next ? QStringLiteral("next")
            : action == Transport::previous                       ? QStringLiteral("previous")
                                                                  : QStringLiteral("toggle"));
    Value update = Value::object();
    if (skip) {
        const int index = resolution.nextState.currentSongIndex;
        const qsizetype loops = room.ambiancePlaylist.size();
        const int ambiance =
            euclideanMod(static_cast<std::int64_t>(room.currentAmbianceIndex) + (action == Transport::next ? 1 : loops - 1),
                loops);
        update[kCurrentSongIndex] = index;
        update[kCurrentAmbianceIndex] = ambiance;
        update[kCurrentSong] = entryAt(room.playlist, index);
        update[kCurrentAmbiance] = entryAt(room.ambiancePlaylist, ambiance);
        update[kPlaybackPosition] = 0;
        update[kIsPaused] = false;
        co_return update;
    }
    std::optional<Millis> local = co_await _devices.musicPosition();
    std::int64_t position = 0;
    if (local) {
        position = local->count();
    } else if (alive) {
        position = (co_await getMusicPositionFromTask()).value_or(0);
    }
    update[kIsPaused] = resolution.nextState.isPaused;
    update[kPlaybackPosition] = position;
    co_return update;
}

void AppState::_endRoomTransport()
{
    playbackPendingNotifier.set(false);
    playbackPendingActionNotifier().set(std::nullopt);
}

Value AppState::_filterUpdate(bool on)
{
    using namespace task_keys;
    Value update = Value::object({{kStreamFriendlyFilterKey, on}});
    const std::shared_ptr<const RoomState> room = _rooms.roomStateNotifier.value();
    if (!on || !room || room->playlist.isEmpty()) {
        return update;
    }
    const qsizetype count = room->playlist.size();
    const QString current =
        room->currentSong.value_or(room->playlist.at(std::clamp<qsizetype>(room->currentSongIndex, 0, count - 1)));
    if (_isStreamFriendly(current)) {
        return update;
    }
    PlaybackIntent intent =
        _manualIntent(PlaybackIntentType::setStreamFriendlyFilter, QStringLiteral("setStreamFriendlyFilter"));
    intent.streamFriendlyFilter = on;
    const PlaybackResolution resolution = _resolver.resolve(_roomSnapshot(*room), intent);
    int index = 0;
    if (resolution.status == PlaybackResolutionStatus::accepted) {
        index = resolution.nextState.currentSongIndex;
    } else {
        const auto allowed = [this, on, &room](int i) { return !on || _isStreamFriendly(room->playlist.at(i)); };
        index = PlaybackAdvanceResolver::nextIndex(room->currentSongIndex, true, allowed, static_cast<int>(count));
    }
    const int ambiance =
        euclideanMod(static_cast<std::int64_t>(room->currentAmbianceIndex) + 1, room->ambiancePlaylist.size());
    update[kCurrentSongIndex] = index;
    update[kCurrentAmbianceIndex] = ambiance;
    update[kCurrentSong] = entryAt(room->playlist, index);
    update[kCurrentAmbiance] = entryAt(room->ambiancePlaylist, ambiance);
    update[kPlaybackPosition] = 0;
    update[kIsPaused] = false;
    return update;
}

void AppState::_writeRoom(Value update)
{
    startDetached(_rooms.updateRoomState(std::move(update)));
}

void AppState::_send(Value message)
{
    _sender.send(std::move(message));
}

} // namespace lumro
