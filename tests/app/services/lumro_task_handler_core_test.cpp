/*
 * Drives LumroTaskHandlerCore from start to dispose on fake audio, speech, HTTP and cloud with a
 * virtual clock, and checks the messages it sends to the UI, its state, its journal and its stored
 * training records. HandlerRig builds engines and records what they send; EngineRig adds a
 * classifier and keeps one started engine. Input enters as UI commands, as classifier signals or
 * as decoded transcripts, after which the event loop is drained and, where timers matter, the
 * clock is advanced before results are read. An engine has to be disposed before the next one
 * starts, because a single speech slot is shared by all of them.
 */
#include <gtest/gtest.h>

#include "app/services/backend_functions.h"
#include "app/services/background_task_service_web.h"
#include "app/services/lumro_task_handler_core.h"
#include "app/services/prompted_changes_service.h"
#include "app/services/remote_config_service.h"
#include "app/services/task_protocol.h"
#include "tests/support/catalogue_rows.h"
#include "tests/support/channel_fixture.h"
#include "tests/support/engine_records.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_preferences.h"
#include "tests/support/qt_print.h"

namespace lumro {
namespace {

using test::row;

// A recognition stack whose initialisation fails a given number of times, or waits for the
// test when hold is set.
class FakeSpeechEngine final : public SpeechEngine {
public:
    // Shared between the test and the speech engines made from it, so a test can steer an
    // initialisation and read the counters although the handler owns the engine object.
    struct Script {
        int failuresLeft = 0;
        bool hold = false;
        // Stays empty until an initialisation reaches the hold, so has_value() tells the test that
        // the preparation has got that far.
        std::optional<Completer<void>> held;
        int initializations = 0;
        int disposals = 0;
    };
    explicit FakeSpeechEngine(std::shared_ptr<Script> script) : _script(std::move(script)) {}

    Task<> initialize(QString, ProgressCallback onProgress) override
    {
        ++_script->initializations;
        if (onProgress) {
            // Half progress is reported before the hold and before a failure, so a failing attempt
            // sends 0.5 but not 1.0.
            onProgress(0.5);
        }
        if (_script->hold) {
            // A new completer is made for each held call. The coroutine awaits a copy kept in its
            // own frame, so a later emplace() does not pull the awaited object away; completing
            // the script's completer resumes the copy.
            _script->held.emplace();
            Completer<void> wait = *_script->held;
            co_await wait;
        }
        // Checked after the hold, so a held attempt can still fail once released. With
        // failuresLeft at 2, two calls throw and the third runs through to 1.0.
        if (_script->failuresLeft > 0) {
            --_script->failuresLeft;
            throw Exception("model missing");
        }
        if (onProgress) {
            onProgress(1.0);
        }
    }
    void listen() override {}
    void stopListening() override {}
    void feedAudio(const QByteArray&) override {}
    // Nothing in this class sends on these two streams; the tests feed transcripts through
    // ASRProvider::decoded() instead.
    Broadcast<DecodedTranscript>& decoded() override { return _decoded; }
    Broadcast<bool>& processing() override { return _processing; }
    void dispose() override { ++_script->disposals; }

private:
    std::shared_ptr<Script> _script;
    Broadcast<DecodedTranscript> _decoded;
    Broadcast<bool> _processing;
};

// Builds the start data with one song for Casual and one for Fighting, so a change to Fighting has
// a single possible song, "Clash | B". With withScenes false the scene list is passed on empty,
// which is a different case from a missing "scenes" key.
Value playlistData(bool withScenes = true)
{
    Catalogue catalogue;
    catalogue.songs = {Song(QStringLiteral("Calm"), QStringLiteral("A"), QStringLiteral("calm.ogg"),
                           QStringLiteral("Calm | A"), row({"Casual", "Unspecified", "stream-friendly"})),
        Song(QStringLiteral("Clash"), QStringLiteral("B"), QStringLiteral("clash.ogg"), QStringLiteral("Clash | B"),
            row({"Fighting", "Unspecified"}))};
    catalogue.ambiance = {Ambiance(QStringLiteral("rain"), QStringLiteral("rain.ogg"), row({"Casual", "Unspecified"}))};
    catalogue.images = {
        LumroImage(QStringLiteral("inn.png"), QStringLiteral("https://img.test/inn.png"), row({"Casual", "Unspecified"}))};
    std::vector<Scene> scenes;
    if (withScenes) {
        // The name "Given" sets these scenes apart from the "Stored" one of loadAllScenes, so a
        // test can tell where the engine took its scenes from. It sits at index 1, behind
        // noScene().
        scenes = {Scene::noScene(), Scene(QStringLiteral("Given"))};
    }
    return BackgroundTaskServiceWeb::playlistData(catalogue, scenes);
}

// Owns what the engine borrows through pointers and through callbacks that capture this. An engine
// must therefore be destroyed before its rig; the tests get this by declaring the engine after the
// rig.
class HandlerRig {
public:
    HandlerRig()
    {
        // Starts out as dismissed, so that the check for false in StartupMessageOrder shows a
        // reset during the start and not just an unwritten default.
        Preferences::instance().setBool(PromptedChangesService::modalDismissedKey, true);
        data = playlistData();
    }

