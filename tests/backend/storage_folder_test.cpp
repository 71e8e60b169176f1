/*
 * Checks a file store kept under one folder: which object names it accepts, that stored bytes and
 * their details come back, and how a Range header maps to bytes. Names are checked as text, while
 * links are caught when the file itself is looked up.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "backend/service_error.h"
#include "backend/storage_folder.h"

using namespace lumro::backend;

TEST(StorageFolder, NamesThatCouldLeaveTheFolderAreRefused)
{
    // Two dots are refused only as a whole path segment, so "a..b/c" passes.
    for (const char* ok : {"music/theme.ogg", "scenes/presets/scene_presets.json", "a", "ünïcode/ß.png", "a..b/c"}) {
        EXPECT_NO_THROW(StorageFolder::checkObjectName(ok)) << ok;
    }
    for (const char* bad : {"", "..", "../x", "a/../../x", "a/./b", "/etc/passwd", "a//b", "a/", "a\\..\\b", "a\nb"}) {
        EXPECT_THROW(StorageFolder::checkObjectName(bad), InvalidArgument) << bad;
    }
    EXPECT_THROW(StorageFolder::checkObjectName(std::string(1025, 'a')), InvalidArgument);
    // The explicit length keeps the null byte and what follows; a plain C string would end at "a"
    // and be accepted.
    EXPECT_THROW(StorageFolder::checkObjectName(std::string("a\0b", 3)), InvalidArgument);
    EXPECT_THROW(StorageFolder::checkObjectName("\xff\xfe"), InvalidArgument);
}

TEST(StorageFolder, StoresReadsAndDoesNotFollowLinksOutside)
{
    QTemporaryDir dir;
    const StorageFolder folder(dir.filePath("storage"));
    folder.put("music/a.ogg", "0123456789");
    ASSERT_TRUE(folder.stat("music/a.ogg"));
    EXPECT_EQ(folder.stat("music/a.ogg")->size, 10);
    EXPECT_EQ(folder.stat("music/a.ogg")->contentType, "audio/ogg");
    // The arguments are offset and length: 4 bytes from offset 3.
    EXPECT_EQ(folder.read("music/a.ogg", 3, 4), "3456");
    EXPECT_FALSE(folder.stat("music/missing.ogg"));

    QFile secret(dir.filePath("secret.txt"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    // Asserted, because without the link the lookup below would find nothing and pass for the
    // wrong reason.
    ASSERT_TRUE(QFile::link(dir.filePath("secret.txt"), dir.filePath("storage/leak.txt")));
    EXPECT_FALSE(folder.stat("leak.txt"));
}

TEST(StorageFolder, RangeHeadersResolveAgainstTheSize)
{
    using K = RangeRequest::Kind;
    struct Case {
        const char* header;
        K kind;
        std::int64_t first, last;
    };
    // With 1000 bytes the last valid position is 999, and both ends are inclusive. Ends beyond the
    // size are clamped, a start at 1000 cannot be satisfied, and a header that is malformed,
    // reversed or multi-part counts as absent. The zeros in rows that are not Partial are fillers
    // and are not compared.
    const Case cases[] = {
        {"", K::Whole, 0, 0},
        {"bytes=0-99", K::Partial, 0, 99},
        {"bytes=10-", K::Partial, 10, 999},
        {"bytes=-100", K::Partial, 900, 999},
        {"bytes=-5000", K::Partial, 0, 999},
        {"bytes=990-2000", K::Partial, 990, 999},
        {"bytes=1000-", K::Unsatisfiable, 0, 0},
        {"bytes=-0", K::Unsatisfiable, 0, 0},
        {"bytes=5-1", K::Whole, 0, 0},
        {"bytes=0-1,5-6", K::Whole, 0, 0},
        {"items=0-1", K::Whole, 0, 0},
        {"bytes=x-y", K::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = parseRange(c.header, 1000);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        if (c.kind == K::Partial) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}
