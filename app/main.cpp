// The app library's entry point: the engine runs it on its UI thread with the channel
// functions and the view; the app starts there and shows its pages in the view.
#include <cstdio>
#include <memory>

#include "app/lumro_app.h"
#include "app/platform/backend_deployment.h"
#include "app/platform/exception.h"
#include "common/app_entry.h"

namespace {

void shutdownApp(void* data)
{
    delete static_cast<lumro::LumroApp*>(data);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int lumro_app_main(const LumroAppHost* host, LumroAppInstance* instance)
{
    if (!host || host->struct_size < sizeof(LumroAppHost) || !host->view) {
        std::fprintf(stderr, "lumro app: the engine handed no view\n");
        return 1;
    }
    std::printf("lumro app: started with %d argument(s)\n", host->argc);
    for (int i = 0; i < host->argc; ++i) {
        std::printf("  %s\n", host->argv[i]);
    }
    std::fflush(stdout);
    // A backend setting that cannot work stops the start before anything connects.
    try {
        (void)lumro::backendDeployment();
    } catch (const lumro::Exception& e) {
        std::fprintf(stderr, "lumro app: %s\n", e.message().c_str());
        return 1;
    }

    auto app = std::make_unique<lumro::LumroApp>(*host);
    app->start();
    instance->shutdown = shutdownApp;
    instance->app_data = app.release();
    return 0;
}
