// A method call from the app through the engine's channels to a plugin and back, and the
// codec on its own.
#include <benchmark/benchmark.h>

#include <zstd.h>

#include "app/platform/channel_clients.h"
#include "common/message_codec.h"
#include "common/plugin_channels.h"
#include "plugins/permission_plugin.h"
#include "plugins/zstd_plugin.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"

using namespace lumro;

// Three measurements, each with its setup ahead of the timed loop so that only the repeated work
// is counted. The first two register a real plugin with test channels and run the task of one
// client call to its result in each iteration. The last stays in memory: it encodes a method call
// and decodes it again, with no channel or plugin between.
static void BM_MethodCallRoundTrip(benchmark::State& state)
{
    test::PluginChannels channels(PermissionPluginRegisterWithRegistrar, kPermissionPluginName);
    const Value args = Value::object({{"permission", 7}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::runTask(callMethod(&channels.app(), plugin_channels::kPermissions,
            "requestPermission", args)));
    }
}
BENCHMARK(BM_MethodCallRoundTrip);

// A 64 KiB payload there and back (the size of a decompressed model chunk's reply).
static void BM_ZstdRoundTrip64KiB(benchmark::State& state)
{
    test::PluginChannels channels(ZstdPluginRegisterWithRegistrar, kZstdPluginName);
    ChannelZstdClient zstd(borrowedMessenger(channels.app()));
    QByteArray content(64 * 1024, '\0');
    // The bytes step by 7 modulo 251 (0, 7, ... 245, then 252 % 251 = 1), a pattern that repeats
    // every 251 bytes and so compresses well.
    for (qsizetype i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 7) % 251);
    }
    // ZSTD_compressBound gives the worst-case size, so the output fits; the resize then cuts the
    // buffer to the length ZSTD_compress returned.
    QByteArray frame(static_cast<qsizetype>(ZSTD_compressBound(65536)), '\0');
    frame.resize(static_cast<qsizetype>(ZSTD_compress(frame.data(), static_cast<size_t>(frame.size()), content.constData(),
        65536, 3)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::runTask(zstd.decompress(frame)));
    }
}
BENCHMARK(BM_ZstdRoundTrip64KiB);

static void BM_CodecEncodeDecodeMessage(benchmark::State& state)
{
    Value message =
        Value::object({{"playerId", "music"}, {"source", Value::object({{"kind", "asset"}, {"location", "music/a.ogg"}})},
            {"volume", 0.75}, {"positionMs", 120000}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec::decodeMethodCall(codec::encodeMethodCall({"play", message})));
    }
}
BENCHMARK(BM_CodecEncodeDecodeMessage);
