/*
 * Tests the object that joins a microphone or an outside audio source to a speech engine, with
 * both ends replaced by fakes. The fixture supplies factories whose engines leave a record behind
 * and whose recorders share one fake device. A test typically starts a build, checks the state
 * while it is pending, then completes or fails the record's ready and runs the task to its end.
 * One provider at a time holds the process's slot, so it must be disposed or destroyed before the
 * next is built. Microphone chunks and transcripts travel through the event loop, which tests
 * drain before they check.
 */
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "app/providers/asr_provider.h"
#include "tests/support/fake_audio_recorder.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

// A recognition stack whose initialisation waits until the test lets it finish.
class FakeEngine final : public SpeechEngine {
public:
    // Kept outside the engine and shared with the test, so that calls and disposal can still be
    // checked after the provider has destroyed the engine.
    struct Record {
        QString language;
        bool disposed = false;
        int listens = 0;
        int stops = 0;
        QList<QByteArray> fed;
        Completer<void> ready;
        // Does not own the engine. It is set by the constructor and cleared by the destructor, so
        // it is non-null only while the engine exists.
        FakeEngine* engine = nullptr;
    };

    explicit FakeEngine(std::shared_ptr<Record> record) : _r(std::move(record)) { _r->engine = this; }
    ~FakeEngine() override { _r->engine = nullptr; }

    Task<> initialize(QString language, ProgressCallback onProgress) override
    {
        _r->language = language;
        if (onProgress) {
            onProgress(0.5);
        }
        // The copy shares its completion with the record's member, so completing that one wakes
        // this coroutine. It lives in the coroutine's frame, and nothing after the wait touches
        // the engine, which may be gone by then.
        Completer<void> ready = _r->ready;
        co_await ready;
    }
    void listen() override { ++_r->listens; }
    void stopListening() override { ++_r->stops; }
    void feedAudio(const QByteArray& pcm16) override
    {
        if (_r->ready.isCompleted()) { // like the real one: no pipeline before initialisation
            _r->fed << pcm16;
        }
    }
    Broadcast<DecodedTranscript>& decoded() override { return _decoded; }
    Broadcast<bool>& processing() override { return _processing; }
    // Closing both streams, as a rebuild does through this call, lets the tests see whether the
    // provider's own streams outlast those of an engine.
    void dispose() override
    {
        _r->disposed = true;
        _decoded.close();
        _processing.close();
    }

    // Public so that a test can send a transcript as if this engine had recognised it.
    Broadcast<DecodedTranscript> _decoded;
    Broadcast<bool> _processing;

private:
    std::shared_ptr<Record> _r;
};

// Hands out recorders over one fake device list and counts the live ones.
class SharedRecorder final : public AudioRecorder {
public:
    // Neither pointer is owned: both lead into the fixture, which must outlive the recorder.
    SharedRecorder(test::FakeAudioRecorder* fake, int* alive) : _fake(fake), _alive(alive) { ++*_alive; }
    ~SharedRecorder() override { --*_alive; }
    Task<std::vector<InputDevice>> listInputDevices() override { return _fake->listInputDevices(); }
    Task<std::shared_ptr<AudioChunkStream>> startStream(RecordConfig config) override
    {
        return _fake->startStream(std::move(config));
    }
    Task<> stop() override { return _fake->stop(); }

private:
    test::FakeAudioRecorder* _fake;
    int* _alive;
};

class ASRProviderTest : public ::testing::Test {
protected:
    // The factories capture the fixture, so a provider must not outlive it. Each call returns a
    // fresh set over the same state, and providers made in one test share the records, device and
    // counter.
    ASRProviderDependencies deps()
    {
        ASRProviderDependencies d;
        d.makeEngine = [this] {
            // One record is added per engine, so records[n] belongs to the build number n + 1 of
            // the test, whichever provider asked for it.
            records.push_back(std::make_shared<FakeEngine::Record>());
            return std::make_unique<FakeEngine>(records.back());
        };
        d.makeRecorder = [this] { return std::make_unique<SharedRecorder>(&recorder, &recordersAlive); };
        d.preferredMicrophone = [this]() -> Task<std::optional<PreferredMicrophone>> {
            // Read when the provider asks, not when deps() is called, so a test can change the
            // preference between two resets.
            co_return std::optional<PreferredMicrophone>(preferred);
        };
        return d;
    }

