// zstd frames made in tests and benchmarks: as the command-line tool writes them (content size and checksum
// recorded), or streamed (the header does not record the size).
#pragma once

#include <QByteArray>

namespace lumro::test {

[[nodiscard]] QByteArray zstdFrame(const QByteArray& content);
// n bytes that do not compress (a fixed pseudo-random sequence), as model weights nearly are.
[[nodiscard]] QByteArray incompressibleBytes(qint64 n);
[[nodiscard]] QByteArray zstdStreamedFrame(const QByteArray& content);

} // namespace lumro::test
