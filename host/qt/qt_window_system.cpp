/*
 * Gives the host Win32-style windows on top of Qt. A window handle is the QWindow pointer itself,
 * and Qt events become messages that dispatch sends through Win32Window::WindowProcedure. _windows
 * maps a handle to its window and user data; an entry is made before kNcCreate is sent and removed
 * after kDestroy. Window rectangles cross the interface in physical pixels and are divided by the
 * window's device pixel ratio for Qt. The colour scheme comes from a gsettings process, whose
 * answer goes to the callers waiting in _themeWaiters.
 */
#include "host/qt/qt_window_system.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRasterWindow>
#include <QScreen>
#include <QTimer>

#include <xcb/xcb.h>

#include "host/win32_window.h"

namespace lumro::host {
namespace {

const QColor kBackground(0x18, 0x18, 0x18);

// Gives 1 for a null window or a ratio that is not positive, so toLogical can divide by the
// result.
qreal ratioOf(const QWindow* w)
{
    const qreal r = w ? w->devicePixelRatio() : 1.0;
    return r > 0 ? r : 1.0;
}

// Rounds position and size separately: at ratio 1.5, a rectangle from (10, 10) to (1290, 730)
// becomes position (7, 7) and size 853 x 480.
QRect toLogical(Rect r, qreal ratio)
{
    return QRect(static_cast<int>(std::lround(r.left / ratio)), static_cast<int>(std::lround(r.top / ratio)),
        static_cast<int>(std::lround(r.width() / ratio)), static_cast<int>(std::lround(r.height() / ratio)));
}

// A top-level window of the host: the theme's background until the view covers it, and
// Qt's events passed on as window messages.
class HostWindow final : public QRasterWindow {
public:
    explicit HostWindow(QtWindowSystem& system) : _system(system)
    {
        // Moving to a screen of another scale is the DPI change: keep the logical size.
        QObject::connect(this, &QWindow::screenChanged, this, [this](QScreen* screen) {
            if (!screen) {
                return;
            }
            // The logical geometry times the new ratio is the physical rectangle to suggest: 800 x
            // 600 at ratio 1.5 gives 1200 x 900, which toLogical turns back into 800 x 600.
            const qreal r = screen->devicePixelRatio();
            const QRect g = geometry();
            _suggested = Rect{static_cast<int>(g.x() * r), static_cast<int>(g.y() * r),
                static_cast<int>((g.x() + g.width()) * r), static_cast<int>((g.y() + g.height()) * r)};
            _system.dispatch(handle(), message::kDpiChanged, 0, reinterpret_cast<std::intptr_t>(&_suggested));
        });
    }

    // The cast to QWindow comes first because toWindow turns the handle back into a QWindow*, and
    // a HostWindow* need not hold the same address.
    WindowHandle handle() const { return reinterpret_cast<WindowHandle>(static_cast<const QWindow*>(this)); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(QRect(QPoint(0, 0), size()), kBackground);
    }
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore(); // the window procedure decides, as on Win32
        _system.dispatch(handle(), message::kClose);
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QRasterWindow::resizeEvent(event);
        // The message carries no size; clientRect reads it from the window.
        _system.dispatch(handle(), message::kSize);
    }
    bool event(QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::WindowActivate:
            // wparam 1 marks activation, as in WM_ACTIVATE. Deactivation sends no message.
            _system.dispatch(handle(), message::kActivate, 1);
            break;
        case QEvent::ThemeChange:
        case QEvent::ApplicationPaletteChange:
            _system.dispatch(handle(), message::kDwmColorizationColorChanged);
            break;
        case QEvent::ApplicationFontChange:
            _system.dispatch(handle(), message::kFontChange);
            break;
        default:
            break;
        }
        // Passed on for handled types too, since the base class calls closeEvent, resizeEvent and
        // paintEvent from here.
        return QRasterWindow::event(event);
    }

private:
    QtWindowSystem& _system;
    Rect _suggested;
};

// The desktop's colour-scheme preference, as gsettings prints it: 'prefer-dark',
// 'prefer-light' or 'default'.
std::optional<std::uint32_t> appsUseLightThemeFromColourScheme(QString printed)
{
    const QString value = printed.trimmed().remove(QLatin1Char('\''));
    if (value == QLatin1String("prefer-dark")) {
        return 0;
    }
    if (value == QLatin1String("prefer-light") || value == QLatin1String("default")) {
        return 1;
    }
    // Empty or unknown output counts as no answer, not as light.
    return std::nullopt;
}

// Waits for the X server's reply. The 0 below asks it to create an atom that does not exist yet;
// XCB_ATOM_NONE means the request failed.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) {
        return XCB_ATOM_NONE;
    }
    const xcb_atom_t atom = reply->atom;
    // xcb hands the reply to the caller, who releases it with free.
    std::free(reply);
    return atom;
}

} // namespace

QtWindowSystem::QtWindowSystem() = default;

