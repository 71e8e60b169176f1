// The engine's own records behind the handles of lumro_engine.h, shared by its parts: the
// engine, the view controller, the messenger, the plugin registrar and the app loader.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQuickView>
#include <QString>

#include "common/messenger_hub.h"
#include "engine/lumro_engine.h"

struct LumroMessengerImpl {
    lumro::channels::BinaryMessenger* messenger;
    // Handlers' user data stays the caller's; we only keep the callback pairs.
};

struct LumroMessageResponseHandle {
    lumro::channels::BinaryReply reply;
};

struct LumroAppResponder {
    lumro::channels::BinaryReply reply;
};

struct LumroPluginRegistrarImpl {
    LumroEngineImpl* engine;
    std::string name;
};

struct LumroViewImpl {
    QPointer<QQuickView> window;
};

struct LumroEngineImpl {
    lumro::channels::MessengerHub hub{[](std::function<void()> job) {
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

namespace lumro::engine {

// Relative project paths name folders beside the executable, wherever it was started from.
[[nodiscard]] QString projectPath(const char* path);

// An engine with the project's assets and arguments and the app's end of the channels.
[[nodiscard]] std::unique_ptr<LumroEngineImpl> makeEngine(const LumroEngineProperties* project);

// Points the app host's channel functions at messenger.
void bindAppChannels(LumroAppHost& host, LumroMessengerImpl* messenger);

// The entry point of the app library at libraryPath, which stays loaded; null (with a
// message on the error output) when it cannot be loaded or has none.
[[nodiscard]] LumroAppEntry loadAppEntry(const QString& libraryPath);

// Runs the app's entry point on engine; false (the app shut down again) when it fails.
[[nodiscard]] bool startApp(LumroEngineImpl& engine, LumroAppEntry entry);

} // namespace lumro::engine