    std::unique_ptr<LumroTaskHandlerCore> makeEngine()
    {
        TaskEngineCallbacks callbacks;
        callbacks.sendToUi = [this](Value m) {
            // Stamps the message with the number of music plays at the moment of sending. This
            // lets a test tell whether a message went out before or after a song started, which
            // the order of messages alone cannot show.
            m["_musicPlays"] = musicPlays();
            sent.push_back(m);
            if (onSent) {
                onSent(m);
            }
        };
        // Reads the member when the engine asks, so a test can change data between two engines of
        // the same rig.
        callbacks.getData = [this](QString) -> Task<Value> { co_return data; };
        LumroTaskHandlerCoreOptions options;
        options.audio = &audio;
        options.clock = &clock;
        options.asr.makeEngine = [this] { return std::make_unique<FakeSpeechEngine>(speech); };
        options.asr.makeRecorder = [] { return std::unique_ptr<AudioRecorder>(); };
        options.asr.preferredMicrophone = []() -> Task<std::optional<PreferredMicrophone>> { co_return std::nullopt; };
        options.initializePrompts = []() -> Task<> { co_return; };
        options.makeJournal = [] { return std::unique_ptr<CueJournalService>(); };
        options.makeTrainingData = [] { return std::unique_ptr<LlmTrainingDataService>(); };
        options.loadAllScenes = [this]() -> Task<std::vector<Scene>> {
            // Counted so that PlaylistDataForms can show that scenes in the start data keep the
            // stored ones from being loaded.
            ++storedSceneLoads;
            co_return std::vector<Scene>{Scene::noScene(), Scene(QStringLiteral("Stored"))};
        };
        options.loadActiveScenes = []() -> Task<std::vector<Scene>> { co_return std::vector<Scene>{}; };
        // Runs after the defaults are filled in, so it can replace them; EngineRig swaps the null
        // training service for a real one this way.
        if (configure) {
            configure(options);
        }
        return std::make_unique<LumroTaskHandlerCore>(std::move(callbacks), std::move(options));
    }

    // Runs initialize and lets virtual time pass; the failure text, or empty.
    QString start(LumroTaskHandlerCore& engine, Millis wait = Millis(5000))
    {
        // Shared with the detached coroutine because it may still be running when this method
        // returns; references to locals would dangle then.
        auto error = std::make_shared<QString>();
        auto done = std::make_shared<bool>(false);
        // The task and the pointers are parameters, not captures: parameters are moved into the
        // coroutine frame, while the captures would die with the temporary lambda at the end of
        // this statement.
        startDetached([](Task<> t, std::shared_ptr<QString> e, std::shared_ptr<bool> d) -> Task<> {
            try {
                co_await t;
            } catch (...) {
                *e = describeException(std::current_exception());
            }
            *d = true;
        }(engine.initialize(), error, done));
        // Draining comes first so that work which is ready can run and set its timers; the clock
        // then fires them. The default of 5000 ms also covers three failing speech attempts, as
        // SpeechModelAttempts relies on.
        drainEventLoop();
        clock.advance(wait);
        // A start that is still running returns an empty text, just like a successful one, so this
        // check is what tells the two apart.
        EXPECT_TRUE(*done) << "initialize was still running";
        return *error;
    }

    int musicPlays() const
    {
        // Sums the recorded calls containing "play " over the players whose id starts with
        // "music"; ambiance players do not count.
        int n = 0;
        for (const auto& p : factory.players) {
            if (p->playerId().startsWith(QStringLiteral("music"))) {
                n += static_cast<int>(p->calls.filter(QStringLiteral("play ")).size());
            }
        }
        return n;
    }

    QStringList keys() const
    {
        QStringList out;
        for (const auto& m : sent) {
            // The first key names the message. Value keeps insertion order, so
            // {"asrReady":false,"asrFailed":false,"_musicPlays":0} is listed as "asrReady", and
            // the stamp added last does not take its place.
            out << QString::fromStdString(m.begin().key());
        }
        return out;
    }
    std::vector<Value> sentWith(const char* key) const { return test::messagesWith(sent, key); }

