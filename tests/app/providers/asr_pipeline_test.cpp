#include <gtest/gtest.h>

#include <QtEndian>

#include "app/platform/event_loop.h"
#include "app/providers/asr_pipeline.h"
#include "tests/app/providers/speech_fakes.h"
#include "tests/support/log_capture.h"

using namespace lumro;

namespace {

constexpr int kRate = 16000;

// PCM16 audio: silence is zero, speech a constant non-zero level.
struct Audio {
    std::vector<qint16> samples;
    Audio& silence(int count)
    {
        samples.insert(samples.end(), count, 0);
        return *this;
    }
    Audio& speech(int count, qint16 level = 1000)
    {
        samples.insert(samples.end(), count, level);
        return *this;
    }
    [[nodiscard]] QByteArray bytes() const
    {
        QByteArray out(qsizetype(samples.size() * 2), Qt::Uninitialized);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            qToLittleEndian(samples[i], out.data() + 2 * i);
        }
        return out;
    }
    // The floats the pipeline should hand on for samples [from, to).
    [[nodiscard]] std::vector<float> floats(std::size_t from, std::size_t to) const
    {
        std::vector<float> out;
        for (std::size_t i = from; i < to; ++i) {
            out.push_back(float(samples[i]) / 32768.0F);
        }
        return out;
    }
};

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipeline.markInitialized();
        decodedSub = pipeline.decoded().subscribe([this](const DecodedTranscript& t) { decoded.push_back(t); });
        processingSub = pipeline.processing().subscribe([this](const bool& p) { processing.push_back(p); });
        pipeline.listen();
    }

    void feed(const QByteArray& bytes, qsizetype chunk = 0)
    {
        if (chunk <= 0) {
            pipeline.feedAudio(bytes);
        } else {
            for (qsizetype at = 0; at < bytes.size(); at += chunk) {
                pipeline.feedAudio(bytes.mid(at, chunk));
            }
        }
        drainEventLoop();
    }

    [[nodiscard]] std::vector<std::size_t> submittedSizes() const
    {
        std::vector<std::size_t> sizes;
        for (const auto& call : transcriber->calls) {
            sizes.push_back(call.samples.size());
        }
        return sizes;
    }

    [[nodiscard]] QStringList texts() const
    {
        QStringList out;
        for (const auto& t : decoded) {
            out << t.transcript;
        }
        return out;
    }

    test::LogCapture logs;
    VirtualClock clock;
    std::shared_ptr<test::FakeDetector> detector = std::make_shared<test::FakeDetector>();
    std::shared_ptr<test::FakeTranscriber> transcriber = std::make_shared<test::FakeTranscriber>();
    ASRPipeline pipeline{transcriber, detector, 10.0, clock};
    std::vector<DecodedTranscript> decoded;
    std::vector<bool> processing;
    Subscription decodedSub;
    Subscription processingSub;
};

TEST_F(PipelineTest, SilenceThenSpeechSubmitsTheLookbackAndTheSpeechUpToTheFirstSilentWindow)
{
    Audio audio;
    audio.silence(5 * kRate).speech(2 * kRate).silence(kRate);
    feed(audio.bytes());

    // Window 156 (samples 79872..80384) is the first with speech; window 218 the last.
    ASSERT_EQ(transcriber->calls.size(), 1U);
    EXPECT_EQ(transcriber->calls[0].samples, audio.floats(80384 - 48000, 219 * 512));

    transcriber->answer(0, QStringLiteral(" roll for initiative "));
    drainEventLoop();
    ASSERT_EQ(decoded.size(), 1U);
    EXPECT_EQ(decoded[0].transcript, QStringLiteral("roll for initiative"));
    EXPECT_TRUE(decoded[0].isFinal);
    EXPECT_EQ(decoded[0].speechEndedAt, clock.now().toLocalTime());
    EXPECT_EQ(processing, (std::vector<bool>{true, true, false}));
}

