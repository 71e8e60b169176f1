// One program of a shared room in a process of its own, as a member's machine runs it: its own
// account on the real cloud plugins, the room service against lumro-backend, AppState over
// the real bridge and pipeline engine, and the room-state application between them. The
// engine plays into in-memory audio players (so what it plays and where it seeks is
// readable) and classifies with the backend's offline language model.
//
// Usage: lumro-room-program BACKEND_URL EMAIL DATA_FOLDER [--real-audio] [--clock-shift=MS]
// With --real-audio the players are the real audio plugin's, playing the catalogue's tracks
// (rising tones made with chirp(), the ambience silent) from DATA_FOLDER/assets into the
// PulseAudio server the environment names; their calls are reported all the same.
// --clock-shift=MS sets the program's wall clock that far ahead of the machine's (behind when
// negative), as on a machine whose clock was never set right.
// Reads one JSON command per line on standard input and writes one JSON event per line on
// standard output (see handle() for the commands):
//   {"ready": true}                      the engine reported ready
//   {"toEngine": message}                a room command this program's UI sent its engine
//   {"fromEngine": message}              a message of this program's engine ("song", "mood", ...)
//   {"musicStarted": path}               the music player started a track
//   {"roomReachable": bool}              the room's backend went out of reach, or is back
//   {"music": call, "ms": time}          a call on a music player ("play url:... 0 0", "seek 1500",
//                                        "setVolume 0.5", "pause", "completed", ...), with the
//                                        wall-clock time in ms since the epoch
//   {"reply": command, ...}              the answer to a command
#include <cstdio>
#include <map>
#include <memory>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <QTemporaryDir>

#include <unistd.h>

#include "app/app_state.h"
#include "app/platform/assets.h"
#include "app/platform/exception.h"
#include "app/platform/http_client.h"
#include "app/platform/image_cache.h"
#include "app/platform/preferences.h"
#include "app/providers/audio_coordination_provider.h"
#include "app/providers/llm_provider.h"
#include "app/providers/room_state_provider.h"
#include "app/providers/scenes_provider.h"
#include "app/services/backend_functions.h"
#include "app/services/foreground_task_service.h"
#include "app/services/lumro_task_handler_core.h"
#include "app/services/prompted_changes_service.h"
#include "app/services/remote_config_service.h"
#include "app/services/room_service.h"
#include "app/services/task_protocol.h"
#include "app/platform/channel_clients.h"
#include "plugins/audio_player_plugin.h"
#include "tests/support/catalogue_rows.h"
#include "tests/support/cloud_app.h"
#include "tests/support/fake_audio_player.h"
#include "tests/support/fake_http_download.h"
#include "tests/support/forwarding_audio_player.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/room_program_driver.h"
#include "tests/support/run_task.h"
#include "tests/support/shifted_clock.h"
#include "tests/support/silent_speech_engine.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_preferences.h"
#include "tests/support/test_http_server.h"
#include "tests/support/tone_wav.h"
#include "tests/support/wait_until.h"

using namespace lumro;
using namespace lumro::test;

