// zstd over libzstd: the frame's recorded content size, and one-shot decompression.
#include "plugins/zstd_plugin.h"

#include <limits>
#include <memory>
#include <new>

#include <zstd.h>

#include "common/method_channel.h"
#include "common/plugin_channels.h"
#include "engine/engine_client.h"

namespace lumro::plugins {
namespace {

// The largest byte array a reply can carry.
constexpr unsigned long long kMaxOutput = std::numeric_limits<std::uint32_t>::max();

class ZstdPlugin {
public:
    explicit ZstdPlugin(engine::PluginRegistrar registrar)
        : _registrar(std::move(registrar)), _channel(_registrar.messenger(), plugin_channels::kZstd)
    {
        _channel.setMethodCallHandler([](const codec::MethodCall& call, std::shared_ptr<channels::MethodResult> result) {
            const codec::Bytes* data = call.arguments.is_object() && call.arguments.contains("data")
                ? codec::asBytes(call.arguments["data"])
                : nullptr;
            if (call.method != "getDecompressedSize" && call.method != "decompress") {
                result->notImplemented();
                return;
            }
            if (!data) {
                result->error("bad_args", "data must be a byte array");
                return;
            }
            if (call.method == "getDecompressedSize") {
                getDecompressedSize(*data, *result);
            } else {
                decompress(*data, *result);
            }
        });
    }

private:
    static void getDecompressedSize(const codec::Bytes& data, channels::MethodResult& result)
    {
        const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
        if (size == ZSTD_CONTENTSIZE_ERROR) {
            result.error("zstd_error", "not a zstd frame");
        } else if (size == ZSTD_CONTENTSIZE_UNKNOWN || size > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
            result.success(nullptr);
        } else {
            result.success(static_cast<std::int64_t>(size));
        }
    }

    static void decompress(const codec::Bytes& data, channels::MethodResult& result)
    {
        const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
        if (size == ZSTD_CONTENTSIZE_ERROR) {
            result.error("zstd_error", "not a zstd frame");
            return;
        }
        try {
            codec::Bytes out;
            if (size != ZSTD_CONTENTSIZE_UNKNOWN) {
                // The frame's recorded size, checked by the decompression itself.
                const unsigned long long total = size;
                if (total > kMaxOutput) {
                    result.error("zstd_error", "content too large");
                    return;
                }
                out.resize(static_cast<std::size_t>(total));
                const std::size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
                if (ZSTD_isError(n)) {
                    result.error("zstd_error", ZSTD_getErrorName(n));
                    return;
                }
                out.resize(n);
            } else if (!stream(data, out, result)) {
                return;
            }
            result.success(Value::binary(std::move(out)));
        } catch (const std::bad_alloc&) {
            result.error("zstd_error", "out of memory");
        }
    }

    // Frames that do not record their size: decompress in steps.
    static bool stream(const codec::Bytes& data, codec::Bytes& out, channels::MethodResult& result)
    {
        std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        std::size_t last = 1;
        while (in.pos < in.size || last != 0) {
            const std::size_t chunk = ZSTD_DStreamOutSize();
            const std::size_t before = out.size();
            if (before + chunk > kMaxOutput) {
                result.error("zstd_error", "content too large");
                return false;
            }
            out.resize(before + chunk);
            ZSTD_outBuffer o{out.data() + before, chunk, 0};
            last = ZSTD_decompressStream(ctx.get(), &o, &in);
            out.resize(before + o.pos);
            if (ZSTD_isError(last)) {
                result.error("zstd_error", ZSTD_getErrorName(last));
                return false;
            }
            if (in.pos == in.size && last != 0 && o.pos == 0) {
                result.error("zstd_error", "truncated frame");
                return false;
            }
        }
        return true;
    }

    engine::PluginRegistrar _registrar;
    channels::MethodChannel _channel;
};

} // namespace
} // namespace lumro::plugins

void ZstdPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::engine::PluginRegistrar r(registrar);
    r.addPlugin(std::make_unique<lumro::plugins::ZstdPlugin>(r));
}
