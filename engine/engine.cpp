// The engine behind lumro_engine.h: a Qt Quick view, the channels between host and app,
// the plugin registrars and the app library's loader.
#include "engine/lumro_engine.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLibrary>
#include <QMetaObject>
#include <QPointer>
#include <QQuickView>
#include <QScreen>

#include "common/messenger_hub.h"

using lumro::channels::BinaryReply;
using lumro::channels::MessengerHub;
namespace codec = lumro::codec;

struct LumroMessengerImpl {
    lumro::channels::BinaryMessenger* messenger;
    // Handlers' user data stays the caller's; we only keep the callback pairs.
};

struct LumroMessageResponseHandle {
    BinaryReply reply;
};

struct LumroAppResponder {
    BinaryReply reply;
};

struct LumroPluginRegistrarImpl {
    LumroEngineImpl* engine;
    std::string name;
};

struct LumroViewImpl {
    QPointer<QQuickView> window;
};

struct LumroEngineImpl {
    MessengerHub hub{[](std::function<void()> job) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
    }};
    LumroMessengerImpl hostMessenger{&hub.host()};
    LumroMessengerImpl appMessenger{&hub.app()};
    std::map<std::string, std::unique_ptr<LumroPluginRegistrarImpl>> registrars;
    struct OwnedPlugin {
        void* plugin;
        void (*destroy)(void*);
    };
    std::vector<OwnedPlugin> plugins;
    std::string assetsPath;
    std::vector<std::string> args;
    std::vector<const char*> argv;
    LumroAppHost appHost{};
    LumroAppInstance app{};
    bool appRunning = false;
    // The host may make the view a child of its window: a QPointer notices if the window
    // took it down first.
    QPointer<QQuickView> view;
    LumroViewImpl viewRef;
    QMetaObject::Connection nextFrame;

    ~LumroEngineImpl()
    {
        QObject::disconnect(nextFrame);
        if (view) {
            view->setSource(QUrl()); // the screens go before the objects they show
        }
        if (appRunning && app.shutdown) {
            app.shutdown(app.app_data);
        }
        appRunning = false;
        for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
            if (it->destroy) {
                it->destroy(it->plugin);
            }
        }
        hub.shutdown();
        delete view.data();
    }
};

struct LumroViewControllerImpl {
    std::unique_ptr<LumroEngineImpl> engine;
};

namespace {

void appSend(void* messenger, const char* channel, const uint8_t* data, size_t size, LumroAppReply reply, void* replyData)
{
    auto* m = static_cast<LumroMessengerImpl*>(messenger);
    BinaryReply r;
    if (reply) {
        r = [reply, replyData](codec::ByteView bytes) { reply(bytes.empty() ? nullptr : bytes.data(), bytes.size(), replyData); };
    }
    m->messenger->send(channel, codec::ByteView(data, size), std::move(r));
}

void appSetHandler(void* messenger, const char* channel, LumroAppMessageHandler handler, void* handlerData)
{
    auto* m = static_cast<LumroMessengerImpl*>(messenger);
    if (!handler) {
        m->messenger->setMessageHandler(channel, {});
        return;
    }
    m->messenger->setMessageHandler(channel, [handler, handlerData](codec::ByteView message, BinaryReply reply) {
        handler(message.data(), message.size(), new LumroAppResponder{std::move(reply)}, handlerData);
    });
}

void appRespond(void*, LumroAppResponder* responder, const uint8_t* data, size_t size)
{
    if (!responder) {
        return;
    }
    if (responder->reply) {
        responder->reply(codec::ByteView(data, size));
    }
    delete responder;
}

// Relative project paths name folders beside the executable, wherever it was started from.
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
            engine->args.emplace_back(project->entrypoint_argv[i] ? project->entrypoint_argv[i] : "");
        }
    }
    for (const auto& a : engine->args) {
        engine->argv.push_back(a.c_str());
    }
    engine->argv.push_back(nullptr);
    LumroAppHost& host = engine->appHost;
    host.struct_size = sizeof(LumroAppHost);
    host.argc = static_cast<int>(engine->args.size());
    host.argv = engine->argv.data();
    host.assets_path = engine->assetsPath.c_str();
    host.messenger = &engine->appMessenger;
    host.send = appSend;
    host.set_handler = appSetHandler;
    host.respond = appRespond;
    return engine;
}

