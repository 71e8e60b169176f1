/*
 * Checks how a service gets speech model files onto disk: kept if already there, unpacked from
 * compressed assets, or downloaded over HTTP, with size checks deciding what is accepted. The
 * fixture owns a temporary folder, a fake HTTP client, a virtual clock, a map of assets and a log
 * capture. A test fills in settings and answers, builds a service and runs ensureModels(), mostly
 * through prepare(), then looks at files, request counts, progress and log. The inputs have to be
 * in place before the service is built. Services made in one test share folder and client, so
 * files and counts carry over between them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "app/platform/event_loop.h"
#include "app/services/sherpa_model_service.h"
#include "tests/support/fake_http_download.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/zstd_frames.h"

using namespace lumro;

namespace {

using FakeAnswer = test::FakeDownloadAnswer;
using FakeHttp = test::FakeHttpDownloadClient;

// The fill byte tells sources apart: assets built with the default hold 'x', writeFile() uses 'p',
// and one test serves a download filled with 'd'.
QByteArray bytesOf(qint64 n, char fill = 'x')
{
    return QByteArray(n, fill);
}

class ModelServiceTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so dir and http can be used here although they
    // are declared further down. The expected sizes are small enough to work out ratios by hand:
    // 800 of 1700 bytes is 0.47.
    ModelServiceTest()
    {
        settings.whisperModelVariants = {
            {"base",
                {"base-encoder.onnx", "base-decoder.onnx", "base-tokens.txt", true, "v1-whisper-base", "http://m/base"}},
            {"small",
                {"small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt", false, "v1-whisper-small",
                    "http://m/small"}},
        };
        settings.configuredVariant = "small";
        settings.vadUrl = "http://r/silero_vad.onnx";
        settings.expectedModelSizes = {{"base-encoder.onnx", 950}, {"base-decoder.onnx", 1960}, {"base-tokens.txt", 50},
            {"small-encoder.int8.onnx", 1700}, {"small-decoder.int8.onnx", 4500}, {"small-tokens.txt", 80},
            {"silero_vad.onnx", 600}};
        settings.supportDir = dir.path();
        // This matches the configured variant "small"; the tests that configure another variant
        // clear it.
        http->watchedFolder = modelDir();
    }

    [[nodiscard]] QString modelDir() const { return dir.path() + "/sherpa_models/v1-whisper-small"; }
    [[nodiscard]] QString vadDir() const { return dir.path() + "/sherpa_models/silero_vad"; }

    // The chunks add up to the expected sizes: 1000 + 700 = 1700 for the encoder and 20 + 20 + 40
    // = 80 for the tokens. Bodies in several chunks give progress values between the file
    // boundaries. The "base" files are not served, so a preparation that needs to download them
    // ends in HTTP 404.
    void serveAll()
    {
        http->answers["small-encoder.int8.onnx"] = {200, -2, {bytesOf(1000), bytesOf(700)}, false};
        http->answers["small-decoder.int8.onnx"] = {200, -2, {bytesOf(4500)}, false};
        http->answers["small-tokens.txt"] = {200, -2, {bytesOf(20), bytesOf(20), bytesOf(40)}, false};
        http->answers["silero_vad.onnx"] = {200, -2, {bytesOf(600)}, false};
    }

    // ASSERT_TRUE needs a void function, and on failure it leaves this helper but not the calling
    // test. The file is flushed and closed when f goes out of scope, so the full size is on disk
    // on return.
    static void writeFile(const QString& path, qint64 size)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytesOf(size, 'p'));
    }

    // The settings come by value, so changing the fixture's settings afterwards does not reach a
    // service already built. The clock is passed by address and openAsset captures the fixture, so
    // a service must not outlive it.
    SherpaModelService service(SherpaModelSettings s)
    {
        return SherpaModelService(std::move(s), SherpaModelSources{http, openAsset, nullptr, &clock});
    }

    // Runs a preparation to its end (or its failure's text).
    QString prepare(SherpaModelService& svc)
    {
        // An empty string means success. Progress values are appended and not cleared here, so a
        // test that compares the values of a second run has to clear the list first.
        try {
            test::runTask(svc.ensureModels([this](double p) { progress.push_back(p); }));
            return {};
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    }

    test::LogCapture logs;
    QTemporaryDir dir;
    // Lets a test step through the 30 s limit of a stalled download without waiting in real time.
    VirtualClock clock;
    SherpaModelSettings settings;
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::map<QString, QByteArray> assets; // compressed, by key
    // Runs on the worker: the map is not changed while a preparation runs.
    std::function<std::unique_ptr<QIODevice>(const QString&)> openAsset =
        [this](const QString& key) -> std::unique_ptr<QIODevice> {
        // A key without an entry gives nullptr, which makes the service download the file instead.
        // find() adds nothing to the map, unlike operator[], which matters because this runs on
        // another thread.
        const auto it = assets.find(key);
        if (it == assets.end()) {
            return nullptr;
        }
        auto buffer = std::make_unique<QBuffer>();
        // QBuffer ignores setData() once it is open, so the data has to be set first.
        buffer->setData(it->second);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    };
    std::vector<double> progress;
};

TEST(ModelSizes, PlausibleBetweenHalfAndTwiceTheExpectedSizeBothIncluded)
{
    // For "a" the limits are 1000 / 2 = 500 and 1000 * 2 = 2000, and one byte beyond either fails.
    // "b" has no expected size, so 1 byte is enough for it, while 0 and -1 are still refused.
    const std::map<QString, qint64> expected{{"a", 1000}};
    const struct {
        QString name;
        qint64 size;
        bool ok;
    } cases[] = {{"a", 500, true}, {"a", 499, false}, {"a", 2000, true}, {"a", 2001, false}, {"a", 0, false}, {"b", 1, true},
        {"b", 0, false}, {"b", -1, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(SherpaModelService::isSizeAcceptable(expected, c.name, c.size), c.ok) << c.name.toStdString() << c.size;
    }
}

TEST_F(ModelServiceTest, DownloadsMissingFilesWithProgressAndFindsThemNextTime)
{
    serveAll();
    auto svc = service(settings);
    EXPECT_EQ(prepare(svc), QString());
    EXPECT_EQ(svc.variant(), "small");
    EXPECT_EQ(svc.pathFor("small-tokens.txt"), modelDir() + "/small-tokens.txt");
    EXPECT_EQ(svc.pathFor("silero_vad.onnx"), vadDir() + "/silero_vad.onnx");
    EXPECT_EQ(QFileInfo(svc.pathFor(svc.decoderFilename())).size(), 4500);
    EXPECT_FALSE(QFileInfo::exists(svc.pathFor("small-encoder.int8.onnx") + ".part"));
    // encoder 0 -> chunks -> 0.25; ...; tokens (index 3) runs from 0.5 to 0.75.
    const std::vector<double> expected{0.0, 1000.0 / 1700 / 4, 0.25, 0.25, 0.25, 0.5, 0.5, 0.5, 0.5 + 20.0 / 80 / 4,
        0.5 + 40.0 / 80 / 4, 0.75, 0.75, 0.75, 1.0, 1.0};
    // A file reports its start, its chunks and its end, so the boundary values repeat: 4 values
    // for the encoder, 3 for the decoder, 5 for the tokens and 3 for the last file make 15. The
    // first chunk gives 1000 / 1700 / 4, about 0.147. The sizes are asserted before the loop
    // because it indexes both lists.
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(progress[i], expected[i]) << i;
    }
    EXPECT_TRUE(logs.hasRecord("SherpaModelService INFO Downloading small-tokens.txt …"));
    EXPECT_TRUE(logs.hasRecord("SherpaModelService INFO small-decoder.int8.onnx downloaded (0.0 MB)"));

    // A new service over the same folder finds the files plausible and reports a single step for
    // each. The client is shared by both runs, so a count still at 1 shows that the second run
    // fetched nothing.
    progress.clear();
    auto again = service(settings);
    EXPECT_EQ(prepare(again), QString());
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(http->requests["small-encoder.int8.onnx"], 1);
    EXPECT_TRUE(logs.hasRecord(QStringLiteral("SherpaModelService INFO All model files ready (variant=small) in %1")
                                   .arg(modelDir())));
}

TEST_F(ModelServiceTest, AnImplausibleFileOnDiskIsFetchedAgainAndAPlausibleOneStays)
{
    serveAll();
    writeFile(modelDir() + "/small-encoder.int8.onnx", 800);  // ratio 0.47: replaced
    writeFile(modelDir() + "/small-decoder.int8.onnx", 9000); // ratio exactly 2.0: kept
    writeFile(modelDir() + "/small-tokens.txt.part", 3);      // a leftover of an interrupted run
    auto svc = service(settings);
    EXPECT_EQ(prepare(svc), QString());
    EXPECT_EQ(QFileInfo(modelDir() + "/small-encoder.int8.onnx").size(), 1700);
    EXPECT_EQ(QFileInfo(modelDir() + "/small-decoder.int8.onnx").size(), 9000);
    EXPECT_EQ(http->requests.count("small-decoder.int8.onnx"), 0U);
    // The 3 stale bytes are gone before the request goes out, so the new body cannot end up behind
    // them.
    EXPECT_FALSE(http->partExistedAtRequest["small-tokens.txt"]);
    EXPECT_TRUE(logs.hasRecord("SherpaModelService WARNING small-encoder.int8.onnx on disk is 800 bytes, outside "
                               "expected range; will redownload"));
}

TEST_F(ModelServiceTest, FailedDownloadsNameTheirCauseAndLeaveNoFile)
{
    // The truncated body is 1000 / 1700 = 0.59 of the expected size and would pass the 0.5 to 2
    // check, so it is the announced length of 1700 that gives it away. The 10 bytes arrive in full
    // and fail on size. The last body has all 1700 bytes and is refused all the same, because
    // nothing announced its length.
    const struct {
        const char* label;
        FakeAnswer answer;
        QString error;
    } cases[] = {
        {"status", {404, -1, {}, false}, "Exception: HTTP 404 downloading small-encoder.int8.onnx"},
        {"truncated", {200, 1700, {bytesOf(1000)}, false},
            "Exception: Download of small-encoder.int8.onnx truncated: got 1000 / 1700 bytes"},
        {"implausible", {200, -2, {bytesOf(10)}, false},
            "Exception: Download of small-encoder.int8.onnx produced 10 bytes, outside expected range"},
        // Without a length a body cut short looks whole (the HTTP layer may end it cleanly).
        {"no length announced", {200, -1, {bytesOf(1000), bytesOf(700)}, false},
            "Exception: Download of small-encoder.int8.onnx announces no length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        http->answers["small-encoder.int8.onnx"] = c.answer;
        auto svc = service(settings);
        EXPECT_EQ(prepare(svc), c.error);
        // Checked in every round, since a file left behind would also change what the next case
        // starts from.
        EXPECT_FALSE(QFileInfo::exists(modelDir() + "/small-encoder.int8.onnx"));
        EXPECT_FALSE(QFileInfo::exists(modelDir() + "/small-encoder.int8.onnx.part"));
        EXPECT_TRUE(logs.hasRecord("SherpaModelService SEVERE Failed to download small-encoder.int8.onnx: " + c.error));
    }
}

TEST_F(ModelServiceTest, AStalledDownloadFailsAfterThirtySecondsWithoutBytes)
{
    // The final true makes the body hang after its 1000 bytes instead of ending.
    http->answers["small-encoder.int8.onnx"] = {200, 1700, {bytesOf(1000)}, true};
    auto svc = service(settings);
    QString error;
    bool done = false;
    // The coroutine gets pointers as parameters because parameters are copied into its frame,
    // while captures would live in the lambda object and tie the coroutine to its lifetime.
    auto run = [](SherpaModelService* s, QString* out, bool* finished) -> Task<> {
        try {
            co_await s->ensureModels();
        } catch (const std::exception& e) {
            *out = QString::fromUtf8(e.what());
        }
        *finished = true;
    };
    auto task = run(&svc, &error, &done);
    // The loop runs first so that the 1000 bytes are taken in before time moves. The two steps of
    // 29 s and 1 s then add up to the 30 s limit, and a second drain lets the failure reach the
    // coroutine.
    drainEventLoop();
    clock.advance(Millis(29000));
    EXPECT_FALSE(done);
    clock.advance(Millis(1000));
    drainEventLoop();
    ASSERT_TRUE(done);
    EXPECT_EQ(error, "TimeoutException: Download of small-encoder.int8.onnx stalled: no data for 30 s");
    EXPECT_FALSE(QFileInfo::exists(modelDir() + "/small-encoder.int8.onnx.part"));
}

TEST_F(ModelServiceTest, OverlappingPreparationsDownloadEachFileOnce)
{
    serveAll();
    auto first = service(settings);
    auto second = service(settings);
    int finished = 0;
    auto run = [](SherpaModelService* s, int* count) -> Task<> {
        co_await s->ensureModels();
        ++*count;
    };
    auto a = run(&first, &finished);
    auto b = run(&second, &finished);
    // Both preparations are under way before this wait, although nobody awaits a. Waiting for b
    // alone is enough: a has finished by then too, as the count of 2 shows.
    test::runTask(std::move(b));
    EXPECT_EQ(finished, 2);
    for (const auto& [name, count] : http->requests) {
        EXPECT_EQ(count, 1) << name.toStdString();
    }
    // Encoder, decoder, tokens and silero_vad.onnx make the 4 files.
    EXPECT_EQ(http->requests.size(), 4U);
}

TEST_F(ModelServiceTest, AVariantUsingAssetsDecompressesThemAndDownloadsWhatIsMissingOrImplausible)
{
    settings.configuredVariant = "base";
    const QString prefix = "assets/sherpa_models/v1-whisper-base/";
    assets[prefix + "base-encoder.onnx.zstd"] = test::zstdFrame(bytesOf(950));
    // A ratio of 0.51 would pass the 0.5 to 2 check for files on disk, so unpacked assets are held
    // to a narrower range. Were this file kept, a later preparation would accept it as plausible.
    assets[prefix + "base-decoder.onnx.zstd"] =
        test::zstdFrame(bytesOf(1000)); // ratio 0.51: outside 0.9..1.1, so downloaded
    http->answers["base-decoder.onnx"] = {200, -2, {bytesOf(1960)}, false};
    http->answers["base-tokens.txt"] = {200, -2, {bytesOf(50)}, false}; // no asset at all
    http->answers["silero_vad.onnx"] = {200, -2, {bytesOf(600)}, false};
    http->watchedFolder.clear();
    auto svc = service(settings);
    EXPECT_EQ(prepare(svc), QString());
    EXPECT_EQ(http->requests.count("base-encoder.onnx"), 0U);
    EXPECT_EQ(http->requests["base-decoder.onnx"], 1);
    EXPECT_EQ(http->requests["base-tokens.txt"], 1);
    EXPECT_EQ(QFileInfo(svc.pathFor("base-encoder.onnx")).size(), 950);
    EXPECT_EQ(QFileInfo(svc.pathFor("base-decoder.onnx")).size(), 1960);
    EXPECT_TRUE(logs.hasRecord("SherpaModelService WARNING base-decoder.onnx decompressed to 1000 bytes, expected ~1960; "
                               "may be corrupt"));
}

// An asset whose first read waits until the event loop lets it go (or fails after 5 s).
class GatedAsset final : public QIODevice {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        // The timer reads this on the event loop without taking the mutex, hence the atomic. The
        // plain flag open is touched only with the mutex held.
        std::atomic<bool> waiting{false};
        bool open = false;
        void release()
        {
            // open stays true once set, and wait_for() tests its predicate before it sleeps, so
            // reads after the first go straight through.
            const std::lock_guard lock(mutex);
            open = true;
            opened.notify_all();
        }
    };
    GatedAsset(QByteArray bytes, std::shared_ptr<Gate> gate) : _bytes(std::move(bytes)), _gate(std::move(gate))
    {
        // The device is handed over already open, as the fixture's QBuffer is.
        QIODevice::open(QIODevice::ReadOnly);
    }
    // A random-access QIODevice reports size 0 unless this is overridden, and atEnd() would then
    // hold from the start.
    [[nodiscard]] qint64 size() const override { return _bytes.size(); }
    [[nodiscard]] bool isSequential() const override { return false; }

protected:
    qint64 readData(char* data, qint64 max) override
    {
        std::unique_lock lock(_gate->mutex);
        _gate->waiting = true;
        // The bound turns a read that blocks the event loop into a failure instead of a hang: -1
        // is how a QIODevice signals a read error.
        if (!_gate->opened.wait_for(lock, std::chrono::seconds(5), [this] { return _gate->open; })) {
            return -1;
        }
        const qint64 n = std::min(max, _bytes.size() - pos());
        std::memcpy(data, _bytes.constData() + pos(), static_cast<std::size_t>(n));
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray _bytes;
    std::shared_ptr<Gate> _gate;
};

TEST_F(ModelServiceTest, AssetsAreReadAndDecompressedWhileTheEventLoopRuns)
{
    settings.configuredVariant = "base";
    // Incompressible content keeps the frame about as large as the 614400 bytes it holds, so
    // reading it passes through several progress values.
    const QByteArray content = test::incompressibleBytes(600 * 1024);
    settings.expectedModelSizes["base-encoder.onnx"] = content.size();
    const QString key = "assets/sherpa_models/v1-whisper-base/base-encoder.onnx.zstd";
    const QByteArray frame = test::zstdFrame(content);
    auto gate = std::make_shared<GatedAsset::Gate>();
    // frame, gate and key are captured by reference and have to live until the preparation ends.
    // The other files get nullptr and are downloaded. The encoder has no HTTP answer, so a failed
    // asset read would end the preparation with an error.
    openAsset = [&](const QString& asked) -> std::unique_ptr<QIODevice> {
        return asked == key ? std::make_unique<GatedAsset>(frame, gate) : nullptr;
    };
    http->answers["base-decoder.onnx"] = {200, -2, {bytesOf(1960)}, false};
    http->answers["base-tokens.txt"] = {200, -2, {bytesOf(50)}, false};
    http->answers["silero_vad.onnx"] = {200, -2, {bytesOf(600)}, false};
    http->watchedFolder.clear();
    // The loop opens the gate once the worker waits behind it: a read on the loop's own
    // thread would wait in vain and fail.
    QTimer opener;
    // The timer fires only while the loop runs, which happens inside prepare(). Testing waiting
    // first ensures that the worker has reached the read before the gate opens.
    QObject::connect(&opener, &QTimer::timeout, [&] {
        if (gate->waiting) {
            gate->release();
        }
    });
    opener.start(1);
    auto svc = service(settings);
    EXPECT_EQ(prepare(svc), QString());
    QFile written(svc.pathFor("base-encoder.onnx"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll() == content);
    EXPECT_FALSE(QFileInfo::exists(svc.pathFor("base-encoder.onnx") + ".part"));
    // The first quarter fills while the frame is read, in order.
    std::vector<double> first;
    std::copy_if(progress.begin(), progress.end(), std::back_inserter(first), [](double p) { return p > 0 && p < 0.25; });
    EXPECT_GE(first.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(logs.hasRecord("SherpaModelService INFO base-encoder.onnx decompressed (0.6 MB)"));
}

TEST_F(ModelServiceTest, AnAssetThatDoesNotDecompressToAPlausibleFileIsDownloadedInstead)
{
    const QByteArray good = test::zstdFrame(bytesOf(950));
    QByteArray corrupt = test::zstdFrame(test::incompressibleBytes(950));
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x5A);
    // With 950 bytes expected, the range 0.9 to 1.1 runs from 855 to 1045 bytes: 1000 is accepted,
    // 2000 and 0 are not. An asset that fails does not fail the preparation, it only leads to the
    // download.
    const struct {
        const char* label;
        QByteArray asset;
        bool downloaded;
    } cases[] = {
        {"recorded size", good, false},
        {"no recorded size", test::zstdStreamedFrame(bytesOf(1000)), false}, // ratio 1000/950 lies within 0.9..1.1
        {"truncated", good.left(good.size() - 4), true},
        {"corrupt", corrupt, true},
        {"not zstd", "plain text", true},
        {"streamed, implausible", test::zstdStreamedFrame(bytesOf(2000)), true},
        {"empty", test::zstdFrame({}), true},
    };
    settings.configuredVariant = "base";
    http->answers["base-encoder.onnx"] = {200, -2, {bytesOf(950, 'd')}, false};
    http->answers["base-decoder.onnx"] = {200, -2, {bytesOf(1960)}, false};
    http->answers["base-tokens.txt"] = {200, -2, {bytesOf(50)}, false};
    http->answers["silero_vad.onnx"] = {200, -2, {bytesOf(600)}, false};
    http->watchedFolder.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this the encoder of the previous round would be found plausible on disk, and
        // neither the asset nor the download would be tried. The request counts are cleared for
        // the same reason, as they add up over the rounds.
        QDir(dir.path() + "/sherpa_models").removeRecursively();
        http->requests.clear();
        assets["assets/sherpa_models/v1-whisper-base/base-encoder.onnx.zstd"] = c.asset;
        auto svc = service(settings);
        EXPECT_EQ(prepare(svc), QString());
        EXPECT_EQ(http->requests.count("base-encoder.onnx"), c.downloaded ? 1U : 0U);
        QFile file(svc.pathFor("base-encoder.onnx"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The size cannot tell the sources apart, since a download also has 950 bytes, but the
        // first byte can: 'd' was downloaded, 'x' came from the asset.
        EXPECT_EQ(file.read(1), QByteArray(c.downloaded ? "d" : "x"));
        EXPECT_FALSE(QFileInfo::exists(svc.pathFor("base-encoder.onnx") + ".part"));
    }
}

TEST_F(ModelServiceTest, TheVariantIsTheSpeechSettingOfTheRemoteConfiguration)
{
    serveAll();
    // Built afresh so that configuredVariant keeps its default and the service has to ask
    // RemoteConfigService. serveAll() answers for "small", so the preparation succeeds only while
    // that setting names "small".
    SherpaModelSettings s;
    s.whisperModelVariants = settings.whisperModelVariants;
    s.vadUrl = settings.vadUrl;
    s.expectedModelSizes = settings.expectedModelSizes;
    s.supportDir = settings.supportDir;
    auto svc = service(s);
    EXPECT_EQ(prepare(svc), QString());
    EXPECT_EQ(svc.variant(), RemoteConfigService::asrWhisperModel());
}

TEST_F(ModelServiceTest, AnUnknownConfiguredVariantFallsBackToBase)
{
    // Nothing is served here, so the preparation fails at its first file. The name in the error
    // shows which variant was chosen, and the variant and file names can still be read after the
    // failure.
    settings.configuredVariant = "huge";
    http->watchedFolder.clear();
    auto svc = service(settings);
    EXPECT_EQ(prepare(svc), "Exception: HTTP 404 downloading base-encoder.onnx");
    EXPECT_EQ(svc.variant(), "base");
    EXPECT_EQ(svc.encoderFilename(), "base-encoder.onnx");
}

} // namespace

// What a user's build downloads: the speech library's public model repositories, whose
// published files pass the size check.
TEST(SherpaModelDefaults, TheBuiltInAddressesAreThePublicRepositoriesAndTheirFilesPassTheSizeCheck)
{
    // Nothing is downloaded here: the addresses are compared as text, and the sizes listed below
    // are run through the same check that a real download has to pass.
    const SherpaModelSettings s = SherpaModelSettings::defaults();
    const QString hf = QStringLiteral("https://huggingface.co/csukuangfj/sherpa-onnx-whisper-");
    const auto& base = s.whisperModelVariants.at("base");
    const auto& small = s.whisperModelVariants.at("small");
    const struct {
        QString address;
        QString expected;
        QString file;
        qint64 publishedBytes;
    } cases[] = {
        {small.baseUrl + "/" + small.encoder, hf + "small/resolve/main/small-encoder.int8.onnx", small.encoder, 112000000},
        {small.baseUrl + "/" + small.decoder, hf + "small/resolve/main/small-decoder.int8.onnx", small.decoder, 262000000},
        {small.baseUrl + "/" + small.tokens, hf + "small/resolve/main/small-tokens.txt", small.tokens, 817000},
        {base.baseUrl + "/" + base.encoder, hf + "base/resolve/main/base-encoder.onnx", base.encoder, 95100000},
        {base.baseUrl + "/" + base.decoder, hf + "base/resolve/main/base-decoder.onnx", base.decoder, 197000000},
        {s.vadUrl, "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx",
            "silero_vad.onnx", 629000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.address, c.expected);
        EXPECT_TRUE(SherpaModelService::isSizeAcceptable(s.expectedModelSizes, c.file, c.publishedBytes))
            << c.file.toStdString();
    }
}
