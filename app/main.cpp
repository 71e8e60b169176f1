// The app library's entry point: takes the engine's channel functions and view, and shows
// the first page.
#include <cstdio>
#include <memory>

#include <QQmlEngine>
#include <QQuickView>
#include <QUrl>

#include "app/platform/host_messenger.h"
#include "common/app_entry.h"

namespace {

struct App {
    explicit App(const LumroAppHost& host) : messenger(host) {}
    lumro::HostMessenger messenger;
};

void shutdownApp(void* data)
{
    delete static_cast<App*>(data);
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

    auto app = std::make_unique<App>(*host);
    QQuickView* view = host->view;
    view->engine()->addImportPath(QStringLiteral("qrc:/lumro"));
    view->setSource(QUrl(QStringLiteral("qrc:/lumro/Lumro/App/Main.qml")));
    if (view->status() != QQuickView::Ready) {
        for (const auto& error : view->errors()) {
            std::fprintf(stderr, "lumro app: %s\n", qPrintable(error.toString()));
        }
        return 1;
    }
    instance->shutdown = shutdownApp;
    instance->app_data = app.release();
    return 0;
}
