// A recording window system and engine for the host shell's tests: every call lands in one
// log, in order, so tests can check sequences (teardown order, registration, DPI scaling).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_client.h"
#include "host/win32_window.h"
#include "host/window_system.h"

namespace lumro::test {

using Log = std::vector<std::string>;

// Stands in for the operating system, including the nested calls it makes: creating, closing or
// destroying a window sends messages back through the window procedure before the call returns.
// The public fields choose the answers and should be set before the host asks. Plain queries such
// as clientRect leave no log entry.
class FakeWindowSystem final : public host::WindowSystem {
public:
    explicit FakeWindowSystem(Log& log) : _log(log) {}

    bool parentConsole = true;
    bool debugger = false;
    bool reopenWorks = true;
    bool createFails = false;
    std::optional<std::uint32_t> appsUseLightTheme = 0;
    std::optional<std::vector<std::u16string>> commandLine = std::vector<std::u16string>{u"lumro.exe"};
    host::Rect client{0, 0, 1264, 681};
    // Runs inside the message loop (e.g. the user closing the window).
    std::function<void()> duringLoop;
    // Set only after the creation message has been handled, so code running inside that message
    // still sees the previous value.
    host::WindowHandle lastWindow = 0;

    // Sends a message through the window procedure, as the system would.
    std::intptr_t send(host::WindowHandle w, std::uint32_t m, std::uintptr_t wp = 0, std::intptr_t lp = 0)
    {
        return host::Win32Window::WindowProcedure(*this, w, m, wp, lp);
    }

