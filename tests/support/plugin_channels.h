// A headless engine serving one plugin, and the app's end of its channels: plugin tests
// go through the real messenger, codec and channel clients.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/platform/host_messenger.h"
#include "engine/lumro_engine.h"
#include "tests/support/wait_until.h"

namespace lumro::test {

class PluginChannels {
public:
    using Register = void (*)(LumroPluginRegistrarRef);

    PluginChannels(Register registerPlugin, const char* pluginName, const std::string& assetsPath = {})
    {
        LumroEngineProperties props{};
        props.assets_path = assetsPath.empty() ? nullptr : assetsPath.c_str();
        _engine = LumroEngineCreateHeadless(&props);
        registerPlugin(LumroEngineGetPluginRegistrar(_engine, pluginName));
        _app = std::make_unique<HostMessenger>(*LumroEngineGetAppHost(_engine));
    }
    ~PluginChannels()
    {
        _app.reset();
        LumroEngineDestroy(_engine);
    }
    PluginChannels(const PluginChannels&) = delete;
    PluginChannels& operator=(const PluginChannels&) = delete;

    [[nodiscard]] HostMessenger& app() { return *_app; }

private:
    LumroEngineRef _engine = nullptr;
    std::unique_ptr<HostMessenger> _app;
};

} // namespace lumro::test
