// Loading the app library and running its entry point.
#include <cstdio>

#include <QLibrary>

#include "engine/engine_impl.h"

namespace lumro::engine {

LumroAppEntry loadAppEntry(const QString& libraryPath)
{
    // Never unloaded: the app's QML types and resources live in it until the process ends.
    QLibrary library(libraryPath);
    if (!library.load()) {
        std::fprintf(stderr, "lumro engine: cannot load the app library %s: %s\n", qPrintable(libraryPath),
            qPrintable(library.errorString()));
        return nullptr;
    }
    auto entry = reinterpret_cast<LumroAppEntry>(library.resolve(LUMRO_APP_ENTRY_SYMBOL));
    if (!entry) {
        std::fprintf(stderr, "lumro engine: the app library %s has no entry point %s\n", qPrintable(libraryPath),
            LUMRO_APP_ENTRY_SYMBOL);
        return nullptr;
    }
    return entry;
}

bool startApp(LumroEngineImpl& engine, LumroAppEntry entry)
{
    const int rc = entry(&engine.appHost, &engine.app);
    if (rc != 0) {
        std::fprintf(stderr, "lumro engine: the app's entry point failed (%d)\n", rc);
        if (engine.app.shutdown) {
            engine.app.shutdown(engine.app.app_data);
        }
        return false;
    }
    engine.appRunning = true;
    return true;
}

} // namespace lumro::engine
