/*
 * Runs folder imports from a temporary directory into an in-memory store and a storage folder,
 * then reads both back. A test lays out its input under "in": collections holds JSON arrays of
 * rows, documents holds one JSON file per document path, and storage holds files copied as they
 * are. The tests cover the mapping of names and values, replacement on a second import, refusal of
 * bad input, and relative folder names.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "backend/document_store.h"
#include "backend/importer.h"
#include "backend/sqlite_db.h"
#include "backend/storage_folder.h"

using namespace lumro;
using namespace lumro::backend;

namespace {

struct Import : ::testing::Test {
    QTemporaryDir dir;
    Database db{":memory:"};
    DocumentStore store{db, [] { return std::int64_t{1'700'000'000'000'000}; }};
    StorageFolder storage{dir.filePath("storage")};

    // Creates the parent folders as needed. A failed ASSERT in here leaves only this helper, and
    // the test that called it carries on.
    void write(const QString& relative, const QByteArray& bytes)
    {
        const QString path = dir.filePath("in/" + relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ImportSummary run() { return importFolder(dir.filePath("in"), store, storage); }
};

} // namespace

TEST_F(Import, LoadsCatalogueRowsDocumentsAndFiles)
{
    // The first row has no "__id" and is stored as row-00001; the second is stored under the id it
    // gives, and "__id" itself is not kept as a field.
    write("collections/lumro-images.json",
        R"([{"Filename": "a.png", "Tavern": true}, {"__id": "chosen", "Filename": "b.png", "Scale": 1.0}])");
    write("documents/rooms/r1.json", R"({"code": "ABCD", "members": {"u1": {"role": "host"}}})");
    // This file already holds typed values under "fields" and must be stored unchanged, whereas
    // r1.json above is plain JSON that the importer converts.
    write("documents/rooms/r1/transcripts/t1.json",
        R"({"fields": {"timestamp": {"timestampValue": "2024-01-01T00:00:00Z"}}})");
    write("storage/images/a.png", "png bytes");
    const ImportSummary s = run();
    // Two rows, the room and its transcript make four documents.
    EXPECT_EQ(s.documents, 4);
    EXPECT_EQ(s.collections, 1);
    EXPECT_EQ(s.files, 1);

    const auto images = store.list("lumro-images");
    ASSERT_EQ(images.size(), 2u);
    // The list is ordered by id, not by place in the file, so "chosen" comes before "row-00001".
    EXPECT_EQ(images[0].path, "lumro-images/chosen");
    EXPECT_EQ(fromTypedFields(images[0].fields), Value::parse(R"({"Filename": "b.png", "Scale": 1.0})"));
    EXPECT_EQ(images[1].path, "lumro-images/row-00001");
    EXPECT_EQ(fromTypedFields(store.get("rooms/r1")->fields)["members"]["u1"]["role"], "host");
    EXPECT_EQ(*findField(store.get("rooms/r1/transcripts/t1")->fields, {"timestamp"}),
        Value::parse(R"({"timestampValue": "2024-01-01T00:00:00Z"})"));
    EXPECT_EQ(storage.read("images/a.png", 0, 100), "png bytes");

    // A second import replaces the collection's rows.
    write("collections/lumro-images.json", R"([{"Filename": "c.png"}])");
    run();
    // Both earlier rows are gone, including "chosen", whose id the new file does not mention.
    ASSERT_EQ(store.list("lumro-images").size(), 1u);
    EXPECT_EQ(fromTypedFields(store.list("lumro-images")[0].fields)["Filename"], "c.png");
}

TEST_F(Import, BadInputNamesTheFileAndWritesNothingOfIt)
{
    write("collections/lumro-music.json", R"([{"Display Name": "ok"}, 42])");
    try {
        run();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("lumro-music.json"), std::string::npos) << e.what();
    }
    // The first row was valid, but the 42 after it spoils the file and neither is stored.
    EXPECT_TRUE(store.list("lumro-music").empty());

    // The bad catalogue is cleared away first; otherwise it would make the next run throw too, and
    // the broken document would go untested.
    QDir(dir.filePath("in")).removeRecursively();
    write("documents/users/u1.json", "{not json");
    EXPECT_THROW(run(), std::runtime_error);
}

TEST_F(Import, ARelativeFolderNamesItsFilesFromItself)
{
    write("collections/lumro-music.json", R"([{"Display Name": "A"}])");
    write("documents/users/u1/preferences/scenes.json", R"({"scenes": []})");
    write("storage/music/a.bin", "bytes");
    QDir().mkpath(dir.filePath("elsewhere"));
    const QString before = QDir::currentPath();
    for (const QString& folder : {QStringLiteral("in"), QStringLiteral("./in/"), QStringLiteral("../in")}) {
        // The first two names are resolved from the temporary directory, and "../in" from its
        // sibling folder "elsewhere". The three spellings lead to the same input, so each round
        // must report the same counts.
        ASSERT_TRUE(QDir::setCurrent(dir.filePath(folder.startsWith("..") ? "elsewhere" : "")));
        const ImportSummary s = importFolder(folder, store, storage);
        EXPECT_EQ(s.documents, 2) << folder.toStdString();
        EXPECT_EQ(s.files, 1) << folder.toStdString();
    }
    // The current directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_EQ(storage.read("music/a.bin", 0, 100), "bytes");
    EXPECT_TRUE(store.get("users/u1/preferences/scenes").has_value());
    EXPECT_EQ(store.list("lumro-music").size(), 1u);
    // Had the relative folder not been stripped from the file paths, documents would have been
    // stored under a collection called "in".
    EXPECT_EQ(store.countFrom("in"), 0u) << "nothing under the folder's own name";
}
