// The message bridge over fake engines: the hand-off, the queue and its replay, delivery
// after the sender's step, one delivery per message across sign-ins, and what a stop drops.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/platform/event_loop.h"
#include "app/platform/image_cache.h"
#include "app/platform/preferences.h"
#include "app/services/foreground_task_service.h"
#include "app/services/lumro_task_handler_web.h"
#include "app/services/scene_loader.h"
#include "tests/support/fake_http_download.h"
#include "tests/support/launched_task.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

namespace lumro {
namespace {

Value bridgeJson(const char* text)
{
    return Value::parse(text);
}

// What one fake engine was given and did.
struct EngineRecord {
    // The record is shared by test and engine, so a test can still read it, or call back through
    // it, after the bridge has disposed of the engine.
    TaskEngineCallbacks callbacks;
    Value handOff;
    std::vector<Value> received;
    bool disposed = false;
};

struct EngineControls {
    // One entry per engine in order of creation, so made[1] belongs to the second start.
    std::vector<std::shared_ptr<EngineRecord>> made;
    // The engine that takes this empties it, so it holds up a single initialize.
    std::optional<Completer<void>> holdInitialize; // the next initialize waits for it
    // Unlike the gate above, this stays in force for every later engine until a test sets it back.
    bool failInitialize = false;
    std::optional<Completer<void>> holdSlowCommands; // commands holding "slow" wait for it
};

// Stands in for the real engine and follows the switches in EngineControls, which belong to the
// test and have to outlive it. What it is given goes into its record in order of arrival.
class FakeEngine final : public TaskEngine {
public:
    FakeEngine(std::shared_ptr<EngineRecord> record, EngineControls& controls)
        : _record(std::move(record)), _controls(controls)
    {
    }
    Task<> initialize() override
    {
        // A local copy lives in the coroutine frame, so the record stays alive across the waits
        // below.
        auto record = _record;
        record->handOff = co_await record->callbacks.getData(BackgroundTaskServiceWeb::kPlaylistDataKey);
        // std::exchange clears the control before the wait starts, so an engine made meanwhile is
        // not held by the same gate.
        if (auto gate = std::exchange(_controls.holdInitialize, std::nullopt)) {
            co_await *gate;
        }
        // This comes after the hand-off was recorded and before the ready message, so a failing
        // engine has still asked for its data but does not report itself ready.
        if (_controls.failInitialize) {
            throw Exception("No playlist data available");
        }
        record->callbacks.sendToUi(bridgeJson(R"({"ready": true})"));
    }
    Task<> onReceiveData(Value message) override
    {
        // Recorded before any wait, so a test sees a slow command as received while it is still
        // held.
        _record->received.push_back(message);
        if (message.contains("slow") && _controls.holdSlowCommands) {
            // The copy keeps the gate alive in this frame even if the test replaces or clears the
            // control during the wait. Completing the original also releases the copy.
            Completer<void> gate = *_controls.holdSlowCommands;
            co_await gate;
        }
    }
    Task<> dispose() override
    {
        _record->disposed = true;
        co_return;
    }

private:
    std::shared_ptr<EngineRecord> _record;
    EngineControls& _controls;
};

// Wraps a value in a coroutine that finishes without waiting. The parameter is taken by value, so
// the frame holds its own copy and later edits to the argument do not reach it.
template <class T>
Task<T> ready(T value)
{
    co_return value;
}

Task<> noNotification(QString, QString)
{
    co_return;
}

// Installs a store as the process-wide one while it lives.
struct InstalledPreferences {
    // The destructor sets the instance to nullptr and does not bring back an earlier one, so two
    // of these must not overlap.
    explicit InstalledPreferences(Preferences& store) { Preferences::setInstance(&store); }
    ~InstalledPreferences() { Preferences::setInstance(nullptr); }
    InstalledPreferences(const InstalledPreferences&) = delete;
    InstalledPreferences& operator=(const InstalledPreferences&) = delete;
};

QString failureOf(Task<> task)
{
    // An empty string means that the task ended without an exception.
    try {
        test::runTask(std::move(task));
    } catch (...) {
        return describeException(std::current_exception());
    }
    return {};
}

QByteArray secondOfAudio(char fill)
{
    // 16000 samples of 2 bytes make 32000 bytes, so ten such chunks are 320000 bytes before
    // base64.
    return QByteArray(16000 * 2, fill);
}

Value audioChunk(char fill)
{
    return Value::object({{"audioChunk", secondOfAudio(fill).toBase64().toStdString()}});
}

// "listen", "audioChunk a", ...: what a list of messages stands for.
QStringList labels(const std::vector<Value>& messages)
{
    QStringList out;
    for (const Value& m : messages) {
        // Needs a message with at least one key. An audio chunk is labelled whatever its place
        // among the keys, by the first byte of the decoded audio, which is its fill character; the
        // chunk must therefore not be empty.
        const auto first = m.begin();
        QString label = QString::fromStdString(first.key());
        if (const Value* chunk = value::find(m, "audioChunk")) {
            label = QStringLiteral("audioChunk ")
                + QChar::fromLatin1(QByteArray::fromBase64(QByteArray::fromStdString(chunk->get<std::string>())).at(0));
        }
        out << label;
    }
    return out;
}

class TaskBridgeTest : public ::testing::Test {
protected:
    // Pictures without an answer get HTTP 404, which the preload test relies on for its failing
    // picture.
    TaskBridgeTest() { http->answers["cave.png"] = {200, -2, {"picture"}, false}; }

