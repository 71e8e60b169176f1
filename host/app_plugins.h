// The nine plugins of the app, in the fixed order of their registration.
#pragma once

#include <array>
#include <span>

#include "engine/engine_client.h"

namespace lumro::host {

struct PluginSlot {
    const char* role;
    const char* registrarName;                              // null while the slot is empty
    void (*registerWithRegistrar)(LumroPluginRegistrarRef); // null while the slot is empty
};

[[nodiscard]] std::span<const PluginSlot> appPlugins();

// For each plugin in order: the engine's registrar for its name, handed to its
// registration function. Empty slots are skipped.
void RegisterAppPlugins(engine::Engine& engine, std::span<const PluginSlot> plugins = appPlugins());

} // namespace lumro::host
