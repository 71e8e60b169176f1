/*
 * Turns the user's choices into notifier changes, engine messages, room writes or playback
 * intents. Mood and location are first compared with the value in force and then sent either to
 * the room or to the engine, while the volume setters only send. Actions that wait for the
 * microphone or a settings service take an alive guard first and touch no member after the wait if
 * it has ended. The song actions all go through _transport, and the log-out stop chains the
 * teardown intent, stopListening() and the resets.
 */
#include "app/app_state.h"

#include "app/platform/exception.h"
#include "app/providers/room_state_provider.h"
#include "app/services/asr_language_service.h"
#include "app/services/microphone_service.h"
#include "app/services/room_service.h"
#include "app/services/task_protocol.h"

namespace lumro {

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
    // Shows listening before the microphone has opened; a failed start takes it back below.
    isListeningNotifier.set(true);
    _log.info(QStringLiteral("Starting microphone capture"));
    bool opened = true;
    try {
        co_await micCapture().start();
    } catch (...) {
        opened = false; // the capture logged why
    }
    if (!alive) {
        co_return;
    }
    microphoneUnavailableNotifier.set(!opened);
    if (!opened) {
        // Nothing is heard: the button shows it, and a later tap tries again.
        isListeningNotifier.set(false);
        co_return;
    }
    // Sent only after the capture has opened, so a failed start never tells the engine to listen.
    _send(Value::object({{taskCommandKey(TaskCommand::listen), true}}));
}

// The notifier goes off before the wait, so it stays off even if stop() throws. In that case the
// engine command is skipped and the error reaches the caller.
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
    // In a room the comparison is with _roomMood(), not with the mood on screen. An unchanged mood
    // ends here, before authority is looked at.
    if (mood == (_inRoom() ? _roomMood() : moodNotifier.value())) {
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
    if (location == (_inRoom() ? _roomLocation() : locationNotifier.value())) {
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
    // While room state is being applied, a scene takes the engine path even inside a room, so
    // mirroring the room's scene does not write it back. On the room path only the name is written
    // and index is not used.
    if (_inRoom() && !RoomStateProvider::isApplyingRoomState) {
        _writeRoom(Value::object({{task_keys::kSceneName, scene.name.toStdString()}}));
        return;
    }
    sceneNotifier.set(scene);
    Value message = Value::object();
    // Any negative index becomes -1: -5 is sent as -1, while 3 stays 3. The name is added below
    // unless it is that of the no-scene value.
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
    // Stored first: if this throws, the notifier and the engine both keep the language they had.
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
    // The log is a member, so it is used only while the state is alive; the empty list is returned
    // either way.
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
    // The choice is published before the restart, and a failed restart does not undo it.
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
    // Fails outside a room, and also in a room without authority or while room state is being
    // applied; those cases take the intent path below. Only that path returns early on an
    // unchanged value; here the write goes out even then.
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
    // Authority is set to true without asking hasRoomAuthority(), so the stop of a room member
    // without control carries it as well.
    PlaybackIntent intent{.type = PlaybackIntentType::stop,
        .source = PlaybackIntentSource::system,
        .sessionMode = _inRoom() ? PlaybackSessionMode::room : PlaybackSessionMode::solo,
        .hasAuthority = true,
        .reason = QStringLiteral("teardown"),
        .requestedAt = _clock.now().toLocalTime()};
    _sendIntent(intent);
    // Nothing is awaited here; co_return is what makes the function a coroutine, so callers can
    // await it like the other actions.
    co_return;
}

Task<> AppState::stopForLogout()
{
    auto alive = _alive.guard();
    co_await stopPlaybackForTeardown();
    if (!alive) {
        co_return;
    }
    // A failure to stop listening is held until the resets below are done and then rethrown.
    // Leaving at once would keep the signed-out user's mood, song and room in place.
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
    _returnToEngineStart();
    streamFriendlyFilterNotifier.set(false);
    _forgetEngineSession();
    // Comes after the teardown intent, which reads _inRoom() to choose between room and solo mode.
    _rooms.forgetRoom();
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
    // Cleared at once, without waiting for the engine, and as a whole. With a mood and a scene
    // pending and types holding only "mood", the engine is sent ["mood"] and the scene offer
    // disappears too.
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

} // namespace lumro
