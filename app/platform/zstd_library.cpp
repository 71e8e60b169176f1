/*
 * Loads the zstd shared library at run time and decompresses from device to device through
 * function pointers looked up in it. The first successful open fills a table that later callers
 * share and that does not change afterwards, while a decompression call keeps its context, buffers
 * and counters to itself. Errors reported by the library or by a device become exceptions, and
 * output written before such a failure stays in the target device.
 */
#include "app/platform/zstd_library.h"

#include <dlfcn.h>

#include <limits>
#include <mutex>
#include <vector>

#include <zstd.h>

#include "app/platform/exception.h"

namespace lumro {

// The functions used, bound by name; the declarations come from the library's own header.
struct ZstdLibrary::Api {
    decltype(&ZSTD_createDStream) createDStream = nullptr;
    decltype(&ZSTD_freeDStream) freeDStream = nullptr;
    decltype(&ZSTD_decompressStream) decompressStream = nullptr;
    decltype(&ZSTD_DStreamInSize) inSize = nullptr;
    decltype(&ZSTD_DStreamOutSize) outSize = nullptr;
    decltype(&ZSTD_getFrameContentSize) frameContentSize = nullptr;
    decltype(&ZSTD_isError) isError = nullptr;
    decltype(&ZSTD_getErrorName) errorName = nullptr;
};

namespace {

#ifdef _WIN32
constexpr const char* kLibraryName = "zstd.dll";
#else
constexpr const char* kLibraryName = "libzstd.so.1";
#endif

// Fn is deduced from the slot, so the untyped symbol is cast to exactly the pointer type that the
// table declares.
template <class Fn>
void bind(void* handle, const char* name, Fn& slot)
{
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        throw Exception(QStringLiteral("The zstd library lacks the function %1").arg(QLatin1String(name)));
    }
    slot = reinterpret_cast<Fn>(symbol);
}

std::shared_ptr<const ZstdLibrary> open()
{
    // Clears an older error, so that the text read after a failed open belongs to this open.
    dlerror();
    // Never closed: the plugins of the same process may hold the same library.
    void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw Exception(QStringLiteral("Cannot open the zstd library %1: %2")
                            .arg(QLatin1String(kLibraryName), QString::fromLocal8Bit(why ? why : "unknown error")));
    }
    auto api = std::make_unique<ZstdLibrary::Api>();
    bind(handle, "ZSTD_createDStream", api->createDStream);
    bind(handle, "ZSTD_freeDStream", api->freeDStream);
    bind(handle, "ZSTD_decompressStream", api->decompressStream);
    bind(handle, "ZSTD_DStreamInSize", api->inSize);
    bind(handle, "ZSTD_DStreamOutSize", api->outSize);
    bind(handle, "ZSTD_getFrameContentSize", api->frameContentSize);
    bind(handle, "ZSTD_isError", api->isError);
    bind(handle, "ZSTD_getErrorName", api->errorName);
    return std::make_shared<const ZstdLibrary>(std::move(api));
}

} // namespace

ZstdLibrary::ZstdLibrary(std::unique_ptr<Api> api) : _api(std::move(api)) {}

// Defined here because the header knows Api by name alone, and deleting it needs the complete
// type.
ZstdLibrary::~ZstdLibrary() = default;

std::shared_ptr<const ZstdLibrary> ZstdLibrary::instance()
{
    // A failed open is tried again by the next caller.
    static std::mutex mutex;
    static std::shared_ptr<const ZstdLibrary> library;
    // Held through the open, so callers arriving together wait and then get the same table. If
    // open throws, library stays null.
    const std::lock_guard lock(mutex);
    if (!library) {
        library = open();
    }
    return library;
}

std::optional<qint64> ZstdLibrary::frameContentSize(const QByteArray& head) const
{
    const unsigned long long size = _api->frameContentSize(head.constData(), static_cast<std::size_t>(head.size()));
    // The library reports both special cases as values at the top of the unsigned range, beyond
    // the qint64 maximum, so the error has to be singled out before the range test below would
    // turn it into nullopt.
    if (size == ZSTD_CONTENTSIZE_ERROR) {
        throw Exception("zstd: not a zstd frame");
    }
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size > static_cast<unsigned long long>(std::numeric_limits<qint64>::max())) {
        return std::nullopt;
    }
    return static_cast<qint64>(size);
}

qint64 ZstdLibrary::decompressStream(QIODevice& in, QIODevice& out, const Progress& progress) const
{
    // Freed through the bound function on return and on the throws below.
    std::unique_ptr<ZSTD_DStream, decltype(_api->freeDStream)> stream(_api->createDStream(), _api->freeDStream);
    if (!stream) {
        throw Exception("zstd: cannot create a decompression context");
    }
    std::vector<char> input(_api->inSize());
    std::vector<char> output(_api->outSize());
    qint64 consumed = 0;
    qint64 written = 0;
    std::size_t pending = 0; // non-zero: the current frame is not finished
    // Decompresses until the input is used up and an output that was not filled shows
    // that the context holds nothing more.
    auto pump = [&](ZSTD_inBuffer& source) {
        for (;;) {
            ZSTD_outBuffer sink{output.data(), output.size(), 0};
            pending = _api->decompressStream(stream.get(), &sink, &source);
            if (_api->isError(pending)) {
                throw Exception(QStringLiteral("zstd: ") + QString::fromLatin1(_api->errorName(pending)));
            }
            const auto n = static_cast<qint64>(sink.pos);
            // A short write counts as a failure, since the rest of the chunk would be lost.
            if (n > 0 && out.write(output.data(), n) != n) {
                throw Exception(QStringLiteral("zstd: cannot write the output: ") + out.errorString());
            }
            written += n;
            // With a 100-byte output buffer and 250 bytes to deliver, the passes write 100, 100
            // and 50; the last leaves room, which ends the loop once the source is used up.
            if (source.pos == source.size && sink.pos < sink.size) {
                return;
            }
        }
    };
    for (;;) {
        const qint64 n = in.read(input.data(), static_cast<qint64>(input.size()));
        if (n < 0) {
            throw Exception(QStringLiteral("zstd: cannot read the input: ") + in.errorString());
        }
        if (n == 0) {
            break;
        }
        consumed += n;
        ZSTD_inBuffer source{input.data(), static_cast<std::size_t>(n), 0};
        pump(source);
        if (progress) {
            progress(consumed, written);
        }
    }
    // Without this check empty input would pass as success, because pending is still 0.
    if (consumed == 0) {
        throw Exception("zstd: no input");
    }
    if (pending != 0) {
        throw Exception("zstd: truncated input");
    }
    return written;
}

} // namespace lumro
