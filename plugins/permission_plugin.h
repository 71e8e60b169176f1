// Registration of the permission plugin.
#pragma once

#include "engine/lumro_engine.h"

inline constexpr const char* kPermissionPluginName = "PermissionPlugin";

extern "C" void PermissionPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