    // The lambdas capture the fixture and read catalogue and scenes when they are called, so a
    // test can edit both up to the moment of start(). Each call hands out a copy.
    TaskBridgeSources sources()
    {
        TaskBridgeSources s;
        s.readCatalogue = [this] { return ready(catalogue); };
        s.loadAllScenes = [this] { return ready(scenes); };
        s.makeEngine = [this](TaskEngineCallbacks callbacks) -> std::unique_ptr<TaskEngine> {
            auto record = std::make_shared<EngineRecord>();
            record->callbacks = std::move(callbacks);
            // The record is listed before the engine exists, so a test can reach it even if the
            // engine's initialize fails.
            engines.made.push_back(record);
            return std::make_unique<FakeEngine>(record, engines);
        };
        return s;
    }

    void initBridge(std::vector<Value>* into = nullptr)
    {
        // The reader keeps a raw pointer to this list, so a list passed in has to outlive the
        // deliveries. Calling this again puts a new reader in place of the old one.
        std::vector<Value>* target = into ? into : &ui;
        test::runTask(bridge.init([target](const Value& m) { target->push_back(m); }));
    }

    // Starts an operation without waiting for it, for steps that cannot finish until the test does
    // something more.
    static std::shared_ptr<test::LaunchedTask> launch(Task<> op) { return test::launchTask(std::move(op)); }

    [[nodiscard]] QStringList bridgeRecords() const
    {
        QStringList out;
        for (const QString& r : logs.records) {
            // Leaves out records of other parts, so a test can compare the complete sequence
            // written by the three bridge classes.
            if (r.startsWith("ForegroundTaskService") || r.startsWith("BackgroundTaskServiceWeb")
                || r.startsWith("LumroTaskHandlerWeb")) {
                out << r;
            }
        }
        return out;
    }

