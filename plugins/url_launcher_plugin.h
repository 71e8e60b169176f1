// Registration of the url launcher plugin.
#pragma once

#include "engine/lumro_engine.h"

inline constexpr const char* kUrlLauncherPluginName = "UrlLauncherPlugin";

extern "C" void UrlLauncherPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
