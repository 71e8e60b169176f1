// Registration of the zstd plugin.
#pragma once

#include "engine/lumro_engine.h"

inline constexpr const char* kZstdPluginName = "ZstdPlugin";

extern "C" void ZstdPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
