// The top-level window base: opens a DPI-scaled window of the host's class, routes its
// messages, hosts one child view and tears down in a fixed order.
#pragma once

#include <string>

#include "engine/engine_client.h"
#include "host/window_system.h"

namespace lumro::host {

// Live Win32Window objects in the process.
[[nodiscard]] int activeWindowCount();

// Whether the host's window class is registered; created on first use, never freed.
class WindowClassRegistration {
public:
    static WindowClassRegistration& instance();
    [[nodiscard]] const char* className() const { return "LUMRO_HOST_WINDOW"; }
    // Registers the class unless it is registered.
    void ensureRegistered(WindowSystem& system);
    // Unregisters it when it is registered.
    void unregister(WindowSystem& system);
    [[nodiscard]] bool isRegistered() const { return _registered; }

private:
    WindowClassRegistration() = default;
    bool _registered = false;
};

inline constexpr int kAppIconResource = 101;

class Win32Window {
public:
    Win32Window(WindowSystem& system, engine::EngineLibrary& engineLibrary);
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Slot order: the destructor, HandleMessage, OnWindowCreated, OnWindowDestroyed.
    virtual ~Win32Window();
    virtual std::intptr_t HandleMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
        std::intptr_t lparam) noexcept;
    virtual bool OnWindowCreated();
    virtual void OnWindowDestroyed();

    // origin and size in logical units, scaled by the nearest monitor's DPI / 96.
    bool OpenWindow(const std::string& title, Point origin, Size size);
    void TearDownWindow();
    [[nodiscard]] Rect ClientRect();
    void AttachChildView(WindowHandle child);
    void SetQuitWhenClosed(bool quitWhenClosed) { _quitWhenClosed = quitWhenClosed; }
    bool ShowMaximized();

    static std::intptr_t WindowProcedure(WindowSystem& system, WindowHandle window, std::uint32_t message,
        std::uintptr_t wparam, std::intptr_t lparam) noexcept;

    [[nodiscard]] WindowHandle window() const { return _window; }
    [[nodiscard]] WindowHandle childView() const { return _child; }

protected:
    WindowSystem& _system;
    engine::EngineLibrary& _engineLibrary;

private:
    bool _quitWhenClosed = false;
    WindowHandle _window = 0;
    WindowHandle _child = 0;
    bool _destroyingWindow = false; // inside the system's destroy call of TearDownWindow
};

// Reads the user's theme setting and sets the window's dark title bar to match; leaves the
// window alone when the setting cannot be read.
void ApplyDarkModePreference(WindowSystem& system, WindowHandle window);

} // namespace lumro::host