TEST_F(PipelineTest, ContinuousSpeechIsCutAtTheSegmentLimitAndResultsLeaveInOrder)
{
    Audio audio;
    audio.speech(25 * kRate).silence(kRate);
    feed(audio.bytes());

    // Transcriptions run one at a time: each starts only after the previous one ended.
    ASSERT_EQ(transcriber->calls.size(), 1U);
    transcriber->answer(0, QStringLiteral("one"));
    drainEventLoop();
    ASSERT_EQ(transcriber->calls.size(), 2U);
    transcriber->fail(1, QStringLiteral("decoder broke"));
    drainEventLoop();
    ASSERT_EQ(transcriber->calls.size(), 3U);
    transcriber->answer(2, QStringLiteral("three"));
    drainEventLoop();

    // Speech windows 0..781 (the last holds samples 399872..400384, partly speech).
    const std::size_t end = 782 * 512;
    EXPECT_EQ(submittedSizes(), (std::vector<std::size_t>{160000, 160000, end - 320000}));
    EXPECT_EQ(transcriber->calls[0].samples, audio.floats(0, 160000));
    EXPECT_EQ(transcriber->calls[2].samples, audio.floats(320000, end));
    EXPECT_EQ(texts(), (QStringList{"one", "three"}));
    EXPECT_TRUE(logs.records.filter(QStringLiteral("transcription error after")).size() == 1);
    EXPECT_TRUE(logs.records.filter(QStringLiteral("submitting segment at 10.0s limit (160000 samples)")).size() == 2);
    EXPECT_FALSE(processing.back());
}

TEST_F(PipelineTest, ChunkSizesDoNotChangeTheSegments)
{
    Audio audio;
    audio.silence(kRate).speech(kRate + 77, 1234).silence(kRate + 5);

    // In bytes: whole windows, unaligned, odd sizes that split a sample, one byte at a time.
    for (const qsizetype chunk : {qsizetype(0), qsizetype(1024), qsizetype(700), qsizetype(333), qsizetype(1)}) {
        SCOPED_TRACE(chunk);
        auto det = std::make_shared<test::FakeDetector>();
        auto tr = std::make_shared<test::FakeTranscriber>();
        ASRPipeline p{tr, det, 10.0, clock};
        p.markInitialized();
        p.listen();
        const QByteArray bytes = audio.bytes();
        for (qsizetype at = 0; at < bytes.size(); at += (chunk > 0 ? chunk : bytes.size())) {
            p.feedAudio(bytes.mid(at, chunk > 0 ? chunk : bytes.size()));
        }
        ASSERT_EQ(tr->calls.size(), 1U);
        // Windows 31..62 hold speech; the lookback holds windows 0..31.
        EXPECT_EQ(tr->calls[0].samples, audio.floats(0, 63 * 512));
        EXPECT_EQ(det->windows, int(audio.samples.size() / 512));
        p.dispose();
    }
}

TEST_F(PipelineTest, AnEmptyTranscriptEmitsNothingAndTheNextStillArrives)
{
    Audio audio;
    audio.speech(kRate).silence(kRate).speech(kRate).silence(kRate);
    feed(audio.bytes());
    ASSERT_EQ(transcriber->calls.size(), 1U); // the second waits for the first
    transcriber->answer(0, QStringLiteral("[music] (laughs)"));
    drainEventLoop();
    ASSERT_EQ(transcriber->calls.size(), 2U);
    transcriber->answer(1, QStringLiteral("the goblins attack"));
    drainEventLoop();
    EXPECT_EQ(texts(), (QStringList{"the goblins attack"}));
}

TEST_F(PipelineTest, SegmentsWaitingLongerThanTheLimitAreTranscribedAsOneWithTheirSharedAudioOnce)
{
    // Lines of 32 windows, 16 silent windows apart, each at its own level: every line's
    // segment reaches back over the line before it (the lookback).
    Audio audio;
    for (qint16 level = 1000; level <= 5000; level += 1000) {
        audio.speech(16384, level).silence(8192);
    }
    const QByteArray bytes = audio.bytes();
    const qsizetype firstThree = 3 * 24576 * 2;

    // Three segments at once: while the first is transcribed the others wait, but not long,
    // so each still goes on its own.
    feed(bytes.left(firstThree));
    ASSERT_EQ(transcriber->calls.size(), 1U);
    transcriber->answer(0, QStringLiteral("one"));
    drainEventLoop();
    ASSERT_EQ(transcriber->calls.size(), 2U);
    EXPECT_EQ(transcriber->calls[1].samples, audio.floats(0, 80 * 512));
    EXPECT_TRUE(logs.records.filter(QStringLiteral("as one")).isEmpty());

    transcriber->answer(1, QStringLiteral("two"));
    drainEventLoop();
    ASSERT_EQ(transcriber->calls.size(), 3U);
    EXPECT_EQ(transcriber->calls[2].samples, audio.floats(97 * 512 - 48000, 128 * 512));

    // Two more while the third is transcribed, and they wait past the limit: they go as one,
    // from the fourth line's lookback (48000 samples up to the end of its first speech window,
    // 144) to the fifth line's first silent window (224), the audio they share once.
    feed(bytes.mid(firstThree));
    clock.advance(ASRPipeline::kMaxWait + Millis(1));
    transcriber->answer(2, QStringLiteral("three"));
    drainEventLoop();
    ASSERT_EQ(transcriber->calls.size(), 4U);
    EXPECT_EQ(transcriber->calls[3].samples, audio.floats(145 * 512 - 48000, 224 * 512));
    EXPECT_EQ(logs.records.filter(QStringLiteral("transcribing 2 waiting segments as one")).size(), 1);
    transcriber->answer(3, QStringLiteral("four and five"));
    drainEventLoop();

    // The text of the two goes out once, in order.
    EXPECT_EQ(texts(), (QStringList{"one", "two", "three", "four and five"}));
    EXPECT_FALSE(processing.back());
}

