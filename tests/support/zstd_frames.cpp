/*
 * Builds zstd test input in memory; each frame function compresses with a context of its own into
 * a worst-case-sized buffer, then cuts it to the bytes written.
 */
#include "tests/support/zstd_frames.h"

#include <zstd.h>

namespace lumro::test {

QByteArray zstdFrame(const QByteArray& content)
{
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1);
    QByteArray out(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(content.size()))), '\0');
    const size_t n = ZSTD_compress2(ctx, out.data(), static_cast<size_t>(out.size()), content.constData(),
        static_cast<size_t>(content.size()));
    ZSTD_freeCCtx(ctx);
    out.resize(static_cast<qsizetype>(n));
    return out;
}

QByteArray incompressibleBytes(qint64 n)
{
    QByteArray out(n, '\0');
    // The state must start nonzero, since shifts and XORs keep zero at zero; a fixed start repeats
    // the same bytes every run.
    quint32 x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

QByteArray zstdStreamedFrame(const QByteArray& content)
{
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    // With ZSTD_e_end on the first call zstd knows the whole size and would record it unless this
    // is off.
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
    QByteArray out(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(content.size())) + 64), '\0');
    ZSTD_inBuffer input{content.constData(), static_cast<size_t>(content.size()), 0};
    ZSTD_outBuffer output{out.data(), static_cast<size_t>(out.size()), 0};
    // Zero means the frame is finished and fully flushed, so output.pos is its length.
    while (ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_end) != 0) {}
    ZSTD_freeCCtx(ctx);
    out.resize(static_cast<qsizetype>(output.pos));
    return out;
}

} // namespace lumro::test
