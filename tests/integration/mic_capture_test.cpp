// Real capture: a PulseAudio pipe source fed with espeak-ng speech, recorded through the
// recording plugin at 16 kHz mono 16-bit; the "audioChunk" messages must decode to the fed
// samples, after whatever silence the device delivers before them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>

#include "app/platform/channel_clients.h"
#include "app/services/microphone_service.h"
#include "app/services/mobile_mic_capture.h"
#include "plugins/audio_recorder_plugin.h"
#include "tests/support/fake_task_message_sender.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"
#include "tests/support/silence_feeder.h"
#include "tests/support/temp_preferences.h"

namespace lumro {
namespace {

// A sentence as raw signed 16-bit little-endian mono samples at 16 kHz.
QByteArray speechSamples(const QString& text)
{
    // The two processes form a pipe, espeak-ng into sox, which must be connected before either one
    // starts.
    QProcess speak;
    QProcess convert;
    speak.setStandardOutputProcess(&convert);
    speak.start(QStringLiteral("espeak-ng"), {QStringLiteral("--stdout"), text});
    // The first "-" reads WAV from standard input. The options after it describe the output, so
    // sox converts whatever rate espeak-ng produces to 16 kHz.
    convert.start(QStringLiteral("sox"),
        {"-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", "-t", "raw", "-"});
    convert.waitForFinished(60000); // drains sox's output while espeak-ng feeds it
    speak.waitForFinished(60000);
    EXPECT_EQ(speak.exitCode(), 0) << speak.readAllStandardError().toStdString();
    EXPECT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();
    return convert.readAllStandardOutput();
}

// Index of the first sample that is not zero (the sample count when all are).
qsizetype firstSound(const QByteArray& pcm)
{
    const qsizetype samples = pcm.size() / 2;
    for (qsizetype i = 0; i < samples; ++i) {
        // Both bytes must be zero for silence: the sample 256 is stored as 00 01. The index counts
        // samples, not bytes, so 00 00 00 01 gives 1.
        if (pcm[2 * i] != 0 || pcm[2 * i + 1] != 0) {
            return i;
        }
    }
    return samples;
}

constexpr const char* kTestMicSource = "lumro_testmic";

TEST(MicCaptureIntegration, ChunksReproduceTheSpeechFedToThePipeSource)
{
    const QByteArray speech = speechSamples(QStringLiteral("The party enters the dark tavern and orders ale."));
    const qsizetype speechStart = firstSound(speech);
    // With silence alone the comparison at the end would be between two empty arrays and would
    // pass without testing anything.
    ASSERT_LT(speechStart, speech.size() / 2) << "espeak-ng made only silence";

    test::TempPreferences prefs;
    // The preferred microphone must be stored before capture.start(), so that the recording is
    // made from the pipe source.
    test::runTask(MicrophoneService::set(PreferredMicrophone{kTestMicSource, QString()}));
    test::PluginChannels channels(AudioRecorderPluginRegisterWithRegistrar, kAudioRecorderPluginName);
    test::FakeTaskMessageSender sender;
    MobileMicCapture capture([&] { return std::make_shared<ChannelAudioRecorder>(borrowedMessenger(channels.app())); }, sender);
    {
        // Silence flows only while the start runs. The block ends the feeder before the speech is
        // written, so no zeros get in between its samples.
        const test::SilenceFeeder feeding(test::testMicFifo());
        test::runTask(capture.start());
    }

    QByteArray captured;
    std::size_t decodedMessages = 0;
    bool wellFormed = true;
    // Decodes only the messages that arrived since the last call, because decodedMessages keeps
    // its value between calls.
    auto decodeNew = [&] {
        for (; decodedMessages < sender.sent.size(); ++decodedMessages) {
            const Value& message = sender.sent[decodedMessages];
            const QByteArray text = QByteArray::fromStdString(message.value("audioChunk", std::string()));
            const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
            // Standard padded base64: decoding and encoding again gives the same text.
            wellFormed = wellFormed && message.size() == 1 && decoded && (*decoded).toBase64() == text;
            captured += decoded ? *decoded : QByteArray();
        }
    };
    // Leading silence is left out on both sides. With 40000 samples fed, 300 of them leading
    // zeros, 39700 are needed: 41000 captured with 1500 leading zeros make 39500, so the wait goes
    // on. A capture of pure silence counts as 0.
    auto heardAll = [&] { return captured.size() / 2 - firstSound(captured) >= speech.size() / 2 - speechStart; };

    // Without O_NONBLOCK this open would hang when nobody reads the pipe; with it the open fails
    // and the assertion reports that.
    const int fd = ::open(test::testMicFifo(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "cannot open " << test::testMicFifo() << ": start_test_services loads the pipe source";
    qsizetype written = 0;
    const bool done = test::waitUntil([&] {
        if (written < speech.size()) {
            // A full pipe takes only part of the data or gives -1. The rest is offered again on
            // the next pass.
            const ssize_t n = ::write(fd, speech.constData() + written, static_cast<size_t>(speech.size() - written));
            if (n > 0) {
                written += n;
            }
        }
        decodeNew();
        return written == speech.size() && heardAll();
    });
    ::close(fd);
    test::runTask(capture.stop());
    // Picks up chunks delivered while the capture was stopping.
    decodeNew();

    ASSERT_TRUE(done) << "captured " << captured.size() << " bytes for " << speech.size() << " fed";
    EXPECT_TRUE(wellFormed) << "every message is one audioChunk in standard padded base64";
    EXPECT_FALSE(capture.isCapturing());
    const qsizetype capturedStart = firstSound(captured);
    // Offsets are in bytes, two per sample. The length is cut to that of the speech, so silence
    // recorded after it does not count.
    const QByteArray heard = captured.mid(2 * capturedStart, speech.size() - 2 * speechStart);
    EXPECT_TRUE(heard == speech.mid(2 * speechStart)) << "the samples after the start-up silence differ";
}

} // namespace
} // namespace lumro
