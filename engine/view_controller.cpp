// The view controller and its view (a Qt Quick window): creation with the app, redraws,
// the next-frame callback, font reload and monitor DPI.
#include <cmath>
#include <cstdio>

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>

#include "engine/engine_impl.h"

namespace {

QScreen* screenFor(uintptr_t monitor)
{
    if (monitor) {
        auto* wanted = reinterpret_cast<QScreen*>(monitor);
        // The pointer is only compared with the current screens, not dereferenced, so the handle
        // of an unplugged monitor falls back to the primary screen.
        if (QGuiApplication::screens().contains(wanted)) {
            return wanted;
        }
    }
    return QGuiApplication::primaryScreen();
}

} // namespace

extern "C" {

// The order keeps failure simple: checks first, then the library, the window and the app. An early
// return after makeEngine drops the unique_ptr, and the engine's destructor takes down whatever
// exists by then.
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
    auto engine = lumro::engine::makeEngine(project);
    const QString libraryPath = QDir::cleanPath(lumro::engine::projectPath(project->aot_library_path));
    const LumroAppEntry entry = lumro::engine::loadAppEntry(libraryPath);
    if (!entry) {
        return nullptr;
    }

    engine->view = new QQuickView();
    engine->view->setColor(QColor(0x18, 0x18, 0x18));
    engine->view->setResizeMode(QQuickView::SizeRootObjectToView);
    // Qt sizes windows in logical pixels: 1280 x 720 physical pixels at ratio 1.5 become 853 x
    // 480.
    const qreal ratio = engine->view->devicePixelRatio() > 0 ? engine->view->devicePixelRatio() : 1.0;
    engine->view->resize(static_cast<int>(std::lround(width / ratio)), static_cast<int>(std::lround(height / ratio)));
    engine->viewRef.window = engine->view.data();
    // Must be set before startApp, so that the host table already names the view when the app's
    // entry point runs.
    engine->appHost.view = engine->view.data();

    if (!lumro::engine::startApp(*engine, entry)) {
        return nullptr;
    }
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
    // The number is the address of a QWindow, not a platform window id, and a reader must cast it
    // back to exactly that type.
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
    // Without a view no frame will come, and the callback is dropped uncalled.
    if (!engine || !engine->view) {
        return;
    }
    // The engine keeps one connection at a time: a new callback takes the old one's place, and a
    // null callback only disconnects.
    QObject::disconnect(engine->nextFrame);
    if (!callback) {
        return;
    }
    // Several frames can be swapped before the UI thread runs the first queued call, and
    // disconnecting does not recall calls already queued. The shared flag lets only the first of
    // them through.
    auto fired = std::make_shared<bool>(false);
    // frameSwapped may come from the render thread: the callback runs on the UI thread.
    engine->nextFrame = QObject::connect(
        engine->view.data(), &QQuickWindow::frameSwapped, QCoreApplication::instance(),
        [engine, callback, userData, fired] {
            if (*fired) {
                return;
            }
            *fired = true;
            // Disconnected before the callback runs: the callback may set a new one, and a later
            // disconnect would cut that new connection instead.
            QObject::disconnect(engine->nextFrame);
            callback(userData);
        },
        Qt::QueuedConnection);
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
    // A ratio of 1.25 gives 120, and 1.5 gives 144.
    return static_cast<unsigned>(std::lround(96.0 * screen->devicePixelRatio()));
}

} // extern "C"
