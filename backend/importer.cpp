/*
 * Loads an import folder in three passes: collection files, single documents, then stored files.
 * The whole tree is checked for links before the first write. Each collection file is one commit,
 * all single documents together are another, and stored files are put one by one, so a failure
 * leaves the earlier commits and files in place. A single document is written after a row of the
 * same path.
 */
#include "backend/importer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "backend/document_store.h"
#include "backend/storage_folder.h"

namespace lumro::backend {

const char* const importFormatHelp = R"(The import folder may hold any of:
  collections/<collection>.json
      A JSON list of rows (objects of plain JSON values). The collection is replaced
      by these rows; row N becomes document "row-NNNNN" (from 00001, so documents keep
      the file's order), or the document named by the row's "__id" text.
  documents/<collection>/<document id>.json  (any depth: a/b/c/d.json is a/b/c/d)
      One document, replaced whole: an object of plain JSON values, or
      {"fields": {...}} with typed values ({"timestampValue": "..."}, ...).
  storage/<object name>
      Stored files, copied under the same name (music/theme.ogg is the object
      "music/theme.ogg").
Plain values keep their kind: 3 is an integer, 3.0 a fraction, true, null, lists and
objects (maps). Only regular files are taken: a folder holding a symbolic link is refused
before anything is written.)";

namespace {

Value readJson(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + file.toStdString());
    }
    const QByteArray bytes = f.readAll();
    auto v = value::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!v) {
        throw std::runtime_error(file.toStdString() + " is not valid JSON");
    }
    return *v;
}

Value documentFields(const Value& content, const QString& file)
{
    if (!content.is_object()) {
        throw std::runtime_error(file.toStdString() + ": a document must be a JSON object");
    }
    // Only an object whose single member is the object "fields" counts as typed. {"fields": {...},
    // "b": 2} has two members and is converted as plain values.
    if (content.size() == 1 && content.contains("fields") && content["fields"].is_object()) {
        return content["fields"];
    }
    return toTypedFields(content);
}

// The import takes regular files only: a symbolic link could bring in what lies outside the
// folder. Checked before anything is written.
void refuseLinks(const QDir& root)
{
    for (const char* part : {"collections", "documents", "storage"}) {
        const QString top = root.filePath(QString::fromLatin1(part));
        const QFileInfo topInfo(top);
        // Asked before isDir(), which follows links and would accept a link to a folder.
        if (topInfo.isSymLink()) {
            throw std::runtime_error(top.toStdString() + " is a symbolic link: the import takes regular files only");
        }
        if (!topInfo.isDir()) {
            continue;
        }
        // Hidden and System bring in dot files, broken links and special files, which a plain
        // listing leaves out and the check would miss.
        QDirIterator it(top, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QFileInfo info = it.fileInfo();
            if (info.isSymLink() || !(info.isFile() || info.isDir())) {
                throw std::runtime_error(file.toStdString() + " is not a regular file: the import takes regular files only");
            }
        }
    }
}

} // namespace

ImportSummary importFolder(const QString& folder, DocumentStore& documents, StorageFolder& storage)
{
    // Absolute, so that the names below it are taken relative to it (a relative folder, "../x").
    const QDir root(QDir::cleanPath(QDir(folder).absolutePath()));
    if (!root.exists()) {
        throw std::runtime_error("no such folder: " + folder.toStdString());
    }
    refuseLinks(root);
    ImportSummary summary;

    const QDir collections(root.filePath(QStringLiteral("collections")));
    // Only files directly in the folder are taken, in name order. completeBaseName() cuts just the
    // last suffix, so "a.b.json" fills the collection "a.b".
    for (const QFileInfo& info :
        collections.entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::NoSymLinks, QDir::Name)) {
        const std::string name = info.completeBaseName().toStdString();
        checkCollectionPath(name);
        const Value rows = readJson(info.filePath());
        if (!rows.is_array()) {
            throw std::runtime_error(info.filePath().toStdString() + ": a collection file must be a JSON list of rows");
        }
        // The deletions of the old documents stand ahead of the rows in the same commit, so a row
        // that reuses an old id comes after its deletion. An empty list leaves only deletions and
        // empties the collection.
        std::vector<Write> writes;
        for (const auto& old : documents.list(name)) {
            Write w;
            w.kind = Write::Kind::Delete;
            w.path = old.path;
            writes.push_back(std::move(w));
        }
        int index = 0;
        for (const auto& row : rows) {
            // Counts every row, also those with their own id: after a row with "__id", the second
            // row is still "row-00002".
            ++index;
            Value fields = documentFields(row, info.filePath());
            std::string id;
            if (const Value* given = value::find(row, "__id"); given && given->is_string()) {
                id = given->get<std::string>();
                // The id becomes part of the path and is not stored as a field. An "__id" that is
                // not a text stays a field, and the row is named by its number.
                fields.erase("__id");
            } else {
                char buf[16];
                std::snprintf(buf, sizeof buf, "row-%05d", index);
                id = buf;
            }
            Write w;
            w.path = name + "/" + id;
            checkDocumentPath(w.path);
            w.fields = std::move(fields);
            writes.push_back(std::move(w));
        }
        documents.commit(writes, nullptr, CommitBounds::none());
        // The count is of rows; the deletions in the commit are left out.
        summary.documents += index;
        ++summary.collections;
    }

    const QDir docs(root.filePath(QStringLiteral("documents")));
    if (docs.exists()) {
        QDirIterator it(docs.path(), {QStringLiteral("*.json")}, QDir::Files | QDir::NoSymLinks,
            QDirIterator::Subdirectories);
        std::vector<Write> writes;
        while (it.hasNext()) {
            const QString file = it.next();
            QString relative = docs.relativeFilePath(file);
            // The path below the folder, less its five-character suffix, is the document path:
            // rooms/r1.json becomes "rooms/r1".
            relative.chop(5); // ".json"
            Write w;
            w.path = relative.toStdString();
            checkDocumentPath(w.path);
            w.fields = documentFields(readJson(file), file);
            writes.push_back(std::move(w));
        }
        // All files are read and checked before this one commit, so one bad file keeps every
        // single document from being written.
        if (!writes.empty()) {
            documents.commit(writes, nullptr, CommitBounds::none());
        }
        summary.documents += static_cast<int>(writes.size());
    }

    const QDir files(root.filePath(QStringLiteral("storage")));
    if (files.exists()) {
        QDirIterator it(files.path(), QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) {
                throw std::runtime_error("cannot read " + file.toStdString());
            }
            storage.put(files.relativeFilePath(file).toStdString(), f.readAll());
            ++summary.files;
        }
    }
    return summary;
}

} // namespace lumro::backend
