// Registration of the audio player plugin.
#pragma once

#include "engine/lumro_engine.h"

inline constexpr const char* kAudioPlayerPluginName = "AudioPlayerPlugin";

extern "C" void AudioPlayerPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