    test::TempPreferences preferences;
    VirtualClock clock;
    test::FakeAudioPlayerFactory factory;
    // Built from factory and clock, so it has to stay below them: members are constructed in this
    // order and destroyed in reverse.
    AudioCoordinationProvider audio{factory, clock};
    std::shared_ptr<FakeSpeechEngine::Script> speech = std::make_shared<FakeSpeechEngine::Script>();
    Value data;
    std::vector<Value> sent;
    std::function<void(const Value&)> onSent;
    std::function<void(LumroTaskHandlerCoreOptions&)> configure; // changes to the options above
    int storedSceneLoads = 0;
};

// A started engine whose classifier runs on fake HTTP (every answer: nothing changed; a
// wrong-scene evaluation names no scene) and whose training records are stored on a fake
// cloud. Classifier results reach the engine as the classifier emits them; UI commands go
// through the engine's own message entry.
class EngineRig : public HandlerRig {
public:
    EngineRig()
    {
        // The answer is queued before config.initialize() and the handler is set afterwards,
        // because the handler expects the body of a classifier request with its tool_config.
        http.enqueue(404, "{}"); // the prompt fetch: local prompt texts
        test::finished(config.initialize());
        http.requests.clear();
        cloud.auth.signInAs(CloudUser{QStringLiteral("u1"), {}, {}});
        http.setHandler([this](const HttpRequest& request) {
            const Value body = Value::parse(request.body.toStdString());
            const std::string kind = body["tool_config"]["function_calling_config"]["allowed_function_names"][0];
            if (kind == "suggestSceneChange") {
                ++evaluations;
                return HttpResponse{200, QByteArray("{}"), QStringLiteral("application/json")};
            }
            // Builds the answer's function name from the requested one by cutting it at "Changed":
            // "moodChanged" would be answered with "moodUnchanged". The answer therefore always
            // declines the change, whatever the kind.
            return HttpResponse{200,
                test::functionCallAnswer(kind.substr(0, kind.find("Changed")) + "Unchanged", {{"reason", "no"}}),
                QStringLiteral("application/json")};
        });
        configure = [this](LumroTaskHandlerCoreOptions& options) {
            options.makeLlmProvider = [this] {
                auto provider =
                    std::make_unique<LLMProvider>(LLMProvider::Options{&functions, &cloud.auth, &config, &clock});
                // Borrowed: the engine owns the provider, so this pointer is null until the engine
                // has asked for one and must not be used once the engine is gone.
                llm = provider.get();
                return provider;
            };
            options.makeTrainingData = [this] {
                // The id "d1" must match the one in training(), which otherwise reads a different
                // collection and finds no records.
                return std::make_unique<LlmTrainingDataService>(LlmTrainingDataService::Options{&cloud.documents,
                    []() -> Task<std::optional<QString>> { co_return QStringLiteral("d1"); }});
            };
        };
        // Comes after configure is assigned, since makeEngine() applies it while building the
        // options.
        engine = makeEngine();
        EXPECT_EQ(start(*engine), QString());
        // Written out as false, not left unset, because the offer of the ask-before flags depends
        // on the scene flag having been written. The messages of the start are then dropped, so
        // tests count from zero.
        setFlags(false, false, false);
        sent.clear();
    }
    // The destructor body runs before any member is destroyed, so the engine is disposed while the
    // fakes it uses still exist.
    ~EngineRig() { test::finished(engine->dispose()); }
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    static void setFlags(bool mood, bool location, bool scene)
    {
        Preferences::instance().setBool(PromptedChangesService::askBeforeMoodKey, mood);
        Preferences::instance().setBool(PromptedChangesService::askBeforeLocationKey, location);
        Preferences::instance().setBool(PromptedChangesService::askBeforeSceneKey, scene);
    }

    void command(const Value& message)
    {
        // The extra drain lets work that the command merely queued run too, so callers can check
        // state and messages at once.
        test::finished(engine->onReceiveData(message));
        drainEventLoop();
    }
    void advance(Millis d) { clock.advance(d); }

    // Classifier results.
    void mood(GameMood m, std::optional<LlmTrainingData> r = std::nullopt)
    {
        // Emits on the provider directly, without HTTP, so the test picks the guess and may attach
        // a training record. Guesses of locations and scenes in this rig carry none.
        llm->moodChanged(moodName(m), QStringLiteral("said ") + moodName(m), QStringLiteral("fits"), std::move(r));
        drainEventLoop();
    }
    void location(GameLocation l)
    {
        llm->locationChanged(locationDisplayName(l), QStringLiteral("went"), QStringLiteral("fits"));
        drainEventLoop();
    }
    void scene(const QString& name)
    {
        llm->sceneChanged(Scene(name), QStringLiteral("fits"));
        drainEventLoop();
    }

    // An utterance the classifier heard (its answers change nothing), 1 s ago.
    void heard()
    {
        // Goes through update() and not through a signal, because the tests need a classifier that
        // heard something yet made no guess. The task is detached and its answers arrive during
        // the drain; the second that follows puts the utterance in the past.
        startDetached(llm->update(QStringLiteral("hm"), GameLocation::Unspecified, GameMood::Casual, Scene::noScene(), {}));
        drainEventLoop();
        advance(Millis(1000));
    }

    [[nodiscard]] EngineState& state() const { return engine->state(); }
    // Journal events as "entity.lifecycle.source=value".
    [[nodiscard]] QStringList events() const { return test::journalLines(engine->contextChangeHandler()->events()); }
    // Stored training documents as "guess->truth:outcome/promptVersion", sorted.
    [[nodiscard]] QStringList training()
    {
        // Drains first so that writes still under way reach the fake cloud before the collection
        // is read. The virtual clock does not move, so reading cannot trigger a delayed save.
        drainEventLoop();
        return test::trainingRecordLines(
            test::finished(cloud.documents.getCollection(LlmTrainingDataService::collectionPath(QStringLiteral("d1")))));
    }

