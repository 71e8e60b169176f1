// The zstd library's streaming decompression, opened by name at run time (as the speech
// library is). Decompression blocks: call it on a worker thread; one instance serves any
// number of threads, each call using a decompression context of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace lumro {

class ZstdLibrary {
public:
    struct Api;

    // The process-wide library; fails (Exception) when it cannot be opened or lacks a function.
    static std::shared_ptr<const ZstdLibrary> instance();

    explicit ZstdLibrary(std::unique_ptr<Api> api);
    ~ZstdLibrary();
    ZstdLibrary(const ZstdLibrary&) = delete;
    ZstdLibrary& operator=(const ZstdLibrary&) = delete;

    // Enough bytes of a frame's start for frameContentSize (the format's largest header).
    static constexpr qint64 kMaxFrameHeaderSize = 18;

    // The content size recorded in the header of the frame that head starts with; nullopt
    // when the frame does not record it. Fails (Exception) when head is not a zstd frame.
    [[nodiscard]] std::optional<qint64> frameContentSize(const QByteArray& head) const;

    // Called after each chunk with the compressed bytes read and the bytes written so far.
    using Progress = std::function<void(qint64 consumed, qint64 written)>;
    // Decompresses every frame read from in into out, one chunk at a time, and returns the
    // bytes written. Fails (Exception) on corrupt, truncated or empty input and on a read or
    // write error.
    qint64 decompressStream(QIODevice& in, QIODevice& out, const Progress& progress = {}) const;

private:
    std::unique_ptr<Api> _api;
};

} // namespace lumro