    test::TempPreferences prefs;
    test::LogCapture logs;
    QTemporaryDir cacheDir;
    std::shared_ptr<test::FakeHttpDownloadClient> http = std::make_shared<test::FakeHttpDownloadClient>();
    VirtualClock clock;
    // The limit is 1 << 20 = 1048576 bytes, far more than the few bytes that the tests store.
    ImageCache cache{cacheDir.path(), 1 << 20, http, clock};
    Catalogue catalogue{
        {Song("Title", "Artist", "http://h/1.ogg", "Title | Artist", bridgeJson(R"({"Casual": true})"))},
        {Ambiance("Rain", "http://h/rain.ogg", bridgeJson(R"({"Casual": true})"))},
        {LumroImage("cave.png", "http://pictures.test/cave.png", bridgeJson(R"({"Credit": "Ann"})"))},
    };
    std::vector<Scene> scenes{Scene::noScene(), Scene("Forest", std::vector{GameLocation::Forest})};
    EngineControls engines;
    // Members are built in the order of their declaration, so cache, catalogue, scenes and engines
    // have to stay above this line.
    ForegroundTaskService bridge{sources(), cache};
    std::vector<Value> ui;
};

TEST_F(TaskBridgeTest, HandsTheCatalogueAndScenesToTheEngineAsPlaylistData)
{
    initBridge();
    test::runTask(bridge.start());
    drainEventLoop();

    ASSERT_EQ(engines.made.size(), 1u);
    const Value& handOff = engines.made[0]->handOff;
    // The engine gets the hand-off as JSON text, not as a decoded object, so it has to be parsed
    // before its parts can be compared.
    ASSERT_TRUE(handOff.is_string());
    const Value document = bridgeJson(handOff.get<std::string>().c_str());
    QStringList keys;
    for (const auto& [key, v] : document.items()) {
        keys << QString::fromStdString(key);
    }
    EXPECT_EQ(keys, (QStringList{"songs", "ambiance", "images", "scenes"}));
    EXPECT_EQ(document["songs"], Value::array({catalogue.songs[0].toJson()}));
    EXPECT_EQ(document["ambiance"], Value::array({catalogue.ambiance[0].toJson()}));
    EXPECT_EQ(document["images"], Value::array({catalogue.images[0].toJson()}));
    EXPECT_EQ(document["scenes"], Value::array({sceneToJson(scenes[0]), sceneToJson(scenes[1])}));
    // The same text is held in the preferences store under the same key.
    EXPECT_EQ(prefs.store().getString("playlistData"), QString::fromStdString(handOff.get<std::string>()));
    ASSERT_TRUE(bridge.songs && bridge.ambiance && bridge.images);
    EXPECT_EQ(bridge.songs->at(0).displayName, "Title | Artist");
    EXPECT_EQ(ui, std::vector<Value>{bridgeJson(R"({"ready": true})")});
    EXPECT_TRUE(cache.cachedFile("http://pictures.test/cave.png"));

    test::runTask(bridge.stop());
    // A stop disposes of the engine but keeps the playlist data.
    EXPECT_EQ(test::runTask(bridge.backgroundService().getData("playlistData")), handOff) << "kept after stop";
    EXPECT_TRUE(engines.made[0]->disposed);

    // The whole list is compared, so an added, lost or moved record fails the test. "Image preload
    // complete" comes after the service has started: the engine does not wait for the pictures.
    EXPECT_EQ(bridgeRecords(),
        (QStringList{
            "ForegroundTaskService INFO Initializing ForegroundTaskService",
            "BackgroundTaskServiceWeb INFO Initializing BackgroundTaskService (Web)",
            "BackgroundTaskServiceWeb INFO Initialization complete.",
            "ForegroundTaskService INFO Initializing complete.",
            "ForegroundTaskService INFO Starting foreground task service",
            "ForegroundTaskService INFO Preloading 1 images before ASR\u2026",
            "BackgroundTaskServiceWeb INFO Starting background task service (Web)",
            "LumroTaskHandlerWeb INFO Initializing LumroTaskHandlerWeb",
            "LumroTaskHandlerWeb INFO LumroTaskHandlerWeb initialization complete",
            "BackgroundTaskServiceWeb INFO Background task service started successfully (Web)",
            "ForegroundTaskService INFO Foreground task service started successfully",
            "ForegroundTaskService INFO Image preload complete",
            "BackgroundTaskServiceWeb INFO Stopping background task service (Web)",
            "LumroTaskHandlerWeb INFO Disposing LumroTaskHandlerWeb",
        }));
}

TEST_F(TaskBridgeTest, QueuesUntilReadyAndReplaysInArrivalOrder)
{
    // This message is lost and not queued, which is why "pauseMusic" is absent from the replayed
    // list below.
    bridge.send(bridgeJson(R"({"pauseMusic": true})")); // before init: nobody listens yet
    initBridge();
    bridge.send(bridgeJson(R"({"setMusicVolume": 0.5})"));
    drainEventLoop();
    EXPECT_TRUE(
        logs.hasRecord(R"(BackgroundTaskServiceWeb INFO Handler not ready, queuing message: {"setMusicVolume":0.5})"));

    engines.holdInitialize.emplace();
    // The copy is needed because the engine empties holdInitialize when it takes the gate, so the
    // test could not reach it there afterwards. Both copies complete together.
    Completer<void> initializeGate = *engines.holdInitialize;
    // start() cannot finish while the gate is shut, so waiting for it here would hang.
    auto started = launch(bridge.start());
    drainEventLoop();
    ASSERT_EQ(engines.made.size(), 1u);
    bridge.send(bridgeJson(R"({"setAmbianceVolume": 0.25})"));
    bridge.send(bridgeJson(R"({"listen": true})"));
    drainEventLoop();
    EXPECT_TRUE(engines.made[0]->received.empty()) << "the engine exists but is not ready";
    // One message from before the start and two sent while the engine was initializing wait in the
    // same queue.
    EXPECT_EQ(bridge.backgroundService().pendingMessageCount(), 3u);

    initializeGate.complete();
    drainEventLoop();
    ASSERT_TRUE(started->done);
    EXPECT_EQ(started->error, QString());
    EXPECT_EQ(labels(engines.made[0]->received), (QStringList{"setMusicVolume", "setAmbianceVolume", "listen"}));
    EXPECT_TRUE(logs.hasRecord("BackgroundTaskServiceWeb INFO Processing 3 queued commands"));

    // Ready: delivered after the sender's step, never inside send, in sending order; the
    // engine takes the next command while an earlier one still waits.
    engines.holdSlowCommands.emplace();
    // "slow" comes second so that labels() still names the message by its first key.
    bridge.send(bridgeJson(R"({"stopListening": true, "slow": 1})"));
    bridge.send(bridgeJson(R"({"nextSong": true})"));
    // Still the three replayed commands: send() itself has delivered nothing, and delivery needs a
    // turn of the event loop.
    EXPECT_EQ(engines.made[0]->received.size(), 3u);
    drainEventLoop();
    EXPECT_EQ(labels(engines.made[0]->received),
        (QStringList{"setMusicVolume", "setAmbianceVolume", "listen", "stopListening", "nextSong"}));
    // Lets the held command run to its end.
    engines.holdSlowCommands->complete();

    // The other way likewise.
    engines.made[0]->callbacks.sendToUi(bridgeJson(R"({"mood": 2})"));
    // The ready message is the only one so far; the mood arrives with the next turn of the loop.
    EXPECT_EQ(ui.size(), 1u);
    drainEventLoop();
    EXPECT_EQ(ui, (std::vector<Value>{bridgeJson(R"({"ready": true})"), bridgeJson(R"({"mood": 2})")}));
}

TEST_F(TaskBridgeTest, ASecondSignInDeliversEachMessageOnce)
{
    initBridge();
    test::runTask(bridge.start());
    bridge.send(bridgeJson(R"({"setMood": 1})"));
    drainEventLoop();
    test::runTask(bridge.stop());

    std::vector<Value> secondUi;
    // The second init replaces the reader, so the second engine's ready message goes to secondUi
    // and not to ui as well.
    initBridge(&secondUi);
    test::runTask(bridge.start());
    bridge.send(bridgeJson(R"({"setMood": 4})"));
    drainEventLoop();
    engines.made[1]->callbacks.sendToUi(bridgeJson(R"({"mood": 4})"));
    // Expected in neither list: what an engine sends after its disposal is discarded instead of
    // reaching the new reader.
    engines.made[0]->callbacks.sendToUi(bridgeJson(R"({"mood": 7})")); // late word of the disposed engine
    drainEventLoop();

    ASSERT_EQ(engines.made.size(), 2u);
    EXPECT_EQ(engines.made[0]->received, std::vector<Value>{bridgeJson(R"({"setMood": 1})")});
    EXPECT_EQ(engines.made[1]->received, std::vector<Value>{bridgeJson(R"({"setMood": 4})")});
    EXPECT_EQ(ui, std::vector<Value>{bridgeJson(R"({"ready": true})")});
    EXPECT_EQ(secondUi, (std::vector<Value>{bridgeJson(R"({"ready": true})"), bridgeJson(R"({"mood": 4})")}));
}

TEST_F(TaskBridgeTest, StopDropsWhatWasQueuedForTheStoppedEngine)
{
    initBridge();
    // An engine that never gets ready: its commands are dropped at the logout.
    engines.failInitialize = true;
    EXPECT_EQ(failureOf(bridge.start()), "Exception: No playlist data available");
    EXPECT_FALSE(bridge.backgroundService().isReady());
    // The failed start left no ready engine, so this goes into the queue, and the stop below drops
    // it with a log record.
    bridge.send(bridgeJson(R"({"setMood": 1})"));
    drainEventLoop();
    test::runTask(bridge.stop());
    EXPECT_TRUE(logs.hasRecord("BackgroundTaskServiceWeb INFO Dropping 1 messages queued for the stopped engine"));

    // A ready engine gets what was sent before the stop; what comes after waits for the next.
    engines.failInitialize = false;
    test::runTask(bridge.start());
    bridge.send(bridgeJson(R"({"playbackIntent": {"type": "stop", "reason": "teardown"}})"));
    // The stop begins before the loop has turned, so the command above is still on its way. It
    // must reach the engine before the disposal.
    auto stopped = launch(bridge.stop());
    // Sent while the stop is under way, so it belongs to the next engine and is not dropped like
    // the message queued before the first stop.
    bridge.send(bridgeJson(R"({"listen": true})"));
    drainEventLoop();
    ASSERT_TRUE(stopped->done);
    test::runTask(bridge.start());
    drainEventLoop();

    ASSERT_EQ(engines.made.size(), 3u);
    EXPECT_TRUE(engines.made[0]->received.empty());
    EXPECT_EQ(labels(engines.made[1]->received), QStringList{"playbackIntent"});
    EXPECT_TRUE(engines.made[1]->disposed);
    EXPECT_EQ(labels(engines.made[2]->received), QStringList{"listen"});
}

TEST_F(TaskBridgeTest, KeepsOnlyTheLastTenSecondsOfAudioWhileNotReady)
{
    initBridge();
    bridge.send(bridgeJson(R"({"setMood": 1})"));
    bridge.send(audioChunk('a'));
    Value withMembership = audioChunk('b');
    // The extra key makes this more than bare audio: it does not count towards the ten seconds and
    // is kept although it is older than chunks that fall out.
    withMembership["inRoom"] = true;
    bridge.send(withMembership);
    // 'c' to 'n' are twelve chunks, which with 'a' makes thirteen bare ones. "listen" is placed
    // after 'f' to show that dropping old audio leaves the order of the rest unchanged.
    for (char fill = 'c'; fill <= 'n'; ++fill) {
        bridge.send(audioChunk(fill));
        if (fill == 'f') {
            bridge.send(bridgeJson(R"({"listen": true})"));
        }
    }
    drainEventLoop();
    // No drain follows, so the queue has to be replayed by the time start() ends.
    test::runTask(bridge.start());

    // Thirteen bare seconds: the oldest three ("a", "c", "d") fall out; the one carrying
    // membership and the commands stay.
    EXPECT_EQ(labels(engines.made[0]->received),
        (QStringList{"setMood", "audioChunk b", "audioChunk e", "audioChunk f", "listen", "audioChunk g", "audioChunk h",
            "audioChunk i", "audioChunk j", "audioChunk k", "audioChunk l", "audioChunk m", "audioChunk n"}));
}

TEST_F(TaskBridgeTest, PreloadsTheFirstFivePicturesAndLogsEachFailure)
{
    catalogue.images.clear();
    for (int i = 0; i < 7; ++i) {
        const QString name = QStringLiteral("p%1.png").arg(i);
        catalogue.images.emplace_back(name, "http://pictures.test/" + name, Value::object());
        // p2.png gets no answer and fails with 404. p5.png and p6.png could be served, so the
        // absence of a request for p5.png comes from the limit of five and not from a failure.
        if (i != 2) {
            http->answers[name] = {200, -2, {"x"}, false};
        }
    }
    initBridge();
    test::runTask(bridge.start());
    drainEventLoop();

    EXPECT_TRUE(logs.hasRecord("ForegroundTaskService INFO Preloading 5 images before ASR\u2026"));
    EXPECT_TRUE(logs.hasRecord("ForegroundTaskService WARNING Failed to preload image http://pictures.test/p2.png: "
                               "Exception: HTTP 404 for http://pictures.test/p2.png"));
    EXPECT_TRUE(logs.hasRecord("ForegroundTaskService INFO Image preload complete"));
    EXPECT_EQ(http->requests.count("p5.png"), 0u);
    // Four of the first five pictures were stored, with 1 byte each.
    EXPECT_EQ(cache.sizeOnDisk(), 4);

    test::runTask(bridge.stop());
    catalogue.images.clear();
    logs.records.clear();
    // With an empty catalogue the preload logs nothing at all, not even a line about 0 images. No
    // new init is needed after the stop.
    test::runTask(bridge.start());
    drainEventLoop();
    EXPECT_EQ(logs.records.filter("image", Qt::CaseInsensitive).size(), 0) << logs.records.join('\n').toStdString();
}

// A reader that fails on one message must not keep the next from it.
TEST_F(TaskBridgeTest, AFailingReaderStillGetsTheNextMessage)
{
    std::vector<Value> seen;
    test::runTask(bridge.init([&seen](const Value& m) {
        // Noted before the throw, so the failing message is counted too: ready, mood and location
        // make three.
        seen.push_back(m);
        if (m.contains("mood")) {
            throw TypeError("not an index");
        }
    }));
    test::runTask(bridge.start());
    engines.made[0]->callbacks.sendToUi(bridgeJson(R"({"mood": "x"})"));
    engines.made[0]->callbacks.sendToUi(bridgeJson(R"({"location": 3})"));
    drainEventLoop();
    EXPECT_EQ(seen.size(), 3u);
    // The exception does not come back to the sender; it ends up in the log as an uncaught error.
    EXPECT_TRUE(logs.lines.contains("Uncaught error: TypeError: not an index")) << logs.lines.join('\n').toStdString();
}

TEST(BackgroundTaskServiceWeb, GetDataReadsMemoryThenThePreferencesStore)
{
    test::TempPreferences prefs;
    test::LogCapture logs;
    // Empty sources are enough because this test only saves and reads data and starts no engine.
    BackgroundTaskServiceWeb service{TaskBridgeSources{}};
    EXPECT_TRUE(test::runTask(service.saveData(R"({"songs": []})")));
    // Changes the store behind the service's back, so the first row can tell the copy in memory
    // from the one on disk.
    prefs.store().setString("playlistData", "replaced on disk");

    const struct {
        const char* key;
        std::optional<QString> stored;
        Value expected;
    } rows[] = {
        {"playlistData", std::nullopt, R"({"songs": []})"}, // the in-memory text, not decoded
        {"json", R"({"a": [1]})", bridgeJson(R"({"a": [1]})")},
        {"number", "12", 12},
        {"plain", "hello there", "hello there"},
        {"empty", "", ""},
        {"absent", std::nullopt, nullptr},
    };
    // Rows without a stored text leave the store as it is: "playlistData" keeps the text set above
    // and "absent" has none. Stored text that parses as JSON comes back decoded, so "12" gives the
    // number 12, while "hello there" comes back as text.
    for (const auto& row : rows) {
        if (row.stored) {
            prefs.store().setString(row.key, *row.stored);
        }
        EXPECT_EQ(test::runTask(service.getData(row.key)), row.expected) << row.key;
    }
    // Text that is not JSON and a key that is not there are ordinary cases and give no warning.
    EXPECT_TRUE(logs.records.filter("WARNING").isEmpty());
}

TEST(BackgroundTaskServiceWeb, AFailingPreferencesStoreIsLoggedAndTheMemoryCopyServes)
{
    QTemporaryDir dir;
    test::LogCapture logs;
    QFile garbled(dir.filePath("garbled.ini"));
    ASSERT_TRUE(garbled.open(QIODevice::WriteOnly));
    garbled.write("[a\n\xff\xfe=\x01\n");
    garbled.close();
    Preferences unreadable(dir.filePath("garbled.ini"));
    auto installed = std::make_unique<InstalledPreferences>(unreadable);
    // Nothing has been saved yet, so the first read has no copy in memory and must go to the
    // store. It cannot be read, which gives null and a warning instead of an exception.
    BackgroundTaskServiceWeb service{TaskBridgeSources{}};
    EXPECT_EQ(test::runTask(service.getData("playlistData")), nullptr);
    EXPECT_TRUE(logs.hasRecord("BackgroundTaskServiceWeb WARNING Failed to read playlistData from the preferences "
                               "store: Exception: cannot read "
        + dir.filePath("garbled.ini")));

    // A plain file sits where the preferences path needs a folder, so the store cannot be written.
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Preferences unwritable(dir.filePath("blocker/p.ini"));
    // The old guard has to go first. Plain assignment would build the new one before destroying
    // the old one, whose destructor would then set the instance to nullptr.
    installed.reset();
    installed = std::make_unique<InstalledPreferences>(unwritable);
    // saveData() reports success although the store failed, because the copy in memory is in
    // place; the read below is answered from it.
    EXPECT_TRUE(test::runTask(service.saveData("{}")));
    EXPECT_TRUE(logs.hasRecord("BackgroundTaskServiceWeb WARNING Failed to save playlistData to the preferences "
                               "store: Exception: cannot write "
        + dir.filePath("blocker/p.ini")));
    EXPECT_EQ(test::runTask(service.getData("playlistData")), "{}");
}

TEST(LumroTaskHandlerWeb, MakesOneEngineAndRefusesASecondInitialize)
{
    EngineControls engines;
    int made = 0;
    LumroTaskHandlerWeb handler([](Value) {}, [](QString) { return ready(Value()); }, &noNotification,
        [&](TaskEngineCallbacks callbacks) -> std::unique_ptr<TaskEngine> {
            ++made;
            auto record = std::make_shared<EngineRecord>();
            record->callbacks = std::move(callbacks);
            // The web handler leaves these two callbacks unset, so an engine made for it has to do
            // without them.
            EXPECT_FALSE(record->callbacks.configureAudioSession);
            EXPECT_FALSE(record->callbacks.hasSpeakerTypeChanged);
            engines.made.push_back(record);
            return std::make_unique<FakeEngine>(record, engines);
        });
    test::runTask(handler.initialize());
    // The refusal comes before another engine is made: the count stays at 1, and the first engine
    // is still there to be disposed of.
    EXPECT_EQ(failureOf(handler.initialize()), "Exception: LumroTaskHandlerWeb is already initialized");
    EXPECT_EQ(made, 1);
    test::runTask(handler.dispose());
    EXPECT_TRUE(engines.made[0]->disposed);
}

} // namespace
} // namespace lumro
