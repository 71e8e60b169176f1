#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/platform/event_loop.h"
#include "app/services/sherpa_model_service.h"
#include "tests/support/fake_http_download.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

using namespace lumro;

namespace {

using FakeAnswer = test::FakeDownloadAnswer;
using FakeHttp = test::FakeHttpDownloadClient;

class FakeZstd final : public ZstdClient {
public:
    std::map<QByteArray, QByteArray> frames; // compressed -> content
    Task<std::optional<qint64>> getDecompressedSize(QByteArray compressed) override
    {
        co_return frames.count(compressed) ? std::optional<qint64>(frames[compressed].size()) : std::nullopt;
    }
    Task<QByteArray> decompress(QByteArray compressed) override
    {
        if (!frames.count(compressed)) {
            throw Exception("corrupt frame");
        }
        co_return QByteArray(frames[compressed]); // a copy: co_return would move the member out
    }
};

QByteArray bytesOf(qint64 n, char fill = 'x')
{
    return QByteArray(n, fill);
}

class ModelServiceTest : public ::testing::Test {
protected:
    ModelServiceTest()
    {
        settings.whisperModelVariants = {
            {"base", {"base-encoder.onnx", "base-decoder.onnx", "base-tokens.txt", true, "v1-whisper-base", "http://m/base"}},
            {"small",
             {"small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt", false, "v1-whisper-small",
              "http://m/small"}},
        };
        settings.configuredVariant = "small";
        settings.vadUrl = "http://r/silero_vad.onnx";
        settings.expectedModelSizes = {{"base-encoder.onnx", 950}, {"base-decoder.onnx", 1960}, {"base-tokens.txt", 50},
                                       {"small-encoder.int8.onnx", 1700}, {"small-decoder.int8.onnx", 4500},
                                       {"small-tokens.txt", 80}, {"silero_vad.onnx", 600}};
        settings.supportDir = dir.path();
        http->watchedFolder = modelDir();
    }

    [[nodiscard]] QString modelDir() const { return dir.path() + "/sherpa_models/v1-whisper-small"; }
    [[nodiscard]] QString vadDir() const { return dir.path() + "/sherpa_models/silero_vad"; }

    void serveAll()
    {
        http->answers["small-encoder.int8.onnx"] = {200, -2, {bytesOf(1000), bytesOf(700)}, false};
        http->answers["small-decoder.int8.onnx"] = {200, -2, {bytesOf(4500)}, false};
        http->answers["small-tokens.txt"] = {200, -2, {bytesOf(20), bytesOf(20), bytesOf(40)}, false};
        http->answers["silero_vad.onnx"] = {200, -2, {bytesOf(600)}, false};
    }

    static void writeFile(const QString& path, qint64 size)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytesOf(size, 'p'));
    }

    SherpaModelService service(SherpaModelSettings s)
    {
        return SherpaModelService(std::move(s), SherpaModelSources{http, zstd, loadAsset, &clock});
    }

    // Runs a preparation to its end (or its failure's text).
    QString prepare(SherpaModelService& svc)
    {
        try {
            test::runTask(svc.ensureModels([this](double p) { progress.push_back(p); }));
            return {};
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    }

    test::LogCapture logs;
    QTemporaryDir dir;
    VirtualClock clock;
    SherpaModelSettings settings;
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<FakeZstd> zstd = std::make_shared<FakeZstd>();
    std::map<QString, QByteArray> assets;
    std::function<std::optional<QByteArray>(const QString&)> loadAsset = [this](const QString& key) {
        return assets.count(key) ? std::optional(assets[key]) : std::nullopt;
    };
    std::vector<double> progress;
};

TEST(ModelSizes, PlausibleBetweenHalfAndTwiceTheExpectedSizeBothIncluded)
{
    const std::map<QString, qint64> expected{{"a", 1000}};
    const struct {
        QString name;
        qint64 size;
        bool ok;
    } cases[] = {{"a", 500, true},  {"a", 499, false}, {"a", 2000, true}, {"a", 2001, false},
                 {"a", 0, false},   {"b", 1, true},    {"b", 0, false},   {"b", -1, false}};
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
    const std::vector<double> expected{0.0,  1000.0 / 1700 / 4, 0.25, 0.25, 0.25, 0.5, 0.5, 0.5, 0.5 + 20.0 / 80 / 4,
                                       0.5 + 40.0 / 80 / 4, 0.75, 0.75, 0.75, 1.0, 1.0};
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(progress[i], expected[i]) << i;
    }
    EXPECT_TRUE(logs.hasRecord("SherpaModelService INFO Downloading small-tokens.txt …"));
    EXPECT_TRUE(logs.hasRecord("SherpaModelService INFO small-decoder.int8.onnx downloaded (0.0 MB)"));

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
    writeFile(modelDir() + "/small-encoder.int8.onnx", 800);   // ratio 0.47: replaced
    writeFile(modelDir() + "/small-decoder.int8.onnx", 9000);  // ratio exactly 2.0: kept
    writeFile(modelDir() + "/small-tokens.txt.part", 3);       // a leftover of an interrupted run
    auto svc = service(settings);
    EXPECT_EQ(prepare(svc), QString());
    EXPECT_EQ(QFileInfo(modelDir() + "/small-encoder.int8.onnx").size(), 1700);
    EXPECT_EQ(QFileInfo(modelDir() + "/small-decoder.int8.onnx").size(), 9000);
    EXPECT_EQ(http->requests.count("small-decoder.int8.onnx"), 0U);
    EXPECT_FALSE(http->partExistedAtRequest["small-tokens.txt"]);
    EXPECT_TRUE(logs.hasRecord("SherpaModelService WARNING small-encoder.int8.onnx on disk is 800 bytes, outside "
                               "expected range; will redownload"));
}

