// The speech stack on the real speech library.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/platform/clock.h"
#include "app/platform/event_loop.h"
#include "app/platform/sherpa_onnx_api.h"
#include "app/providers/asr_pipeline.h"
#include "app/providers/sherpa_onnx_provider.h"
#include "app/providers/sherpa_transcriber.h"
#include "app/providers/sherpa_vad.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/speech_samples.h"
#include "tests/support/test_http_server.h"
#include "tests/support/wait_until.h"

using namespace lumro;

namespace {

// Answers at once and notes where each segment ended in the fed audio.
class RecordingTranscriber final : public SegmentTranscriber {
public:
    // Both counts are in samples from the start of the fed audio, so a segment's start is end
    // minus length.
    struct Segment {
        // The value of fed when transcribe ran. It marks the end of the chunk that closed the
        // segment, so it lies after the silence that closed it and not at the last spoken sample.
        std::size_t end;
        std::size_t length;
    };
    Task<QString> transcribe(std::vector<float> samples) override
    {
        // Runs with no await before it, so the segment is noted as soon as the body starts. The
        // test depends on that, as it reads the list without running the event loop.
        segments.push_back({fed, samples.size()});
        co_return QStringLiteral("heard");
    }
    void dispose() override {}
    std::size_t fed = 0; // samples fed so far, set by the test
    std::vector<Segment> segments;
};

// Speech exactly in windows that hold a non-zero sample.
class LevelDetector final : public SpeechDetector {
public:
    // The verdict covers just the latest window and replaces the one before. One non-zero sample
    // is enough for speech, and a count of 0 gives no speech, since any_of is false on an empty
    // range.
    void acceptWaveform(const float* samples, int count) override
    {
        _speech = std::any_of(samples, samples + count, [](float s) { return s != 0.0F; });
    }
    [[nodiscard]] bool isSpeechDetected() const override { return _speech; }
    void reset() override { _speech = false; }
    void flush() override {}
    void drain() override {}
    void dispose() override {}

private:
    bool _speech = false;
};

// The real recognizer behind a wait on the virtual clock of what a decode costs on a slow
// machine: 1.5 s, and 0.25 s per second of audio.
class SlowedTranscriber final : public SegmentTranscriber {
public:
    // The clock is kept by reference and must outlive this object, so the test declares the clock
    // first.
    SlowedTranscriber(std::shared_ptr<SegmentTranscriber> inner, VirtualClock& clock)
        : _inner(std::move(inner)), _clock(clock)
    {
    }
    Task<QString> transcribe(std::vector<float> samples) override
    {
        // Copied before the move below empties the vector. The test later reads from these copies
        // which lines each decode held.
        handed.push_back(samples);
        // At 16 kHz a second is 16000 samples, and 16000 / 64 = 250 ms. A segment of 4 s, 64000
        // samples, therefore waits 1500 + 1000 = 2500 ms.
        co_await delay(Millis(1500 + std::int64_t(samples.size()) / 64), _clock);
        // The virtual clock knows nothing of the real decode. The test holds the clock still while
        // this flag is set, so the worker's real speed doesn't show in the measured delays.
        inFlight = true; // on the worker in real time
        const QString text = co_await _inner->transcribe(std::move(samples));
        inFlight = false;
        co_return text;
    }
    void dispose() override { _inner->dispose(); }

    std::vector<std::vector<float>> handed;
    bool inFlight = false; // the real decode runs

private:
    std::shared_ptr<SegmentTranscriber> _inner;
    VirtualClock& _clock;
};

// A file that can't be opened reads as empty, the same as a file without content.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Fixture for the tests below. The library handle is shared by the whole suite, while the
// temporary directory, the log capture and the model counter are new for each test, so no
// downloaded or generated model carries over.
class SpeechStack : public ::testing::Test {
protected:
    // Loads the library once, before the first test, into the static handle that each test then
    // uses.
    static void SetUpTestSuite() { api = sherpa::loadApi(QStringLiteral(LUMRO_SPEECH_LIBRARY)); }

