/*
 * Builds the state object, hands out the process-wide one, connects it to the engine bridge and
 * loads the saved language and microphone. Unset devices are filled in at construction, so later
 * code can call them without a test. The two loaders take a guard from the alive token before they
 * wait and publish their result only if dispose() or the destructor has not ended it meanwhile.
 */
#include "app/app_state.h"

#include "app/platform/exception.h"
#include "app/providers/asr_provider.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/playlist_state_provider.h"
#include "app/services/asr_language_service.h"
#include "app/services/foreground_task_service.h"
#include "app/services/microphone_service.h"
#include "app/services/room_service.h"
#include "app/services/task_protocol.h"

// The rest of AppState: app_state_messages.cpp (the engine's messages and the requests
// with a reply), app_state_room_mirrors.cpp, app_state_rooms.cpp, app_state_actions.cpp and
// app_state_playback.cpp (playback intents and room transport).

namespace lumro {

namespace {

// Set through setInstance() and not owned; it wins over g_made in instance() and existing().
AppState* g_override = nullptr;
// Filled when instance() first makes the state, which lets existing() look for one without making
// it.
AppState* g_made = nullptr;

AppStateDevices withDefaults(AppStateDevices devices)
{
    if (!devices.makeRecorder) {
        devices.makeRecorder = []() -> std::shared_ptr<AudioRecorder> {
            std::unique_ptr<AudioRecorder> recorder = audio::makeRecorder();
            // Asked for when a recorder is needed, not at construction, so the state can be made
            // while no recorder is available.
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
            // Held by the coroutine for the whole wait, so the provider stays alive until the
            // listing ends.
            const std::shared_ptr<ASRProvider> asr = ASRProvider::instanceOrNew();
            co_return co_await asr->listMicrophones();
        };
    }
    return devices;
}

} // namespace

AppState::AppState(TaskMessageSender& sender, RoomService& rooms, ForegroundTaskService* bridge, Clock& clock,
    AppStateDevices devices)
    : _sender(sender), _rooms(rooms), _bridge(bridge), _clock(clock), _devices(withDefaults(std::move(devices))),
      _roomWriter(rooms, clock)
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
        // The bridge is passed twice: as the sender of messages and as the bridge that
        // initialize() starts.
        g_made = new AppState(bridge, RoomService::instance(), &bridge);
        return g_made;
    }();
    return *state;
}

AppState* AppState::existing()
{
    return g_override ? g_override : g_made;
}

void AppState::dispose()
{
    // The token ends first, so a coroutine resumed during or after the steps below finds its guard
    // false. The capture is reached through the member, because micCapture() would make one only
    // to dispose of it.
    _alive.end();
    _roomWriter.dispose();
    if (_micCapture) {
        _micCapture->dispose();
    }
    _musicPosition.waiting.reset();
    _playbackInfo.waiting.reset();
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
    // Kept in a local, so the coroutine reads no member of this state once it has waited for
    // init(). The receiver is handed over before start() is called.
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

void AppState::_writeRoom(Value update)
{
    // The write's true or false result is dropped here; a caller that needs it can await
    // _queueRoomWrite instead.
    startDetached(_queueRoomWrite(std::move(update)));
}

Task<bool> AppState::_queueRoomWrite(Value update)
{
    return _roomWriter.write(std::move(update));
}

void AppState::_send(Value message)
{
    _sender.send(std::move(message));
}

} // namespace lumro
