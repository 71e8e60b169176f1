// Microphone capture over a fake recorder: device choice, chunk messages, and the start,
// stop and stream-end orderings that must leave the capture state true to what runs.
#include <gtest/gtest.h>

#include "app/platform/event_loop.h"
#include "app/services/microphone_service.h"
#include "app/services/mobile_mic_capture.h"
#include "tests/support/fake_audio_recorder.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/launched_task.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_preferences.h"

namespace lumro {
namespace {

// Every test drives one MobileMicCapture over a fake recorder and a fake sender. Preferences go
// through the real MicrophoneService on temporary storage, so the device choice is tested from the
// stored value down to the recorder's config.
class MobileMicCaptureTest : public ::testing::Test {
protected:
    // Starts op and keeps it running; the outcome fills in when it ends.
    std::shared_ptr<test::LaunchedTask> launch(Task<> op)
    {
        // The outcome is shared by the tracking task and the caller, so a test can read done and
        // error while op is still held. The task itself stays in _running, because a start held at
        // a gate must live on after this method returns.
        auto outcome = std::make_shared<test::LaunchedTask>();
        _running.push_back(test::trackTask(std::move(op), outcome));
        return outcome;
    }
    void setPreferred(QString id, QString label)
    {
        test::runTask(MicrophoneService::set(PreferredMicrophone{std::move(id), std::move(label)}));
    }
    // Keeps the order of sending, so comparing the whole list checks order and count as well as
    // content.
    QStringList sentChunks() const
    {
        QStringList out;
        for (const auto& m : sender.sent) {
            out << QString::fromStdString(m.at("audioChunk").get<std::string>());
        }
        return out;
    }

