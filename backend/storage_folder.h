// Stored files in one folder, addressed by object names such as "music/theme.ogg". No name
// reaches outside the folder: dot segments, absolute names, back-slashes and control
// characters are refused, and so is every path through a symbolic link. Objects are
// regular files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace lumro::backend {

struct ObjectInfo {
    std::int64_t size = 0;
    std::string contentType;
    std::int64_t updatedMs = 0;
};

// One byte range of a "Range: bytes=..." header, resolved against the object's size.
struct RangeRequest {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::int64_t first = 0;
    std::int64_t last = 0; // inclusive
};

// Absent, malformed or multi-range headers give Whole (the header is ignored, as HTTP allows).
[[nodiscard]] RangeRequest parseRange(const std::string& header, std::int64_t size);

class StorageFolder {
public:
    static constexpr std::size_t maxNameBytes = 1024;

    explicit StorageFolder(QString root);

    // Throws InvalidArgument for a name that is empty, too long or could leave the folder.
    static void checkObjectName(const std::string& name);

    [[nodiscard]] std::optional<ObjectInfo> stat(const std::string& name) const;
    [[nodiscard]] QByteArray read(const std::string& name, std::int64_t offset, std::int64_t length) const;
    // The object open for reading at offset, or null when it cannot be read.
    [[nodiscard]] std::unique_ptr<QFile> open(const std::string& name, std::int64_t offset) const;
    // Writes an object (the import command); replaces an existing one atomically.
    void put(const std::string& name, const QByteArray& bytes) const;

private:
    // The file's path after checking the name; empty when it leads out of the folder or
    // through a symbolic link.
    [[nodiscard]] QString resolve(const std::string& name) const;

    QString _root;
};

} // namespace lumro::backend
