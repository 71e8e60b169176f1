// The running app: its clients of the host, the router and, once start-up reached its last
// step, the provider tree and the root view in the engine's view.
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QQuickView>

#include "app/app_providers.h"
#include "app/app_wiring.h"
#include "app/router.h"
#include "app/widgets/palette_tint.h"
#include "common/app_entry.h"

namespace lumro {

class LumroApp final : public QObject {
public:
    explicit LumroApp(const LumroAppHost& host);
    ~LumroApp() override;

    // Runs the entry point's steps (app_startup.h) without waiting for them.
    void start();

private:
    void showApp();

    AppWiring _wiring;
    Router _router{nullptr};
    std::unique_ptr<AppProviders> _providers;
    std::unique_ptr<PaletteTint> _tint;
    QPointer<QQuickView> _view;
};

} // namespace lumro