    // The comma operator logs the call first and then yields the answer; the other one-line
    // overrides with a result do the same.
    bool attachParentConsole() override { return record("attachParentConsole"), parentConsole; }
    bool debuggerPresent() override { return debugger; }
    bool allocateConsole() override { return record("allocateConsole"), true; }
    bool reopenStandardStream(int fd, const char* path, const char* mode) override
    {
        record("reopen " + std::to_string(fd) + " " + path + " " + mode);
        return reopenWorks;
    }
    void duplicateStandardOutputOnto(int fd) override { record("dup stdout onto " + std::to_string(fd)); }
    void resyncProgramStreams() override { record("resyncProgramStreams"); }
    void initializeCom() override { record("comInit"); }
    void uninitializeCom() override { record("comUninit"); }
    std::optional<std::vector<std::u16string>> splitCommandLine() override { return commandLine; }
    bool registerWindowClass(const host::WindowClassSpec& classInfo) override
    {
        return record("registerClass icon " + std::to_string(classInfo.iconResource)), true;
    }
    // As on Windows, refused while a window of the class exists (one being destroyed included).
    void unregisterWindowClass(const std::string&) override
    {
        // Entries stay in the map with a false flag once destroyed, so the flag is tested and not
        // the map's size. During the destroy message the flag is still true, and unregistering
        // from that handler is logged as refused.
        const bool windowsLeft = std::any_of(_alive.begin(), _alive.end(), [](const auto& w) { return w.second; });
        record(windowsLeft ? "unregisterClass refused: windows left" : "unregisterClass");
    }
    host::MonitorHandle monitorFromPoint(host::Point p) override
    {
        record("monitorFromPoint " + std::to_string(p.x) + "," + std::to_string(p.y));
        return 7;
    }
    host::WindowHandle createWindow(const host::CreateWindowParams& p) override
    {
        record("createWindow " + p.title + " " + std::to_string(p.x) + "," + std::to_string(p.y) + " "
            + std::to_string(p.width) + "x" + std::to_string(p.height));
        // A failed creation is still logged, but it uses up no handle and sends no message.
        if (createFails) {
            return 0;
        }
        // Handles count up from 101, which keeps them apart from the fixed monitor handle 7 and
        // the view's 555 in short logs.
        const host::WindowHandle w = ++_nextHandle;
        _alive[w] = true;
        // The parameters travel as a pointer in lparam, which creationParameter casts back. The
        // pointer is good only during this call, because p belongs to the caller.
        send(w, host::message::kNcCreate, 0, reinterpret_cast<std::intptr_t>(&p));
        lastWindow = w;
        return w;
    }
    void destroyWindow(host::WindowHandle w) override
    {
        record("destroyWindow");
        // The window exists until its destroy message has been handled.
        if (_alive[w] && !_destroying.contains(w)) {
            // Marked before the message goes out, so a destroyWindow call from inside the destroy
            // handler is logged but does not send the message a second time.
            _destroying.insert(w);
            send(w, host::message::kDestroy);
            _destroying.erase(w);
            // Cleared only after the handler returns, as is the user data, so the window procedure
            // can still find its object while handling the destroy message.
            _alive[w] = false;
            _userData.erase(w);
        }
    }
    void* creationParameter(std::intptr_t lparam) override
    {
        // Valid only for the lparam of a kNcCreate message; another message's lparam does not
        // point to CreateWindowParams.
        return reinterpret_cast<const host::CreateWindowParams*>(lparam)->creationParameter;
    }
    void setWindowUserData(host::WindowHandle w, void* data) override { _userData[w] = data; }
    // Looks before indexing, because operator[] would add an empty entry for an unknown handle.
    void* windowUserData(host::WindowHandle w) override { return _userData.contains(w) ? _userData[w] : nullptr; }
    void enableNonClientDpiScaling(host::WindowHandle) override { record("enableNonClientDpiScaling"); }
    std::intptr_t defaultWindowProcedure(host::WindowHandle w, std::uint32_t m, std::uintptr_t, std::intptr_t) override
    {
        // Closing destroys the window only when the message gets this far. A procedure that
        // handles kClose itself must call destroyWindow.
        if (m == host::message::kClose) {
            destroyWindow(w);
        }
        return 0;
    }
    void postQuitMessage(int code) override
    {
        record("postQuit " + std::to_string(code));
        // Nothing resets this flag, so a quit posted before the loop starts also counts as ending
        // it.
        _quit = true;
    }
    void runMessageLoop() override
    {
        record("runMessageLoop");
        // The loop does not wait for messages: it runs the callback once and ends. If the callback
        // closes the window and that leads to postQuitMessage, the log ends with "loop ended by
        // quit".
        if (duringLoop) {
            duringLoop();
        }
        record(_quit ? "loop ended by quit" : "loop ended without quit");
    }
    host::Rect clientRect(host::WindowHandle) override { return client; }
    // The lparam must be the address of a Rect that is still alive, cast by the test that sends
    // the message.
    host::Rect suggestedRect(std::intptr_t lparam) override { return *reinterpret_cast<const host::Rect*>(lparam); }
    void setWindowRect(host::WindowHandle, host::Rect r) override { record("setWindowRect " + describe(r)); }
    void setParent(host::WindowHandle child, host::WindowHandle) override { record("setParent " + std::to_string(child)); }
    void moveWindow(host::WindowHandle w, host::Rect r, bool repaint) override
    {
        record("move " + std::to_string(w) + " " + describe(r) + (repaint ? " repaint" : ""));
    }
    void setFocus(host::WindowHandle w) override { record("focus " + std::to_string(w)); }
    bool showMaximized(host::WindowHandle) override { return record("showMaximized"), false; }
    // Answers before returning, so the callback runs inside the caller's own call. An empty
    // optional is passed on as it is.
    void readAppsUseLightTheme(LightThemeAnswer done) override { done(appsUseLightTheme); }
    void setImmersiveDarkMode(host::WindowHandle, bool dark) override { record(dark ? "darkMode on" : "darkMode off"); }

    // Gives position, then size: the default client rectangle becomes "0,0 1264x681".
    static std::string describe(host::Rect r)
    {
        return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width()) + "x"
            + std::to_string(r.height());
    }

private:
    void record(std::string s) { _log.push_back(std::move(s)); }

    Log& _log;
    host::WindowHandle _nextHandle = 100;
    std::map<host::WindowHandle, bool> _alive;
    std::set<host::WindowHandle> _destroying;
    std::map<host::WindowHandle, void*> _userData;
    bool _quit = false;
};

