/*
 * Brings up one engine from supplied or default hooks, joins its parts through the shared _state,
 * and turns their events into messages for the screens. initialize runs first: it builds the
 * services and the speech front end, reads the playlist data, attaches the listeners and loads the
 * first playlist before it reports ready. After that, decoded speech flows through _onDecoded to
 * the screens and on to the classifier, while incoming messages go through the dispatcher, which
 * calls back into the command methods near the end. Work that outlives a call holds a guard from
 * _alive, so that it can stop once dispose or the destructor has ended the token.
 */
#include "app/services/lumro_task_handler_core.h"

#include "app/models/scene_json.h"
#include "app/platform/stack_trace.h"
#include "app/services/asr_language_service.h"
#include "app/services/context_change_handler.h"
#include "app/services/cue_journal_service.h"
#include "app/services/llm_training_data_service.h"
#include "app/services/prompted_changes_service.h"
#include "app/services/remote_config_service.h"
#include "app/services/scene_loader.h"
#include "app/services/task_protocol.h"
#include "app/services/transcript_filter.h"

namespace lumro {
namespace {

using Type = PlaybackIntentType;
using Source = PlaybackIntentSource;

const QString kNoPlaylistData = QStringLiteral("No playlist data available");

// {key: v}; built outside coroutines, whose frames g++ 12 gets wrong for initialiser lists.
Value single(EngineMessage key, Value v)
{
    Value out = Value::object();
    out[engineMessageKey(key)] = std::move(v);
    return out;
}

// The result is a reference and the engine takes no ownership, so an audio object passed in the
// options must outlive the engine.
AudioCoordinationProvider& audioOf(const LumroTaskHandlerCoreOptions& options)
{
    return options.audio ? *options.audio : AudioCoordinationProvider::instance();
}

// As with audioOf, a supplied clock stays the caller's and must outlive the engine. It drives the
// start-up stopwatch and the post-init pause, so a substitute clock controls both.
Clock& clockOf(const LumroTaskHandlerCoreOptions& options)
{
    return options.clock ? *options.clock : Clock::system();
}

// Both inner keys are present in every message. With no image, path and credit are both null; with
// an uncredited image, only credit is null.
Value imageMessage(const ImageRef& image)
{
    Value picture = Value::object();
    picture[task_keys::kPath] = image ? Value(image->imagePath.toStdString()) : Value();
    const std::optional<QString> credit = image ? image->credit() : std::nullopt;
    picture[task_keys::kCredit] = credit ? Value(credit->toStdString()) : Value();
    return single(EngineMessage::image, std::move(picture));
}

// Turns the triggers into a list in their given order, each entry carrying a type, an index and
// the utterance or null. An empty history gives an empty list, not null, so the screens can tell
// that it was cleared.
Value historyMessage(const std::vector<Trigger>& history)
{
    Value list = Value::array();
    for (const Trigger& t : history) {
        Value entry = Value::object();
        if (const auto mood = t.value.left()) {
            entry[task_keys::kType] = task_keys::kHistoryMood;
            entry[task_keys::kValue] = moodIndex(*mood);
        } else {
            entry[task_keys::kType] = task_keys::kHistoryLocation;
            // The value is not a mood here, so it should be a location; if that side is empty too,
            // the index falls back to 0 rather than dereferencing nothing.
            entry[task_keys::kValue] = t.value.right() ? locationIndex(*t.value.right()) : 0;
        }
        entry[task_keys::kUtterance] = t.utterance ? Value(t.utterance->toStdString()) : Value();
        list.push_back(std::move(entry));
    }
    return single(EngineMessage::history, std::move(list));
}

// Reads a required list: an absent key or a value that is not an array throws, while an empty
// array is accepted and gives an empty vector. An exception from one entry's fromJson also leaves
// the function, so the caller gets the whole list or none of it.
template <class T>
std::vector<T> readList(const Value& data, const char* key)
{
    const Value* list = value::find(data, key);
    if (!list || !list->is_array()) {
        throw TypeError(std::string("playlistData: \"") + key + "\" is not a list");
    }
    std::vector<T> out;
    out.reserve(list->size());
    for (const Value& entry : *list) {
        out.push_back(T::fromJson(entry));
    }
    return out;
}

// Takes a pointer so that callers can pass the name of an absent track as nullptr and still log a
// readable line.
QString displayOrNull(const QString* name)
{
    return name ? *name : QStringLiteral("null");
}

} // namespace

// Members are built in the header's declaration order, so _options is ready before the provider,
// the state and the clock users that read it. makeLlmProvider is tested right here because its
// result is needed before the body runs. The lambda given to _inference looks up loadActiveScenes
// only when called, so it sees the default that the body fills in below. Reordering the fields in
// the header can break this chain.
LumroTaskHandlerCore::LumroTaskHandlerCore(TaskEngineCallbacks callbacks, LumroTaskHandlerCoreOptions options)
    : _callbacks(std::move(callbacks)), _options(std::move(options)),
      _llmProvider(_options.makeLlmProvider ? _options.makeLlmProvider() : std::make_unique<LLMProvider>()),
      _state(audioOf(_options), clockOf(_options)), _playback(_state), _roomSync(_state, _playback),
      _wrongSceneIndicator(clockOf(_options)), _journal(_state, *_llmProvider),
      _inference(_state, *_llmProvider, _journal, _wrongSceneIndicator,
          EngineInference::Options{[this] { return _options.loadActiveScenes(); }}),
      _dispatcher(_state, *this, _state.scenes)
{
    // The parts built above hold _state, not _callbacks, so these hooks are copied there for them.
    // getData and updateNotification stay in _callbacks, where this class calls them itself.
    _state.sendToUi = _callbacks.sendToUi;
    _state.configureAudioSession = _callbacks.configureAudioSession;
    _state.hasSpeakerTypeChanged = _callbacks.hasSpeakerTypeChanged;
    // From here to the end of the body every empty hook gets its default, so later code can call
    // them without testing. A hook set by the caller is kept as it is.
    if (!_options.initializePrompts) {
        _options.initializePrompts = [] { return RemoteConfigService::instance().initialize(); };
    }
    if (!_options.makeJournal) {
        _options.makeJournal = [] { return std::make_unique<CueJournalService>(); };
    }
    if (!_options.makeTrainingData) {
        _options.makeTrainingData = [] { return std::make_unique<LlmTrainingDataService>(); };
    }
    if (!_options.loadAllScenes) {
        _options.loadAllScenes = [] { return lumro::loadAllScenes(); };
    }
    if (!_options.loadActiveScenes) {
        _options.loadActiveScenes = [] { return lumro::loadActiveScenes(); };
    }
    if (!_options.getLanguage) {
        _options.getLanguage = [] { return AsrLanguageService::getLanguage(); };
    }
    if (!_options.resetPromptedChangesModal) {
        _options.resetPromptedChangesModal = [] { return PromptedChangesService::setPromptedChangesModalDismissed(); };
    }
}

// Repeats the synchronous part of dispose for an engine that is destroyed without it, since a
// destructor cannot await. After a dispose it runs over the same parts again, so their dispose
// calls must tolerate a second one; _asrProvider is already null then and is skipped.
LumroTaskHandlerCore::~LumroTaskHandlerCore()
{
    // Ended first, so that a coroutine or callback holding a guard finds it dead before the parts
    // below are torn down.
    _alive.end();
    _dispatcher.dispose();
    _inference.dispose();
    _roomSync.dispose();
    _playback.dispose();
    _listeners.clear();
    if (_asrProvider) {
        _asrProvider->dispose();
    }
}

TaskEngineFactory LumroTaskHandlerCore::factory(LumroTaskHandlerCoreOptions options)
{
    // The options are captured by value, so each engine starts from its own copy and the defaults
    // filled in by one do not reach the next. The audio and clock pointers inside are still shared
    // by all of them.
    return [options](TaskEngineCallbacks callbacks) -> std::unique_ptr<TaskEngine> {
        return std::make_unique<LumroTaskHandlerCore>(std::move(callbacks), options);
    };
}

// Failures are handled in two ways. Those of the prompts, the journal, the training data and the
// microphone stream are logged and start-up goes on. A playlist data failure leaves through the
// returned task, while one in the last block becomes a "ready" false message.
Task<> LumroTaskHandlerCore::initialize()
{
    // Taken before the first await, because the engine may be disposed or destroyed while this
    // coroutine is suspended. The guard lives in the coroutine's frame, so it can be tested even
    // when the engine's own fields are gone.
    auto alive = _alive.guard();
    const auto gone = [&alive] { return !alive; };

    _logger.info(QStringLiteral("Initializing LumroTaskHandlerCore"));
    co_await _options.resetPromptedChangesModal();
    if (gone()) {
        co_return;
    }

    try {
        // The app's entry point initialised the cloud app; the engine only uses it.
        _logger.info(QStringLiteral("Firebase initialized"));
        co_await _options.initializePrompts();
        if (gone()) {
            co_return;
        }
        _logger.info(QStringLiteral("Remote Config initialized"));
    } catch (...) {
        _logger.severe(QStringLiteral("Failed to initialize Firebase/Remote Config: ") + failureText());
    }

    // The two services are built in separate blocks so that one failing does not cost the other. A
    // failed one stays null, and the handler below is then given that null.
    try {
        _cueJournalService = _options.makeJournal();
    } catch (...) {
        _logger.severe(QStringLiteral("Failed to initialize CueJournalService: ") + failureText());
    }
    try {
        _trainingDataService = _options.makeTrainingData();
    } catch (...) {
        _logger.severe(QStringLiteral("Failed to initialize LlmTrainingDataService: ") + failureText());
    }
    // The handler gets plain pointers; the engine keeps ownership of both services. Its history
    // messages leave through the same _send as everything else.
    _contextChangeHandler = std::make_unique<ContextChangeHandler>(_cueJournalService.get(), _trainingDataService.get(),
        [this](const Value& eventMaps) { _send(ContextChangeHandler::historyMessage(eventMaps)); });
    // The journal was built in the constructor, before a handler existed, so it is connected here.
    _journal.handler = _contextChangeHandler.get();

    _asrProvider = ASRProvider::create(_options.asr);

    // Started after the prompts and services, so the time logged at the end leaves those steps
    // out.
    const Stopwatch took(_state.clock);

    co_await _state.audio.initialize();
    if (gone()) {
        co_return;
    }
    co_await _state.configureAudioSessionSafe();
    if (gone()) {
        co_return;
    }
    _logger.info(QStringLiteral("Audio session configured"));

    try {
        _asrProvider->initialize();
    } catch (...) {
        _logger.severe(QStringLiteral("Error initializing ASR mic stream: ") + failureText());
    }

    {
        // Neither ready nor failed means still loading. This goes out before the background task
        // starts, so it cannot overwrite that task's own result.
        Value status = Value::object();
        status[engineMessageKey(EngineMessage::asrReady)] = false;
        status[engineMessageKey(EngineMessage::asrFailed)] = false;
        _send(std::move(status));
    }

    const QString language = co_await _options.getLanguage();
    if (gone()) {
        co_return;
    }
    // Detached so that music and scenes need not wait for the speech engine. The outcome arrives
    // later as its own asrReady or asrFailed message, possibly after "ready".
    startDetached(_initializeSherpaInBackground(language));

    _listeners.push_back(_asrProvider->processing().subscribe([this](const bool& v) {
        _send(single(EngineMessage::asrProcessing, v));
    }));
    // The classifier's location, mood and scene results, its wrong-scene indicators and its
    // training records.
    _inference.subscribe();
    _logger.info(QStringLiteral("ASR configuration complete"));

    // Must finish before the listeners and the initial playlist below, because both go through the
    // playlist state that it creates.
    co_await _readPlaylistData();
    if (gone()) {
        co_return;
    }

    // Both start volumes are set before _registerListeners, so the volume listeners attached there
    // are not yet present for these two changes.
    co_await _state.audio.setMusicVolume(kStartMusicVolume);
    if (gone()) {
        co_return;
    }
    co_await _state.audio.setAmbianceVolume(kStartAmbianceVolume);
    if (gone()) {
        co_return;
    }
    // Comes before the mood and location are set below, so that a notification from either one
    // reaches the screens.
    _registerListeners();

    try {
        co_await _state.sceneState.setMood(GameMood::Casual);
        co_await _state.sceneState.setLocation(GameLocation::Unspecified);
        // Attached before the first playlist is loaded, so that its picture can be reported. While
        // in a room, this listener sends nothing.
        _listeners.push_back(_state.playlists().currentImageNotifier.listen([this](const ImageRef& image) {
            if (!_state.inRoom) {
                _send(imageMessage(image));
            }
        }));
        PlaybackIntent initial =
            _state.taskPlaybackIntent(QStringLiteral("initialPlaylist"), Source::system, Type::setPlaylist);
        co_await _playback.handlePlaybackIntent(std::move(initial));
        if (gone()) {
            co_return;
        }
        const SongRef song = _state.currentSong();
        const AmbianceRef loop = _state.currentAmbiance();
        _logger.info(QStringLiteral("Playlist loaded: %1 songs, currentSong=%2, currentAmbiance=%3")
                         .arg(_state.playlists().musicPlaylist().size())
                         .arg(displayOrNull(song ? &song->displayName : nullptr),
                             displayOrNull(loop ? &loop->displayName : nullptr)));
        // Only now: the first load above must not start playback by itself.
        _playback.listenToCurrentTracks();
        _playback.listenToSceneState();
        _logger.info(QStringLiteral("Initialization complete, took %1ms").arg(took.elapsed().count()));
        // Sent before the post-init work starts, which gives the screens the chance to answer with
        // their own volumes before that work looks at them.
        _send(single(EngineMessage::ready, true));
        startDetached(_postInitSetup());
    } catch (...) {
        _reportStartFailure();
    }
}

// Accepts the data as an object or as JSON text holding one, and throws on null, unparsable text
// or any other type. Scenes come from the data if it has a non-empty list, otherwise from those
// already in the state, otherwise from loadAllScenes. For example, "scenes": [] with an empty
// state leads to the loader.
Task<> LumroTaskHandlerCore::_readPlaylistData()
{
    auto alive = _alive.guard();
    // Copied into the coroutine's frame so that the callable survives the await even if the
    // engine, and _callbacks with it, goes away meanwhile. Without a callback, data stays null and
    // ends in the exception below.
    const std::function<Task<Value>(QString)> getData = _callbacks.getData;
    Value data;
    if (getData) {
        data = co_await getData(QStringLiteral("playlistData"));
    }
    if (!alive) {
        co_return;
    }
    if (data.is_null()) {
        _logger.severe(kNoPlaylistData);
        throw Exception(kNoPlaylistData);
    }
    if (data.is_string()) {
        std::optional<Value> parsed = value::parse(data.get_ref<const std::string&>());
        if (!parsed) {
            throw PlainError(QStringLiteral("FormatException: playlistData is not JSON"));
        }
        data = std::move(*parsed);
    }
    if (!data.is_object()) {
        throw TypeError("playlistData is not a JSON object");
    }

    if (const Value* scenes = value::find(data, "scenes"); scenes && scenes->is_array() && !scenes->empty()) {
        // Filled separately and moved in at the end, so an entry that throws leaves the scenes in
        // the state untouched.
        std::vector<Scene> read;
        for (const Value& entry : *scenes) {
            read.push_back(sceneFromJson(entry));
        }
        _state.scenes = std::move(read);
    }
    if (_state.scenes.empty()) {
        // The result is held locally until the guard has been tested, because writing straight to
        // _state could touch an engine that no longer exists.
        std::vector<Scene> loaded = co_await _options.loadAllScenes();
        if (!alive) {
            co_return;
        }
        _state.scenes = std::move(loaded);
    }
    // All three lists are required, though each may be empty. They are read before the playlist
    // state is built, so one bad list prevents a half-filled state.
    std::vector<Song> songs = readList<Song>(data, "songs");
    std::vector<Ambiance> loops = readList<Ambiance>(data, "ambiance");
    std::vector<LumroImage> images = readList<LumroImage>(data, "images");
    _state.playlistState = std::make_unique<PlaylistStateProvider>(std::move(songs), std::move(loops), std::move(images));
}

void LumroTaskHandlerCore::_registerListeners()
{
    // Kept apart from _listeners because dispose cancels it by name.
    _decodedSubscription = _asrProvider->decoded().subscribe([this](const DecodedTranscript& d) { _onDecoded(d); });
    _listeners.push_back(_asrProvider->listeningNotifier().listen([this](bool listening) {
        // A failure to send is caught here and logged, so that it does not travel back into the
        // notifier that called the listener.
        try {
            _logger.info(QStringLiteral("ASRProvider listening state change %1")
                             .arg(listening ? QStringLiteral("true") : QStringLiteral("false")));
            _send(single(EngineMessage::isListening, listening));
        } catch (...) {
            _logger.severe(failureText());
        }
    }));
    _listeners.push_back(_state.sceneState.location.listen([this](GameLocation location) {
        // Changes made while a room sync is being applied are not sent from here; the mood
        // listener has the same test. The history listener has none, so its messages go out in
        // either case.
        if (!_state.isApplyingRoomSync) {
            _send(single(EngineMessage::location, locationIndex(location)));
        }
    }));
    _listeners.push_back(_state.sceneState.mood.listen([this](GameMood mood) {
        if (!_state.isApplyingRoomSync) {
            _send(single(EngineMessage::mood, moodIndex(mood)));
        }
    }));
    _listeners.push_back(_state.sceneState.history.listen([this](const std::vector<Trigger>& history) {
        try {
            _send(historyMessage(history));
        } catch (...) {
            _logger.severe(failureText());
        }
    }));
    _logger.info(QStringLiteral("Added history listener"));
    _playback.listenToMusicPlayerState();
    // The audio object can be the process-wide one and outlive this engine. These lambdas capture
    // this, so the subscriptions must be dropped before the engine goes, which clearing _listeners
    // does.
    _listeners.push_back(_state.audio.ambianceVolumeNotifier.listen([this](double v) {
        _send(single(EngineMessage::ambianceVolume, v));
    }));
    _listeners.push_back(_state.audio.musicVolumeNotifier.listen([this](double v) {
        _send(single(EngineMessage::musicVolume, v));
    }));
}

// Tries up to kAsrInitAttempts times with no pause between, and stops at the first success. If
// attempts 1 and 2 throw and 3 succeeds, the log has two warnings and the screens get asrReady; if
// all three throw, they get a single asrFailed.
Task<> LumroTaskHandlerCore::_initializeSherpaInBackground(QString language)
{
    auto alive = _alive.guard();
    for (int attempt = 1; attempt <= kAsrInitAttempts; ++attempt) {
        try {
            // The local pointer keeps the provider alive across the await, since dispose empties
            // the member. A retry can read the member again because the catch block returns first
            // if the engine has ended.
            std::shared_ptr<ASRProvider> asr = _asrProvider;
            // Holds its own copy of the guard, because the provider may still report progress
            // after the engine has ended.
            SpeechEngine::ProgressCallback progress = [this, alive](double p) {
                if (alive) {
                    _send(single(EngineMessage::asrProgress, p));
                }
            };
            co_await asr->initializeSherpa(language, std::move(progress));
            if (!alive) {
                co_return;
            }
            _logger.info(QStringLiteral("On-device ASR background init complete"));
            _send(single(EngineMessage::asrReady, true));
            co_return;
        } catch (...) {
            // Tested before anything else in the handler, since even the logger belongs to the
            // engine.
            if (!alive) {
                co_return;
            }
            _logger.warning(
                QStringLiteral("ASR init attempt %1/%2 failed: %3").arg(attempt).arg(kAsrInitAttempts).arg(failureText()));
        }
    }
    _logger.severe(QStringLiteral("All ASR init attempts failed"));
    _send(single(EngineMessage::asrFailed, true));
}

// Runs detached after "ready": starts the first play or only describes it, restores the start
// volumes where they still hold, then after a pause configures the audio session and checks the
// speaker again.
Task<> LumroTaskHandlerCore::_postInitSetup()
{
    auto alive = _alive.guard();
    try {
        // Awaited before usingBluetoothSpeaker is read, as that flag alone chooses between playing
        // now and only telling the screens what is current.
        co_await _state.hasSpeakerTypeChangedSafe();
        if (!alive) {
            co_return;
        }
        if (!_state.usingBluetoothSpeaker) {
            _logger.info(QStringLiteral("Playing initial...(usingBluetoothSpeaker false)"));
            Value metadata = Value::object();
            metadata[playback_metadata::kEmitBeforePlay] = true;
            PlaybackIntent play = _state.taskPlaybackIntent(QStringLiteral("postInitInitialPlay"), Source::system,
                Type::play, PlaybackDirection::forward, std::move(metadata));
            co_await _playback.handlePlaybackIntent(std::move(play));
        } else {
            _logger.info(QStringLiteral(
                "Skipping initial play (web or bluetooth) - sending current song/ambiance for first-play UI"));
            const SongRef song = co_await _playback.currentSongForPlayback(true);
            if (!alive) {
                co_return;
            }
            if (song) {
                _playback.playbackCoordinator().emitSongMetadata(*song, _state.currentAmbiancePath());
            } else if (const auto loopPath = _state.currentAmbiancePath()) {
                // With an ambiance but no song there is no song metadata to emit, so the message
                // is built by hand with the song fields null. With neither of them, nothing is
                // sent.
                Value m = Value::object();
                m[engineMessageKey(EngineMessage::song)] = Value();
                m[task_keys::kSongPath] = Value();
                m[task_keys::kAmbiancePath] = loopPath->toStdString();
                m[task_keys::kIsStreamFriendly] = false;
                _send(std::move(m));
            }
        }
        // Serves both branches, since each may have been suspended while the engine was ended.
        if (!alive) {
            co_return;
        }
        // The volumes again, unless the screens answered "ready" with their own: the user's win.
        if (_state.audio.musicVolumeNotifier.value() == kStartMusicVolume) {
            co_await _state.audio.setMusicVolume(kStartMusicVolume);
        }
        if (!alive) {
            co_return;
        }
        // Each volume is judged by itself. If the user chose 0.6 for music and ambiance is still
        // 0.45, the music is left alone and only the ambiance is set again.
        if (_state.audio.ambianceVolumeNotifier.value() == kStartAmbianceVolume) {
            co_await _state.audio.setAmbianceVolume(kStartAmbianceVolume);
        }
        if (!alive) {
            co_return;
        }
        co_await delay(kPostInitPause, _state.clock);
        if (!alive) {
            co_return;
        }
        co_await _state.configureAudioSessionSafe();
        if (!alive) {
            co_return;
        }
        co_await _state.hasSpeakerTypeChangedSafe();
        if (!alive) {
            co_return;
        }
        _logger.info(QStringLiteral("Post-init complete"));
    } catch (...) {
        // The report below uses the logger and the state, so an ended engine has to leave quietly
        // here. Otherwise the "ready" false it sends can follow a "ready" true already delivered.
        if (!alive) {
            co_return;
        }
        _reportStartFailure();
    }
}

void LumroTaskHandlerCore::_reportStartFailure()
{
    const QString error = failureText();
    _logger.severe(error);
    _logger.severe(currentStackTrace());
    // The flag and the error text travel in one message, so the screens never see the failure
    // without its reason.
    Value failed = single(EngineMessage::ready, false);
    failed[task_keys::kError] = error.toStdString();
    _send(std::move(failed));
}

// Sends each cleaned transcript to the screens, partial or final. Only a final one goes further:
// it feeds the wrong-scene indicator and, outside a room, the classifier. Exceptions stop here, so
// they do not reach the decoder's stream.
void LumroTaskHandlerCore::_onDecoded(const DecodedTranscript& decoded)
{
    try {
        const QString cleaned = TranscriptFilter::removeNonSpeech(decoded.transcript);
        // Nothing is left to show, but the screens must still be told that processing has ended,
        // or their indicator would stay on.
        if (cleaned.isEmpty()) {
            _send(single(EngineMessage::asrProcessing, false));
            return;
        }
        Value payload = Value::object();
        payload[task_keys::kTranscript] = cleaned.toStdString();
        payload[task_keys::kIsFinal] = decoded.isFinal;
        payload[task_keys::kSpeechEndedAt] = LocalDateTime::fromDateTime(decoded.speechEndedAt).toIso8601().toStdString();
        Value message = single(EngineMessage::decoded, std::move(payload));
        // Put in the same message as the text, so the two changes arrive together.
        message[engineMessageKey(EngineMessage::asrProcessing)] = false;
        _send(std::move(message));
        if (decoded.isFinal) {
            addTranscription(cleaned);
            if (!_state.inRoom) {
                // The coroutine takes the text by value, because this function returns, and its
                // local string dies, while the scenes are still loading.
                startDetached(_classifyFinal(cleaned));
            }
        }
    } catch (...) {
        _logger.severe(failureText());
        _logger.severe(currentStackTrace());
    }
}

Task<> LumroTaskHandlerCore::_classifyFinal(QString text)
{
    auto alive = _alive.guard();
    try {
        std::vector<Scene> active = co_await loadActiveScenes();
        if (!alive) {
            co_return;
        }
        // Location, mood and scene are read after the scenes have loaded, so the classifier gets
        // the situation of this moment, not that of when the words were decoded.
        classify(std::move(text), _state.sceneState.location.value(), _state.sceneState.mood.value(), _state.currentScene,
            std::move(active));
    } catch (...) {
        _logger.severe(failureText());
        _logger.severe(currentStackTrace());
    }
}

Task<> LumroTaskHandlerCore::onReceiveData(Value message)
{
    // Messages that arrive once dispose has begun are dropped, since the dispatcher and the parts
    // behind it are already shut down.
    if (_disposed) {
        co_return;
    }
    co_await _dispatcher.onReceiveData(std::move(message));
}

// Stops everything synchronous first and only then awaits. A second call returns at once and does
// not wait for the first to finish.
Task<> LumroTaskHandlerCore::dispose()
{
    if (_disposed) {
        co_return;
    }
    _disposed = true;
    // Nothing of this engine runs after this step: later resumptions return, timers and
    // listeners (the shared audio object's too) are gone.
    _alive.end();
    _dispatcher.dispose();
    _inference.dispose(); // the wrong-scene and training subscriptions, the pending timers
    _roomSync.dispose();
    _playback.dispose();
    _listeners.clear();
    // Null if its factory failed or if initialize never got that far.
    if (_cueJournalService) {
        _cueJournalService->dispose();
    }
    _decodedSubscription.cancel();
    // Before the waits below, so that a new engine can take the slot as soon as this one
    // is told to go.
    if (const std::shared_ptr<ASRProvider> asr = std::exchange(_asrProvider, nullptr)) {
        // The exchange has already emptied the member, so later speech commands find no provider
        // and the destructor does not dispose it again. Coroutines holding their own pointer keep
        // the object itself alive.
        asr->dispose();
    }
    // From here on members are used after an await with no guard, so the engine must not be
    // destroyed until this task has completed.
    co_await _state.sceneState.dispose();
    // Still null when the engine is disposed before the playlist data was read.
    if (_state.playlistState) {
        co_await _state.playlistState->dispose();
    }
    _llmProvider->dispose();
}

// The speech front end.

Task<> LumroTaskHandlerCore::listen()
{
    // The provider exists only between its creation in initialize and dispose. Outside that span
    // the listening, feeding and reset commands do nothing.
    if (_asrProvider) {
        _asrProvider->listen();
    }
    co_return;
}

Task<> LumroTaskHandlerCore::stopListening()
{
    if (_asrProvider) {
        _asrProvider->stopListening();
    }
    co_return;
}

void LumroTaskHandlerCore::feedAudioFromExternal(const QByteArray& pcm16)
{
    if (_asrProvider) {
        _asrProvider->feedAudioFromExternal(pcm16);
    }
}

Task<> LumroTaskHandlerCore::resetMicrophone()
{
    // The local pointer keeps the provider alive until its reset has finished, even if dispose
    // lets go of the member meanwhile.
    if (std::shared_ptr<ASRProvider> asr = _asrProvider) {
        co_await asr->reset();
    }
}

// Returns the device labels in the provider's order, or an empty list when there is no provider.
Task<QStringList> LumroTaskHandlerCore::listMicrophones()
{
    QStringList labels;
    if (std::shared_ptr<ASRProvider> asr = _asrProvider) {
        for (const InputDevice& device : co_await asr->listMicrophones()) {
            labels << device.label;
        }
    }
    co_return labels;
}

// Unlike the background load, this makes one attempt, passes no progress callback and sends no
// asrReady or asrFailed; success or failure reaches the caller through the task. That is why an
// absent provider throws here instead of being ignored.
Task<> LumroTaskHandlerCore::initializeSherpa(QString language)
{
    std::shared_ptr<ASRProvider> asr = _asrProvider;
    if (!asr) {
        throw Exception("The speech front end is not there");
    }
    co_await asr->initializeSherpa(std::move(language));
}

bool LumroTaskHandlerCore::isListening() const
{
    return _asrProvider && _asrProvider->listeningNotifier().value();
}

// The classifier.

void LumroTaskHandlerCore::classify(QString utterance, GameLocation location, GameMood mood, Scene scene,
    std::vector<Scene> activeScenes)
{
    // Detached, so the caller does not wait for the classifier. The results come back through the
    // subscriptions that _inference made during initialize.
    startDetached(_llmProvider->update(std::move(utterance), location, mood, std::move(scene), std::move(activeScenes)));
}

void LumroTaskHandlerCore::clearPromptQueue()
{
    _llmProvider->clearPromptQueue();
}

Task<std::vector<Scene>> LumroTaskHandlerCore::loadActiveScenes()
{
    // Copied for the same reason as getData: the call must survive the engine's options while it
    // is suspended.
    const std::function<Task<std::vector<Scene>>()> load = _options.loadActiveScenes;
    co_return co_await load();
}

// Wrong-scene indicators and pending changes.

void LumroTaskHandlerCore::addTranscription(const QString& text)
{
    _wrongSceneIndicator.addTranscription(text);
}

bool LumroTaskHandlerCore::addManualOutOfSceneIndicator(const QString& name)
{
    return _wrongSceneIndicator.addManualOutOfSceneIndicator(name);
}

void LumroTaskHandlerCore::clearWrongSceneIndicators()
{
    _wrongSceneIndicator.clearIndicators();
}

void LumroTaskHandlerCore::startWrongSceneEvaluation()
{
    startDetached(_inference.runWrongSceneEvaluation());
}

Task<> LumroTaskHandlerCore::maybeShowPromptedChangesModal(ContextEntityType kind)
{
    auto alive = _alive.guard();
    // Picks the timestamp for the given kind; anything other than mood or location falls to the
    // scene's. It is a reference into _inference, so it is valid only while the engine lives.
    std::optional<Micros>& lastChangeAt = kind == ContextEntityType::mood ? _inference.lastLlmMoodChangeAt
        : kind == ContextEntityType::location                             ? _inference.lastLlmLocationChangeAt
                                                                          : _inference.lastLlmSceneChangeAt;
    const std::optional<Micros> last = lastChangeAt;
    co_await _inference.maybeShowPromptedChangesModal(last);
    if (alive) {
        // Cleared after the modal step, and only for this kind: a call for mood leaves the
        // location and scene timestamps as they were.
        lastChangeAt.reset();
    }
}

void LumroTaskHandlerCore::onManualMoodChange(const QString& moodName)
{
    _inference.onManualMoodChange(moodName);
}

void LumroTaskHandlerCore::onManualLocationChange(const QString& locationDisplayName)
{
    _inference.onManualLocationChange(locationDisplayName);
}

std::set<ContextEntityType> LumroTaskHandlerCore::pendingKinds() const
{
    std::set<ContextEntityType> kinds;
    if (_inference.pendingMood()) {
        kinds.insert(ContextEntityType::mood);
    }
    if (_inference.pendingLocation()) {
        kinds.insert(ContextEntityType::location);
    }
    if (_inference.pendingScene()) {
        kinds.insert(ContextEntityType::scene);
    }
    return kinds;
}

Task<> LumroTaskHandlerCore::applyPendingChangeSelection(std::set<ContextEntityType> kinds)
{
    // Turns the set into one flag per kind. The set {mood, scene} gives mood true, location false
    // and scene true; an empty set gives three false flags.
    _inference.applyPendingChangeSelection(PendingKinds{.mood = kinds.contains(ContextEntityType::mood),
        .location = kinds.contains(ContextEntityType::location),
        .scene = kinds.contains(ContextEntityType::scene)});
    co_return;
}

void LumroTaskHandlerCore::dismissAllPendingChanges()
{
    _inference.dismissPendingChange();
}

// Playback and room synchronisation.

Task<> LumroTaskHandlerCore::handlePlaybackIntent(PlaybackIntent intent)
{
    co_await _playback.handlePlaybackIntent(std::move(intent));
}

Task<> LumroTaskHandlerCore::handleSetPlaylistIntent(PlaybackIntent intent, std::optional<Value> command)
{
    co_await _playback.handleSetPlaylistIntent(std::move(intent), std::move(command));
}

Task<> LumroTaskHandlerCore::handleStreamFriendlyFilterIntent(PlaybackIntent intent)
{
    co_await _playback.handleStreamFriendlyFilterIntent(std::move(intent));
}

Task<> LumroTaskHandlerCore::handleRoomSnapshotPlaybackIntent(PlaybackIntent intent, Value message)
{
    // The one playback command here that goes to _roomSync rather than _playback, because it needs
    // the room's message along with the intent.
    co_await _roomSync.handleRoomSnapshotPlaybackIntent(std::move(intent), std::move(message));
}

Task<> LumroTaskHandlerCore::updateNotification(QString text, QString title)
{
    // Copied so that the callable outlives the wait. Without a callback the call completes and
    // does nothing.
    const std::function<Task<>(QString, QString)> notify = _callbacks.updateNotification;
    if (notify) {
        co_await notify(std::move(text), std::move(title));
    }
}

} // namespace lumro
