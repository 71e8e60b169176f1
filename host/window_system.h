// The operating system as the host shell's window algorithms see it. Message numbers and
// their arguments follow the Win32 conventions; the Qt backend synthesises the same ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumro::host {

using WindowHandle = std::uintptr_t; // 0: none
using MonitorHandle = std::uintptr_t;

struct Point {
    int x = 0;
    int y = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    [[nodiscard]] int width() const { return right - left; }
    [[nodiscard]] int height() const { return bottom - top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

namespace message {
inline constexpr std::uint32_t kDestroy = 0x0002;
inline constexpr std::uint32_t kSize = 0x0005;
inline constexpr std::uint32_t kActivate = 0x0006;
inline constexpr std::uint32_t kClose = 0x0010;
inline constexpr std::uint32_t kFontChange = 0x001D;
inline constexpr std::uint32_t kNcCreate = 0x0081;
inline constexpr std::uint32_t kDpiChanged = 0x02E0;
inline constexpr std::uint32_t kDwmColorizationColorChanged = 0x0320;
} // namespace message

struct WindowClassSpec {
    std::string name;
    int iconResource = 0;
    // Horizontal and vertical redraw, arrow cursor, no background, menu or extra bytes.
};

struct CreateWindowParams {
    std::string className;
    std::string title; // UTF-8
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    void* creationParameter = nullptr; // handed back with the non-client creation message
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Console.
    virtual bool attachParentConsole() = 0;
    virtual bool debuggerPresent() = 0;
    virtual bool allocateConsole() = 0;
    // Reopens standard output (fd 1) or error (fd 2) on path with mode.
    virtual bool reopenStandardStream(int fd, const char* path, const char* mode) = 0;
    virtual void duplicateStandardOutputOnto(int fd) = 0;
    // Makes the program's formatted output streams follow the reopened standard streams.
    virtual void resyncProgramStreams() = 0;

    // COM for this thread, apartment-threaded.
    virtual void initializeCom() = 0;
    virtual void uninitializeCom() = 0;

    // The process's command line split by the shell's rules (first element: the program);
    // nullopt when splitting fails.
    virtual std::optional<std::vector<std::u16string>> splitCommandLine() = 0;

    virtual bool registerWindowClass(const WindowClassSpec& classInfo) = 0;
    virtual void unregisterWindowClass(const std::string& name) = 0;
    virtual MonitorHandle monitorFromPoint(Point point) = 0;

    // Creates a hidden top-level window (overlapped style); the creation messages go
    // through the window procedure before this returns. 0 on failure.
    virtual WindowHandle createWindow(const CreateWindowParams& params) = 0;
    // Sends the destroy message through the window procedure.
    virtual void destroyWindow(WindowHandle window) = 0;
    // The creation parameter carried by a non-client creation message's lparam.
    virtual void* creationParameter(std::intptr_t lparam) = 0;
    virtual void setWindowUserData(WindowHandle window, void* data) = 0;
    [[nodiscard]] virtual void* windowUserData(WindowHandle window) = 0;
    // Skipped silently when the system lacks it.
    virtual void enableNonClientDpiScaling(WindowHandle window) = 0;
    virtual std::intptr_t defaultWindowProcedure(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
        std::intptr_t lparam) = 0;

    virtual void postQuitMessage(int exitCode) = 0;
    // Gets, translates and dispatches messages until the quit message.
    virtual void runMessageLoop() = 0;

    [[nodiscard]] virtual Rect clientRect(WindowHandle window) = 0;
    // The suggested rectangle a DPI-change message carries in its lparam.
    [[nodiscard]] virtual Rect suggestedRect(std::intptr_t lparam) = 0;
    // Moves and resizes without changing the z-order or activating.
    virtual void setWindowRect(WindowHandle window, Rect rect) = 0;
    virtual void setParent(WindowHandle child, WindowHandle parent) = 0;
    virtual void moveWindow(WindowHandle window, Rect rect, bool repaint) = 0;
    virtual void setFocus(WindowHandle window) = 0;
    // The show call's result: whether the window was visible before.
    virtual bool showMaximized(WindowHandle window) = 0;

    // Hands "AppsUseLightTheme" of the user's personalisation settings to done (nullopt when it
    // cannot be read): at once, or later from the message loop, which the read never blocks.
    // done is not called after the window system is gone.
    using LightThemeAnswer = std::function<void(std::optional<std::uint32_t> appsUseLightTheme)>;
    virtual void readAppsUseLightTheme(LightThemeAnswer done) = 0;
    virtual void setImmersiveDarkMode(WindowHandle window, bool dark) = 0;
};

} // namespace lumro::host