    test::LogCapture logs;
    std::vector<std::shared_ptr<FakeEngine::Record>> records;
    test::FakeAudioRecorder recorder;
    int recordersAlive = 0;
    std::optional<PreferredMicrophone> preferred;
};

TEST_F(ASRProviderTest, OneLiveInstanceAtATimeAndDisposeOrDestructionFreesTheSlot)
{
    auto first = ASRProvider::create(deps());
    try {
        ASRProvider second(deps());
        FAIL() << "a second instance was built";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Exception: Only one instance permitted");
    }
    // With an instance from create() alive, this hands out that one and builds nothing.
    EXPECT_EQ(ASRProvider::instanceOrNew().get(), first.get());
    // The shared pointer still keeps the object alive; disposal alone gives up the slot.
    first->dispose();
    ASRProvider afterDispose(deps()); // the slot is free again
    afterDispose.dispose();
    {
        ASRProvider dropped(deps()); // an engine start that failed drops it without dispose
    }
    ASRProvider afterDrop(deps());
}

// The screens' handle keeps the instance it lists microphones with, whatever the engine does.
TEST_F(ASRProviderTest, TheHandleOfInstanceOrNewOwnsWhatItPointsTo)
{
    recorder.devices = {{"mic-1", "Desk microphone"}};
    auto engineSide = ASRProvider::create(deps());
    engineSide->initialize();
    // The dependencies go unused here, because the live instance is returned.
    const std::shared_ptr<ASRProvider> handle = ASRProvider::instanceOrNew(deps());
    EXPECT_EQ(handle.get(), engineSide.get());
    engineSide->dispose();
    engineSide.reset(); // the engine lets its instance go
    // The handle is now the last owner. Listing microphones still works on the disposed provider,
    // as it needs no engine.
    EXPECT_EQ(test::runTask(handle->listMicrophones()), recorder.devices);
    ASRProvider next(deps()); // the slot is free for the next engine

    // An instance not made by create() is never handed out without its owner.
    EXPECT_NE(ASRProvider::instanceOrNew(deps()).get(), &next);
}

TEST_F(ASRProviderTest, ListingMicrophonesWithNoInstanceLiveHoldsNoSlot)
{
    recorder.devices = {{"mic-1", "Desk microphone"}, {"mic-2", "Headset"}};
    // Nothing is live, so a new instance is made, but it does not take the slot: engineSide can be
    // built below while this one exists.
    auto lister = ASRProvider::instanceOrNew(deps());
    EXPECT_EQ(test::runTask(lister->listMicrophones()), recorder.devices);
    EXPECT_EQ(recordersAlive, 0);   // the temporary recorder was released
    ASRProvider engineSide(deps()); // the engine can still start while the lister lives
    // A failed listing is logged and gives an empty list; the caller sees no exception.
    recorder.gate.failNext("listInputDevices", "plugin missing");
    EXPECT_TRUE(test::runTask(engineSide.listMicrophones()).empty());
    EXPECT_TRUE(logs.hasRecord("ASRProvider WARNING Error listing input devices: Exception: plugin missing"));
}

