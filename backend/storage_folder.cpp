/*
 * Maps object names to regular files below one root folder and works out which bytes a Range
 * header asks for. Reads and writes reach the disk through resolve(), which checks the name's text
 * first and then the real path for links. An empty path from it means refusal: stat() turns that
 * into no object, put() into InvalidArgument. open() goes through stat() first, and read() builds
 * on open().
 */
#include "backend/storage_folder.h"

#include <charconv>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>

#include "backend/service_error.h"

namespace lumro::backend {

namespace {

// Accepts a whole string of decimal digits only: trailing text, a minus value and a number too
// large for 64 bits all give nullopt.
std::optional<std::int64_t> parseNumber(std::string_view s)
{
    std::int64_t out = 0;
    if (s.empty()) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size() || out < 0) {
        return std::nullopt;
    }
    return out;
}

} // namespace

// With size 1000, "bytes=-200" gives 800 to 999, "bytes=500-" gives 500 to 999, and
// "bytes=900-2000" is cut to 900 to 999.
RangeRequest parseRange(const std::string& header, std::int64_t size)
{
    RangeRequest whole;
    std::string_view h = header;
    if (!h.starts_with("bytes=") || h.find(',') != std::string_view::npos) {
        return whole;
    }
    h.remove_prefix(6);
    const auto dash = h.find('-');
    if (dash == std::string_view::npos) {
        return whole;
    }
    const auto firstText = h.substr(0, dash);
    const auto lastText = h.substr(dash + 1);
    RangeRequest r{RangeRequest::Kind::Partial, 0, 0};
    if (firstText.empty()) {
        // The last N bytes.
        const auto n = parseNumber(lastText);
        if (!n) {
            return whole;
        }
        if (*n == 0 || size == 0) {
            return {RangeRequest::Kind::Unsatisfiable, 0, 0};
        }
        // A suffix longer than the object means all of it: with size 1000 and N 5000, first is 0.
        r.first = std::max<std::int64_t>(0, size - *n);
        r.last = size - 1;
        return r;
    }
    const auto first = parseNumber(firstText);
    if (!first) {
        return whole;
    }
    // For an open end, max() keeps last from falling below first. With size 1000, "bytes=1500-"
    // gets last 1500, passes the order test below and ends as Unsatisfiable instead of being
    // ignored.
    const auto last = lastText.empty() ? std::optional<std::int64_t>(std::max(*first, size - 1)) : parseNumber(lastText);
    if (!last || *last < *first) {
        return whole;
    }
    if (*first >= size) {
        return {RangeRequest::Kind::Unsatisfiable, 0, 0};
    }
    r.first = *first;
    r.last = std::min(*last, size - 1);
    return r;
}

// The root is kept absolute and normalized because resolve() compares path prefixes as text.
StorageFolder::StorageFolder(QString root) : _root(QDir::cleanPath(QDir(root).absolutePath()))
{
    QDir().mkpath(_root);
}

void StorageFolder::checkObjectName(const std::string& name)
{
    if (name.empty() || name.size() > maxNameBytes) {
        throw InvalidArgument("object name must have 1 to 1024 bytes");
    }
    const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    // Invalid bytes decode to a replacement character, so they do not survive the round trip back
    // to UTF-8.
    if (text.toUtf8().toStdString() != name) {
        throw InvalidArgument("object name must be UTF-8");
    }
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\')) {
            throw InvalidArgument("object name holds a forbidden character");
        }
    }
    // An empty segment covers a leading, a trailing and a doubled slash.
    for (const auto& segment : text.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
            throw InvalidArgument("object name has an empty or dot segment");
        }
    }
}

QString StorageFolder::resolve(const std::string& name) const
{
    checkObjectName(name);
    const QString relative = QString::fromStdString(name);
    const QString path = QDir::cleanPath(_root + QLatin1Char('/') + relative);
    if (!path.startsWith(_root + QLatin1Char('/'))) {
        return {};
    }
    // No symbolic link anywhere below the folder: the part of the path that exists must be
    // its own canonical path, so a link can neither lead out of the folder nor give one
    // object another's name.
    const QString canonicalRoot = QFileInfo(_root).canonicalFilePath();
    QString existing = relative;
    // Drops trailing segments until something exists: for a new "a/b/c.ogg" with only "a" present,
    // it tests the full name, then "a/b", then stops at "a". put() needs this, as its target may
    // not exist yet.
    while (!existing.isEmpty() && !QFileInfo::exists(_root + QLatin1Char('/') + existing)) {
        existing = existing.section(QLatin1Char('/'), 0, -2);
    }
    if (!existing.isEmpty()) {
        const QFileInfo info(_root + QLatin1Char('/') + existing);
        // The canonical path has links resolved, so a linked parent folder shows up as a
        // difference. Comparing with the canonical root still lets the root itself lie behind a
        // link.
        if (info.isSymLink() || info.canonicalFilePath() != canonicalRoot + QLatin1Char('/') + existing) {
            return {};
        }
    }
    return path;
}

std::optional<ObjectInfo> StorageFolder::stat(const std::string& name) const
{
    const QString path = resolve(name);
    const QFileInfo info(path);
    // Regular files only: a directory, a device or a pipe is no object.
    if (path.isEmpty() || !info.isFile() || info.isSymLink()) {
        return std::nullopt;
    }
    static const QMimeDatabase mimes;
    // MatchExtension decides by the file name alone, without opening the file.
    return ObjectInfo{info.size(), mimes.mimeTypeForFile(info, QMimeDatabase::MatchExtension).name().toStdString(),
        info.lastModified().toMSecsSinceEpoch()};
}

QByteArray StorageFolder::read(const std::string& name, std::int64_t offset, std::int64_t length) const
{
    const auto file = open(name, offset);
    if (!file) {
        throw ServiceError(ErrorCode::NotFound, "object cannot be read");
    }
    // Returns fewer than length bytes when the file ends earlier.
    return file->read(length);
}

std::unique_ptr<QFile> StorageFolder::open(const std::string& name, std::int64_t offset) const
{
    if (!stat(name)) {
        return nullptr;
    }
    auto file = std::make_unique<QFile>(resolve(name));
    if (!file->open(QIODevice::ReadOnly) || !file->seek(offset)) {
        return nullptr;
    }
    return file;
}

void StorageFolder::put(const std::string& name, const QByteArray& bytes) const
{
    const QString path = resolve(name);
    if (path.isEmpty()) {
        throw InvalidArgument("object name leads out of the storage folder or through a symbolic link");
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and renames it in commit(), so readers see the old or
    // the new object, never half of one. Without commit() the temporary file is discarded.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw ServiceError(ErrorCode::Internal, "cannot write object " + name);
    }
}

} // namespace lumro::backend