QtWindowSystem::~QtWindowSystem()
{
    // A running query ends unanswered.
    _themeWaiters.clear();
    if (QProcess* process = _themeQuery.data()) {
        // Disconnected before the kill, or the end of the process would call _answerThemeQuery on
        // an object being destroyed.
        QObject::disconnect(process, nullptr, nullptr, nullptr);
        process->kill();
        process->waitForFinished(1000);
    }
    _queries.reset();
    // The QPointer is null if Qt has already deleted the window, and deleting null does nothing.
    for (auto& [handle, entry] : _windows) {
        delete entry.window.data();
    }
}

std::optional<std::vector<std::u16string>> QtWindowSystem::splitCommandLine()
{
    std::vector<std::u16string> args;
    for (const QString& a : QCoreApplication::arguments()) {
        args.push_back(a.toStdU16String());
    }
    return args;
}

bool QtWindowSystem::registerWindowClass(const WindowClassSpec& classInfo)
{
    // Qt needs no window class, so the name is just remembered and registration succeeds.
    _className = classInfo.name;
    return true;
}

void QtWindowSystem::unregisterWindowClass(const std::string& name)
{
    if (name == _className) {
        _className.clear();
    }
}

MonitorHandle QtWindowSystem::monitorFromPoint(Point point)
{
    // screenAt gives null for a point outside the screens; the primary screen stands in.
    QScreen* screen = QGuiApplication::screenAt(QPoint(point.x, point.y));
    return reinterpret_cast<MonitorHandle>(screen ? screen : QGuiApplication::primaryScreen());
}

WindowHandle QtWindowSystem::createWindow(const CreateWindowParams& params)
{
    auto* window = new HostWindow(*this);
    const WindowHandle handle = window->handle();
    // Must come before kNcCreate is dispatched, because setWindowUserData ignores a handle that is
    // not in _windows.
    _windows[handle] = Entry{window, nullptr};
    window->setTitle(QString::fromStdString(params.title));
    window->setGeometry(toLogical(Rect{params.x, params.y, params.x + params.width, params.y + params.height},
        ratioOf(window)));
    // lparam carries the address of params, from which creationParameter takes the caller's
    // pointer.
    dispatch(handle, message::kNcCreate, 0, reinterpret_cast<std::intptr_t>(&params));
    // A window that was never shown renders no frame, and neither does a view inside it:
    // it appears at once in the theme's background, and the first frame maximizes it.
    window->show();
    return handle;
}

void QtWindowSystem::destroyWindow(WindowHandle handle)
{
    // An unknown or already destroyed handle is ignored, so a second call does nothing.
    auto it = _windows.find(handle);
    if (it == _windows.end()) {
        return;
    }
    dispatch(handle, message::kDestroy);
    // Looked up again because the kDestroy handler may change _windows and leave the old iterator
    // invalid.
    it = _windows.find(handle);
    if (it != _windows.end()) {
        QPointer<QWindow> window = it->second.window;
        _windows.erase(it);
        if (window) {
            window->hide();
            // Deletion waits for the event loop, since this can run inside the window's own
            // closeEvent, by way of kClose and defaultWindowProcedure.
            window->deleteLater();
        }
    }
}

void* QtWindowSystem::creationParameter(std::intptr_t lparam)
{
    return lparam ? reinterpret_cast<const CreateWindowParams*>(lparam)->creationParameter : nullptr;
}

void QtWindowSystem::setWindowUserData(WindowHandle window, void* data)
{
    if (auto it = _windows.find(window); it != _windows.end()) {
        it->second.userData = data;
    }
}

void* QtWindowSystem::windowUserData(WindowHandle window)
{
    auto it = _windows.find(window);
    // An unknown handle gives null, the same as a window whose data was not set.
    return it == _windows.end() ? nullptr : it->second.userData;
}

std::intptr_t QtWindowSystem::defaultWindowProcedure(WindowHandle window, std::uint32_t message, std::uintptr_t,
    std::intptr_t)
{
    // Closing is the one default action here, as DefWindowProc destroys a window on WM_CLOSE.
    // Other messages just give 0.
    if (message == message::kClose) {
        destroyWindow(window);
    }
    return 0;
}

// Runs the window procedure before returning, so an address passed in lparam has to last only for
// the call.
std::intptr_t QtWindowSystem::dispatch(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
    std::intptr_t lparam)
{
    return Win32Window::WindowProcedure(*this, window, message, wparam, lparam);
}

void QtWindowSystem::postQuitMessage(int exitCode)
{
    // Remembered because QCoreApplication::exit has no effect before the loop runs; runMessageLoop
    // then returns at once instead of waiting for a quit that has passed.
    _quitRequested = true;
    _exitCode = exitCode;
    QCoreApplication::exit(exitCode);
}

void QtWindowSystem::runMessageLoop()
{
    if (!_quitRequested) {
        QGuiApplication::exec();
    }
}