TEST_F(ASRProviderTest, TheRecordingDeviceIsThePreferredOneOrABuiltInOne)
{
    const std::vector<InputDevice> devices{{"usb", "USB Mic"}, {"int", "MicrophoneBuiltIn (internal)"}, {"hs", "Headset"}};
    // The choice goes by id, then by label, then to the built-in microphone. With "hs" the id wins
    // and the label comes from the device list, not from the stored "renamed"; with "gone" and
    // "USB Mic" the label finds "usb". If listing fails, the stored preference is used unchecked,
    // and without one no device is named.
    const struct {
        const char* label;
        std::optional<PreferredMicrophone> preferred;
        bool listingFails;
        std::optional<QString> device;
        std::optional<QString> deviceLabel;
    } cases[] = {
        {"by id", PreferredMicrophone{"hs", "renamed"}, false, "hs", "Headset"},
        {"by label", PreferredMicrophone{"gone", "USB Mic"}, false, "usb", "USB Mic"},
        {"built in", PreferredMicrophone{"gone", ""}, false, "int", "MicrophoneBuiltIn (internal)"},
        {"none preferred", std::nullopt, false, "int", "MicrophoneBuiltIn (internal)"},
        {"listing fails", PreferredMicrophone{"gone", "Old"}, true, "gone", "Old"},
        {"listing fails, none preferred", std::nullopt, true, std::nullopt, std::nullopt},
    };
    ASRProvider asr(deps());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        recorder.devices = devices;
        preferred = c.preferred;
        // Arms one failure for the next listing only, so it has to be set anew for each such case,
        // right before the reset.
        if (c.listingFails) {
            recorder.gate.failNext("listInputDevices", "no plugin");
        }
        test::runTask(asr.reset());
        // Has to stop the test here, since back() on an empty list is undefined.
        ASSERT_FALSE(recorder.starts.empty());
        EXPECT_EQ(recorder.starts.back().deviceId, c.device);
        EXPECT_EQ(recorder.starts.back().deviceLabel, c.deviceLabel);
        EXPECT_EQ(recorder.starts.back().sampleRate, 16000);
    }
    // No preference and no built-in microphone: the last resort is the head of the list.
    recorder.devices = {{"a", "Only"}};
    preferred.reset();
    test::runTask(asr.reset());
    EXPECT_EQ(recorder.starts.back().deviceId, QString("a")); // the first device of the list
    EXPECT_TRUE(logs.hasRecord("ASRProvider INFO Available devices : Only"));
}

TEST_F(ASRProviderTest, OwnMicrophoneChunksReachTheEngineOnlyWhileListening)
{
    ASRProvider asr(deps());
    // The build runs up to the engine's wait within this call, so records[0] already exists on the
    // next line.
    auto init = asr.initializeSherpa("en");
    records[0]->ready.complete();
    test::runTask(std::move(init));
    test::runTask(asr.reset());
    for (int i = 0; i < 12; ++i) {
        recorder.pushChunk("idle");
    }
    // Drained before listen(), so that no idle chunk is still on its way when feeding begins.
    drainEventLoop();
    asr.listen();
    recorder.pushChunk("spoken");
    drainEventLoop();
    // The fake engine takes any chunk once it is ready, so the missing "idle" chunks show that the
    // provider held them back.
    EXPECT_EQ(records[0]->fed, QList<QByteArray>{"spoken"});
    EXPECT_TRUE(logs.hasRecord("ASRProvider INFO Mic receiving data but not feeding: listening=false sherpaReady=true"));
    EXPECT_TRUE(logs.hasRecord("ASRProvider INFO Mic stream: first chunk received (4 bytes)"));

    // In external mode reset starts nothing.
    asr.dispose();
    ASRProvider external(deps());
    // This call puts the provider in external mode; the one above skipped it and therefore opened
    // the microphone on reset.
    external.initialize();
    const auto starts = recorder.starts.size();
    test::runTask(external.reset());
    EXPECT_EQ(recorder.starts.size(), starts);
}

