// The engine behind lumro_engine.h: its lifetime, the project it was made for, and the
// headless engine. The view controller, the messenger, the plugin registrar and the app
// loader sit beside it.
#include <cstdio>

#include <QDir>
#include <QFileInfo>

#include "engine/engine_impl.h"

namespace lumro::engine {

// Relative paths are taken from the application's directory, not the working directory, so the
// result does not depend on where the process was started.
QString projectPath(const char* path)
{
    const QString p = QString::fromUtf8(path);
    return QFileInfo(p).isAbsolute() ? p : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(p);
}

std::unique_ptr<LumroEngineImpl> makeEngine(const LumroEngineProperties* project)
{
    auto engine = std::make_unique<LumroEngineImpl>();
    if (project) {
        if (project->assets_path) {
            engine->assetsPath = QDir::cleanPath(projectPath(project->assets_path)).toStdString();
        }
        for (int i = 0; i < project->entrypoint_argc; ++i) {
            // A null argument becomes an empty string, so the ones after it keep their positions.
            engine->args.emplace_back(project->entrypoint_argv[i] ? project->entrypoint_argv[i] : "");
        }
    }
    // Runs only once args is complete: adding to it could move the strings and leave these
    // pointers dangling.
    for (const auto& a : engine->args) {
        engine->argv.push_back(a.c_str());
    }
    // Ends the array as C's argv does; argc below does not count it.
    engine->argv.push_back(nullptr);
    LumroAppHost& host = engine->appHost;
    host.struct_size = sizeof(LumroAppHost);
    host.argc = static_cast<int>(engine->args.size());
    host.argv = engine->argv.data();
    // Like argv, this points into the engine's own storage, so assetsPath must stay unchanged
    // while the host struct is in use.
    host.assets_path = engine->assetsPath.c_str();
    bindAppChannels(host, &engine->appMessenger);
    return engine;
}

} // namespace lumro::engine

extern "C" {

LumroEngineRef LumroEngineCreateHeadless(const LumroEngineProperties* project)
{
    if (!QCoreApplication::instance()) {
        std::fprintf(stderr, "lumro engine: no application object\n");
        return nullptr;
    }
    // Ownership passes to the caller, who ends it with LumroEngineDestroy.
    return lumro::engine::makeEngine(project).release();
}

void LumroEngineDestroy(LumroEngineRef engine)
{
    delete engine;
}

// The result is part of the engine and is valid only until the engine is destroyed.
const LumroAppHost* LumroEngineGetAppHost(LumroEngineRef engine)
{
    return engine ? &engine->appHost : nullptr;
}

void LumroDesktopResyncOutputStreams(void)
{
    std::fflush(stdout);
    std::fflush(stderr);
}

} // extern "C"