namespace {

// Every event carries "ms", the wall-clock time it was made at (ms since the epoch).
void emit(Value event)
{
    event["ms"] = QDateTime::currentMSecsSinceEpoch();
    const std::string line = event.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void emitMusic(const QString& call)
{
    emit(Value::object({{"music", call.toStdString()}}));
}

// Where a music player is in its track, as a real one would be: from the position its play or
// last seek gave, on in real time while it plays; a track of a known length ends by itself.
class PlayedTrack {
public:
    explicit PlayedTrack(FakeAudioPlayer& player, const std::map<QString, qint64>& durations)
        : _player(player), _durations(durations)
    {
    }
    void onCall(const QString& call)
    {
        const qint64 now = _clock();
        if (call.startsWith(QStringLiteral("setSource "))) {
            _file = call.section(u' ', 1, 1).section(u'/', -1).section(u':', -1);
            _player.duration = duration();
        } else if (call.startsWith(QStringLiteral("play "))) {
            _file = call.section(u' ', 1, 1).section(u'/', -1).section(u':', -1);
            _player.duration = duration();
            _set(call.section(u' ', 3, 3).toLongLong(), now, true);
        } else if (call.startsWith(QStringLiteral("seek "))) {
            _set(call.mid(5).toLongLong(), now, _playing);
        } else if (call == QStringLiteral("pause") || call == QStringLiteral("stop") || call == QStringLiteral("completed")) {
            _set(call == QStringLiteral("stop") ? 0 : at(), now, false);
        } else if (call == QStringLiteral("resume")) {
            _set(at(), now, true);
        }
    }
    [[nodiscard]] qint64 at() const { return _fromMs + (_playing ? _clock() - _sinceMs : 0); }
    // The track is at ms now.
    void moveTo(qint64 ms) { _set(ms, _clock(), _playing); }
    // The track playing now ends when its new length says.
    void lengthsChanged()
    {
        _player.duration = duration();
        _set(at(), _clock(), _playing);
    }
    [[nodiscard]] std::optional<Millis> duration() const
    {
        const auto it = _durations.find(_file);
        return it == _durations.end() ? std::nullopt : std::optional<Millis>(Millis(it->second));
    }

private:
    static qint64 _clock() { return QDateTime::currentMSecsSinceEpoch(); }
    void _set(qint64 from, qint64 now, bool playing)
    {
        _fromMs = from;
        _sinceMs = now;
        _playing = playing;
        const int generation = ++_generation;
        const auto length = duration();
        if (!playing || !length) {
            return;
        }
        QTimer::singleShot(static_cast<int>(std::max<qint64>(0, length->count() - from)), &_timerContext,
            [this, generation] {
                if (generation == _generation && _playing && _player.state() == AudioPlayerState::playing) {
                    _player.onCall(QStringLiteral("completed"));
                    _player.emitState(AudioPlayerState::completed);
                }
            });
    }

    FakeAudioPlayer& _player;
    const std::map<QString, qint64>& _durations;
    QObject _timerContext;
    QString _file;
    qint64 _fromMs = 0;
    qint64 _sinceMs = 0;
    bool _playing = false;
    int _generation = 0;
};

// Two calm and two fighting songs, one lamenting song, one ambience loop and one picture,
// all in any place; the songs' addresses start with songs.
Catalogue catalogue(const QString& songs = {})
{
    Catalogue c;
    for (int i = 1; i <= 2; ++i) {
        const QString calm = QStringLiteral("Calm %1 | Lute").arg(i);
        c.songs.emplace_back(QStringLiteral("Calm %1").arg(i), QStringLiteral("Lute"), songs + QStringLiteral("calm%1.ogg").arg(i),
            calm, row({"Casual", "Unspecified", "Tavern", "stream-friendly"}));
        const QString clash = QStringLiteral("Clash %1 | Drum").arg(i);
        c.songs.emplace_back(QStringLiteral("Clash %1").arg(i), QStringLiteral("Drum"), songs + QStringLiteral("clash%1.ogg").arg(i),
            clash, row({"Fighting", "Unspecified", "Tavern", "stream-friendly"}));
    }
    c.songs.emplace_back(QStringLiteral("Dirge"), QStringLiteral("Harp"), songs + QStringLiteral("dirge.ogg"),
        QStringLiteral("Dirge | Harp"), row({"Lamenting", "Ominous", "Unspecified", "Tavern", "stream-friendly"}));
    c.ambiance = {Ambiance(QStringLiteral("Hearth"), QStringLiteral("hearth.ogg"),
        row({"Casual", "Fighting", "Lamenting", "Unspecified", "Tavern"}))};
    c.images = {LumroImage(QStringLiteral("inn.png"), QStringLiteral("pictures/inn.png"),
        row({"Casual", "Fighting", "Lamenting", "Unspecified", "Tavern"}))};
    return c;
}

// The real audio plugin and tracks made for it: the songs served over HTTP as the backend
// serves a catalogue's, the ambience an asset. Its players report their calls as the
// in-memory ones do.
class RealAudio final : public AudioPlayerFactory {
public:
    explicit RealAudio(const QString& assets)
    {
        QDir().mkpath(assets);
        for (const ProgramTrack& t : kProgramTracks) {
            _songs.routes[QByteArray("/") + t.file].body = wav(chirp(kRate, t.ms, t.fromHz, t.hzPerSecond), kRate);
        }
        write(assets + QStringLiteral("/hearth.ogg"), QByteArray(kRate * 2 * 3, '\0'));
        _channels = std::make_unique<PluginChannels>(AudioPlayerPluginRegisterWithRegistrar, kAudioPlayerPluginName,
            assets.toStdString());
        _plugin = std::make_unique<ChannelAudioPlayerFactory>(borrowedMessenger(_channels->app()));
    }
    std::function<void(AudioPlayer&)> onCreate;
    // Where the songs are served.
    [[nodiscard]] QString songs() const { return _songs.url(QStringLiteral("/")); }

    [[nodiscard]] std::shared_ptr<AudioPlayer> create(QString playerId) override
    {
        auto player = std::make_shared<Reported>(_plugin->create(playerId));
        if (onCreate) {
            onCreate(*player);
        }
        return player;
    }

private:
    static constexpr int kRate = 22050;
    static void write(const QString& path, const QByteArray& pcm)
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(wav(pcm, kRate));
        }
    }
    // Passes every call on, telling the music player's as they are made, and its ends.
    class Reported final : public ForwardingAudioPlayer {
    public:
        explicit Reported(std::shared_ptr<AudioPlayer> inner)
            : ForwardingAudioPlayer(inner), _music(inner->playerId().startsWith(QStringLiteral("music"))),
              _ends(inner->onStateChanged([this](AudioPlayerState s) {
                  if (s == AudioPlayerState::completed) {
                      told(QStringLiteral("completed"));
                  }
              }))
        {
        }

