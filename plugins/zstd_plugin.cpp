// zstd over libzstd: the frame's recorded content size, and one-shot decompression; large
// frames are decompressed on a pool thread and answered on the loop.
#include "plugins/zstd_plugin.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>

#include <QCoreApplication>
#include <QThreadPool>

#include <zstd.h>

#include "common/method_channel.h"
#include "common/plugin_channels.h"
#include "engine/engine_client.h"

namespace lumro::plugins {
namespace {

// The largest byte array a reply can carry.
constexpr unsigned long long kMaxOutput = std::numeric_limits<std::uint32_t>::max();
// Frames up to these sizes are decompressed at once on the loop; larger ones (or frames that
// do not record their size) on a pool thread, so the loop never waits for them.
constexpr std::size_t kInlineInput = 256 * 1024;
constexpr unsigned long long kInlineOutput = 1024 * 1024;

// A decompression's outcome: the content, or an error code and message.
struct Outcome {
    codec::Bytes content;
    std::string errorCode;
    std::string errorMessage;
    [[nodiscard]] bool failed() const { return !errorCode.empty(); }
    static Outcome error(std::string message) { return {{}, "zstd_error", std::move(message)}; }
};

// Frames that do not record their size: decompress in steps.
Outcome decompressStreamed(const codec::Bytes& data)
{
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    Outcome out;
    std::size_t last = 1;
    while (in.pos < in.size || last != 0) {
        const std::size_t chunk = ZSTD_DStreamOutSize();
        const std::size_t before = out.content.size();
        if (before + chunk > kMaxOutput) {
            return Outcome::error("content too large");
        }
        out.content.resize(before + chunk);
        ZSTD_outBuffer o{out.content.data() + before, chunk, 0};
        last = ZSTD_decompressStream(ctx.get(), &o, &in);
        out.content.resize(before + o.pos);
        if (ZSTD_isError(last)) {
            return Outcome::error(ZSTD_getErrorName(last));
        }
        if (in.pos == in.size && last != 0 && o.pos == 0) {
            return Outcome::error("truncated frame");
        }
    }
    return out;
}

// Any thread: touches nothing but its argument.
Outcome decompress(const codec::Bytes& data)
{
    const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
    if (size == ZSTD_CONTENTSIZE_ERROR) {
        return Outcome::error("not a zstd frame");
    }
    try {
        if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
            return decompressStreamed(data);
        }
        // The frame's recorded size, checked by the decompression itself.
        if (size > kMaxOutput) {
            return Outcome::error("content too large");
        }
        Outcome out;
        out.content.resize(static_cast<std::size_t>(size));
        const std::size_t n = ZSTD_decompress(out.content.data(), out.content.size(), data.data(), data.size());
        if (ZSTD_isError(n)) {
            return Outcome::error(ZSTD_getErrorName(n));
        }
        out.content.resize(n);
        return out;
    } catch (const std::bad_alloc&) {
        return Outcome::error("out of memory");
    }
}

void answer(channels::MethodResult& result, Outcome outcome)
{
    if (outcome.failed()) {
        result.error(outcome.errorCode, outcome.errorMessage);
    } else {
        result.success(Value::binary(std::move(outcome.content)));
    }
}

class ZstdPlugin {
public:
    explicit ZstdPlugin(engine::PluginRegistrar registrar)
        : _registrar(std::move(registrar)), _channel(_registrar.messenger(), plugin_channels::kZstd)
    {
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, std::shared_ptr<channels::MethodResult> result) {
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
                startDecompress(*data, std::move(result));
            }
        });
    }

private:
    // Results waiting for a pool thread; they are answered (or dropped with the plugin) on
    // the loop only.
    struct Pending {
        std::map<std::uint64_t, std::shared_ptr<channels::MethodResult>> results;
        std::uint64_t next = 0;
    };

    static void getDecompressedSize(const codec::Bytes& data, channels::MethodResult& result)
    {
        const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
        if (size == ZSTD_CONTENTSIZE_ERROR) {
            result.error("zstd_error", "not a zstd frame");
        } else if (size == ZSTD_CONTENTSIZE_UNKNOWN
            || size > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
            result.success(nullptr);
        } else {
            result.success(static_cast<std::int64_t>(size));
        }
    }

    void startDecompress(const codec::Bytes& data, std::shared_ptr<channels::MethodResult> result)
    {
        const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
        if (data.size() <= kInlineInput && size != ZSTD_CONTENTSIZE_UNKNOWN && size <= kInlineOutput) {
            answer(*result, decompress(data));
            return;
        }
        const std::uint64_t id = _pending->next++;
        _pending->results.emplace(id, std::move(result));
        std::weak_ptr<Pending> pending = _pending;
        QThreadPool::globalInstance()->start([input = data, pending, id]() mutable {
            Outcome outcome = decompress(input);
            input = {};
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) {
                return;
            }
            QMetaObject::invokeMethod(
                app,
                [pending, id, outcome = std::move(outcome)]() mutable {
                    const std::shared_ptr<Pending> alive = pending.lock();
                    if (!alive) {
                        return; // the plugin is gone, and with it the channel
                    }
                    const auto it = alive->results.find(id);
                    if (it == alive->results.end()) {
                        return;
                    }
                    const std::shared_ptr<channels::MethodResult> waiting = std::move(it->second);
                    alive->results.erase(it);
                    answer(*waiting, std::move(outcome));
                },
                Qt::QueuedConnection);
        });
    }

    engine::PluginRegistrar _registrar;
    channels::MethodChannel _channel;
    std::shared_ptr<Pending> _pending = std::make_shared<Pending>();
};

} // namespace
} // namespace lumro::plugins

void ZstdPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::engine::PluginRegistrar r(registrar);
    r.addPlugin(std::make_unique<lumro::plugins::ZstdPlugin>(r));
}
