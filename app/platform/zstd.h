// App-side client of the zstd plugin: decompressed size, then one-shot decompression.
#pragma once

#include <memory>
#include <optional>

#include <QByteArray>

#include "app/platform/async.h"

namespace lumro {

class ZstdClient {
public:
    virtual ~ZstdClient() = default;
    // The content size recorded in the frame header; nullopt when the frame does not say.
    // Fails (Exception) on a buffer that is not a zstd frame.
    virtual Task<std::optional<qint64>> getDecompressedSize(QByteArray compressed) = 0;
    // The whole decompressed content. Fails (Exception) on a corrupt or truncated frame.
    virtual Task<QByteArray> decompress(QByteArray compressed) = 0;
};

namespace zstd {
// The client of the zstd plugin, installed once at start; none until then.
void installClient(std::shared_ptr<ZstdClient> client);
[[nodiscard]] std::shared_ptr<ZstdClient> client();
} // namespace zstd

} // namespace lumro
