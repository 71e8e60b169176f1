// Registration of the audio player plugin.
#pragma once

#include <cstdint>
#include <string>

#include "engine/lumro_engine.h"

inline constexpr const char* kAudioPlayerPluginName = "AudioPlayerPlugin";

// Registers the plugin with its downloads under the user's cache folder.
extern "C" void AudioPlayerPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);

namespace lumro::plugins {

// Where the plugin keeps the http(s) sources it fetches, the largest it fetches, and how
// many bytes of fetched songs it keeps (more only while its players hold them).
struct AudioDownloads {
    static constexpr std::int64_t kDefaultMaxBytes = 256LL * 1024 * 1024;
    static constexpr std::int64_t kDefaultKeptBytes = 512LL * 1024 * 1024;

    std::string folder; // each running plugin has a folder of its own in it
    std::int64_t maxBytes = kDefaultMaxBytes;
    std::int64_t keptBytes = kDefaultKeptBytes;
};

void registerAudioPlayerPlugin(LumroPluginRegistrarRef registrar, AudioDownloads downloads);

} // namespace lumro::plugins
