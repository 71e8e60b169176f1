// The app's clients of the host's plugins, in one place: made over the channels the engine
// hands to the entry point and installed as the process's clients, so the services find
// them wherever they look them up:
// - the cloud app (authentication, documents, storage), initialised with the deployment's
//   options, then installed (cloud::auth() and the others);
// - the audio player factory, over which AudioCoordinationProvider::instance() plays;
// - the recorder factory that MobileMicCapture and the speech front end list and open
//   microphones with;
// - the zstd client and the asset folder (the engine's, "data/app_assets") that
//   SherpaModelService takes compressed models from;
// - the URL launcher that launchURL opens links with.
// Everything is uninstalled again, in reverse order, when it goes.
#pragma once

#include <memory>

#include "app/platform/async.h"
#include "app/platform/channel_clients.h"
#include "app/platform/cloud_channels.h"
#include "app/platform/host_messenger.h"
#include "common/app_entry.h"

namespace lumro {

class AppWiring {
public:
    explicit AppWiring(const LumroAppHost& host);
    ~AppWiring();
    AppWiring(const AppWiring&) = delete;
    AppWiring& operator=(const AppWiring&) = delete;

    // The cloud app with the deployment's options; once it is up, its clients are installed.
    Task<> initializeCloud();

    [[nodiscard]] HostMessenger& messenger() { return _messenger; }
    [[nodiscard]] ChannelCloud& cloud() { return _cloud; }

private:
    HostMessenger _messenger;
    ChannelCloud _cloud;
    ChannelAudioPlayerFactory _players;
    std::shared_ptr<ChannelZstdClient> _zstd;
    ChannelUrlLauncher _urls;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace lumro
