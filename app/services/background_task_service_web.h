// The in-process message bridge: two broadcast streams, one per direction, the hand-off
// store that gives the engine its "playlistData", and the queue that holds UI messages
// until the engine is ready. One engine runs per start; stop disposes it.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include "app/models/catalogue.h"
#include "app/models/scene.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/broadcast.h"
#include "app/platform/logging.h"
#include "app/platform/subscription.h"
#include "app/services/task_engine.h"
#include "common/value.h"

namespace lumro {

class LumroTaskHandlerWeb;

// What the bridge takes from the layers above it; the app's entry point installs it.
struct TaskBridgeSources {
    // A fresh read of the whole catalogue on every call.
    std::function<Task<Catalogue>()> readCatalogue;
    // Every scene, presets (with their overrides) then the user's own; loadAllScenes when empty.
    std::function<Task<std::vector<Scene>>()> loadAllScenes;
    // Builds the engine of one start.
    TaskEngineFactory makeEngine;
};

class BackgroundTaskServiceWeb {
public:
    static inline const QString kPlaylistDataKey = QStringLiteral("playlistData");
    // While the engine is not ready, queued audio keeps only the newest 10 s
    // (16 kHz, 16-bit mono); older chunks are dropped. Commands are never dropped.
    static constexpr qint64 kQueuedAudioBytes = 10LL * 16000 * 2;

    explicit BackgroundTaskServiceWeb(TaskBridgeSources sources);
    ~BackgroundTaskServiceWeb();
    BackgroundTaskServiceWeb(const BackgroundTaskServiceWeb&) = delete;
    BackgroundTaskServiceWeb& operator=(const BackgroundTaskServiceWeb&) = delete;

    // Starts taking UI messages. A repeated call keeps the one subscription, so each
    // message still reaches the engine once.
    Task<> init();
    // Reads the catalogue and the scenes, saves the "playlistData" hand-off, builds and
    // initialises the engine, then replays the queued messages in arrival order. A failure
    // leaves the bridge not ready (messages stay queued) and reaches the caller.
    Task<> start();
    // Hands a message to the engine; it is delivered (or queued) after the current step.
    void send(Value message);
    // Engine to UI.
    [[nodiscard]] Broadcast<Value>& dataStream() { return _fromTaskController; }
    // Delivers what was sent before the call to the running engine, then turns not ready,
    // drops the messages queued for this engine and disposes it. Later messages wait for
    // the next start.
    Task<> stop();
    // The program's end: at once, with nothing delivered first. The engine is disposed (all
    // it runs stops before this returns), queued messages are dropped, a start under way
    // gives up, and nothing is sent or delivered any more.
    void dispose();

    // Stores text under "playlistData" in memory and in the preferences store; true even
    // when the preferences store fails (the in-memory copy serves the engine).
    Task<bool> saveData(QString text);
    // The in-memory value, else the preferences text decoded as JSON (or as the text when
    // it does not parse); null when there is none or the store fails.
    Task<Value> getData(QString key);

    [[nodiscard]] bool isReady() const { return _isReady; }
    [[nodiscard]] std::size_t pendingMessageCount() const { return _pendingMessages.size(); }

    // The "playlistData" document: "songs", "ambiance", "images", "scenes", in that order.
    [[nodiscard]] static Value playlistData(const Catalogue& catalogue, const std::vector<Scene>& scenes);

private:
    struct Pending {
        Value message;
        qint64 audioBytes; // 0: a command, never dropped
    };

    void deliver(const Value& message);
    void enqueue(Value message);
    void dropQueue();
    // The not-ready turn of a stop: once every message sent before the stop was delivered.
    void finishStopTurn();

    Logger _logger{QStringLiteral("BackgroundTaskServiceWeb")};
    TaskBridgeSources _sources;
    Broadcast<Value> _fromTaskController;
    Broadcast<Value> _toTaskController;
    Subscription _toTaskSubscription;
    std::shared_ptr<LumroTaskHandlerWeb> _handler;
    std::shared_ptr<bool> _engineConnected; // false once the engine's stop has ended
    std::map<QString, Value> _storedData;
    std::list<Pending> _pendingMessages;
    std::deque<std::list<Pending>::iterator> _queuedAudio; // oldest first
    qint64 _queuedAudioTotal = 0;
    bool _droppedAudio = false;
    bool _isReady = false;

    // Sent and delivered counts of UI messages (the stream keeps sending order).
    std::uint64_t _sent = 0;
    std::uint64_t _delivered = 0;
    // A stop waiting for the messages sent before it.
    std::optional<std::uint64_t> _stopAfter;
    std::optional<Completer<void>> _stopTurn;
    // Counts stops: a start that a stop overtook gives up.
    std::uint64_t _generation = 0;
    AliveToken _alive;
};

// The implementation for this platform: a new BackgroundTaskServiceWeb.
[[nodiscard]] std::unique_ptr<BackgroundTaskServiceWeb> createBackgroundTaskServiceImpl(TaskBridgeSources sources);

} // namespace lumro
