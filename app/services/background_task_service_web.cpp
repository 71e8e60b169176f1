/*
 * Runs the task handler inside this program and carries messages to and from it. send puts a
 * message on a stream, deliver takes it off and gives it to the handler, or queues it until start
 * has finished. start reads the catalogue and scenes, stores them, initializes a handler and then
 * replays the queue. stop lets messages already sent reach the running handler before disposing
 * it. init must run before send, since the stream serves only existing subscribers.
 */
#include "app/services/background_task_service_web.h"

#include <algorithm>

#include "app/platform/preferences.h"
#include "app/services/lumro_task_handler_web.h"
#include "app/services/scene_loader.h"
#include "app/services/task_protocol.h"

namespace lumro {
namespace {

// Bytes of PCM an "audioChunk" value carries: base64 text or a list of byte values.
qint64 audioBytes(const Value& chunk)
{
    if (chunk.is_string()) {
        const auto& text = chunk.get_ref<const std::string&>();
        // Looks at no more than the last two characters, where base64 padding sits: "TWE=" gives 4
        // * 3 / 4 - 1 = 2 bytes.
        const auto padding =
            static_cast<qint64>(std::count(text.end() - std::min<std::size_t>(text.size(), 2), text.end(), '='));
        return std::max<qint64>(0, static_cast<qint64>(text.size()) * 3 / 4 - padding);
    }
    return chunk.is_array() ? static_cast<qint64>(chunk.size()) : 0;
}

// Only a bare audio chunk may be dropped: membership riding on it must reach the engine.
qint64 droppableAudioBytes(const Value& message)
{
    if (chooseTaskCommand(message).command != TaskCommand::audioChunk || message.contains(task_keys::kInRoom)
        || message.contains(task_keys::kIsHost)) {
        return 0;
    }
    // At least 1, because enqueue reads 0 as "must not be dropped"; an empty chunk is still
    // droppable.
    return std::max<qint64>(1, audioBytes(message.at(taskCommandKey(TaskCommand::audioChunk))));
}

Task<> nothingToNotify(QString, QString)
{
    co_return;
}

Task<Value> noData()
{
    co_return Value();
}

Value jsonText(const QString& s)
{
    return s.toStdString();
}

} // namespace

BackgroundTaskServiceWeb::BackgroundTaskServiceWeb(TaskBridgeSources sources) : _sources(std::move(sources)) {}

BackgroundTaskServiceWeb::~BackgroundTaskServiceWeb()
{
    // Coroutines and callbacks that outlive the service test this guard before they touch its
    // members.
    _alive.end();
}

Value BackgroundTaskServiceWeb::playlistData(const Catalogue& catalogue, const std::vector<Scene>& scenes)
{
    Value songs = Value::array();
    for (const Song& s : catalogue.songs) {
        songs.push_back(s.toJson());
    }
    Value ambiance = Value::array();
    for (const Ambiance& a : catalogue.ambiance) {
        ambiance.push_back(a.toJson());
    }
    Value images = Value::array();
    for (const LumroImage& i : catalogue.images) {
        images.push_back(i.toJson());
    }
    Value sceneList = Value::array();
    for (const Scene& s : scenes) {
        sceneList.push_back(sceneToJson(s));
    }
    Value out = Value::object();
    out["songs"] = std::move(songs);
    out["ambiance"] = std::move(ambiance);
    out["images"] = std::move(images);
    out["scenes"] = std::move(sceneList);
    return out;
}

Task<> BackgroundTaskServiceWeb::init()
{
    _logger.info(QStringLiteral("Initializing BackgroundTaskService (Web)"));
    // Replacing the subscription could lose a message sent just before: the stream only
    // serves subscribers that were there at the send.
    if (!_toTaskSubscription.isActive()) {
        _toTaskSubscription = _toTaskController.subscribe([this](const Value& message) { deliver(message); });
    }
    _logger.info(QStringLiteral("Initialization complete."));
    co_return;
}

// Brings up one handler. stop or dispose can run during any wait here, so each wait is followed by
// a check that turns an overtaken start into an exception.
Task<> BackgroundTaskServiceWeb::start()
{
    _logger.info(QStringLiteral("Starting background task service (Web)"));
    if (_handler) {
        throw Exception("The background task service is already started; stop it first");
    }
    if (!_sources.readCatalogue) {
        throw Exception("No catalogue source is installed");
    }
    auto alive = _alive.guard();
    const std::uint64_t generation = _generation;
    // alive is tested first, so _generation is not read from a destroyed service.
    auto overtaken = [alive, generation, this] { return !alive || _generation != generation; };
    const auto stoppedWhileStarting = [] { return Exception("The background task service was stopped while starting"); };

    // A local copy keeps the callable alive through the wait even if the service is destroyed
    // meanwhile.
    std::function<Task<Catalogue>()> readCatalogue = _sources.readCatalogue;
    const Catalogue catalogue = co_await readCatalogue();
    if (overtaken()) {
        throw stoppedWhileStarting();
    }
    std::function<Task<std::vector<Scene>>()> loadScenes =
        _sources.loadAllScenes ? _sources.loadAllScenes : std::function<Task<std::vector<Scene>>()>(&loadAllScenes);
    const std::vector<Scene> scenes = co_await loadScenes();
    if (overtaken()) {
        throw stoppedWhileStarting();
    }
    // Stored before the handler exists, so its first getData call can already find the playlist.
    const QString document = describeMessage(playlistData(catalogue, scenes));
    co_await saveData(document);
    if (overtaken()) {
        throw stoppedWhileStarting();
    }

    // Each handler gets its own flag, so cutting off a stopped one does not silence its successor.
    auto connected = std::make_shared<bool>(true);
    auto handler = std::make_shared<LumroTaskHandlerWeb>(
        [this, alive, connected](Value message) {
            if (alive && *connected) {
                _fromTaskController.send(std::move(message));
            }
        },
        [this, alive](QString key) { return alive ? getData(std::move(key)) : noData(); }, &nothingToNotify,
        _sources.makeEngine);
    // Published before initialize, so that a stop during it finds the handler and disposes it. If
    // initialize throws, the handler stays set and start refuses to run again until stop has been
    // called.
    _handler = handler;
    _engineConnected = connected;
    co_await handler->initialize();
    if (overtaken()) {
        throw stoppedWhileStarting();
    }

    _isReady = true;
    if (!_pendingMessages.empty()) {
        _logger.info(QStringLiteral("Processing %1 queued commands").arg(_pendingMessages.size()));
        // The queue is moved out before the replay, so a message arriving meanwhile cannot change
        // the list being walked. _queuedAudio holds iterators into that list and is cleared with
        // it.
        std::list<Pending> queued = std::exchange(_pendingMessages, {});
        _queuedAudio.clear();
        _queuedAudioTotal = 0;
        _droppedAudio = false;
        for (Pending& p : queued) {
            handler->onReceiveData(std::move(p.message));
        }
    }
    _logger.info(QStringLiteral("Background task service started successfully (Web)"));
}

void BackgroundTaskServiceWeb::send(Value message)
{
    if (_toTaskSubscription.isActive()) {
        // Counts only what deliver will see; stop compares _sent with _delivered to tell whether
        // messages are still under way.
        ++_sent; // it will be delivered, in sending order
    }
    _toTaskController.send(std::move(message));
}

// Passes on one message and ends a pending stop at its mark. With 5 sent and 3 delivered when stop
// is called, the mark is 5: messages 4 and 5 still reach the handler, then the turn finishes.
void BackgroundTaskServiceWeb::deliver(const Value& message)
{
    const std::uint64_t index = ++_delivered;
    if (_stopAfter && index > *_stopAfter) {
        finishStopTurn(); // sent after the stop: it waits for the next engine
    }
    if (_isReady && _handler) {
        _handler->onReceiveData(message);
    } else {
        enqueue(message);
    }
    if (_stopAfter && index == *_stopAfter) {
        finishStopTurn();
    }
}

// Holds a message until a handler is ready. Audio is limited by total size, while other messages
// are kept in their order however many there are.
void BackgroundTaskServiceWeb::enqueue(Value message)
{
    if (_logger.isLoggable(LogLevel::Info)) {
        _logger.info(QStringLiteral("Handler not ready, queuing message: ") + describeMessage(message));
    }
    // Measured before the message is moved into the queue.
    const qint64 audio = droppableAudioBytes(message);
    _pendingMessages.push_back(Pending{std::move(message), audio});
    if (audio == 0) {
        return;
    }
    // List iterators stay valid while other entries are added or erased, so the oldest audio can
    // be removed from the middle of the queue.
    _queuedAudio.push_back(std::prev(_pendingMessages.end()));
    _queuedAudioTotal += audio;
    // Drops from the oldest but keeps the newest chunk even if it alone exceeds the limit. With a
    // limit of 100, chunks of 60, 30 and 40 total 130; dropping the 60 leaves 70.
    while (_queuedAudioTotal > kQueuedAudioBytes && _queuedAudio.size() > 1) {
        const auto oldest = _queuedAudio.front();
        _queuedAudio.pop_front();
        _queuedAudioTotal -= oldest->audioBytes;
        _pendingMessages.erase(oldest);
        if (!_droppedAudio) {
            _droppedAudio = true;
            _logger.info(QStringLiteral("Queued audio is kept for the last 10 s only; older chunks are dropped"));
        }
    }
}

void BackgroundTaskServiceWeb::dropQueue()
{
    if (!_pendingMessages.empty()) {
        _logger.info(QStringLiteral("Dropping %1 messages queued for the stopped engine").arg(_pendingMessages.size()));
    }
    _pendingMessages.clear();
    _queuedAudio.clear();
    _queuedAudioTotal = 0;
    // Lets the next queue log its first dropped chunk again.
    _droppedAudio = false;
}

void BackgroundTaskServiceWeb::finishStopTurn()
{
    _stopAfter.reset();
    _isReady = false;
    dropQueue();
    if (_stopTurn) {
        // Taken out and cleared before completing, so code resumed by it finds no stop turn
        // pending.
        Completer<void> turn = std::move(*_stopTurn);
        _stopTurn.reset();
        turn.complete();
    }
}

Task<> BackgroundTaskServiceWeb::stop()
{
    _logger.info(QStringLiteral("Stopping background task service (Web)"));
    // Makes a start that is still waiting fail at its next check.
    ++_generation;
    auto alive = _alive.guard();
    // Messages sent before the stop belong to the engine that runs now (a "teardown"
    // intent before a logout, for one): let them through first.
    if (!_stopTurn && _delivered < _sent) {
        _stopAfter = _sent;
        _stopTurn.emplace();
    }
    if (_stopTurn) {
        // A second stop during the wait shares this turn. The copy is needed because
        // finishStopTurn clears the member.
        Completer<void> turn = *_stopTurn;
        co_await turn;
        if (!alive) {
            co_return;
        }
    } else {
        _isReady = false;
        dropQueue();
    }
    // Exchanged for null so that overlapping stops dispose the handler only once.
    std::shared_ptr<LumroTaskHandlerWeb> handler = std::exchange(_handler, nullptr);
    std::shared_ptr<bool> connected = std::exchange(_engineConnected, nullptr);
    if (handler) {
        co_await handler->dispose();
    }
    // Cut off only after dispose has finished, so messages the handler sends while shutting down
    // still go out.
    if (connected) {
        *connected = false; // a late message of the disposed engine reaches nobody
    }
}

// Shuts down without waiting. The guard ends first, so the handler's callbacks no longer reach
// this object, and the queue is discarded instead of delivered.
void BackgroundTaskServiceWeb::dispose()
{
    _alive.end();
    ++_generation;
    _isReady = false;
    _toTaskSubscription.cancel();
    dropQueue();
    _stopTurn.reset();
    if (std::shared_ptr<bool> connected = std::exchange(_engineConnected, nullptr)) {
        *connected = false;
    }
    if (std::shared_ptr<LumroTaskHandlerWeb> handler = std::exchange(_handler, nullptr)) {
        // The engine's dispose stops everything before its first wait; the rest releases.
        startDetached(handler->dispose());
    }
}

Task<bool> BackgroundTaskServiceWeb::saveData(QString text)
{
    // The copy in memory is written first and is what getData looks at first, so a failing
    // preferences store costs only persistence: the failure is logged and the result is still
    // true.
    _storedData[kPlaylistDataKey] = jsonText(text);
    try {
        Preferences& prefs = Preferences::instance();
        prefs.setString(kPlaylistDataKey, text);
        if (std::optional<QString> failure = prefs.failure()) {
            throw Exception(*failure);
        }
    } catch (...) {
        _logger.warning(QStringLiteral("Failed to save playlistData to the preferences store: ")
            + describeException(std::current_exception()));
    }
    co_return true;
}

// Looks in memory, then in the preferences. An entry in memory comes back as the string saveData
// put there, while preference text is parsed.
Task<Value> BackgroundTaskServiceWeb::getData(QString key)
{
    if (auto it = _storedData.find(key); it != _storedData.end()) {
        Value stored = it->second;
        co_return stored;
    }
    Value out;
    try {
        Preferences& prefs = Preferences::instance();
        const std::optional<QString> text = prefs.getString(key);
        if (std::optional<QString> failure = prefs.failure()) {
            throw Exception(*failure);
        }
        if (text) {
            const std::string raw = text->toStdString();
            std::optional<Value> parsed = value::parse(raw);
            // Text such as {"a":1} becomes an object; text that does not parse, such as hello, is
            // returned as a plain string.
            out = parsed ? std::move(*parsed) : Value(raw);
        }
    } catch (...) {
        _logger.warning(QStringLiteral("Failed to read %1 from the preferences store: %2")
                            .arg(key, describeException(std::current_exception())));
        // A failed read gives the same empty value as a missing key.
        out = Value();
    }
    co_return out;
}

std::unique_ptr<BackgroundTaskServiceWeb> createBackgroundTaskServiceImpl(TaskBridgeSources sources)
{
    return std::make_unique<BackgroundTaskServiceWeb>(std::move(sources));
}

} // namespace lumro
