/*
 * Opens a top-level window scaled to its monitor, routes its messages to the owning object and
 * takes it down again. OpenWindow passes the object along as the creation parameter;
 * WindowProcedure picks it up on kNcCreate, keeps it in the window's user data and sends later
 * messages to HandleMessage. Teardown is re-entrant: destroying the window delivers kDestroy,
 * which calls TearDownWindow again from inside the first call. A process-wide count of Win32Window
 * objects decides when the shared window class can go.
 */
#include "host/win32_window.h"

namespace lumro::host {
namespace {
int gActiveWindows = 0;
}

int activeWindowCount()
{
    return gActiveWindows;
}

WindowClassRegistration& WindowClassRegistration::instance()
{
    static auto* registration = new WindowClassRegistration(); // never freed
    return *registration;
}

void WindowClassRegistration::ensureRegistered(WindowSystem& system)
{
    if (!_registered) {
        system.registerWindowClass({className(), kAppIconResource});
        _registered = true;
    }
}

void WindowClassRegistration::unregister(WindowSystem& system)
{
    if (_registered) {
        system.unregisterWindowClass(className());
        _registered = false;
    }
}

Win32Window::Win32Window(WindowSystem& system, engine::EngineLibrary& engineLibrary)
    : _system(system), _engineLibrary(engineLibrary)
{
    ++gActiveWindows;
}

Win32Window::~Win32Window()
{
    // Lowered before the teardown, so that the last object takes the count from 1 to 0 and
    // TearDownWindow unregisters the class.
    --gActiveWindows;
    TearDownWindow();
}

bool Win32Window::OpenWindow(const std::string& title, Point origin, Size size)
{
    TearDownWindow();
    WindowClassRegistration::instance().ensureRegistered(_system);
    // At 144 DPI the scale is 1.5: a logical x of 10 becomes 15 and a width of 1280 becomes 1920.
    // The casts below cut fractions toward zero.
    const double scale = _engineLibrary.dpiForMonitor(_system.monitorFromPoint(origin)) / 96.0;
    CreateWindowParams params;
    params.className = WindowClassRegistration::instance().className();
    params.title = title;
    params.x = static_cast<int>(origin.x * scale);
    params.y = static_cast<int>(origin.y * scale);
    params.width = static_cast<int>(size.width * scale);
    params.height = static_cast<int>(size.height * scale);
    params.creationParameter = this;
    const WindowHandle window = _system.createWindow(params);
    if (!window) {
        return false;
    }
    ApplyDarkModePreference(_system, window);
    return OnWindowCreated();
}

void Win32Window::TearDownWindow()
{
    // Runs on every call, even with no window open, and twice when the destroy below brings
    // kDestroy back here, so overrides must tolerate repeats.
    OnWindowDestroyed();
    if (_window) {
        const WindowHandle window = _window;
        // Cleared first, so the nested call finds no window and does not destroy it a second time.
        _window = 0;
        _destroyingWindow = true;
        _system.destroyWindow(window);
        _destroyingWindow = false;
    }
    // The destroy message runs this again while the window still exists: the class can go
    // only after that, once the system has removed its last window.
    if (gActiveWindows == 0 && !_destroyingWindow) {
        WindowClassRegistration::instance().unregister(_system);
    }
}

Rect Win32Window::ClientRect()
{
    return _window ? _system.clientRect(_window) : Rect{};
}

void Win32Window::AttachChildView(WindowHandle child)
{
    _child = child;
    // Parented before it is moved, because a child's position is relative to its parent's client
    // area.
    _system.setParent(child, _window);
    _system.moveWindow(child, ClientRect(), true);
    _system.setFocus(child);
}

bool Win32Window::ShowMaximized()
{
    return _system.showMaximized(_window);
}

bool Win32Window::OnWindowCreated()
{
    return true;
}

void Win32Window::OnWindowDestroyed() {}

std::intptr_t Win32Window::WindowProcedure(WindowSystem& system, WindowHandle window, std::uint32_t message,
    std::uintptr_t wparam, std::intptr_t lparam) noexcept
{
    if (message == message::kNcCreate) {
        auto* self = static_cast<Win32Window*>(system.creationParameter(lparam));
        system.setWindowUserData(window, self);
        system.enableNonClientDpiScaling(window);
        if (self) {
            // Set this early because further creation messages reach HandleMessage before
            // createWindow returns.
            self->_window = window;
        }
        return system.defaultWindowProcedure(window, message, wparam, lparam);
    }
    if (auto* self = static_cast<Win32Window*>(system.windowUserData(window))) {
        return self->HandleMessage(window, message, wparam, lparam);
    }
    return system.defaultWindowProcedure(window, message, wparam, lparam);
}

std::intptr_t Win32Window::HandleMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
    std::intptr_t lparam) noexcept
{
    switch (message) {
    case message::kDestroy:
        _window = 0;
        TearDownWindow();
        if (_quitWhenClosed) {
            _system.postQuitMessage(0);
        }
        return 0;
    case message::kDpiChanged:
        // A changed size brings kSize in turn, which refits the child view.
        _system.setWindowRect(window, _system.suggestedRect(lparam));
        return 0;
    case message::kSize:
        if (_child) {
            _system.moveWindow(_child, ClientRect(), true);
        }
        return 0;
    case message::kActivate:
        if (_child) {
            _system.setFocus(_child);
        }
        return 0;
    case message::kDwmColorizationColorChanged:
        ApplyDarkModePreference(_system, window);
        return 0;
    default:
        return _system.defaultWindowProcedure(_window, message, wparam, lparam);
    }
}

void ApplyDarkModePreference(WindowSystem& system, WindowHandle window)
{
    // The answer may come after the window is gone; the window system ignores a stale handle.
    system.readAppsUseLightTheme([&system, window](std::optional<std::uint32_t> light) {
        if (light) {
            // A stored 0 means dark, so it turns the attribute on; 1 turns it off.
            system.setImmersiveDarkMode(window, *light == 0);
        }
    });
}

} // namespace lumro::host
