// The app's cloud clients through the real cloud plugins on a headless engine, pointed at a
// running lumro-backend: CloudApp app(backend.base(), folder) and use app.cloud. The other
// options are the deployment's (deploymentCloudOptions()).
#pragma once

#include <memory>

#include "app/platform/cloud_channels.h"
#include "plugins/cloud_plugins.h"
#include "tests/support/plugin_channels.h"
#include "tests/support/run_task.h"

namespace lumro::test {

class CloudApp {
public:
    // dataFolder keeps the signed-in account between apps made on the same folder.
    CloudApp(const QString& serviceUrl, const QString& dataFolder)
        : _channels({{CloudDocumentsPluginRegisterWithRegistrar, kCloudDocumentsPluginName},
            {CloudAuthPluginRegisterWithRegistrar, kCloudAuthPluginName},
            {CloudCorePluginRegisterWithRegistrar, kCloudCorePluginName},
            {CloudStoragePluginRegisterWithRegistrar, kCloudStoragePluginName}}),
          cloud(std::make_unique<ChannelCloud>(borrowedMessenger(_channels.app())))
    {
        CloudAppOptions options = deploymentCloudOptions();
        if (options.serviceUrl != serviceUrl.toStdString()) {
            options.backendCertificate.clear(); // the deployment's pin is for its own address
        }
        options.serviceUrl = serviceUrl.toStdString();
        options.dataFolder = dataFolder.toStdString();
        runTask(cloud->initialize(options));
    }
    ~CloudApp() { cloud.reset(); }

private:
    PluginChannels _channels;

public:
    std::unique_ptr<ChannelCloud> cloud;
};

} // namespace lumro::test