TEST_F(ASRProviderTest, ListeningBeforeTheEngineIsReadyStartsItWhenReadyAndDropsEarlierAudio)
{
    ASRProvider asr(deps());
    asr.initialize();
    // No engine exists yet, so the wish to listen has to be remembered: listens is still 0 while
    // the build is pending and becomes 1 once it is ready.
    asr.listen();
    std::vector<double> progress;
    auto init = asr.initializeSherpa("de", [&](double p) { progress.push_back(p); });
    ASSERT_EQ(records.size(), 1U);
    // Audio that arrives before the engine is ready is lost, not kept for later; fed holds only
    // "later" at the end.
    asr.feedAudioFromExternal("early");
    EXPECT_EQ(records[0]->listens, 0);
    records[0]->ready.complete();
    test::runTask(std::move(init));
    EXPECT_EQ(records[0]->language, "de");
    EXPECT_EQ(records[0]->listens, 1);
    EXPECT_EQ(progress, (std::vector<double>{0.5}));
    asr.feedAudioFromExternal("later");
    asr.stopListening();
    asr.feedAudioFromExternal("stopped");
    EXPECT_EQ(records[0]->fed, (QList<QByteArray>{"later"}));
    EXPECT_TRUE(logs.hasRecord("ASRProvider INFO feedAudioFromExternal: first chunk (ext=true sherpa=true listening=true)"));
    EXPECT_TRUE(logs.hasRecord("ASRProvider INFO On-device ASR ready"));
}

TEST_F(ASRProviderTest, StreamsSurviveARebuildAndOverlappingBuildsKeepOnlyTheNewest)
{
    ASRProvider asr(deps());
    asr.initialize();
    QStringList heard;
    // Subscribed before any engine exists and never renewed, so both transcripts below must pass
    // through a stream that belongs to the provider.
    auto sub = asr.decoded().subscribe([&](const DecodedTranscript& t) { heard << t.transcript; });

    auto english = asr.initializeSherpa("en");
    auto german = asr.initializeSherpa("de"); // overtakes the first while it prepares
    ASSERT_EQ(records.size(), 2U);
    // The newer build disposes the pending engine at once, without waiting for its initialisation
    // to end.
    EXPECT_TRUE(records[0]->disposed);
    records[1]->ready.complete();
    test::runTask(std::move(german));
    records[0]->ready.complete(); // the overtaken build finishes late
    // The overtaken task ends without throwing and must leave the German engine in place, which
    // the next two checks confirm.
    test::runTask(std::move(english));
    EXPECT_TRUE(asr.hasEngine());
    EXPECT_FALSE(records[1]->disposed);

    records[1]->engine->_decoded.send(DecodedTranscript{"guten tag", true, {}});
    // Delivered before the rebuild, which closes this engine's streams.
    drainEventLoop();
    auto french = asr.initializeSherpa("fr");
    // The working engine goes as soon as the new build starts, so there is none to recognise
    // speech until the French one is ready.
    EXPECT_TRUE(records[1]->disposed);
    records[2]->ready.complete();
    test::runTask(std::move(french));
    records[2]->engine->_decoded.send(DecodedTranscript{"bonjour", true, {}});
    drainEventLoop();
    EXPECT_EQ(heard, (QStringList{"guten tag", "bonjour"}));
}

TEST_F(ASRProviderTest, AFailedBuildIsReportedAndLeavesNoEngine)
{
    ASRProvider asr(deps());
    asr.initialize();
    auto init = asr.initializeSherpa("");
    // Fails the pending wait inside initialize(); the provider disposes the engine, logs the error
    // and passes the exception on to whoever awaits the build.
    records[0]->ready.failWith(Exception("no models"));
    EXPECT_THROW(test::runTask(std::move(init)), Exception);
    EXPECT_FALSE(asr.hasEngine());
    EXPECT_TRUE(records[0]->disposed);
    EXPECT_TRUE(logs.hasRecord("ASRProvider SEVERE Error initializing on-device ASR: Exception: no models"));

    // Disposing while a build runs disposes that build, and its end changes nothing.
    auto again = asr.initializeSherpa("");
    asr.dispose();
    EXPECT_TRUE(records[1]->disposed);
    records[1]->ready.complete();
    // Unlike the failed build, one cut short by dispose() ends quietly: its engine became ready,
    // yet it is not installed.
    test::runTask(std::move(again));
    EXPECT_FALSE(asr.hasEngine());
}

} // namespace