Rect QtWindowSystem::clientRect(WindowHandle handle)
{
    QWindow* w = toWindow(handle);
    // Logical size times ratio, rounded: 853 x 480 at ratio 1.5 gives 1280 x 720. The handle must
    // be a live window.
    const qreal r = ratioOf(w);
    return Rect{0, 0, static_cast<int>(std::lround(w->width() * r)), static_cast<int>(std::lround(w->height() * r))};
}

Rect QtWindowSystem::suggestedRect(std::intptr_t lparam)
{
    return lparam ? *reinterpret_cast<const Rect*>(lparam) : Rect{};
}

void QtWindowSystem::setWindowRect(WindowHandle handle, Rect rect)
{
    QWindow* w = toWindow(handle);
    w->setGeometry(toLogical(rect, ratioOf(w)));
}

void QtWindowSystem::setParent(WindowHandle child, WindowHandle parent)
{
    QWindow* c = toWindow(child);
    // A null parent makes the window top-level again.
    c->setParent(parent ? toWindow(parent) : nullptr);
    c->setVisible(true); // the engine's view is a visible child, as on Win32
}

void QtWindowSystem::moveWindow(WindowHandle handle, Rect rect, bool repaint)
{
    QWindow* w = toWindow(handle);
    w->setGeometry(toLogical(rect, ratioOf(w)));
    if (repaint) {
        w->requestUpdate();
    }
}

void QtWindowSystem::setFocus(WindowHandle handle)
{
    toWindow(handle)->requestActivate();
}

bool QtWindowSystem::showMaximized(WindowHandle handle)
{
    QWindow* w = toWindow(handle);
    // Read before showMaximized changes it: like ShowWindow, the method returns the earlier
    // visibility, not success.
    const bool wasVisible = w->isVisible();
    w->showMaximized();
    return wasVisible;
}

void QtWindowSystem::readAppsUseLightTheme(LightThemeAnswer done)
{
    _themeWaiters.push_back(std::move(done));
    // The caller just queued gets the answer of the query already running.
    if (_themeQuery) {
        return;
    }
    auto* process = new QProcess(_queries.get());
    _themeQuery = process;
    // With process as context object, the connection ends when the process object is deleted. A
    // crash, a kill or a non-zero exit code gives nullopt.
    QObject::connect(process, &QProcess::finished, process, [this, process](int code, QProcess::ExitStatus status) {
        _answerThemeQuery(status == QProcess::NormalExit && code == 0
                ? appsUseLightThemeFromColourScheme(QString::fromUtf8(process->readAllStandardOutput()))
                : std::nullopt);
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [this](QProcess::ProcessError error) {
        // finished is not emitted for a program that could not start, so that case is answered
        // here. A crash does emit finished and is answered there.
        if (error == QProcess::FailedToStart) {
            _answerThemeQuery(std::nullopt);
        }
    });
    // A query that hangs is killed; its end then answers nullopt.
    QTimer::singleShot(kThemeQueryLimitMs, process, [process] { process->kill(); });
    process->start(QStringLiteral("gsettings"),
        {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme")});
}

void QtWindowSystem::_answerThemeQuery(std::optional<std::uint32_t> light)
{
    if (QProcess* process = _themeQuery.data()) {
        // Cleared before the waiters run, so one that asks again starts a new query.
        _themeQuery = nullptr;
        // Not deleted directly, because this runs inside a signal of the same process object.
        process->deleteLater();
    }
    // The exchange empties the list first: a waiter that calls readAppsUseLightTheme adds to the
    // fresh list, not to the one being walked.
    for (const LightThemeAnswer& done : std::exchange(_themeWaiters, {})) {
        done(light);
    }
}

void QtWindowSystem::setImmersiveDarkMode(WindowHandle handle, bool dark)
{
    if (!_windows.count(handle)) {
        return; // destroyed before the colour scheme was known
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        return; // not on X11: nothing to set
    }
    xcb_connection_t* c = x11->connection();
    const xcb_atom_t property = internAtom(c, "_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = internAtom(c, "UTF8_STRING");
    if (property == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) {
        return;
    }
    const char* variant = dark ? "dark" : "light";
    // Format 8 means the value is made of bytes. The length leaves out the terminating null: 4 for
    // "dark", 5 for "light".
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(toWindow(handle)->winId()), property, utf8, 8,
        static_cast<uint32_t>(std::strlen(variant)), variant);
    // xcb buffers requests; without the flush the change could stay unsent.
    xcb_flush(c);
}

void QtWindowSystem::closeAllWindows()
{
    // A copy, because closing a window can erase its entry from _windows during the walk. The
    // QPointers turn null for windows deleted meanwhile.
    std::vector<QPointer<QWindow>> windows;
    for (auto& [handle, entry] : _windows) {
        windows.push_back(entry.window);
    }
    for (auto& w : windows) {
        if (w) {
            w->close();
        }
    }
}

} // namespace lumro::host