class FakeEngine final : public engine::Engine {
public:
    explicit FakeEngine(Log& log) : _log(log) {}
    std::function<void()> nextFrame;

    LumroPluginRegistrarRef registrarForPlugin(const std::string& name) override
    {
        _log.push_back("registrar " + name);
        // The log's address serves only as a non-null handle to pass around; there is no registrar
        // behind it to call into.
        return reinterpret_cast<LumroPluginRegistrarRef>(&_log);
    }
    void reloadSystemFonts() override { _log.push_back("reloadSystemFonts"); }
    void setNextFrameCallback(std::function<void()> callback) override
    {
        _log.push_back("setNextFrameCallback");
        // A later callback replaces one that has not run yet.
        nextFrame = std::move(callback);
    }
    // The engine presents a frame: a one-shot callback runs once.
    void presentFrame()
    {
        // The callback is taken out before it runs, so it may register another for the next frame
        // without losing it. A second presentFrame with nothing new registered does nothing.
        if (auto cb = std::exchange(nextFrame, {})) {
            cb();
        }
    }

private:
    Log& _log;
};

// Creates controllers that write to the same log as the window system when a test gives both the
// same one, which puts engine and window calls in one sequence.
class FakeEngineLibrary final : public engine::EngineLibrary {
public:
    explicit FakeEngineLibrary(Log& log) : _log(log) {}

    // Picks the stage that breaks: no controller at all, a controller whose engine() is null, or
    // one without a native view.
    enum class Failure { none, controller, engine, view };
    Failure failure = Failure::none;
    unsigned dpi = 96;
    std::vector<std::string> lastArguments;
    // Points into the controller created last and dangles once that controller is destroyed. A
    // failed creation leaves it unchanged.
    FakeEngine* engine = nullptr;

    class Controller final : public engine::ViewController {
    public:
        Controller(Log& log, bool withEngine, bool withView)
            : _log(log), _engine(log), _withEngine(withEngine), _withView(withView)
        {
        }
        ~Controller() override { _log.push_back("controller destroyed"); }
        engine::Engine* engine() override { return _withEngine ? &_engine : nullptr; }
        std::optional<std::uintptr_t> viewNativeWindow() override
        {
            // A fixed handle, so a log entry such as "setParent 555" can be recognised as the
            // view.
            return _withView ? std::optional<std::uintptr_t>(555) : std::nullopt;
        }
        void forceRedraw() override { _log.push_back("forceRedraw"); }
        std::optional<std::intptr_t> handleTopLevelWindowProc(std::uintptr_t, std::uint32_t, std::uintptr_t,
            std::intptr_t) override
        {
            // An empty answer means the engine did not handle the message, leaving it to the
            // window's own handling.
            return std::nullopt;
        }
        // Reaches the engine even when engine() reports none.
        FakeEngine& fake() { return _engine; }

    private:
        Log& _log;
        FakeEngine _engine;
        bool _withEngine;
        bool _withView;
    };

    std::unique_ptr<engine::ViewController> createViewController(int width, int height,
        const engine::Project& project) override
    {
        // Logged before the failure is applied, so an attempt that returns null still shows its
        // size and library path.
        _log.push_back("createViewController " + std::to_string(width) + "x" + std::to_string(height) + " "
            + project.aotLibraryPath);
        lastArguments = project.entrypointArguments;
        if (failure == Failure::controller) {
            return nullptr;
        }
        auto c = std::make_unique<Controller>(_log, failure != Failure::engine, failure != Failure::view);
        engine = &c->fake();
        return c;
    }
    // Every monitor reports the same value. The default 96 is Windows' 100% scale; setting 144
    // stands for 150%.
    unsigned dpiForMonitor(std::uintptr_t) override { return dpi; }
    void resyncOutputStreams() override { _log.push_back("engine resyncOutputStreams"); }

private:
    Log& _log;
};

} // namespace lumro::test