    test::FakeCloud cloud;
    test::FakeHttpClient http;
    BackendFunctions functions{QStringLiteral("http://backend"), http};
    // Stands in for the local prompt texts: the part of the key after the last slash is kept, so
    // "a/mood_prompt" gives "PROMPT mood_prompt".
    RemoteConfigService config{[](const QString& key) { return QStringLiteral("PROMPT ") + key.section(u'/', -1); },
        &functions, clock};
    LLMProvider* llm = nullptr; // the engine's
    int evaluations = 0;
    std::unique_ptr<LumroTaskHandlerCore> engine; // last: it goes first
};

Value setMood(GameMood m)
{
    return Value::object({{"setMood", moodIndex(m)}});
}

Value setLocation(GameLocation l)
{
    return Value::object({{"setLocation", locationIndex(l)}});
}

Value setScene(const char* name)
{
    return Value::object({{"setScene", 1}, {"sceneName", name}});
}

TEST(LumroTaskHandlerCore, StartupMessageOrder)
{
    HandlerRig rig;
    auto engine = rig.makeEngine();
    EXPECT_EQ(rig.start(*engine), QString());

    QStringList order;
    for (const QString& k : rig.keys()) {
        // The speech model is prepared alongside the start, so the place of its messages relative
        // to "ready" is not fixed and they are left out of the order.
        if (k != QLatin1String("asrProgress") && k != QLatin1String("asrReady") && k != QLatin1String("asrProcessing")) {
            order << k;
        }
        // Keeps the first player state and drops repeats. The key has just been appended, so a
        // count above 1 means that the last entry is the repeat: song, state, state becomes song,
        // state.
        if (k == QLatin1String("musicPlayerState") && order.count(k) > 1) {
            order.removeLast();
        }
    }
    ASSERT_GE(order.size(), 4);
    EXPECT_EQ(order.mid(0, 4), (QStringList{"image", "ready", "song", "musicPlayerState"}));
    EXPECT_EQ(rig.sent.front().dump(), R"({"asrReady":false,"asrFailed":false,"_musicPlays":0})");
    EXPECT_EQ(rig.sentWith("image").at(0)["image"].dump(), R"({"path":"https://img.test/inn.png","credit":null})");
    const Value song = rig.sentWith("song").at(0);
    EXPECT_EQ(song["song"], "Calm | A");
    EXPECT_EQ(song["_musicPlays"], 0) << "the first song is reported before it starts";
    EXPECT_EQ(rig.sentWith("asrReady").back()["asrReady"], true) << "before or after \"ready\"";
    // The start must leave the volumes at 0.75 and 0.45 in the audio object without reporting them
    // to the UI.
    EXPECT_TRUE(rig.sentWith("musicVolume").empty());
    EXPECT_TRUE(rig.sentWith("ambianceVolume").empty());
    // The one hit is the opening message, where the value is false; a real failure would add a
    // second message with this key.
    EXPECT_TRUE(rig.sentWith("asrFailed").size() == 1);
    EXPECT_DOUBLE_EQ(rig.audio.musicVolumeNotifier.value(), 0.75);
    EXPECT_DOUBLE_EQ(rig.audio.ambianceVolumeNotifier.value(), 0.45);
    EXPECT_EQ(engine->scenes().size(), 2U);
    EXPECT_FALSE(test::finished(PromptedChangesService::hasDismissedPromptedChangesModal()));
    test::finished(engine->dispose());
}

TEST(LumroTaskHandlerCore, SpeechModelAttempts)
{
    struct Case {
        int failures;
        int warnings;
        bool failed;
    };
    // There are three attempts in all. Two failures give two warnings and success on the third
    // attempt; three failures use the attempts up, so the third warning is joined by the SEVERE
    // record.
    for (const Case c : {Case{0, 0, false}, Case{1, 1, false}, Case{2, 2, false}, Case{3, 3, true}}) {
        SCOPED_TRACE(c.failures);
        HandlerRig rig;
        rig.speech->failuresLeft = c.failures;
        test::LogCapture log;
        auto engine = rig.makeEngine();
        // The start succeeds even when all attempts fail; the loss of speech is reported by the
        // asrFailed message instead.
        EXPECT_EQ(rig.start(*engine), QString());
        EXPECT_EQ(log.records.filter(QStringLiteral("LumroTaskHandlerCore WARNING ASR init attempt")).size(), c.warnings);
        if (c.warnings > 0) {
            EXPECT_TRUE(log.hasRecord(
                QStringLiteral("LumroTaskHandlerCore WARNING ASR init attempt 1/3 failed: Exception: model missing")));
        }
        EXPECT_EQ(log.hasRecord(QStringLiteral("LumroTaskHandlerCore SEVERE All ASR init attempts failed")), c.failed);
        int failedMessages = 0;
        int readyMessages = 0;
        for (const auto& m : rig.sent) {
            // The value is compared only where the key exists. The opening message carries both
            // keys as false, so it adds to neither count.
            failedMessages += m.contains("asrFailed") && m["asrFailed"] == true;
            readyMessages += m.contains("asrReady") && m["asrReady"] == true;
        }
        EXPECT_EQ(failedMessages, c.failed ? 1 : 0);
        EXPECT_EQ(readyMessages, c.failed ? 0 : 1);
        EXPECT_EQ(rig.sentWith("ready").size(), 1U) << "start-up does not wait for the models";
        test::finished(engine->dispose());
    }
}

TEST(LumroTaskHandlerCore, PlaylistDataForms)
{
    struct Case {
        const char* name;
        std::function<Value()> data;
        QString failure; // empty: starts
        int storedLoads;
        QString firstScene;
    };
    // The data may be an object or its JSON text. Unusable forms end the start with a distinct
    // error, whereas missing or empty scenes are accepted and cause one load of the stored ones.
    const std::vector<Case> cases = {
        {"missing", [] { return Value(); }, "Exception: No playlist data available", 0, {}},
        {"text that is not JSON", [] { return Value("{not json"); }, "FormatException: playlistData is not JSON", 0, {}},
        {"not an object",
            [] {
                return Value::array({1, 2});
            },
            "TypeError: playlistData is not a JSON object", 0, {}},
        {"object in text", [] { return Value(playlistData().dump()); }, {}, 0, "Given"},
        {"without scenes",
            [] {
                Value d = playlistData();
                d.erase("scenes");
                return d;
            },
            {}, 1, "Stored"},
        {"empty scenes", [] { return playlistData(false); }, {}, 1, "Stored"},
        {"songs missing",
            [] {
                Value d = playlistData();
                d.erase("songs");
                return d;
            },
            "TypeError: playlistData: \"songs\" is not a list", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerRig rig;
        rig.data = c.data();
        test::LogCapture log;
        auto engine = rig.makeEngine();
        EXPECT_EQ(rig.start(*engine), c.failure);
        EXPECT_EQ(rig.sentWith("ready").size(), c.failure.isEmpty() ? 1U : 0U);
        EXPECT_EQ(rig.storedSceneLoads, c.storedLoads);
        if (!c.firstScene.isEmpty()) {
            // Fatal, because the next line reads index 1; index 0 holds noScene() in both sources.
            ASSERT_EQ(engine->scenes().size(), 2U);
            EXPECT_EQ(engine->scenes()[1].name, c.firstScene);
        }
        if (c.failure == QLatin1String("Exception: No playlist data available")) {
            EXPECT_TRUE(log.hasRecord(QStringLiteral("LumroTaskHandlerCore SEVERE No playlist data available")));
        }
        // A failed start is disposed as well, since the engine of the next case needs the speech
        // slot.
        test::finished(engine->dispose());
    }
}

// A start that failed part-way leaves nothing behind after dispose: the speech slot is free,
// no listener or resumption of the old engine runs, and a new engine starts cleanly.
TEST(LumroTaskHandlerCore, DisposeAfterFailedStartThenStartAgain)
{
    HandlerRig rig;
    // The second round reuses the same clock, audio object and speech script, so anything the
    // first round left behind would show up there.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig.sent.clear();
        // A null value makes the start fail after the speech preparation has begun, and hold keeps
        // that preparation open across the dispose.
        rig.data = Value();
        rig.speech->hold = true;
        auto failed = rig.makeEngine();
        EXPECT_EQ(rig.start(*failed), QStringLiteral("Exception: No playlist data available"));
        ASSERT_TRUE(rig.speech->held.has_value()) << "the model preparation is under way";
        test::finished(failed->dispose());
        // Taken after dispose, so messages sent while disposing are allowed and just the later
        // ones are ruled out.
        const std::size_t sentBeforeLateEvents = rig.sent.size();
        // The old engine's preparation ends now, and the shared audio object changes.
        rig.speech->held->complete();
        // The old call is already past its check of hold, so this affects the next engine, whose
        // preparation is meant to run through.
        rig.speech->hold = false;
        test::finished(rig.audio.setMusicVolume(0.2));
        drainEventLoop();
        rig.clock.advance(Millis(3000));
        EXPECT_EQ(rig.sent.size(), sentBeforeLateEvents) << "a disposed engine sends nothing";
        // Destroyed only now, so the late events above met an engine that was disposed but still
        // existed.
        failed.reset();

        rig.data = playlistData();
        auto next = rig.makeEngine();
        EXPECT_EQ(rig.start(*next), QString()) << "the speech slot was freed";
        EXPECT_EQ(rig.sentWith("ready").size(), 1U);
        test::finished(next->dispose());
        next.reset();
        rig.sent.clear();
    }
}

TEST(LumroTaskHandlerCore, DisposeWhenTheSpeechSlotWasTaken)
{
    HandlerRig rig;
    // Takes the single speech slot before the engine starts, which makes its initialisation throw.
    auto other = ASRProvider::create();
    auto engine = rig.makeEngine();
    EXPECT_EQ(rig.start(*engine), QStringLiteral("Exception: Only one instance permitted"));
    // Here dispose has to cope with an engine that never obtained a speech provider. The slot
    // still belongs to other, which gives it up below before the next engine starts.
    test::finished(engine->dispose());
    engine.reset();
    other->dispose();
    other.reset();
    auto next = rig.makeEngine();
    EXPECT_EQ(rig.start(*next), QString());
    test::finished(next->dispose());
}

TEST(LumroTaskHandlerCore, PostStartTimersAndResumptionsEndWithDispose)
{
    HandlerRig rig;
    test::LogCapture log;
    auto engine = rig.makeEngine();
    auto done = std::make_shared<bool>(false);
    startDetached([](Task<> t, std::shared_ptr<bool> d) -> Task<> {
        co_await t;
        *d = true;
    }(engine->initialize(), done));
    drainEventLoop();
    // 100 ms is enough for initialize to finish but not for the post-start work, so dispose falls
    // between the two.
    rig.clock.advance(Millis(100));
    ASSERT_TRUE(*done);
    test::finished(engine->dispose());
    // The next test sees the "Post-init complete" record within the same 10 s, so its absence here
    // is due to dispose.
    rig.clock.advance(Millis(10000));
    EXPECT_FALSE(log.hasRecord(QStringLiteral("LumroTaskHandlerCore INFO Post-init complete")));
    const std::size_t sent = rig.sent.size();
    // A command that arrives after dispose must complete without an error and without sending
    // anything.
    test::finished(engine->onReceiveData(Value::parse(R"({"setMusicVolume": 0.3})")));
    EXPECT_EQ(rig.sent.size(), sent);
}

// The screens answer "ready" with the user's volumes while the first song is still being
// started; the post-start reset that follows leaves them be.
TEST(LumroTaskHandlerCore, UserVolumesWinOverThePostStartReset)
{
    HandlerRig rig;
    test::LogCapture log;
    // Holds back "play" on music players as they are created, so the first song stays in the
    // middle of starting until the gates are released. The hook has to be set before the engine
    // starts.
    rig.factory.onCreate = [](test::FakeAudioPlayer& p) {
        if (p.playerId().startsWith(QStringLiteral("music"))) {
            p.gate.hold(QStringLiteral("play"));
        }
    };
    auto engine = rig.makeEngine();
    // The start completes within 100 ms although the song is held, so "ready" does not wait for
    // playback.
    EXPECT_EQ(rig.start(*engine, Millis(100)), QString());
    ASSERT_EQ(rig.sentWith("ready").size(), 1U);
    test::finished(engine->onReceiveData(Value::parse(R"({"setMusicVolume": 0.3})")));
    test::finished(engine->onReceiveData(Value::parse(R"({"setAmbianceVolume": 0.9})")));
    for (const auto& p : rig.factory.players) {
        p->gate.release(QStringLiteral("play"));
    }
    rig.clock.advance(Millis(10000));
    EXPECT_TRUE(log.hasRecord(QStringLiteral("LumroTaskHandlerCore INFO Post-init complete")));
    EXPECT_DOUBLE_EQ(rig.audio.musicVolumeNotifier.value(), 0.3);
    EXPECT_DOUBLE_EQ(rig.audio.ambianceVolumeNotifier.value(), 0.9);
    // The single message per volume is the answer to the user's command; a reset that overwrote it
    // would add another and bring the value back to the default.
    EXPECT_EQ(rig.sentWith("musicVolume").size(), 1U);
    EXPECT_EQ(rig.sentWith("ambianceVolume").size(), 1U);
    test::finished(engine->dispose());
}

TEST(LumroTaskHandlerCore, DecodedSpeech)
{
    HandlerRig rig;
    auto engine = rig.makeEngine();
    EXPECT_EQ(rig.start(*engine), QString());
    test::finished(engine->onReceiveData(Value::parse(R"({"inRoom": true})")));
    rig.sent.clear();
    // Returns the provider the started engine already holds, so sending on it reaches that
    // engine's listeners.
    const auto asr = ASRProvider::instanceOrNew();
    const QDateTime at = QDateTime::fromString(QStringLiteral("2026-05-01T10:00:00.250"), Qt::ISODateWithMs);
    // Nothing is left of this text once the bracketed notes are removed, so it yields just the end
    // of processing and no "decoded" part. The second text loses "[music]" and one of the spaces
    // around it.
    asr->decoded().send(DecodedTranscript{QStringLiteral("[music] (laughs)"), true, at});
    asr->decoded().send(DecodedTranscript{QStringLiteral("roll [music] for initiative"), true, at});
    drainEventLoop();
    ASSERT_EQ(rig.sent.size(), 2U);
    EXPECT_EQ(rig.sent[0].dump(), R"({"asrProcessing":false,"_musicPlays":1})");
    EXPECT_EQ(rig.sent[1].dump(),
        R"({"decoded":{"transcript":"roll for initiative","isFinal":true,"speechEndedAt":"2026-05-01T10:00:00.250"},"asrProcessing":false,"_musicPlays":1})");
    test::finished(engine->dispose());
}

// One transcript's road: a final transcript reaches the classifier, its mood applies through
// the scene state, the playlists reload and the new mood's song plays.
TEST(LumroTaskHandlerCore, FinalTranscriptToNewSong)
{
    HandlerRig rig;
    auto engine = rig.makeEngine();
    EXPECT_EQ(rig.start(*engine), QString());
    const int playsBefore = rig.musicPlays();
    rig.sent.clear();
    ASRProvider::instanceOrNew()->decoded().send(DecodedTranscript{QStringLiteral("roll for initiative, the goblins attack"),
        true, QDateTime::currentDateTime()});
    drainEventLoop();
    rig.clock.advance(Millis(5000));

    EXPECT_EQ(engine->state().sceneState.mood.value(), GameMood::Fighting);
    ASSERT_FALSE(rig.sentWith("mood").empty());
    EXPECT_EQ(rig.sentWith("mood").at(0)["mood"], 2);
    const auto songs = rig.sentWith("song");
    ASSERT_FALSE(songs.empty());
    EXPECT_EQ(songs.back()["song"], "Clash | B");
    // Exactly one more play: reloading the playlists for the new mood must not start a song twice.
    EXPECT_EQ(rig.musicPlays(), playsBefore + 1);
    EXPECT_EQ(rig.sentWith("musicPlayerState").back()["musicPlayerState"], 2);
    const auto history = rig.sentWith("contextHistory");
    ASSERT_FALSE(history.empty());
    // The message carries a list of changes, so the newest one is the last entry of the last
    // message.
    const Value last = history.back()["contextHistory"].back();
    EXPECT_EQ(last["entityType"], "mood");
    EXPECT_EQ(last["lifecycle"], "applied");
    EXPECT_EQ(last["value"], "Fighting");
    test::finished(engine->dispose());
}

// A change by hand within 30 s of an automatic one of its kind offers the ask-before flags,
// once: the manual commands reach the engine's offer check, which forgets the automatic
// change afterwards.
TEST(LumroTaskHandlerCore, AManualCorrectionWithin30sOfAnAutomaticChangeOffersTheFlags)
{
    const struct Kind {
        const char* what;
        std::function<void(EngineRig&)> automatic;
        // The two corrections differ, so the second is again a real change and not a repeat of the
        // value already set.
        std::function<Value(int)> correction; // the n-th correction
    } kinds[] = {
        {"mood", [](EngineRig& r) { r.mood(GameMood::Fighting); },
            [](int n) { return setMood(n == 0 ? GameMood::Ominous : GameMood::Casual); }},
        {"location", [](EngineRig& r) { r.location(GameLocation::Cave); },
            [](int n) { return setLocation(n == 0 ? GameLocation::Forest : GameLocation::Tavern); }},
        {"scene", [](EngineRig& r) { r.scene(QStringLiteral("Given")); },
            [](int n) { return setScene(n == 0 ? "Other" : "Given"); }},
    };
    const struct Case {
        const char* what;
        // When false, the scene flag is removed from the preferences. No offer is then expected
        // for any kind, mood and location included.
        bool sceneFlagWritten;
        // The limit is inclusive: a correction after 30000 ms still brings the offer, one after
        // 30001 ms does not.
        Millis correctionAfter;
        bool offered;
    } cases[] = {
        {"20 s", true, Millis(20000), true},
        {"exactly 30 s", true, Millis(30000), true},
        {"30 s and 1 ms", true, Millis(30001), false},
        {"31 s", true, Millis(31000), false},
        {"scene flag never written", false, Millis(20000), false},
    };
    for (const auto& k : kinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.what) + ", " + c.what);
            EngineRig rig;
            if (!c.sceneFlagWritten) {
                Preferences::instance().remove(PromptedChangesService::askBeforeSceneKey);
            }
            k.automatic(rig);
            rig.advance(c.correctionAfter);
            rig.command(k.correction(0));
            EXPECT_EQ(rig.sentWith("showPromptedChangesModal").size(), c.offered ? 1u : 0u);
            // No time passes between the corrections, so in the 20 s case this one is still within
            // the limit. That no second offer comes is due to the forgotten change, not to its
            // age.
            rig.command(k.correction(1));
            EXPECT_EQ(rig.sentWith("showPromptedChangesModal").size(), c.offered ? 1u : 0u)
                << "a second correction finds no automatic change to correct";
        }
    }
}