    QString makeModel(const QStringList& flags = {})
    {
        // The counter gives each call its own directory (model1, model2 and so on), so one test
        // can hold several models with different flags side by side.
        const QString out = dir.path() + "/model" + QString::number(++models);
        QDir().mkpath(out);
        test::makeTinyWhisper(QStringLiteral(LUMRO_PYTHON), QStringLiteral(LUMRO_TINY_WHISPER_SCRIPT), out, flags);
        return out;
    }

    static std::vector<float> floats(const QByteArray& pcm)
    {
        std::vector<float> out(std::size_t(pcm.size() / 2));
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = float(qint16(quint8(pcm[qsizetype(2 * i)]) | (quint8(pcm[qsizetype(2 * i + 1)]) << 8))) / 32768.0F;
        }
        return out;
    }

    // Builds a recognizer, drops it and returns the text of the exception, or an empty string if
    // the build succeeded. The table of cases relies on that empty string to mean success.
    QString createError(const WhisperRecognizerFiles& files)
    {
        try {
            (void)test::runTask(SherpaTranscriber::create(api, files, SherpaTranscriber::speechWorker()));
            return {};
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    }

    // Options whose models come from the server, with the built-in path shapes, through a
    // client that trusts the server's certificate.
    SherpaOnnxProviderOptions trusting(const test::TestCertificate& certificate, const test::TestHttpServer& server)
    {
        SherpaOnnxProviderOptions options;
        // An empty path leaves the bare scheme, host and port, which then serves for both model
        // hosts.
        const QString host = server.url(QString());
        options.modelSettings = SherpaModelSettings::defaults({host, "csukuangfj", host, "k2-fsa"});
        // Lies inside the test's own directory, so providers built from the same options find each
        // other's downloads, and the files go away with the test.
        options.modelSettings.supportDir = dir.path() + "/support";
        options.modelSources.http = std::make_shared<QtHttpDownloadClient>(QList<QSslCertificate>{certificate.certificate});
        return options;
    }

    // Routes are looked up by exact path, so these two must equal what the default settings build
    // from the host and owner names passed in trusting(). If the shapes drift apart, the downloads
    // get 404.
    inline static const QByteArray kWhisperPath = "/csukuangfj/sherpa-onnx-whisper-small/resolve/main/";
    inline static const QByteArray kVadPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";
    inline static std::shared_ptr<const sherpa::Api> api;
    // Captures warnings and above. The redirect test clears the records before each case and then
    // looks for the one its failure must log.
    test::LogCapture logs{LogLevel::Warning};
    QTemporaryDir dir;
    int models = 0;
};

TEST_F(SpeechStack, TheLibraryHasTheVersionTheDeclarationsWereWrittenFor)
{
    // The library is loaded at run time, so no linker compares it with the declarations. A new
    // library version has to fail here first, before calls are made through declarations that may
    // no longer fit.
    EXPECT_EQ(api->version, "1.13.4");
    // Loading the same path again must hand out the same object, not a second instance.
    EXPECT_EQ(sherpa::loadApi(QStringLiteral(LUMRO_SPEECH_LIBRARY)).get(), api.get());
}

TEST_F(SpeechStack, SileroFindsEachSentenceInPaddedSpeech)
{
    const QByteArray first = test::speakPcm16("roll for initiative, the goblins attack", dir.path());
    const QByteArray second = test::speakPcm16("the dragon sleeps under the mountain", dir.path());
    const QByteArray audio = test::silencePcm16(2) + first + test::silencePcm16(2) + second + test::silencePcm16(2);
    // 2 s of silence at 16 kHz. All positions here are in samples, hence the division of the PCM
    // sizes by 2 bytes.
    const std::size_t firstStart = 32000;
    const std::size_t firstEnd = firstStart + std::size_t(first.size() / 2);
    const std::size_t secondStart = firstEnd + 32000;
    const std::size_t secondEnd = secondStart + std::size_t(second.size() / 2);

    auto transcriber = std::make_shared<RecordingTranscriber>();
    auto vad = std::make_shared<SherpaVAD>(QStringLiteral(LUMRO_SILERO_MODEL), api);
    ASRPipeline pipeline(transcriber, vad);
    // No provider runs here to do the setup, so the test marks the pipeline ready itself before it
    // listens.
    pipeline.markInitialized();
    pipeline.listen();
    // 1024 bytes are 512 samples, or 32 ms, which is also the precision of the recorded ends.
    for (qsizetype at = 0; at < audio.size(); at += 1024) {
        // Set before the chunk is fed, because transcribe can run inside feedAudio and reads it
        // there. The minimum keeps a short last chunk from counting samples that don't exist.
        transcriber->fed = std::size_t(std::min(audio.size(), at + 1024) / 2);
        pipeline.feedAudio(audio.mid(at, 1024));
    }
    // An assertion that stops the test, since the loop below indexes both segments.
    ASSERT_EQ(transcriber->segments.size(), 2U);
    const std::pair<std::size_t, std::size_t> speech[] = {{firstStart, firstEnd}, {secondStart, secondEnd}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& seg = transcriber->segments[i];
        const std::size_t start = seg.end - seg.length;
        // The start may lie at most half a second, 8000 samples, after the first spoken sample. An
        // earlier start is fine.
        EXPECT_LE(start, speech[i].first + 8000) << i; // the lookback reaches back before the onset
        EXPECT_GE(seg.end, speech[i].second - 16000) << i;
        // With speech ending at sample 62000, the segment must close between 46000 and 94000. The
        // second sentence starts at 94000, so the first segment has to be closed by then.
        EXPECT_LE(seg.end, speech[i].second + 2 * 16000) << i; // closed after about a second of silence
    }
    pipeline.dispose();
}

TEST_F(SpeechStack, TinyWhisperIsProvisionedLoadedAndTranscribedThroughThePipeline)
{
    // The built-in path shapes on a local HTTPS server, whose every model address redirects
    // to a content path as the public hosts do.
    const QString model = makeModel();
    const test::TestCertificate certificate = test::makeTestCertificate();
    test::TestHttpServer server(certificate);
    // The encoder must stay first, because the check on the second provider counts the hits of
    // files[0].
    const struct {
        QByteArray path;
        QByteArray body;
    } files[] = {
        {kWhisperPath + "small-encoder.int8.onnx", readFile(model + "/encoder.onnx")},
        {kWhisperPath + "small-decoder.int8.onnx", readFile(model + "/decoder.onnx")},
        {kWhisperPath + "small-tokens.txt", readFile(model + "/tokens.txt")},
        {kVadPath, readFile(LUMRO_SILERO_MODEL)},
    };
    // All three providers in this test use these options and so share one support directory.
    SherpaOnnxProviderOptions options = trusting(certificate, server);
    options.libraryPath = LUMRO_SPEECH_LIBRARY;
    for (const auto& f : files) {
        const QString name = QFileInfo(QString::fromUtf8(f.path)).fileName();
        // Each file gets two routes. The path ending in small-tokens.txt redirects to
        // /content/small-tokens.txt, and that one delivers the body.
        const QByteArray content = "/content/" + name.toUtf8();
        server.routes[f.path] = test::TestHttpServer::redirect(content);
        server.routes[content] = {200, f.body, -1, false, {}};
        // The tiny files differ in size from the real models they replace, so the size expected
        // under each name is set to what the server sends.
        options.modelSettings.expectedModelSizes[name] = f.body.size();
    }

    SherpaOnnxProvider provider(options);
    std::vector<double> progress;
    test::runTask(provider.initialize("", [&](double p) { progress.push_back(p); }));
    // Just the last value is fixed. How many steps come before it is left open.
    EXPECT_EQ(progress.back(), 1.0);
    for (const auto& f : files) {
        // Counts requests to the redirecting address, so a repeated download of a file would show
        // up here.
        EXPECT_EQ(server.hits[f.path], 1) << f.path.toStdString();
    }
    progress.clear();
    test::runTask(provider.initialize("de", [&](double p) { progress.push_back(p); }));
    // A different language is passed this time, and still the one report of completion is all that
    // comes.
    EXPECT_EQ(progress, std::vector<double>{1.0}); // already built: nothing changes

    std::vector<DecodedTranscript> decoded;
    auto sub = provider.decoded().subscribe([&](const DecodedTranscript& t) { decoded.push_back(t); });
    provider.listen();
    // The 2 s of silence at the end let the pipeline close the segment by itself, without a call
    // to stopListening.
    const QByteArray audio = test::silencePcm16(1) + test::speakPcm16("roll for initiative, the goblins attack", dir.path())
        + test::silencePcm16(2);
    // 3200 bytes are 1600 samples, or 100 ms of audio.
    for (qsizetype at = 0; at < audio.size(); at += 3200) {
        provider.feedAudio(audio.mid(at, 3200));
    }
    // The decode runs on a worker, so its result arrives only while the event loop is being run.
    test::waitUntil([&] { return !decoded.empty(); });
    ASSERT_EQ(decoded.size(), 1U);
    // The tiny model gives this fixed text whatever was said. The check proves the path from audio
    // to transcript, not the quality of recognition.
    EXPECT_EQ(decoded[0].transcript, test::kTinyWhisperText);
    EXPECT_TRUE(decoded[0].isFinal);

    // Stopping mid-speech still yields the transcript.
    provider.feedAudio(test::speakPcm16("the goblins attack again", dir.path()));
    // No silence follows this sentence, so stopping is what has to close the segment.
    provider.stopListening();
    test::waitUntil([&] { return decoded.size() == 2; });
    EXPECT_EQ(decoded.size(), 2U);
    provider.dispose();

    // A second provider finds every file in place and makes no request.
    SherpaOnnxProvider again(options);
    test::runTask(again.initialize("", {}));
    // The server's counts keep adding up over the whole test, so 1 is still the first provider's
    // request.
    EXPECT_EQ(server.hits[files[0].path], 1);

    // Disposed while it builds: the build fails and leaves nothing behind.
    SherpaOnnxProvider abandoned(options);
    auto building = abandoned.initialize("", {});
    abandoned.dispose();
    // The error comes out through the task that was started before dispose, so a caller already
    // waiting learns of it.
    EXPECT_THROW(test::runTask(std::move(building)), Exception);
    EXPECT_FALSE(abandoned.isInitialized());
}

TEST_F(SpeechStack, BadModelsAndLanguagesFailWithAClearErrorAndTheProcessLives)
{
    const QString english = makeModel();
    const QString multilingual = makeModel({"--multilingual"});
    const QString broken = makeModel({"--broken"});
    const QString junk = dir.path() + "/junk.onnx";
    {
        // The block closes the file, which flushes it to disk before a recognizer opens it. The
        // same holds for the token file below.
        QFile f(junk);
        f.open(QIODevice::WriteOnly);
        f.write("<html>this is not a model</html>");
    }
    const QString badTokens = dir.path() + "/bad-tokens.txt";
    {
        QFile f(badTokens);
        f.open(QIODevice::WriteOnly);
        f.write("cm9sbA== 0 extra\n");
    }
    const auto files = [](const QString& m, const QString& language) {
        return WhisperRecognizerFiles{m + "/encoder.onnx", m + "/decoder.onnx", m + "/tokens.txt", language};
    };
    const struct {
        const char* label;
        WhisperRecognizerFiles files;
        // Holds a part of the message, since some texts also carry the path of a temporary file.
        QString error; // "" = builds
    } cases[] = {
        {"english ignores the language", files(english, "xx"), ""},
        {"known language", files(multilingual, "de"), ""},
        {"detected language", files(multilingual, ""), ""},
        {"unknown language", files(multilingual, "xx"), "Exception: Language \"xx\" is not supported by the speech model"},
        {"not ONNX", {junk, english + "/decoder.onnx", english + "/tokens.txt", ""}, "is not a valid ONNX model"},
        {"unloadable", files(broken, ""), "Exception: Failed to create the speech recognizer: "},
        {"tokens", {english + "/encoder.onnx", english + "/decoder.onnx", badTokens, ""}, "is malformed at line 1"},
        {"missing file", {english + "/nothing.onnx", english + "/decoder.onnx", english + "/tokens.txt", ""},
            "is not a valid ONNX model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Getting to the next case is part of the check: a load that ended the process would end
        // the whole test run.
        const QString got = createError(c.files);
        // Every string contains the empty one, so a successful build needs its own exact
        // comparison. Otherwise any error would pass as success.
        if (c.error.isEmpty()) {
            EXPECT_EQ(got, QString());
        } else {
            EXPECT_TRUE(got.contains(c.error)) << got.toStdString();
        }
    }

    // Too little audio for the library is not handed to it; enough gives the fixed text.
    auto transcriber =
        test::runTask(SherpaTranscriber::create(api, files(multilingual, "de"), SherpaTranscriber::speechWorker()));
    // 50 samples are about 3 ms. Both this and empty input give an empty text and no exception.
    EXPECT_EQ(test::runTask(transcriber->transcribe(std::vector<float>(50, 0.1F))), QString());
    EXPECT_EQ(test::runTask(transcriber->transcribe(std::vector<float>(0))), QString());
    // 2 s of pure zeros still get the fixed text, so it is the length that decides here, not the
    // level.
    EXPECT_EQ(test::runTask(transcriber->transcribe(std::vector<float>(2 * 16000, 0.0F))), test::kTinyWhisperText);
    transcriber->dispose();
    // After dispose a call fails with an exception, which keeps it apart from the empty text for
    // short audio.
    EXPECT_THROW(test::runTask(transcriber->transcribe(std::vector<float>(16000, 0.0F))), Exception);
}

// Two minutes of 1 s lines with pauses of 1.1 s hand a slow recognizer more audio than it
// decodes in that time (each segment carries 3 s of lookback). The transcripts must keep up
// with the talk instead of falling further behind line by line, and every line must still
// reach the recognizer, once per decode.
TEST_F(SpeechStack, ABusyTableDoesNotLeaveTheTranscriptsEverFurtherBehind)
{
    VirtualClock clock;
    const QString model = makeModel();
    auto real = test::runTask(SherpaTranscriber::create(api,
        {model + "/encoder.onnx", model + "/decoder.onnx", model + "/tokens.txt", ""}, SherpaTranscriber::speechWorker()));
    auto slowed = std::make_shared<SlowedTranscriber>(real, clock);
    // The pipeline and the slowed recognizer share one virtual clock, so the times of speech and
    // the cost of decoding are on the same scale.
    ASRPipeline pipeline(slowed, std::make_shared<LevelDetector>(), 10.0, clock);
    pipeline.markInitialized();
    pipeline.listen();

    // Line i is 1 s at level 100 + i, so the samples handed on tell which line they hold.
    std::vector<qint16> talk(16000, 0);
    std::vector<Millis> lineEnds;
    // Each round adds 33600 samples, 2.1 s, after 1 s of leading silence, which makes 57 lines.
    // One decode per line of 4 s (1 s of speech and the lookback) would cost 2.5 s every 2.1 s and
    // end more than 20 s behind.
    for (int line = 0; talk.size() < 120 * 16000; ++line) {
        talk.insert(talk.end(), 16000, qint16(100 + line));
        lineEnds.push_back(Millis(std::int64_t(talk.size()) / 16));
        talk.insert(talk.end(), 17600, 0);
    }
    const auto level = [](float s) { return int(std::lround(s * 32768.0F)) - 100; };

    std::vector<std::pair<Millis, QDateTime>> arrivals;
    auto sub = pipeline.decoded().subscribe([&](const DecodedTranscript& t) {
        arrivals.emplace_back(clock.monotonic(), t.speechEndedAt);
    });
    // Taken before the clock first moves, so milliseconds counted from here are comparable with
    // lineEnds.
    const QDateTime start = clock.now().toLocalTime();
    // Runs 60 s past the end of the talk without feeding anything, so that decodes still waiting
    // can finish.
    for (std::size_t at = 0; at < talk.size() + 60 * 16000; at += 1600) {
        if (at < talk.size()) {
            const auto n = std::min<std::size_t>(1600, talk.size() - at);
            pipeline.feedAudio(QByteArray(reinterpret_cast<const char*>(talk.data() + at), qsizetype(n * 2)));
        }
        // The clock moves by 100 ms for each 1600 samples, the time they take to speak, so audio
        // arrives at the pace of real talk.
        clock.advance(Millis(100));
        // A real decode must finish before virtual time goes on, or the speed of the machine
        // running the test would change the delays.
        ASSERT_TRUE(test::waitUntil([&] { return !slowed->inFlight; }));
        drainEventLoop();
    }

    // Each transcript comes soon after the end of the last line it holds, to the end.
    ASSERT_FALSE(arrivals.empty());
    // Number of lines that ended by the end of the segments seen so far. It is kept across
    // transcripts, so each line is passed once.
    std::size_t covered = 0;
    Millis worst{0};
    for (const auto& [arrival, segmentEnd] : arrivals) {
        const Millis ended{start.msecsTo(segmentEnd)};
        // A segment that ended at 4600 ms covers the lines ending at 2000 and 4100, and its delay
        // is then measured from 4100.
        while (covered < lineEnds.size() && lineEnds[covered] <= ended) {
            ++covered;
        }
        // Guards the index covered - 1 below, which would wrap around at 0.
        ASSERT_GT(covered, 0U);
        worst = std::max(worst, arrival - lineEnds[covered - 1]);
    }
    EXPECT_EQ(covered, lineEnds.size());
    // The limit doesn't grow with the length of the talk. A backlog that grew with each line would
    // pass it before the end.
    EXPECT_LT(worst, Millis(12000)) << "lines: " << lineEnds.size() << ", decodes: " << slowed->handed.size();
    // The last line ends at 119600 ms, so its transcript has to arrive before 131600 ms.
    EXPECT_LT(arrivals.back().first - lineEnds.back(), Millis(12000));

    // Nothing is lost, and no decode holds a sample of a line twice.
    std::vector<bool> heard(lineEnds.size(), false);
    for (const auto& samples : slowed->handed) {
        // Counted anew for each decode: a line may turn up in two decodes through the lookback,
        // but not twice within one.
        std::map<int, int> perLine;
        for (const float s : samples) {
            if (s != 0.0F) {
                ++perLine[level(s)];
            }
        }
        for (const auto& [line, count] : perLine) {
            // A sample of an unexpected level can give a negative line, which becomes a huge
            // number when cast and fails here instead of indexing out of range.
            ASSERT_LT(std::size_t(line), heard.size());
            heard[std::size_t(line)] = true;
            // A whole line is 16000 samples. More than that would mean overlapping lookback was
            // joined in twice.
            EXPECT_LE(count, 16000) << "line " << line;
        }
    }
    EXPECT_EQ(std::count(heard.begin(), heard.end(), false), 0);
    pipeline.dispose();
}

TEST_F(SpeechStack, DownloadsOverHttpReportStatusTruncationAndStalls)
{
    test::TestHttpServer server;
    SherpaModelSettings s = SherpaModelSettings::defaults();
    // The cases set a route for the encoder alone, so the encoder's failure is the one
    // ensureModels has to report.
    s.whisperModelVariants["small"].baseUrl = server.url("/m");
    s.vadUrl = server.url("/r/silero_vad.onnx");
    s.expectedModelSizes = {{"small-encoder.int8.onnx", 1000}};
    s.supportDir = dir.path() + "/support";
    // Short enough to keep the test quick. It is also the 0.3 s quoted in the expected message.
    s.stallTimeout = Millis(300);
    // In a route the third value is the announced length and the fourth the stall. Announcing 1000
    // bytes and sending 500 gives a truncated body if the connection closes and a stall if it
    // stays open.
    const struct {
        const char* label;
        test::TestHttpServer::Route route;
        QString error;
    } cases[] = {
        {"status", {404, "gone", -1, false, {}}, "Exception: HTTP 404 downloading small-encoder.int8.onnx"},
        {"truncated", {200, QByteArray(500, 'e'), 1000, false, {}},
            "Exception: Download of small-encoder.int8.onnx truncated: got 500 / 1000 bytes"},
        {"stall", {200, QByteArray(500, 'e'), 1000, true, {}},
            "TimeoutException: Download of small-encoder.int8.onnx stalled: no data for 0.3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.routes["/m/small-encoder.int8.onnx"] = c.route;
        SherpaModelService service(s);
        try {
            test::runTask(service.ensureModels());
            // Records a failure and goes on, so a download that wrongly succeeds is reported under
            // its case label.
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), c.error);
        }
        // The support directory is the same for all cases, so a partial file left here would also
        // be there when the next case starts.
        EXPECT_FALSE(QFileInfo::exists(s.supportDir + "/sherpa_models/v1-whisper-small/small-encoder.int8.onnx.part"));
    }
}

// After the host's redirect: a redirect down to plain HTTP is not followed, and the final
// answer's status and length decide, as without one. Each failure leaves no file behind and
// the log names the file and the reason.
TEST_F(SpeechStack, DownloadsBehindRedirectsFailOnDowngradeStatusAndTruncation)
{
    const test::TestCertificate certificate = test::makeTestCertificate();
    test::TestHttpServer server(certificate);
    test::TestHttpServer plain;
    // The same path exists on both servers. The plain one would deliver a complete file of the
    // expected 1000 bytes, so the first case can fail only because the redirect is refused.
    const QByteArray encoder = kWhisperPath + "small-encoder.int8.onnx";
    plain.routes[encoder] = {200, QByteArray(1000, 'e'), -1, false, {}};
    server.routes["/missing"] = {404, "gone", -1, false, {}};
    server.routes["/short"] = {200, QByteArray(500, 'e'), 1000, false, {}};
    SherpaOnnxProviderOptions options = trusting(certificate, server);
    options.modelSettings.expectedModelSizes = {{"small-encoder.int8.onnx", 1000}};
    const QString target = options.modelSettings.supportDir + "/sherpa_models/v1-whisper-small/small-encoder.int8.onnx";
    const struct {
        const char* label;
        // An absolute address leads to the other server, a bare path stays on the HTTPS one.
        QByteArray location;
        QString error;
    } cases[] = {
        {"down to plain HTTP", plain.url(QString::fromUtf8(encoder)).toUtf8(), "Exception: Insecure redirect"},
        {"status", "/missing", "Exception: HTTP 404 downloading small-encoder.int8.onnx"},
        {"truncated", "/short", "Exception: Download of small-encoder.int8.onnx truncated: got 500 / 1000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.routes[encoder] = test::TestHttpServer::redirect(c.location);
        // Without this, a record from an earlier case could satisfy the log check.
        logs.records.clear();
        SherpaModelService service(options.modelSettings, options.modelSources);
        try {
            test::runTask(service.ensureModels());
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), c.error);
        }
        EXPECT_TRUE(logs.hasRecord("SherpaModelService SEVERE Failed to download small-encoder.int8.onnx: " + c.error));
        // Checks the final name as well as the partial one, since a later run could take a bad
        // file under the final name for a finished download.
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_FALSE(QFileInfo::exists(target + ".part"));
    }
    // The plain server must not even have been asked. The error text alone wouldn't show that.
    EXPECT_TRUE(plain.hits.empty());
}

} // namespace
