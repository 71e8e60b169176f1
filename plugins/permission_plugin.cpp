// Permission handling: the desktop asks nobody, so every permission reads as granted.
#include "plugins/permission_plugin.h"

#include "common/method_channel.h"
#include "common/plugin_channels.h"
#include "engine/engine_client.h"

namespace lumro::plugins {
namespace {

// The replies carry this as a plain integer, so the number itself is what the caller reads.
constexpr int kGranted = 1;

class PermissionPlugin {
public:
    // The registrar is taken by value and moved into the member, and the channel is then built
    // from that member's messenger.
    explicit PermissionPlugin(engine::PluginRegistrar registrar)
        : _registrar(std::move(registrar)), _channel(_registrar.messenger(), plugin_channels::kPermissions)
    {
        // The handler captures nothing and answers before it returns, so no reply is left open
        // when the plugin goes.
        _channel.setMethodCallHandler([](const codec::MethodCall& call, std::shared_ptr<channels::MethodResult> result) {
            if (call.method == "checkPermissionStatus" || call.method == "requestPermission") {
                result->success(kGranted);
            } else if (call.method == "shouldShowRequestPermissionRationale") {
                result->success(false);
            } else {
                result->notImplemented();
            }
        });
    }

private:
    // Must stay above _channel: members are initialised in declaration order, and the channel's
    // initialiser calls _registrar.messenger().
    engine::PluginRegistrar _registrar;
    channels::MethodChannel _channel;
};

} // namespace
} // namespace lumro::plugins

void PermissionPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::engine::PluginRegistrar r(registrar);
    // The plugin gets its own copy of r, while addPlugin takes over the plugin itself.
    r.addPlugin(std::make_unique<lumro::plugins::PermissionPlugin>(r));
}
