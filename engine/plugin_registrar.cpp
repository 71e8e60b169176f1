// The plugin registrars: one per plugin name, owned by the engine.
#include "engine/engine_impl.h"

extern "C" {

LumroPluginRegistrarRef LumroEngineGetPluginRegistrar(LumroEngineRef engine, const char* pluginName)
{
    if (!engine || !pluginName) {
        return nullptr;
    }
    // operator[] adds a null entry for a new name, filled below. Later calls with that name get
    // the same registrar, at an address that stays put as the map grows.
    auto& slot = engine->registrars[pluginName];
    if (!slot) {
        slot = std::make_unique<LumroPluginRegistrarImpl>(LumroPluginRegistrarImpl{engine, pluginName});
    }
    return slot.get();
}

LumroMessengerRef LumroPluginRegistrarGetMessenger(LumroPluginRegistrarRef registrar)
{
    // All registrars of an engine share its host messenger.
    return registrar ? &registrar->engine->hostMessenger : nullptr;
}

const char* LumroPluginRegistrarGetAssetsPath(LumroPluginRegistrarRef registrar)
{
    return registrar ? registrar->engine->assetsPath.c_str() : "";
}

void LumroPluginRegistrarAddPlugin(LumroPluginRegistrarRef registrar, void* plugin, void (*destroy)(void*))
{
    if (registrar) {
        // Order matters: the engine destroys the plugins from last added to first.
        registrar->engine->plugins.push_back({plugin, destroy});
    }
}

} // extern "C"