    protected:
        void told(const QString& call) override
        {
            if (_music) {
                emitMusic(call);
            }
        }

    private:
        bool _music;
        Subscription _ends;
    };

    TestHttpServer _songs;
    std::unique_ptr<PluginChannels> _channels;
    std::unique_ptr<ChannelAudioPlayerFactory> _plugin;
};

// The bridge as the room-state application and AppState use it, telling the room commands.
class TappedBridge final : public TaskMessageSender {
public:
    explicit TappedBridge(ForegroundTaskService& bridge) : _bridge(bridge) {}
    void send(Value message) override
    {
        for (const char* key : {"setMoodFromRoom", "setPlaylistFromRoom", "syncPlaybackFromRoom", "processTranscriptForLlm",
                 "setSceneFromRoom", "setPlaybackAuthority", "inRoom"}) {
            if (message.contains(key)) {
                emit(Value::object({{"toEngine", message}}));
                break;
            }
        }
        _bridge.send(std::move(message));
    }

private:
    ForegroundTaskService& _bridge;
};

class Program {
public:
    Program(const QString& base, const QString& email, const QString& folder, bool realAudio, Millis clockShift)
        : _clock(Clock::system(), clockShift), _app(base, folder), _functions(base, _http),
          _rooms(_app.cloud->auth, _app.cloud->documents, _functions, _clock), _config(loadAssetText, &_functions),
          _real(realAudio ? std::make_unique<RealAudio>(folder + QStringLiteral("/assets")) : nullptr),
          _images(_scratch.filePath(QStringLiteral("images")), ImageCache::kDefaultMaxBytes,
              std::make_shared<FakeHttpDownloadClient>()),
          _bridge(sources(), _images), _tap(_bridge),
          _state(_tap, _rooms, &_bridge, _clock,
              AppStateDevices{.musicPosition = [this] { return _audio.getMusicPosition(); },
                  .listMicrophones = []() -> Task<std::vector<InputDevice>> { co_return std::vector<InputDevice>{}; }}),
          _userScenes([]() -> Task<std::optional<QString>> { co_return std::nullopt; }),
          _scenes(_userScenes, _presets, _app.cloud->auth), _provider(_rooms, _scenes, _state, _tap)
    {
        _app.cloud->install();
        Preferences::instance().setBool(PromptedChangesService::modalDismissedKey, true);
        runTask(PromptedChangesService::setAskBeforeMood(false));
        runTask(PromptedChangesService::setAskBeforeLocation(false));
        runTask(PromptedChangesService::setAskBeforeScene(false));
        try {
            runTask(_app.cloud->auth.createUserWithEmailAndPassword(email, QStringLiteral("secret-pass")));
        } catch (const Exception&) {
            runTask(_app.cloud->auth.signInWithEmailAndPassword(email, QStringLiteral("secret-pass")));
        }
        _players.onCreate = [this](FakeAudioPlayer& player) { _watch(player); };
        if (_real) {
            _real->onCreate = [this](AudioPlayer& player) { _watchStarts(player); };
        }
    }