TEST_F(PipelineTest, AWaitingBacklogOfMoreThanThirtySecondsKeepsItsNewestThirty)
{
    // 45 s of speech: 10 s segments, the first transcribed while the other 35 s wait too long.
    Audio audio;
    audio.speech(45 * kRate).silence(kRate);
    feed(audio.bytes());
    ASSERT_EQ(transcriber->calls.size(), 1U);
    clock.advance(ASRPipeline::kMaxWait + Millis(1));
    transcriber->answer(0, QStringLiteral("one"));
    drainEventLoop();
    ASSERT_EQ(transcriber->calls.size(), 2U);
    const std::size_t end = 45 * kRate / 512 * 512 + 512; // the window the speech ends in
    EXPECT_EQ(transcriber->calls[1].samples, audio.floats(end - ASRPipeline::kWhisperMaxSamples, end));
    EXPECT_EQ(logs.records.filter(QStringLiteral("too far behind, 5.0 s of the oldest speech left out")).size(), 1);
    transcriber->answer(1, QStringLiteral("the rest"));
    drainEventLoop();
    EXPECT_EQ(texts(), (QStringList{"one", "the rest"}));
}

TEST_F(PipelineTest, StoppingMidSpeechSubmitsTheSpeechAndProcessingEndsFalse)
{
    Audio audio;
    audio.silence(kRate).speech(kRate);
    feed(audio.bytes());
    EXPECT_TRUE(transcriber->calls.empty());
    pipeline.stopListening();
    drainEventLoop();
    ASSERT_EQ(transcriber->calls.size(), 1U);
    EXPECT_EQ(detector->flushes, 1);
    transcriber->answer(0, QStringLiteral("still heard"));
    drainEventLoop();
    EXPECT_EQ(texts(), (QStringList{"still heard"}));
    EXPECT_EQ(processing, (std::vector<bool>{true, true, false}));

    // Audio while stopped is dropped, with one log line for the run.
    feed(audio.bytes(), 1024);
    EXPECT_EQ(transcriber->calls.size(), 1U);
    EXPECT_EQ(
        logs.records.filter(QStringLiteral("Pipeline skipping audio: listening=false init=true disposed=false")).size(), 1);
}

TEST_F(PipelineTest, AfterDisposeNothingIsTouchedOrDelivered)
{
    Audio audio;
    audio.speech(kRate).silence(kRate).speech(kRate).silence(kRate);
    feed(audio.bytes());
    ASSERT_EQ(transcriber->calls.size(), 1U);
    pipeline.dispose();
    EXPECT_TRUE(detector->disposed);
    EXPECT_TRUE(transcriber->disposed);

    transcriber->answer(0, QStringLiteral("too late"));
    drainEventLoop();
    feed(audio.bytes());
    pipeline.stopListening();
    pipeline.listen();
    feed(audio.bytes());
    drainEventLoop();

    EXPECT_EQ(transcriber->calls.size(), 1U); // the queued second segment never reached it
    EXPECT_EQ(transcriber->usedAfterDispose, 0);
    EXPECT_EQ(detector->usedAfterDispose, 0);
    EXPECT_TRUE(decoded.empty());
    EXPECT_EQ(processing, (std::vector<bool>{true, true, true})); // all sent before dispose
}

TEST(PipelineLifetime, ATranscriptionFinishingAfterThePipelineIsGoneIsDropped)
{
    auto detector = std::make_shared<test::FakeDetector>();
    auto transcriber = std::make_shared<test::FakeTranscriber>();
    {
        ASRPipeline pipeline{transcriber, detector};
        pipeline.markInitialized();
        pipeline.listen();
        Audio audio;
        audio.speech(kRate).silence(kRate);
        pipeline.feedAudio(audio.bytes());
    }
    ASSERT_EQ(transcriber->calls.size(), 1U);
    transcriber->answer(0, QStringLiteral("nobody listens"));
    drainEventLoop(); // must not touch the destroyed pipeline (ASan watches)
    SUCCEED();
}

} // namespace