TEST_F(ModelServiceTest, FailedDownloadsNameTheirCauseAndLeaveNoFile)
{
    const struct {
        const char* label;
        FakeAnswer answer;
        QString error;
    } cases[] = {
        {"status", {404, -1, {}, false}, "Exception: HTTP 404 downloading small-encoder.int8.onnx"},
        {"truncated", {200, 1700, {bytesOf(1000)}, false},
         "Exception: Download of small-encoder.int8.onnx truncated: got 1000 / 1700 bytes"},
        {"implausible", {200, -1, {bytesOf(10)}, false},
         "Exception: Download of small-encoder.int8.onnx produced 10 bytes, outside expected range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        http->answers["small-encoder.int8.onnx"] = c.answer;
        auto svc = service(settings);
        EXPECT_EQ(prepare(svc), c.error);
        EXPECT_FALSE(QFileInfo::exists(modelDir() + "/small-encoder.int8.onnx"));
        EXPECT_FALSE(QFileInfo::exists(modelDir() + "/small-encoder.int8.onnx.part"));
        EXPECT_TRUE(logs.hasRecord("SherpaModelService SEVERE Failed to download small-encoder.int8.onnx: " + c.error));
    }
}

TEST_F(ModelServiceTest, AnUnannouncedLengthIsAcceptedWithoutProgressInsideTheFile)
{
    serveAll();
    http->answers["small-encoder.int8.onnx"] = {200, -1, {bytesOf(1000), bytesOf(700)}, false};
    auto svc = service(settings);
    EXPECT_EQ(prepare(svc), QString());
    EXPECT_EQ(std::vector<double>(progress.begin(), progress.begin() + 2), (std::vector<double>{0.0, 0.25}));
}

TEST_F(ModelServiceTest, AStalledDownloadFailsAfterThirtySecondsWithoutBytes)
{
    http->answers["small-encoder.int8.onnx"] = {200, 1700, {bytesOf(1000)}, true};
    auto svc = service(settings);
    QString error;
    bool done = false;
    auto run = [](SherpaModelService* s, QString* out, bool* finished) -> Task<> {
        try {
            co_await s->ensureModels();
        } catch (const std::exception& e) {
            *out = QString::fromUtf8(e.what());
        }
        *finished = true;
    };
    auto task = run(&svc, &error, &done);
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
    test::runTask(std::move(b));
    EXPECT_EQ(finished, 2);
    for (const auto& [name, count] : http->requests) {
        EXPECT_EQ(count, 1) << name.toStdString();
    }
    EXPECT_EQ(http->requests.size(), 4U);
}

TEST_F(ModelServiceTest, AVariantUsingAssetsDecompressesThemAndDownloadsWhatIsMissingOrImplausible)
{
    settings.configuredVariant = "base";
    const QString prefix = "assets/sherpa_models/v1-whisper-base/";
    assets[prefix + "base-encoder.onnx.zstd"] = "enc";
    zstd->frames["enc"] = bytesOf(950);
    assets[prefix + "base-decoder.onnx.zstd"] = "dec";
    zstd->frames["dec"] = bytesOf(1000); // ratio 0.51: outside 0.9..1.1, so downloaded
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

TEST_F(ModelServiceTest, AnUnknownConfiguredVariantFallsBackToBase)
{
    settings.configuredVariant = "huge";
    http->watchedFolder.clear();
    auto svc = service(settings);
    EXPECT_EQ(prepare(svc), "Exception: HTTP 404 downloading base-encoder.onnx");
    EXPECT_EQ(svc.variant(), "base");
    EXPECT_EQ(svc.encoderFilename(), "base-encoder.onnx");
}

} // namespace
