// The picture cache over a scripted server: hits, misses, refused downloads and the size
// bound, on a folder of its own.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/platform/image_cache.h"
#include "tests/support/fake_http_download.h"
#include "tests/support/run_task.h"

namespace lumro {
namespace {

// The fake client keys its answers and request counts by the bare name, "cave.png", not by this
// whole address.
QString address(const QString& name)
{
    return QStringLiteral("http://pictures.test/") + name;
}

// A file that cannot be opened reads as empty, so a missing picture shows up as a content mismatch
// in the caller's check.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the task to its end and returns the text of what it threw. Success gives an empty string,
// which matches none of the expected messages, so a download that wrongly succeeds fails the test.
QString failureOf(Task<QString> task)
{
    try {
        (void)test::runTask(std::move(task));
    } catch (...) {
        return describeException(std::current_exception());
    }
    return {};
}

// Each test gets its own folder, server script and clock. The cache is declared last because it is
// built from the other three; members are destroyed in reverse order, so it also goes before them.
// Its bound is 100 bytes, which keeps the test pictures tiny.
class ImageCacheTest : public ::testing::Test {
protected:
    // Lists whatever files lie in the folder, so an unfinished download left behind shows up as
    // well as a finished picture.
    [[nodiscard]] QStringList filesInFolder() const
    {
        return QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir;
    std::shared_ptr<test::FakeHttpDownloadClient> http = std::make_shared<test::FakeHttpDownloadClient>();
    VirtualClock clock;
    ImageCache cache{dir.path(), 100, http, clock};
};

TEST_F(ImageCacheTest, DownloadsOnceAndServesTheFileAfterwards)
{
    // The body arrives in two chunks, which must end up joined in one file of 7 bytes.
    http->answers["cave.png"] = {200, -2, {"pic", "ture"}, false};
    EXPECT_EQ(cache.cachedFile(address("cave.png")), std::nullopt);

    const QString path = test::runTask(cache.file(address("cave.png")));
    EXPECT_EQ(readAll(path), "picture");
    EXPECT_EQ(test::runTask(cache.file(address("cave.png"))), path);
    EXPECT_EQ(cache.cachedFile(address("cave.png")), path);
    // One request in all: cachedFile only looked without starting a download, and the second
    // file() call was answered from the folder.
    EXPECT_EQ(http->requests["cave.png"], 1);
    EXPECT_EQ(cache.sizeOnDisk(), 7);

    // Two callers of a picture not yet cached share one download.
    http->answers["sea.png"] = {200, -2, {"sea"}, false};
    // Both calls are made before either result is awaited. The equal paths and the single request
    // show that the second did not start a download of its own.
    Task<QString> first = cache.file(address("sea.png"));
    Task<QString> second = cache.file(address("sea.png"));
    EXPECT_EQ(test::runTask(std::move(first)), test::runTask(std::move(second)));
    EXPECT_EQ(http->requests["sea.png"], 1);
}

// Nothing of a refused download stays behind, and the next call asks again.
TEST_F(ImageCacheTest, RefusesDownloadsThatCannotBeAPicture)
{
    // The second number of an answer is the announced length. For cut.png it is 10 against 6 bytes
    // sent; for huge.png it is 101, one over the bound. With -1 nothing is announced, so the bound
    // has to be applied to the bytes as they come: the two chunks of 60 make 120, and only the
    // second passes 100.
    const struct {
        const char* name;
        test::FakeDownloadAnswer answer;
        const char* failure;
    } rows[] = {
        {"cut.png", {200, 10, {"only6b"}, false},
            "Exception: Truncated download of http://pictures.test/cut.png: 6 of 10 bytes"},
        {"missing.png", {404, -1, {}, false}, "Exception: HTTP 404 for http://pictures.test/missing.png"},
        {"empty.png", {200, -1, {}, false}, "Exception: Empty download of http://pictures.test/empty.png"},
        {"huge.png", {200, 101, {QByteArray(101, 'x')}, false},
            "Exception: http://pictures.test/huge.png is larger than the image cache"},
        {"unannounced-huge.png", {200, -1, {QByteArray(60, 'x'), QByteArray(60, 'x')}, false},
            "Exception: http://pictures.test/unannounced-huge.png is larger than the image cache"},
    };
    for (const auto& row : rows) {
        http->answers[row.name] = row.answer;
        EXPECT_EQ(failureOf(cache.file(address(row.name))), row.failure);
        EXPECT_EQ(cache.cachedFile(address(row.name)), std::nullopt) << row.name;
        EXPECT_EQ(failureOf(cache.file(address(row.name))), row.failure);
        EXPECT_EQ(http->requests[row.name], 2) << row.name;
    }
    EXPECT_TRUE(filesInFolder().isEmpty()) << filesInFolder().join(' ').toStdString();
    EXPECT_EQ(failureOf(cache.file(QStringLiteral("assets/images/cave.png"))),
        "Exception: Not a network address: assets/images/cave.png");
}

TEST_F(ImageCacheTest, StaysWithinItsBoundByDroppingTheLeastRecentlyUsed)
{
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        // Two pictures of 40 bytes fit in the bound of 100; the third would make 120, so one has
        // to go.
        http->answers[name] = {200, -2, {QByteArray(40, name[0])}, false};
    }
    (void)test::runTask(cache.file(address("a.png")));
    // The clock is moved between uses so that each has its own time; with equal times nothing
    // would tell which picture was used least recently.
    clock.advance(Millis(1000));
    (void)test::runTask(cache.file(address("b.png")));
    clock.advance(Millis(1000));
    // A lookup through cachedFile counts as a use. Counted from the start, a was last used at 2000
    // ms and b at 1000 ms, so when c arrives at 3000 ms it is b that is dropped.
    ASSERT_TRUE(cache.cachedFile(address("a.png"))); // a is now used more recently than b
    clock.advance(Millis(1000));
    (void)test::runTask(cache.file(address("c.png")));

    EXPECT_TRUE(cache.cachedFile(address("a.png")));
    EXPECT_FALSE(cache.cachedFile(address("b.png")));
    EXPECT_TRUE(cache.cachedFile(address("c.png")));
    EXPECT_EQ(cache.sizeOnDisk(), 80);
}

TEST_F(ImageCacheTest, ALeftoverPartFileIsRemovedAndNeverServed)
{
    // The fixture's own cache has already opened this folder, so the file is planted afterwards
    // and a second cache is built on the same folder to meet it at start.
    const QString leftover = dir.filePath(QStringLiteral("0123.part"));
    QFile f(leftover);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("half");
    f.close();
    ImageCache reopened(dir.path(), 100, http, clock);
    EXPECT_FALSE(QFile::exists(leftover));
    // The 4 leftover bytes must not count towards the bound either.
    EXPECT_EQ(reopened.sizeOnDisk(), 0);
}

} // namespace
} // namespace lumro
