// The window system on Windows: Win32 windows, the message loop, COM, the console, the
// registry's theme setting and the desktop window manager's dark-mode attribute.
#pragma once

#include "host/window_system.h"

namespace lumro::host {

// Win32Window talks to this class through the WindowSystem interface alone, so its open, message
// and teardown logic holds no Win32 calls.
class Win32WindowSystem final : public WindowSystem {
public:
    Win32WindowSystem();
    ~Win32WindowSystem() override;
    // The one instance the window class's procedure routes messages through.
    static Win32WindowSystem& instance();

    bool attachParentConsole() override;
    bool debuggerPresent() override;
    bool allocateConsole() override;
    bool reopenStandardStream(int fd, const char* path, const char* mode) override;
    void duplicateStandardOutputOnto(int fd) override;
    void resyncProgramStreams() override;
    void initializeCom() override;
    void uninitializeCom() override;
    std::optional<std::vector<std::u16string>> splitCommandLine() override;
    bool registerWindowClass(const WindowClassSpec& classInfo) override;
    void unregisterWindowClass(const std::string& name) override;
    MonitorHandle monitorFromPoint(Point point) override;
    // Re-enters the window procedure before returning, so Win32Window::WindowProcedure has already
    // stored the handle in its object when OpenWindow gets it back.
    WindowHandle createWindow(const CreateWindowParams& params) override;
    // Delivers kDestroy synchronously: HandleMessage runs inside this call, and TearDownWindow has
    // to be ready for that.
    void destroyWindow(WindowHandle window) override;
    // Meaningful just for the lparam of kNcCreate, which points to creation data that Windows
    // keeps valid only during that message.
    void* creationParameter(std::intptr_t lparam) override;
    void setWindowUserData(WindowHandle window, void* data) override;
    // Null until setWindowUserData has run for the window; WindowProcedure then falls back to the
    // default handling.
    void* windowUserData(WindowHandle window) override;
    void enableNonClientDpiScaling(WindowHandle window) override;
    std::intptr_t defaultWindowProcedure(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
        std::intptr_t lparam) override;
    void postQuitMessage(int exitCode) override;
    void runMessageLoop() override;
    Rect clientRect(WindowHandle window) override;
    // Reads through the pointer in lparam, so it must be called while kDpiChanged is being
    // handled.
    Rect suggestedRect(std::intptr_t lparam) override;
    void setWindowRect(WindowHandle window, Rect rect) override;
    void setParent(WindowHandle child, WindowHandle parent) override;
    void moveWindow(WindowHandle window, Rect rect, bool repaint) override;
    void setFocus(WindowHandle window) override;
    bool showMaximized(WindowHandle window) override;
    void readAppsUseLightTheme(LightThemeAnswer done) override;
    void setImmersiveDarkMode(WindowHandle window, bool dark) override;
};

} // namespace lumro::host
