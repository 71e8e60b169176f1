// The window system on Linux, over Qt: top-level windows painted in the theme's background,
// the engine's view as their child, Win32-style messages synthesised from Qt's events.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <QPointer>
#include <QProcess>
#include <QWindow>

#include "host/window_system.h"

namespace lumro::host {

class QtWindowSystem final : public WindowSystem {
public:
    QtWindowSystem();
    ~QtWindowSystem() override;

    bool attachParentConsole() override { return true; } // a Linux program keeps its terminal
    bool debuggerPresent() override { return false; }
    bool allocateConsole() override { return false; }
    bool reopenStandardStream(int, const char*, const char*) override { return false; }
    void duplicateStandardOutputOnto(int) override {}
    void resyncProgramStreams() override {}
    void initializeCom() override {}
    void uninitializeCom() override {}

    std::optional<std::vector<std::u16string>> splitCommandLine() override;
    bool registerWindowClass(const WindowClassSpec& classInfo) override;
    void unregisterWindowClass(const std::string& name) override;
    MonitorHandle monitorFromPoint(Point point) override;
    WindowHandle createWindow(const CreateWindowParams& params) override;
    void destroyWindow(WindowHandle window) override;
    void* creationParameter(std::intptr_t lparam) override;
    void setWindowUserData(WindowHandle window, void* data) override;
    void* windowUserData(WindowHandle window) override;
    void enableNonClientDpiScaling(WindowHandle) override {}
    std::intptr_t defaultWindowProcedure(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
        std::intptr_t lparam) override;
    void postQuitMessage(int exitCode) override;
    void runMessageLoop() override;
    Rect clientRect(WindowHandle window) override;
    Rect suggestedRect(std::intptr_t lparam) override;
    void setWindowRect(WindowHandle window, Rect rect) override;
    void setParent(WindowHandle child, WindowHandle parent) override;
    void moveWindow(WindowHandle window, Rect rect, bool repaint) override;
    void setFocus(WindowHandle window) override;
    bool showMaximized(WindowHandle window) override;
    // Asks gsettings for the desktop's colour scheme without waiting for it; concurrent asks
    // share one query, which is given up after kThemeQueryLimitMs.
    void readAppsUseLightTheme(LightThemeAnswer done) override;
    void setImmersiveDarkMode(WindowHandle window, bool dark) override;

    // Closes every top-level window of ours, as the user would (SIGTERM, SIGINT).
    void closeAllWindows();
    // Sends a message through the window procedure of window.
    std::intptr_t dispatch(WindowHandle window, std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

private:
    static QWindow* toWindow(WindowHandle window) { return reinterpret_cast<QWindow*>(window); }
    struct Entry {
        QPointer<QWindow> window;
        void* userData = nullptr;
    };
    void _answerThemeQuery(std::optional<std::uint32_t> light);

    static constexpr int kThemeQueryLimitMs = 2000;

    std::map<WindowHandle, Entry> _windows;
    // Parent of the running colour-scheme query; deleting it ends the query unanswered.
    std::unique_ptr<QObject> _queries = std::make_unique<QObject>();
    QPointer<QProcess> _themeQuery;
    std::vector<LightThemeAnswer> _themeWaiters;
    std::string _className;
    bool _quitRequested = false;
    int _exitCode = 0;
};

} // namespace lumro::host
