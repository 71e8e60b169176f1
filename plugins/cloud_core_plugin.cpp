// The cloud core plugin: the app's options, given once per run.
#include "plugins/cloud_plugins.h"

#include "common/plugin_channels.h"
#include "plugins/cloud_plugin_support.h"

namespace lumro::plugins::cloud {
namespace {

// Answers initializeApp by handing the options to the CloudSession it was given; the plugin keeps
// no copy of its own.
class CloudCorePlugin {
public:
    CloudCorePlugin(engine::PluginRegistrar registrar, std::shared_ptr<CloudSession> session)
        : _registrar(std::move(registrar)), _session(std::move(session)),
          _channel(_registrar.messenger(), plugin_channels::kCloudCore)
    {
        _channel.setMethodCallHandler([this](const codec::MethodCall& call, Result result) {
            if (call.method != "initializeApp") {
                result->notImplemented();
                return;
            }
            std::string problem;
            // Arguments that are no object, or that lack options, become a null Value for
            // readAppOptions to judge; when it gives nothing back, problem is the message sent to
            // the app.
            const auto options =
                readAppOptions(call.arguments.is_object() ? call.arguments.value("options", Value()) : Value(), problem);
            if (!options) {
                result->error("invalid-argument", problem);
                return;
            }
            if (auto error = _session->initialize(*options)) {
                fail(result, *error);
                return;
            }
            result->success();
        });
    }

private:
    engine::PluginRegistrar _registrar;
    std::shared_ptr<CloudSession> _session;
    // Must stay below _registrar: members are built in the order of declaration, and the channel
    // takes its messenger from the registrar.
    channels::MethodChannel _channel;
};

} // namespace
} // namespace lumro::plugins::cloud

void CloudCorePluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar)
{
    lumro::plugins::cloud::registerPlugin<lumro::plugins::cloud::CloudCorePlugin>(registrar);
}