    test::TempPreferences prefs;
    test::LogCapture logs;
    std::shared_ptr<test::FakeAudioRecorder> recorder = std::make_shared<test::FakeAudioRecorder>();
    test::FakeTaskMessageSender sender;
    // Counts factory calls, not starts: every call returns the same recorder, so only this number
    // shows whether the capture asked for one again.
    int recordersMade = 0;
    // The factory hands out the fixture's own recorder, which lets a test script it before the
    // capture first asks for it. The lambda and the sender argument use members declared above, so
    // capture has to stay below them.
    MobileMicCapture capture{[this] {
                                 ++recordersMade;
                                 return recorder;
                             },
        sender};

private:
    // Declared after capture, so tasks left over at the end of a test are destroyed before the
    // capture they were started on.
    std::vector<Task<>> _running;
};

TEST_F(MobileMicCaptureTest, ResolvesThePreferredDeviceByIdThenLabelElseDefault)
{
    // The unlabelled third device is there to catch an empty stored label being taken for a match.
    const std::vector<InputDevice> devices{{"usb-1", "Desk mic"}, {"usb-2", "Headset"}, {"hdmi", ""}};
    struct Case {
        const char* name;
        std::optional<PreferredMicrophone> preferred;
        bool listingFails;
        std::optional<QString> expected;
    };
    // Devices are tried in list order and either id or label will do. For usb-2 with label "Desk
    // mic", usb-1 comes first and matches by label, so it wins although a later device has the
    // stored id. An expected nullopt means the default device.
    const Case cases[] = {
        {"no preference", std::nullopt, false, std::nullopt},
        {"stored id", PreferredMicrophone{"usb-2", "Headset"}, false, "usb-2"},
        {"id gone, label matches", PreferredMicrophone{"usb-9", "Headset"}, false, "usb-2"},
        {"id gone, empty label", PreferredMicrophone{"usb-9", ""}, false, std::nullopt},
        {"empty label matches no unlabelled device", PreferredMicrophone{"gone", ""}, false, std::nullopt},
        {"earlier label match wins over later id", PreferredMicrophone{"usb-2", "Desk mic"}, false, "usb-1"},
        {"listing fails", PreferredMicrophone{"usb-2", "Headset"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::runTask(MicrophoneService::set(c.preferred));
        recorder->devices = devices;
        if (c.listingFails) {
            // Fails one listing call only. The start must still go through, on the default device.
            recorder->gate.failNext("listInputDevices", "no devices");
        }
        // Cleared for each case, so a warning from an earlier case cannot satisfy the check below.
        logs.records.clear();
        test::runTask(capture.start());
        ASSERT_FALSE(recorder->starts.empty());
        EXPECT_EQ(recorder->starts.back().deviceId, c.expected);
        // Compared with the flag rather than just expected, so the warning must also be absent
        // whenever the listing works.
        EXPECT_EQ(logs.hasRecord("MobileMicCapture WARNING Failed to resolve preferred mic: Exception: no devices"),
            c.listingFails);
        // Needed before the next case: a start while capturing returns at once, and starts.back()
        // would still show this case's device.
        test::runTask(capture.stop());
    }
    EXPECT_EQ(recordersMade, 1) << "the recorder is kept for every later start";

    // The format is fixed whatever device is chosen. Mono at 16000 samples a second and two bytes
    // a sample makes 32000 bytes for each second of sound.
    const RecordConfig& config = recorder->starts.front();
    EXPECT_EQ(config.encoding, RecordConfig::Encoding::pcm16bits);
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.numChannels, 1);
    EXPECT_EQ(config.bitRate, 128000);
    EXPECT_FALSE(config.autoGain);
    EXPECT_TRUE(config.echoCancel);
    EXPECT_FALSE(config.noiseSuppress);
}

TEST_F(MobileMicCaptureTest, SendsOneBase64MessagePerChunkInOrder)
{
    test::runTask(capture.start());
    EXPECT_TRUE(capture.isCapturing());
    // The length is passed because the data holds a zero byte, at which a plain C string would
    // end.
    recorder->pushChunk(QByteArray("\x01\x00\xff\x7f", 4));
    recorder->pushChunk(QByteArray("a"));
    recorder->pushChunk(QByteArray("\xfb\xef", 2));
    drainEventLoop();
    // The expected texts contain both "/" and "+", which pins the standard base64 alphabet: the
    // bytes fb ef give "++8=", where the URL variant would give "--8=".
    EXPECT_EQ(sentChunks(), (QStringList{"AQD/fw==", "YQ==", "++8="}));
    EXPECT_EQ(sender.sent.front().size(), 1u) << "the message holds only the chunk";
    EXPECT_EQ(capture.chunkCount(), 3);
    // The logged size is that of the raw chunk, 4 bytes, not of its 8 base64 characters.
    EXPECT_TRUE(logs.hasRecord("MobileMicCapture INFO MobileMicCapture: first chunk (4 bytes), sending to task"));

    test::runTask(capture.stop());
    recorder->pushChunk(QByteArray("late"));
    drainEventLoop();
    EXPECT_EQ(sender.sent.size(), 3u) << "nothing is sent after stop";
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(logs.hasRecord("MobileMicCapture INFO Mobile mic capture stopped"));
}

TEST_F(MobileMicCaptureTest, FailedStartReachesTheCallerAndLeavesCaptureOff)
{
    std::vector<bool> seen;
    auto sub = capture.capturing().listen([&](bool on) { seen.push_back(on); });
    recorder->gate.failNext("startStream", "device busy");
    EXPECT_THROW(test::runTask(capture.start()), Exception);
    EXPECT_FALSE(capture.isCapturing());
    // Listeners see capture go on before the stream is open, then off again when opening fails.
    // The initial off state is not reported to a new listener.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_TRUE(logs.hasRecord("MobileMicCapture SEVERE Failed to start mic capture: Exception: device busy"));

    // The scripted failure is used up, so this start shows that the failed one left nothing behind
    // to block it.
    test::runTask(capture.start());
    EXPECT_TRUE(capture.isCapturing());
    EXPECT_TRUE(recorder->isRecording());
}

TEST_F(MobileMicCaptureTest, NoMicrophoneIsLoggedOnceAtWarningUntilACaptureStarts)
{
    const QString noDevice = QStringLiteral("[no_device] no audio input device");
    const QString line = QStringLiteral("MobileMicCapture WARNING Failed to start mic capture: Exception: ") + noDevice;
    // Matches the text at any level, so a repeat logged at something other than warning would be
    // counted too.
    const auto failures = [this] {
        return logs.records.filter(QStringLiteral("Failed to start mic capture")).size();
    };
    // Only the log line is held back on repeats; each attempt still throws to its caller.
    for (int attempt = 0; attempt < 3; ++attempt) {
        recorder->gate.failNext("startStream", noDevice);
        EXPECT_THROW(test::runTask(capture.start()), Exception);
        EXPECT_FALSE(capture.isCapturing());
    }
    EXPECT_EQ(failures(), 1) << logs.records.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logs.hasRecord(line));

    // A microphone came and went: its absence is told again.
    test::runTask(capture.start());
    test::runTask(capture.stop());
    recorder->gate.failNext("startStream", noDevice);
    EXPECT_THROW(test::runTask(capture.start()), Exception);
    EXPECT_EQ(failures(), 2);
    // Counts exact lines. Together with the count of 2 above, it shows that both reports were at
    // warning level.
    EXPECT_EQ(logs.records.count(line), 2);
}

TEST_F(MobileMicCaptureTest, StreamErrorOrEndTurnsCaptureOffAndAllowsANewStart)
{
    struct Case {
        const char* name;
        bool error;
        const char* log;
    };
    const Case cases[] = {
        {"error", true, "MobileMicCapture SEVERE Mic capture error: device unplugged"},
        {"end", false, "MobileMicCapture INFO Mic stream ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that sentChunks() below sees only the chunk pushed in this case.
        sender.sent.clear();
        test::runTask(capture.start());
        // Taken after the first start, so the later check counts only the start that follows the
        // error or end. In the first case that is 1 before and 2 after.
        const std::size_t startsBefore = recorder->starts.size();
        if (c.error) {
            recorder->pushError("device unplugged");
        } else {
            recorder->finish();
        }
        drainEventLoop();
        EXPECT_FALSE(capture.isCapturing());
        EXPECT_TRUE(logs.hasRecord(c.log));

        // No stop comes in between: the error or end alone must have reset the state, or this
        // start would return without opening a stream.
        test::runTask(capture.start());
        EXPECT_EQ(recorder->starts.size(), startsBefore + 1) << "a later start opens a new stream";
        recorder->pushChunk(QByteArray("ab"));
        drainEventLoop();
        EXPECT_EQ(sentChunks(), QStringList{"YWI="});
        test::runTask(capture.stop());
    }
}

TEST_F(MobileMicCaptureTest, StopDuringPendingStartLeavesNoStreamRunning)
{
    // These are two points at which a start can be waiting when the stop arrives: looking up the
    // device and opening the stream.
    for (const char* held : {"listInputDevices", "startStream"}) {
        SCOPED_TRACE(held);
        // With a preference stored, the start has to consult the device list, which is where the
        // first case holds it.
        setPreferred("usb-1", "Desk mic");
        recorder->devices = {{"usb-1", "Desk mic"}};
        recorder->gate.hold(held);
        auto started = launch(capture.start());
        auto stopped = launch(capture.stop());
        drainEventLoop();
        EXPECT_FALSE(stopped->done) << "the stop waits for the pending start";
        // The state goes off as soon as the stop is asked for, although the stop itself is still
        // waiting.
        EXPECT_FALSE(capture.isCapturing());

        recorder->gate.release(held);
        drainEventLoop();
        EXPECT_TRUE(started->done);
        EXPECT_TRUE(stopped->done);
        // A start overtaken by a stop ends normally; its caller gets no exception.
        EXPECT_EQ(started->error, QString());
        EXPECT_FALSE(recorder->isRecording());
        recorder->pushChunk(QByteArray("x"));
        drainEventLoop();
        EXPECT_TRUE(sender.sent.empty());
        EXPECT_FALSE(capture.isCapturing());
    }
}

TEST_F(MobileMicCaptureTest, QueuedCallsOutliveTheCaptureSafely)
{
    // A separate capture on the same recorder and sender, since the fixture's own cannot be
    // destroyed in mid-test.
    auto shortLived = std::make_unique<MobileMicCapture>([this] { return recorder; }, sender);
    recorder->gate.hold("startStream");
    auto started = launch(shortLived->start());
    auto stopped = launch(shortLived->stop());
    // The start is held inside startStream and the stop is queued behind it. Both must still
    // finish, so whatever they use after resuming must not belong to the destroyed object.
    shortLived.reset();
    recorder->gate.release("startStream");
    drainEventLoop();
    EXPECT_TRUE(started->done);
    EXPECT_TRUE(stopped->done);
    recorder->pushChunk(QByteArray("x"));
    drainEventLoop();
    EXPECT_TRUE(sender.sent.empty());
}

TEST_F(MobileMicCaptureTest, OverlappingStartsOpenOneStreamAndRestartFollowsTheState)
{
    test::runTask(capture.restart());
    EXPECT_TRUE(recorder->starts.empty()) << "restart while off opens nothing";

    recorder->gate.hold("startStream");
    auto first = launch(capture.start());
    auto second = launch(capture.start());
    // Checked without draining the event loop, while the first start is still held. A finished
    // start is therefore no proof that the stream is already open.
    EXPECT_TRUE(second->done) << "a second start returns at once";
    recorder->gate.release("startStream");
    drainEventLoop();
    EXPECT_TRUE(first->done);
    EXPECT_EQ(recorder->starts.size(), 1u);

    // With no label stored, only the id can lead to usb-2.
    setPreferred("usb-2", "");
    recorder->devices = {{"usb-1", "Desk mic"}, {"usb-2", "Headset"}};
    test::runTask(capture.restart());
    // One stop in all: this restart closed the running stream, and the earlier restart while off
    // stopped nothing.
    EXPECT_EQ(recorder->stopCount, 1);
    ASSERT_EQ(recorder->starts.size(), 2u);
    EXPECT_EQ(recorder->starts.back().deviceId, QString("usb-2")) << "restart picks up the new preference";
    EXPECT_TRUE(capture.isCapturing());
    EXPECT_TRUE(recorder->isRecording());
}

} // namespace
} // namespace lumro