QScreen* screenFor(uintptr_t monitor)
{
    if (monitor) {
        auto* wanted = reinterpret_cast<QScreen*>(monitor);
        if (QGuiApplication::screens().contains(wanted)) {
            return wanted;
        }
    }
    return QGuiApplication::primaryScreen();
}

} // namespace

extern "C" {

LumroEngineRef LumroEngineCreateHeadless(const LumroEngineProperties* project)
{
    if (!QCoreApplication::instance()) {
        std::fprintf(stderr, "lumro engine: no application object\n");
        return nullptr;
    }
    return makeEngine(project).release();
}

void LumroEngineDestroy(LumroEngineRef engine)
{
    delete engine;
}

const LumroAppHost* LumroEngineGetAppHost(LumroEngineRef engine)
{
    return engine ? &engine->appHost : nullptr;
}

LumroViewControllerRef LumroViewControllerCreate(int width, int height, const LumroEngineProperties* project)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        std::fprintf(stderr, "lumro engine: no GUI application object\n");
        return nullptr;
    }
    if (!project || !project->aot_library_path) {
        std::fprintf(stderr, "lumro engine: no app library given\n");
        return nullptr;
    }
    auto engine = makeEngine(project);
    const QString libraryPath = QDir::cleanPath(projectPath(project->aot_library_path));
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

    engine->view = new QQuickView();
    engine->view->setColor(QColor(0x18, 0x18, 0x18));
    engine->view->setResizeMode(QQuickView::SizeRootObjectToView);
    const qreal ratio = engine->view->devicePixelRatio() > 0 ? engine->view->devicePixelRatio() : 1.0;
    engine->view->resize(static_cast<int>(std::lround(width / ratio)), static_cast<int>(std::lround(height / ratio)));
    engine->viewRef.window = engine->view.data();
    engine->appHost.view = engine->view.data();

    const int rc = entry(&engine->appHost, &engine->app);
    if (rc != 0) {
        std::fprintf(stderr, "lumro engine: the app's entry point failed (%d)\n", rc);
        if (engine->app.shutdown) {
            engine->app.shutdown(engine->app.app_data);
        }
        return nullptr;
    }
    engine->appRunning = true;
    return new LumroViewControllerImpl{std::move(engine)};
}

void LumroViewControllerDestroy(LumroViewControllerRef controller)
{
    delete controller;
}

LumroEngineRef LumroViewControllerGetEngine(LumroViewControllerRef controller)
{
    return controller ? controller->engine.get() : nullptr;
}

LumroViewRef LumroViewControllerGetView(LumroViewControllerRef controller)
{
    if (!controller || !controller->engine->view) {
        return nullptr;
    }
    return &controller->engine->viewRef;
}

void LumroViewControllerForceRedraw(LumroViewControllerRef controller)
{
    if (controller && controller->engine->view) {
        controller->engine->view->update();
    }
}

bool LumroViewControllerHandleTopLevelWindowProc(LumroViewControllerRef, uintptr_t, uint32_t, uintptr_t, intptr_t, intptr_t*)
{
    return false; // the Qt view takes its input through Qt
}

uintptr_t LumroViewGetNativeWindow(LumroViewRef view)
{
    return view && view->window ? reinterpret_cast<uintptr_t>(static_cast<QWindow*>(view->window.data())) : 0;
}

void LumroEngineReloadSystemFonts(LumroEngineRef engine)
{
    if (engine && engine->view) {
        // Qt re-reads the font configuration when the application font changes.
        QGuiApplication::setFont(QGuiApplication::font());
        engine->view->update();
    }
}

