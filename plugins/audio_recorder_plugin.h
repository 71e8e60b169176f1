// Registration of the audio recorder plugin.
#pragma once

#include "engine/lumro_engine.h"

inline constexpr const char* kAudioRecorderPluginName = "AudioRecorderPlugin";

extern "C" void AudioRecorderPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