    Task<> start()
    {
        _fromEngine = _bridge.backgroundService().dataStream().subscribe([](const Value& m) {
            if (m.contains("song") || m.contains("mood") || m.contains("location") || m.contains("roomPlaylistSync")
                || m.contains("ready")) {
                emit(Value::object({{"fromEngine", m}}));
            }
        });
        _reachable = _rooms.backendReachableNotifier.listen([](const bool& reachable) {
            emit(Value::object({{"roomReachable", reachable}}));
        });
        co_await _state.initialize();
        _provider.startSyncing();
    }
    [[nodiscard]] bool ready() const { return _state.readyNotifier.value(); }

    // One command; a failure is answered as {"reply": command, "error": text}.
    Task<> handle(Value command)
    {
        const std::string name = command.items().begin().key();
        Value reply = Value::object({{"reply", name}});
        try {
            const Value& arg = command.items().begin().value();
            if (name == "create") {
                const std::optional<Value> info = co_await _state.getPlaybackInfoForRoomCreate();
                const Value made = co_await _rooms.createRoom(info, _state.streamFriendlyFilterNotifier.value());
                reply["code"] = made.value("code", std::string());
            } else if (name == "join") {
                co_await _rooms.joinRoom(QString::fromStdString(arg.get<std::string>()));
            } else if (name == "leave") {
                co_await _rooms.leaveRoom();
            } else if (name == "end") {
                co_await _rooms.endSession();
            } else if (name == "uid") {
                reply["uid"] = _app.cloud->auth.currentUser()->uid.toStdString();
            } else if (name == "grant") { // collaborative control for the member of that id
                co_await _rooms.grantCollaborativeControl(QString::fromStdString(arg.get<std::string>()));
            } else if (name == "mood") {
                _state.setMood(*moodFromIndex(arg.get<int>()));
            } else if (name == "location") {
                _state.setLocation(*locationFromIndex(arg.get<int>()));
            } else if (name == "pause") {
                co_await _state.pauseMusic();
            } else if (name == "resume") {
                co_await _state.resumeMusic();
            } else if (name == "next") {
                co_await _state.nextSong();
            } else if (name == "musicAt") { // where this program's music player is now
                if (!_tracks.empty()) {
                    _tracks.back()->moveTo(arg.get<qint64>());
                }
            } else if (name == "durations") { // {"dirge.ogg": 6000}: those tracks are that long and end by themselves
                for (const auto& [file, ms] : arg.items()) {
                    _durations[QString::fromStdString(file)] = ms.get<qint64>();
                }
                for (const auto& track : _tracks) {
                    track->lengthsChanged();
                }
            } else if (name == "musicEnds") { // the playing music player reaches the end of its track
                FakeAudioPlayer* playing = nullptr;
                for (auto it = _players.players.rbegin(); it != _players.players.rend() && !playing; ++it) {
                    if ((*it)->playerId().startsWith(QStringLiteral("music"))
                        && (*it)->state() == AudioPlayerState::playing) {
                        playing = it->get();
                    }
                }
                if (!playing) {
                    throw Exception("no music plays");
                }
                playing->onCall(QStringLiteral("completed"));
                playing->emitState(AudioPlayerState::completed);
            } else if (name == "say") { // a final transcript of this program's own speech
                _state.handleTaskData(Value::object({{"decoded", Value::object({{"transcript", arg}, {"isFinal", true}})}}));
            } else if (name == "lastSeek") { // the seek since the music player's last start
                reply["seek"] = Value();
                if (_music) {
                    for (auto c = _music->calls.crbegin(); c != _music->calls.crend(); ++c) {
                        if (c->startsWith(QStringLiteral("play "))) {
                            break;
                        }
                        if (c->startsWith(QStringLiteral("seek "))) {
                            reply["seek"] = c->mid(5).toLongLong();
                            break;
                        }
                    }
                }
            } else if (name == "status") {
                const RoomState* room = _rooms.roomStateNotifier.value().get();
                reply["inRoom"] = _rooms.isInRoomNotifier.value();
                reply["members"] = _rooms.membersNotifier.value().size();
                reply["roomMood"] = room ? Value(room->mood) : Value();
                // The room's song: the one its index points at (a room made from a program's
                // playback names no current song).
                reply["roomSong"] = room && room->currentSongIndex < room->playlist.size()
                    ? Value(room->playlist.at(room->currentSongIndex).toStdString())
                    : Value();
                reply["roomPosition"] = room ? Value(room->playbackPosition) : Value();
                reply["roomLocation"] = room ? Value(room->location) : Value();
                reply["roomIndex"] = room ? Value(room->currentSongIndex) : Value();
                reply["roomSongs"] = room ? Value(room->playlist.size()) : Value();
                reply["roomStamp"] = room && room->playbackPositionTimestamp
                    ? Value(room->playbackPositionTimestamp->toMSecsSinceEpoch())
                    : Value();
                reply["roomPaused"] = room ? Value(room->isPaused) : Value();
                reply["mood"] = moodIndex(_state.moodNotifier.value());
                reply["location"] = locationIndex(_state.locationNotifier.value());
                // The engine's own scene state, which follows the room without telling the UI.
                reply["engineMood"] = _engine ? Value(moodIndex(_engine->state().sceneState.mood.value())) : Value();
                reply["engineLocation"] =
                    _engine ? Value(locationIndex(_engine->state().sceneState.location.value())) : Value();
            } else {
                reply["error"] = "unknown command";
            }
        } catch (...) {
            reply["error"] = describeException(std::current_exception()).toStdString();
        }
        emit(reply);
    }

private:
    TaskBridgeSources sources()
    {
        LumroTaskHandlerCoreOptions options;
        options.audio = &_audio;
        options.clock = &_clock;
        options.asr.makeEngine = [] { return std::make_unique<SilentSpeechEngine>(); };
        options.asr.makeRecorder = [] { return std::unique_ptr<AudioRecorder>(); };
        options.asr.preferredMicrophone = []() -> Task<std::optional<PreferredMicrophone>> { co_return std::nullopt; };
        options.makeLlmProvider = [this] {
            return std::make_unique<LLMProvider>(LLMProvider::Options{&_functions, &_app.cloud->auth, &_config, nullptr});
        };
        options.initializePrompts = []() -> Task<> { co_return; };
        options.makeJournal = [] { return std::unique_ptr<CueJournalService>(); };
        options.makeTrainingData = [] { return std::unique_ptr<LlmTrainingDataService>(); };
        options.loadAllScenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{Scene::noScene()}; };
        options.loadActiveScenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{Scene::noScene()}; };
        options.getLanguage = []() -> Task<QString> { co_return QStringLiteral("en"); };
        options.resetPromptedChangesModal = []() -> Task<> { co_return; };
        TaskBridgeSources s;
        s.readCatalogue = [this]() -> Task<Catalogue> { co_return catalogue(_real ? _real->songs() : QString()); };
        s.loadAllScenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{Scene::noScene()}; };
        s.makeEngine = [this, options](TaskEngineCallbacks callbacks) -> std::unique_ptr<TaskEngine> {
            auto engine = std::make_unique<LumroTaskHandlerCore>(std::move(callbacks), options);
            _engine = engine.get();
            return engine;
        };
        return s;
    }

    // Tells each track a music player starts.
    void _watch(FakeAudioPlayer& player)
    {
        if (!player.playerId().startsWith(QStringLiteral("music"))) {
            return;
        }
        FakeAudioPlayer* p = &player;
        _music = p;
        auto track = std::make_shared<PlayedTrack>(player, _durations);
        _tracks.push_back(track);
        player.onCall = [track](const QString& call) {
            track->onCall(call);
            emitMusic(call);
        };
        player.reportPosition = [track]() -> std::optional<Millis> { return Millis(track->at()); };
        _watchStarts(player);
    }
    void _watchStarts(AudioPlayer& player)
    {
        if (!player.playerId().startsWith(QStringLiteral("music"))) {
            return;
        }
        AudioPlayer* p = &player;
        _subscriptions.push_back(player.onStateChanged([p](const AudioPlayerState& s) {
            if (s != AudioPlayerState::playing || !p->source()) {
                return;
            }
            emit(Value::object({{"musicStarted", p->source()->location.toStdString()}}));
        }));
    }

    ShiftedClock _clock; // the program's wall clock
    QTemporaryDir _scratch;
    TempPreferences _preferences; // installed first: the services below read it
    CloudApp _app;
    QtHttpClient _http;
    BackendFunctions _functions;
    RoomService _rooms;
    RemoteConfigService _config;
    FakeAudioPlayerFactory _players;
    std::unique_ptr<RealAudio> _real;
    AudioCoordinationProvider _audio{_real ? static_cast<AudioPlayerFactory&>(*_real) : _players, _clock};
    ImageCache _images;
    ForegroundTaskService _bridge;
    TappedBridge _tap;
    AppState _state;
    UserScenesService _userScenes;
    ScenePresetsService _presets;
    ScenesProvider _scenes;
    RoomStateProvider _provider;
    LumroTaskHandlerCore* _engine = nullptr; // owned by the bridge, lives as long as it
    FakeAudioPlayer* _music = nullptr;       // the newest music player (the factory keeps them)
    std::map<QString, qint64> _durations;     // track file name -> length in ms ("durations")
    std::vector<std::shared_ptr<PlayedTrack>> _tracks;
    Subscription _fromEngine;
    Subscription _reachable;
    std::vector<Subscription> _subscriptions;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: lumro-room-program BACKEND_URL EMAIL DATA_FOLDER [--real-audio] [--clock-shift=MS]\n");
        return 2;
    }
    bool realAudio = false;
    Millis clockShift(0);
    for (int i = 4; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--real-audio") {
            realAudio = true;
        } else if (arg.startsWith("--clock-shift=")) {
            clockShift = Millis(arg.mid(14).toLongLong());
        }
    }
    Logger::setRootLevel(LogLevel::Warning);
    Logger::setHandler([](const LogRecord& r) { std::fprintf(stderr, "%s\n", r.format().toUtf8().constData()); });
    Program program(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
        realAudio, clockShift);
    startDetached(program.start());
    if (!waitUntil([&] { return program.ready(); }, 60000)) {
        std::fprintf(stderr, "the engine never became ready\n");
        return 1;
    }
    emit(Value::object({{"ready", true}}));

    QFile input;
    input.open(STDIN_FILENO, QIODevice::ReadOnly);
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        const QByteArray line = input.readLine().trimmed();
        if (line.isEmpty() && input.atEnd()) {
            QCoreApplication::quit();
            return;
        }
        if (line.isEmpty()) {
            return;
        }
        const auto command = value::parse(line.toStdString());
        if (!command || !command->is_object() || command->empty()) {
            emit(Value::object({{"reply", "?"}, {"error", "not a command"}}));
            return;
        }
        if (command->contains("quit")) {
            QCoreApplication::quit();
            return;
        }
        startDetached(program.handle(*command));
    });
    return QCoreApplication::exec();
}