void LumroEngineSetNextFrameCallback(LumroEngineRef engine, void (*callback)(void*), void* userData)
{
    if (!engine || !engine->view) {
        return;
    }
    QObject::disconnect(engine->nextFrame);
    if (!callback) {
        return;
    }
    auto fired = std::make_shared<bool>(false);
    // frameSwapped may come from the render thread: the callback runs on the UI thread.
    engine->nextFrame = QObject::connect(engine->view.data(), &QQuickWindow::frameSwapped, QCoreApplication::instance(),
        [engine, callback, userData, fired] {
            if (*fired) {
                return;
            }
            *fired = true;
            QObject::disconnect(engine->nextFrame);
            callback(userData);
        },
        Qt::QueuedConnection);
}

LumroPluginRegistrarRef LumroEngineGetPluginRegistrar(LumroEngineRef engine, const char* pluginName)
{
    if (!engine || !pluginName) {
        return nullptr;
    }
    auto& slot = engine->registrars[pluginName];
    if (!slot) {
        slot = std::make_unique<LumroPluginRegistrarImpl>(LumroPluginRegistrarImpl{engine, pluginName});
    }
    return slot.get();
}

LumroMessengerRef LumroPluginRegistrarGetMessenger(LumroPluginRegistrarRef registrar)
{
    return registrar ? &registrar->engine->hostMessenger : nullptr;
}

const char* LumroPluginRegistrarGetAssetsPath(LumroPluginRegistrarRef registrar)
{
    return registrar ? registrar->engine->assetsPath.c_str() : "";
}

void LumroPluginRegistrarAddPlugin(LumroPluginRegistrarRef registrar, void* plugin, void (*destroy)(void*))
{
    if (registrar) {
        registrar->engine->plugins.push_back({plugin, destroy});
    }
}

bool LumroMessengerSend(LumroMessengerRef messenger, const char* channel, const uint8_t* data, size_t size)
{
    return LumroMessengerSendWithReply(messenger, channel, data, size, nullptr, nullptr);
}

bool LumroMessengerSendWithReply(LumroMessengerRef messenger, const char* channel, const uint8_t* data, size_t size,
    LumroBinaryReply reply, void* userData)
{
    if (!messenger || !channel) {
        return false;
    }
    BinaryReply r;
    if (reply) {
        r = [reply, userData](codec::ByteView bytes) { reply(bytes.empty() ? nullptr : bytes.data(), bytes.size(), userData); };
    }
    messenger->messenger->send(channel, codec::ByteView(data, size), std::move(r));
    return true;
}

void LumroMessengerSendResponse(LumroMessengerRef, LumroMessageResponseHandle* handle, const uint8_t* data, size_t size)
{
    if (!handle) {
        return;
    }
    if (handle->reply) {
        handle->reply(codec::ByteView(data, size));
    }
    delete handle;
}

void LumroMessengerSetCallback(LumroMessengerRef messenger, const char* channel, LumroMessageCallback callback, void* userData)
{
    if (!messenger || !channel) {
        return;
    }
    if (!callback) {
        messenger->messenger->setMessageHandler(channel, {});
        return;
    }
    std::string name = channel;
    messenger->messenger->setMessageHandler(channel, [messenger, name, callback, userData](codec::ByteView message, BinaryReply reply) {
        LumroPlatformMessage m{sizeof(LumroPlatformMessage), name.c_str(), message.data(), message.size(),
            new LumroMessageResponseHandle{std::move(reply)}};
        callback(messenger, &m, userData);
    });
}

unsigned LumroDesktopGetDpiForMonitor(uintptr_t monitor)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return 96;
    }
    QScreen* screen = screenFor(monitor);
    if (!screen) {
        return 96;
    }
    return static_cast<unsigned>(std::lround(96.0 * screen->devicePixelRatio()));
}

void LumroDesktopResyncOutputStreams(void)
{
    std::fflush(stdout);
    std::fflush(stderr);
}

} // extern "C"