// The manual commands change the engine's values and journal them, and their training hooks
// label what the classifier guessed: a held guess at once with the value set by hand, else
// an unchanged inference when the classifier heard something in the last minute and made
// no guess of that kind.
TEST(LumroTaskHandlerCore, ManualCommandsSetTheEngineAndLabelTheClassifierGuesses)
{
    const struct Case {
        const char* what;
        std::function<void(EngineRig&)> before;
        Value command;
        // "Fighting->Ominous:incorrect/mood_prompt" is a guess of Fighting labelled with the
        // Ominous set by hand. Where the classifier made no guess, the left side is the value it
        // left unchanged, such as Casual or "No Location". A scene set by hand stores no record.
        QStringList expected; // stored at once
        const char* event;
    } cases[] = {
        {"a held mood guess", [](EngineRig& r) { r.mood(GameMood::Fighting, test::guessRecord("mood", "Fighting")); },
            setMood(GameMood::Ominous), {QStringLiteral("Fighting->Ominous:incorrect/mood_prompt")},
            "mood.applied.manual=Ominous"},
        {"a mood nobody foresaw", [](EngineRig& r) { r.heard(); }, setMood(GameMood::Ominous),
            {QStringLiteral("Casual->Ominous:incorrect/unchanged_mood")}, "mood.applied.manual=Ominous"},
        {"a location nobody foresaw", [](EngineRig& r) { r.heard(); }, setLocation(GameLocation::Cave),
            {QStringLiteral("No Location->Cave:incorrect/unchanged_location")}, "location.applied.manual=Cave"},
        {"nothing heard", [](EngineRig&) {}, setMood(GameMood::Ominous), {}, "mood.applied.manual=Ominous"},
        {"a scene", [](EngineRig& r) { r.heard(); }, setScene("Given"), {}, "scene.applied.manual=Given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        c.before(rig);
        // Keeps a held guess inside the 15 s after which it would be saved anyway, and the
        // utterance, now 6 s old, inside the last minute.
        rig.advance(Millis(5000));
        rig.command(c.command);
        EXPECT_EQ(rig.training(), c.expected);
        EXPECT_EQ(rig.events().last(), QString::fromLatin1(c.event));
        // Goes past both the 15 s save and the one-minute window, so a guess already labelled
        // would show here if it were saved again.
        rig.advance(Millis(60000));
        EXPECT_EQ(rig.training(), c.expected) << "nothing more follows";
    }

    EngineRig rig;
    rig.command(setMood(GameMood::Ominous));
    rig.command(setLocation(GameLocation::Cave));
    // Sent last and without mood or location lists, so the checks below also show that choosing a
    // scene leaves the two earlier picks in place.
    rig.command(setScene("Given"));
    EXPECT_EQ(rig.state().sceneState.mood.value(), GameMood::Ominous);
    EXPECT_EQ(rig.state().sceneState.location.value(), GameLocation::Cave);
    EXPECT_EQ(rig.state().currentScene.name, QStringLiteral("Given"));
}

// An applied classifier guess is saved with what was kept 15 s later when nobody changed it.
TEST(LumroTaskHandlerCore, AnAppliedGuessNobodyCorrectsIsSavedAfter15s)
{
    EngineRig rig;
    rig.mood(GameMood::Fighting, test::guessRecord("mood", "Fighting"));
    EXPECT_EQ(rig.state().sceneState.mood.value(), GameMood::Fighting);
    // Together with the 1 ms step below this makes exactly 15000 ms: the record must appear then
    // and not a millisecond sooner.
    rig.advance(Millis(14999));
    EXPECT_TRUE(rig.training().isEmpty());
    rig.advance(Millis(1));
    EXPECT_EQ(rig.training(), QStringList{QStringLiteral("Fighting->Fighting:correct/mood_prompt")});
}

// Picks outside the engine's scene are wrong-scene indicators; the third within 30 minutes
// starts an evaluation. "setScene" clears them.
TEST(LumroTaskHandlerCore, ManualPicksOutsideTheSceneCountTowardsAnEvaluation)
{
    EngineRig rig;
    const Value tavern = Value::object({{"setScene", 1}, {"sceneName", "Tavern"},
        {"sceneMoodIndices", Value::array({moodIndex(GameMood::Casual), moodIndex(GameMood::Whimsical)})},
        {"sceneLocationIndices", Value::array({locationIndex(GameLocation::Tavern)})}});
    // Made before the scene is chosen, so it must not count. If it did, the Cave pick after the
    // scene would be the third indicator and the check for zero evaluations would fail.
    rig.command(setLocation(GameLocation::Cave));
    rig.command(tavern);
    rig.command(setMood(GameMood::Whimsical)); // allowed: no indicator
    rig.command(setMood(GameMood::Fighting));
    rig.command(setLocation(GameLocation::Cave));
    EXPECT_EQ(rig.evaluations, 0);
    // Fighting was the first indicator, Cave the second and this is the third, so the evaluation
    // starts here.
    rig.command(setLocation(GameLocation::Dungeon));
    EXPECT_EQ(rig.evaluations, 1);
}

// The pending-change commands reach the engine's proposals: what is applied goes out in one
// batched message and is set, what is not chosen is dismissed, and the overlay is cleared.
TEST(LumroTaskHandlerCore, PendingChangeCommandsApplyOrDismissTheEnginesProposals)
{
    const struct Case {
        const char* what;
        Value command;
        // Compared in the order mood, location, scene, whatever order the command used: selecting
        // "scene", "location" yields "location", "scene".
        std::vector<std::string> applied; // keys of "batchedPendingUiApply"; empty: no such message
        GameMood mood;
        GameLocation location;
        const char* scene;
        // Journal entries after the three proposals: the applied ones first, then the dismissed
        // ones, each group in the order mood, location, scene.
        QStringList endings;
    } cases[] = {
        {"one item", Value::object({{"applyPendingChangeItem", "mood"}}), {"mood"}, GameMood::Fighting,
            GameLocation::Unspecified, "No Scene",
            {QStringLiteral("mood.applied.pendingApply=Fighting"), QStringLiteral("location.dismissed.pendingApply=Cave"),
                QStringLiteral("scene.dismissed.pendingApply=Given")}},
        {"a selection", Value::object({{"applyPendingChangeSelection", Value::array({"scene", "location"})}}),
            {"location", "scene"}, GameMood::Casual, GameLocation::Cave, "Given",
            {QStringLiteral("location.applied.pendingApply=Cave"), QStringLiteral("scene.applied.pendingApply=Given"),
                QStringLiteral("mood.dismissed.pendingApply=Fighting")}},
        {"everything", Value::object({{"applyPendingChange", true}}), {"mood", "location", "scene"}, GameMood::Fighting,
            GameLocation::Cave, "Given",
            {QStringLiteral("mood.applied.pendingApply=Fighting"), QStringLiteral("location.applied.pendingApply=Cave"),
                QStringLiteral("scene.applied.pendingApply=Given")}},
        {"dismissed", Value::object({{"dismissPendingChange", true}}), {}, GameMood::Casual, GameLocation::Unspecified,
            "No Scene",
            {QStringLiteral("mood.dismissed.pendingApply=Fighting"), QStringLiteral("location.dismissed.pendingApply=Cave"),
                QStringLiteral("scene.dismissed.pendingApply=Given")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        // Has to follow the construction of the rig, whose constructor writes the flags as false.
        // With them on, guesses become proposals and are not applied at once.
        EngineRig::setFlags(true, true, true);
        rig.mood(GameMood::Fighting);
        rig.location(GameLocation::Cave);
        rig.scene(QStringLiteral("Given"));
        // The three guesses come with no time between them, and 150 ms later they must have gone
        // out as one pendingChange message, not three.
        rig.advance(Millis(150));
        ASSERT_EQ(rig.sentWith("pendingChange").size(), 1u);
        // Drops the proposal message, so the pendingChange found later can only come from the
        // command.
        rig.sent.clear();
        rig.command(c.command);
        rig.advance(Millis(3000));
        const auto batched = rig.sentWith("batchedPendingUiApply");
        std::vector<std::string> keys;
        // Without a batched message keys stays empty, which is what the dismissed case expects.
        if (!batched.empty()) {
            for (const auto& [key, value] : batched.front()["batchedPendingUiApply"].items()) {
                keys.push_back(key);
            }
        }
        EXPECT_EQ(keys, c.applied);
        const auto pending = rig.sentWith("pendingChange");
        EXPECT_TRUE(!pending.empty() && pending.back()["pendingChange"].is_null()) << "the overlay is cleared";
        EXPECT_EQ(rig.state().sceneState.mood.value(), c.mood);
        EXPECT_EQ(rig.state().sceneState.location.value(), c.location);
        EXPECT_EQ(rig.state().currentScene.name, QString::fromLatin1(c.scene));
        EXPECT_EQ(rig.events(),
            QStringList({QStringLiteral("mood.proposed.llm=Fighting"), QStringLiteral("location.proposed.llm=Cave"),
                QStringLiteral("scene.proposed.llm=Given")})
                + c.endings);
    }
}

} // namespace
} // namespace lumro
