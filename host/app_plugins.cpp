#include "host/app_plugins.h"

#include "plugins/audio_player_plugin.h"
#include "plugins/audio_recorder_plugin.h"
#include "plugins/permission_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/zstd_plugin.h"

namespace lumro::host {

namespace {

// Slots 2 to 5 belong to the cloud plugins compiled into the host: put each one's
// registrar name and registration function into its slot, keeping the order.
constexpr std::array<PluginSlot, 9> kAppPlugins{{
    {"audio playback", kAudioPlayerPluginName, AudioPlayerPluginRegisterWithRegistrar},
    {"cloud document database", nullptr, nullptr},
    {"authentication", nullptr, nullptr},
    {"cloud core", nullptr, nullptr},
    {"cloud storage", nullptr, nullptr},
    {"permission handling", kPermissionPluginName, PermissionPluginRegisterWithRegistrar},
    {"audio recording", kAudioRecorderPluginName, AudioRecorderPluginRegisterWithRegistrar},
    {"URL launching", kUrlLauncherPluginName, UrlLauncherPluginRegisterWithRegistrar},
    {"zstd decompression", kZstdPluginName, ZstdPluginRegisterWithRegistrar},
}};

} // namespace

std::span<const PluginSlot> appPlugins()
{
    return kAppPlugins;
}

void RegisterAppPlugins(engine::Engine& engine, std::span<const PluginSlot> plugins)
{
    for (const PluginSlot& plugin : plugins) {
        if (plugin.registrarName && plugin.registerWithRegistrar) {
            plugin.registerWithRegistrar(engine.registrarForPlugin(plugin.registrarName));
        }
    }
}

} // namespace lumro::host
